// SPDX-License-Identifier: GPL-3.0-or-later
// The corvalin command-line tool: one function per subcommand, shared output helpers.
//
// A subcommand receives its own arguments (without the subcommand word) and returns the exit
// status. It reports failures by throwing: main prints "corvalin: <what()>" on stderr and exits
// with status 1. --help is handled by each subcommand, which prints its usage on stdout.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace CorvalinTool {

using Arguments = std::vector<std::string>;

// A failure of the command line itself (unknown option, missing operand).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether args holds --help or -h.
[[nodiscard]] bool wantsHelp(const Arguments& args);

// Removes the flag from args when present and says whether it was.
bool takeFlag(Arguments& args, std::string_view flag);

// Removes "--name VALUE" (or "--name=VALUE") from args; nothing when absent.
// Throws UsageError when the option has no value.
std::optional<std::string> takeOption(Arguments& args, std::string_view name);

// Throws UsageError when an argument that starts with '-' remains (other than "-" itself).
void rejectUnknownOptions(const Arguments& args);

// Writes JSON (compact, one line) to stdout.
void printJSON(const nlohmann::ordered_json& value);

int runMenu(Arguments args);      // corvalin menu
int runConvert(Arguments args);   // corvalin convert
int runOther(Arguments args);     // corvalin other
int runExplain(Arguments args);   // corvalin explain
int runJobs(Arguments args);      // corvalin jobs
int runZip(Arguments args);       // corvalin zip
int runIWork(Arguments args);     // corvalin iwork
int runSnappy(Arguments args);    // corvalin snappy
int runCfb(Arguments args);       // corvalin cfb
int runHash(Arguments args);      // corvalin hash
int runIdentity(Arguments args);  // corvalin identity
int runUnique(Arguments args);    // corvalin unique
int runMeter(Arguments args);     // corvalin meter
int runDoctor(Arguments args);    // corvalin doctor
int runPresets(Arguments args);   // corvalin presets

}  // namespace CorvalinTool
