// SPDX-License-Identifier: GPL-3.0-or-later
#include <iostream>

#include "CorvalinText/Translation.h"
#include "CorvalinTool/Command.h"

namespace CorvalinTool {

// Argument handling shared by the subcommands, plus their JSON output. The take functions erase
// what they match from the caller's list, so rejectUnknownOptions must run after them, when only
// operands and unknown options remain. Each scan stops at "--", which stays in the list for the
// caller.
bool wantsHelp(const Arguments& args) {
  for (const auto& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// Removes just the first match; a repeated flag stays behind for rejectUnknownOptions to refuse.
bool takeFlag(Arguments& args, std::string_view flag) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == "--") return false;
    if (*it == flag) {
      args.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<std::string> takeOption(Arguments& args, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == "--") return std::nullopt;
    if (*it == name) {
      if (it + 1 == args.end()) {
        // Translators: %s is an option, "--tag".
        throw UsageError(CorvalinText::format(_("option %s needs a value"), {std::string(name)}));
      }
      // The next word is the value even if it starts with a dash.
      std::string value = *(it + 1);
      args.erase(it, it + 2);
      return value;
    }
    // "--name=" gives an empty string, which differs from nullopt for an absent option.
    if (it->rfind(prefix, 0) == 0) {
      std::string value = it->substr(prefix.size());
      args.erase(it);
      return value;
    }
  }
  return std::nullopt;
}

void rejectUnknownOptions(const Arguments& args) {
  for (const auto& arg : args) {
    if (arg == "--") return;
    // A lone "-" passes as an operand; presets import reads it as standard input.
    if (arg.size() > 1 && arg[0] == '-') {
      // Translators: %s is what the person typed, "--jsno".
      throw UsageError(CorvalinText::format(_("unknown option %s"), {arg}));
    }
  }
}

void printJSON(const nlohmann::ordered_json& value) {
  // Indent -1 keeps the output on one line, and invalid UTF-8 is replaced instead of making dump
  // throw.
  std::cout << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace CorvalinTool
