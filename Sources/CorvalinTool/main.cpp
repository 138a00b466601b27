// SPDX-License-Identifier: GPL-3.0-or-later
#include <glib.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string_view>

#include "CorvalinBase/Corvalin.h"
#include "CorvalinText/Translation.h"
#include "CorvalinTool/Command.h"

namespace {

using namespace CorvalinTool;

struct Subcommand {
  std::string_view name;
  const char* summary;  // English; shown through the catalogue
  int (*run)(Arguments);
};

// The summaries are looked up when --help prints them.
constexpr Subcommand subcommands[] = {
    {"menu", N_("show the context menu the file manager would show for PATH…"), runMenu},
    {"convert", N_("perform a target entry of the menu (--tag N) for PATH…"), runConvert},
    {"other", N_("perform the “Other Format…” entry for PATH…"), runOther},
    {"explain", N_("perform the “Explain First…” entry for PATH…"), runExplain},
    {"jobs", N_("list the converter's running jobs, or cancel one (--cancel ID)"), runJobs},
    {"zip", N_("list, read, test and create ZIP containers"), runZip},
    {"iwork", N_("inspect iWork documents and their object archives"), runIWork},
    {"snappy", N_("decompress one raw Snappy block"), runSnappy},
    {"cfb", N_("list, read and create compound files"), runCfb},
    {"hash", N_("SHA-256 of a file, or the canonical hash of a folder tree"), runHash},
    {"identity", N_("the identity snapshot of a path, as JSON"), runIdentity},
    {"unique", N_("a free name beside PATH"), runUnique},
    {"meter", N_("follow a process's resource use"), runMeter},
    {"doctor", N_("which conversion engines are installed, and what they enable"), runDoctor},
    {"presets", "list, export and import the converter's presets", runPresets},
};

void printHelp(std::ostream& out) {
  // Translators: the first line of "corvalin --help"; the words in capitals stand for what the
  // person types, translate them as your language's manuals do.
  out << _("usage: corvalin SUBCOMMAND [OPTIONS] [ARGUMENTS]") << "\n\n"
      // Translators: %s is the version, "1.0.0".
      << CorvalinText::format(_("Corvalin %s command-line tool."),
                              {std::string(CorvalinBase::Corvalin::version)})
      << "\n\n"
      << _("Subcommands:") << "\n";
  for (const auto& command : subcommands) {
    out << "  " << command.name << std::string(10 - command.name.size(), ' ') << _(command.summary)
        << "\n";
  }
  out << "\n" << _("Run 'corvalin SUBCOMMAND --help' for the options of one subcommand.") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  CorvalinText::setUpProgram();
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
  std::cerr << "corvalin: "
            // Translators: %s is the word the person typed.
            << CorvalinText::format(_("unknown subcommand “%s” (see 'corvalin --help')"),
                                    {std::string(word)})
            << "\n";
  return 1;
}
