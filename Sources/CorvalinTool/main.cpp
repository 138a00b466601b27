// SPDX-License-Identifier: GPL-3.0-or-later
#include <glib.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string_view>

#include "CorvalinBase/Corvalin.h"
#include "CorvalinTool/Command.h"

namespace {

using namespace CorvalinTool;

struct Subcommand {
  std::string_view name;
  std::string_view summary;
  int (*run)(Arguments);
};

constexpr Subcommand subcommands[] = {
    {"menu", "show the context menu the file manager would show for PATH…", runMenu},
    {"convert", "perform a target entry of the menu (--tag N) for PATH…", runConvert},
    {"other", "perform the “Other Format…” entry for PATH…", runOther},
    {"explain", "perform the “Explain First…” entry for PATH…", runExplain},
    {"jobs", "list the converter's running jobs, or cancel one (--cancel ID)", runJobs},
    {"zip", "list, read, test and create ZIP containers", runZip},
    {"iwork", "inspect iWork documents and their object archives", runIWork},
    {"snappy", "decompress one raw Snappy block", runSnappy},
    {"cfb", "list, read and create compound files", runCfb},
    {"hash", "SHA-256 of a file, or the canonical hash of a folder tree", runHash},
    {"identity", "the identity snapshot of a path, as JSON", runIdentity},
    {"unique", "a free name beside PATH", runUnique},
    {"meter", "follow a process's resource use", runMeter},
    {"doctor", "which conversion engines are installed, and what they enable", runDoctor},
    {"presets", "list, export and import the converter's presets", runPresets},
};

void printHelp(std::ostream& out) {
  out << "usage: corvalin SUBCOMMAND [OPTIONS] [ARGUMENTS]\n\n"
      << "Corvalin " << CorvalinBase::Corvalin::version << " command-line tool.\n\n"
      << "Subcommands:\n";
  for (const auto& command : subcommands) {
    out << "  " << command.name << std::string(10 - command.name.size(), ' ') << command.summary
        << "\n";
  }
  out << "\nRun 'corvalin SUBCOMMAND --help' for the options of one subcommand.\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // Standard output carries the answers (JSON, file contents): log records go to standard error.
  g_log_writer_default_set_use_stderr(TRUE);
  if (argc < 2) {
    printHelp(std::cerr);
    return 1;
  }
  const std::string_view word = argv[1];
  if (word == "--help" || word == "-h" || word == "help") {
    printHelp(std::cout);
    return 0;
  }
  if (word == "--version") {
    std::cout << "corvalin " << CorvalinBase::Corvalin::version << "\n";
    return 0;
  }
  for (const auto& command : subcommands) {
    if (command.name != word) continue;
    try {
      return command.run(Arguments(argv + 2, argv + argc));
    } catch (const std::exception& error) {
      std::cout.flush();
      std::cerr << "corvalin: " << error.what() << "\n";
      return 1;
    }
  }
  std::cerr << "corvalin: unknown subcommand “" << word << "” (see 'corvalin --help')\n";
  return 1;
}
