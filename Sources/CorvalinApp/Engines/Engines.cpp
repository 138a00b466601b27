// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Engines/Engines.h"

#include <unistd.h>

#include "CorvalinApp/Process/EngineProcess.h"

namespace CorvalinApp::Engines {
namespace {

// Looks for each engine's programs and data files on disk and words the message for an engine that
// is absent. detect() fills a Found with the paths it finds, and Found::has() decides which
// combination of them makes an engine usable. Nothing is cached, so missingReason() calls detect()
// afresh for the transcript, where it must know which part is lacking.
bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// Debian's python3 counts only with the UNO bridge that python3-uno installs for it; another
// python3 earlier in PATH (a virtual environment, pyenv) cannot load that bridge.
std::optional<std::string> unoPython() {
  auto python = EngineProcess::findProgram("/usr/bin/python3");
  if (!python) return std::nullopt;
  for (const char* place : {"/usr/lib/python3/dist-packages/uno.py",
                            "/usr/lib/libreoffice/program/uno.py"}) {
    if (readable(place)) return python;
  }
  return std::nullopt;
}

}  // namespace

bool Found::has(Engine engine) const noexcept {
  switch (engine) {
    case Engine::ffmpeg:
      // Both programs are needed: one describes the source, the other converts it.
      return ffmpeg && ffprobe;
    case Engine::office:
      return soffice.has_value();
    case Engine::transcript:
      return ffmpeg && pocketsphinx && speechModel;
    case Engine::pdfJoin:
      return qpdf.has_value();
  }
  // Reached only by a value outside the enum. Without a default case, compilers that check
  // switches can warn when a new engine is not handled here.
  return false;
}

Found detect() {
  Found found;
  found.ffmpeg = EngineProcess::findProgram("ffmpeg");
  found.ffprobe = EngineProcess::findProgram("ffprobe");
  found.soffice = EngineProcess::findProgram("soffice");
  // Used only when PATH has no soffice; the file must be executable, not merely present.
  if (!found.soffice && access("/usr/lib/libreoffice/program/soffice", X_OK) == 0) {
    found.soffice = "/usr/lib/libreoffice/program/soffice";
  }
  found.python = unoPython();
  found.pocketsphinx = EngineProcess::findProgram("pocketsphinx_continuous");
  const std::string model(debianSpeechModel);
  // The model counts only when all three files can be read, so a partly installed one is reported
  // as missing.
  if (readable(model + "/en-us/mdef") && readable(model + "/en-us.lm.bin") &&
      readable(model + "/cmudict-en-us.dict")) {
    found.speechModel = model;
  }
  found.qpdf = EngineProcess::findProgram("qpdf");
  return found;
}

std::string_view displayName(Engine engine) noexcept {
  switch (engine) {
    case Engine::ffmpeg:
      return "FFmpeg";
    case Engine::office:
      return "LibreOffice";
    case Engine::transcript:
      return "PocketSphinx";
    case Engine::pdfJoin:
      return "qpdf";
  }
  return {};
}

std::string_view debianPackages(Engine engine) noexcept {
  switch (engine) {
    case Engine::ffmpeg:
      return "ffmpeg";
    case Engine::office:
      return "libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui";
    case Engine::transcript:
      return "pocketsphinx pocketsphinx-en-us";
    case Engine::pdfJoin:
      return "qpdf";
  }
  return {};
}

std::string missingReason(Engine engine, std::string_view what) {
  std::string packages(debianPackages(engine));
  if (engine == Engine::transcript) {
    const Found found = detect();
    if (!found.ffmpeg) {
      return std::string(what) +
             " are transcribed by PocketSphinx after FFmpeg decodes them, and FFmpeg is not "
             "installed (Debian package “ffmpeg”)";
    }
    // With one half present only the other is named; if both are missing, the full pair from
    // debianPackages() stays.
    if (found.pocketsphinx && !found.speechModel) packages = "pocketsphinx-en-us";
    if (!found.pocketsphinx && found.speechModel) packages = "pocketsphinx";
  }
  std::string quoted;
  std::string_view rest = packages;
  int count = 0;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (!quoted.empty()) quoted += ", ";
    // For "pocketsphinx pocketsphinx-en-us" the first round cuts at 12; the second finds no space,
    // so substr takes the rest and the loop ends with count 2, which selects the plural.
    quoted += "“" + std::string(rest.substr(0, space)) + "”";
    ++count;
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return std::string(what) + " are converted by " + std::string(displayName(engine)) +
         ", which is not installed (Debian package" + (count > 1 ? "s " : " ") + quoted + ")";
}

}  // namespace CorvalinApp::Engines
