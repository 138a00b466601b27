// SPDX-License-Identifier: GPL-3.0-or-later
// corvalin doctor: which outside conversion engines this machine has, and what each one enables.
#include <cerrno>
#include <iostream>
#include <string>

#include "CorvalinApp/Engines/Engines.h"
#include "CorvalinApp/Process/Confinement.h"
#include "CorvalinTool/Command.h"

namespace CorvalinTool {

namespace {

using CorvalinApp::Engines::Engine;

// Reports which conversion engines are found and how far this kernel can confine conversions, as
// text or as one JSON object, and folds both answers into the exit status. runDoctor detects once,
// then walks the rows table, where each engine is paired with the targets it serves, and whereIs
// words the location from that same detection. Confinement is probed after the engines. Text goes
// out line by line as the loop runs, while JSON is collected and printed in one piece at the end.
constexpr const char* usage =
    "usage: corvalin doctor [--json]\n"
    "\n"
    "Lists the engines the converter uses beyond its own code (FFmpeg, LibreOffice, PocketSphinx,\n"
    "qpdf), whether each is installed and where, the targets it enables, and for a missing one the\n"
    "Debian packages to install, then the confinement this machine's kernel gives conversions\n"
    "(Landlock and its ABI, seccomp, user namespaces). Exits with status 1 when any engine is\n"
    "missing or conversions cannot be confined.\n"
    "\n"
    "  --json  one JSON object\n";

struct Row {
  Engine engine;
  const char* enables;
};

// The order here is the order of the report. An engine without a row would be neither listed nor
// counted in allPresent.
constexpr Row rows[] = {
    {Engine::ffmpeg,
     "videos to mp4, mp4+720p, gif, m4a, srt, webm, mkv, mp3, wav, flac; "
     "sound files to m4a, mp3, wav, flac, ogg"},
    {Engine::office,
     "documents to pdf, docx, txt, odt, rtf, ods, xlsx, csv, pptx, odp; PDFs to docx"},
    {Engine::transcript, "sound files to txt (Transcript, US English)"},
    {Engine::pdfJoin, "documents to one PDF (combine)"},
};

// Joins the main program with its optional helper, when one was found: ffmpeg at /usr/bin/ffmpeg
// and ffprobe at /usr/bin/ffprobe give "/usr/bin/ffmpeg, /usr/bin/ffprobe". An unset path becomes
// empty text instead of throwing.
std::string whereIs(const CorvalinApp::Engines::Found& found, Engine engine) {
  switch (engine) {
    case Engine::ffmpeg:
      return found.ffmpeg.value_or("") + (found.ffprobe ? ", " + *found.ffprobe : "");
    case Engine::office:
      return found.soffice.value_or("") +
             (found.python ? " (kept warm through " + *found.python + " and UNO)"
                           : " (one start per document: python3-uno is not installed)");
    case Engine::transcript:
      return found.pocketsphinx.value_or("") +
             (found.speechModel ? ", model " + *found.speechModel : "");
    case Engine::pdfJoin:
      return found.qpdf.value_or("");
  }
  // Reached only by a value outside the cases above; the switch has no default.
  return {};
}

}  // namespace

int runDoctor(Arguments args) {
  if (wantsHelp(args)) {
    std::cout << usage;
    return 0;
  }
  const bool json = takeFlag(args, "--json");
  rejectUnknownOptions(args);
  if (!args.empty()) throw UsageError("doctor takes no operand");
  const auto found = CorvalinApp::Engines::detect();
  bool allPresent = true;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    const bool present = found.has(row.engine);
    // A missing engine clears the flag but does not end the loop, so the engines after it are
    // still listed.
    allPresent = allPresent && present;
    const std::string name(CorvalinApp::Engines::displayName(row.engine));
    const std::string packages(CorvalinApp::Engines::debianPackages(row.engine));
    if (json) {
      // Every entry has the same five keys: "where" is empty for a missing engine, and "packages"
      // is filled even for a present one. The text form prints only one of the two.
      nlohmann::ordered_json entry = {{"engine", name},
                                      {"present", present},
                                      {"where", present ? whereIs(found, row.engine) : ""},
                                      {"enables", row.enables},
                                      {"packages", packages}};
      list.push_back(std::move(entry));
      continue;
    }
    std::cout << name << ": " << (present ? "present" : "missing") << "\n";
    if (present) {
      std::cout << "  at       " << whereIs(found, row.engine) << "\n";
    } else {
      std::cout << "  install  sudo apt install " << packages << "\n";
    }
    std::cout << "  enables  " << row.enables << "\n";
  }
  const auto support = CorvalinApp::probeConfinement(true);
  // Empty text means nothing is lacking; "confined", the text report and the exit status all rest
  // on that test.
  const std::string missing = support.missing();
  const bool optedOut = CorvalinApp::confinementOptedOut();
  if (json) {
    nlohmann::ordered_json confinement = {{"landlockABI", support.landlockABI},
                                          {"seccomp", support.seccomp},
                                          {"userNamespaces", support.userNamespaces.value_or(false)},
                                          {"confined", missing.empty()},
                                          {"optedOut", optedOut}};
    printJSON({{"engines", list}, {"allPresent", allPresent}, {"confinement", confinement}});
  } else {
    std::cout << "Confinement: " << (missing.empty() ? "present" : "missing " + missing) << "\n";
    // An ABI above 0 is printed as it is. Otherwise the probe's error picks the reason: EOPNOTSUPP
    // means the kernel has Landlock but it was disabled at boot, and any other error is reported
    // as a kernel without it.
    std::cout << "  Landlock         "
              << (support.landlockABI > 0 ? "ABI " + std::to_string(support.landlockABI)
                                          : std::string("none (") +
                                                (support.landlockError == EOPNOTSUPP
                                                     ? "turned off at boot"
                                                     : "not in this kernel") +
                                                ")")
              << "\n";
    std::cout << "  seccomp          " << (support.seccomp ? "filters" : "none") << "\n";
    std::cout << "  user namespaces  "
              << (support.userNamespaces.value_or(false) ? "yes: each conversion has no network"
                                                         : "no")
              << "\n";
    if (!missing.empty()) {
      std::cout << "  conversions      "
                << (optedOut ? "run unconfined (CORVALIN_UNCONFINED is set)" : "refused") << "\n";
    }
  }
  // Opting out does not change the status: with all engines present but confinement incomplete,
  // the result is 1 even when CORVALIN_UNCONFINED is set.
  return allPresent && missing.empty() ? 0 : 1;
}

}  // namespace CorvalinTool
