// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Engines/TranscriptEngine.h"

#include <glib.h>
#include <unistd.h>

#include <filesystem>

#include "CorvalinApp/Process/EngineProcess.h"
#include "CorvalinApp/Engines/EngineFiles.h"
#include "CorvalinApp/Engines/Engines.h"
#include "CorvalinBase/FileOps.h"

namespace CorvalinApp {
namespace {

using EngineFiles::lastLine;

// Turns a child's ending into a MediaError, or returns quietly on success. Cancelled and timed out
// are tested before succeeded(), so that they keep errors of their own and do not become a general
// failure quoting stderr.
void check(const EngineProcess::Outcome& outcome, const char* program) {
  if (outcome.end == EngineProcess::End::cancelled) throw MediaError::cancelled();
  if (outcome.end == EngineProcess::End::timedOut) throw MediaError::timedOut();
  if (!outcome.succeeded()) {
    throw MediaError::failed(std::string(program) + " " + outcome.describe() + ": " +
                             lastLine(outcome.stderrTail));
  }
}

}  // namespace

std::optional<TranscriptEngine> TranscriptEngine::find() {
  const auto found = Engines::detect();
  // ffprobe is tested by itself; the other three values are dereferenced below on the strength of
  // has(), so has() must keep covering them.
  if (!found.has(Engines::Engine::transcript) || !found.ffprobe) return std::nullopt;
  return TranscriptEngine(
      Programs{*found.ffmpeg, *found.ffprobe, *found.pocketsphinx, *found.speechModel});
}

void TranscriptEngine::transcribe(const std::string& source, const std::string& output,
                                  const MediaEngine::Control& control) const {
  const MediaEngine media({programs_.ffmpeg, programs_.ffprobe});
  const MediaInfo info = media.probe(source, control);
  if (info.firstAudio() == nullptr) throw MediaError::noSound();

  const EngineFiles::ScratchFolder scratchFolder(control.scratchRoot, "corvalin-speech-",
                                                 MediaError::failed);
  const std::string& scratch = scratchFolder.path();

  // One deadline covers both children, and the probe above is not counted. With a limit of 60 s, a
  // decoding that takes 15 s leaves 45 s for the recognition.
  const auto deadline = std::chrono::steady_clock::now() +
                        control.wallClock.value_or(MediaEngine::timeLimit(info.duration));
  // Never yields less than 1 ms, so a deadline already passed still gives the next child a
  // positive limit instead of zero or a negative one.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  const std::string speech = scratch + "/speech.wav";
  EngineProcess::Options options;
  options.cancel = control.cancel;
  options.limits.addressSpaceBytes = control.addressSpaceBytes;
  options.limits.wallClock = left();
  ProgressReader reader(info.duration);
  options.onStdoutLine = [&](std::string_view line) {
    if (!control.progress) return;
    // Decoding fills only the first tenth of the bar: 0.5 from the reader is passed on as 0.05.
    // The recognition reports nothing until the final 1.0.
    if (const auto fraction = reader.feed(line)) control.progress(*fraction * 0.1);
  };
  std::vector<std::string> extract = {programs_.ffmpeg, "-nostdin", "-hide_banner", "-v", "error",
                                      "-nostats", "-progress", "pipe:1", "-y"};
  // The order matters to ffmpeg, which applies options to the file named after them: source first,
  // then the stream choice and format, then the output.
  for (auto words : {MediaEngine::sourceArguments(source),
                     std::vector<std::string>{"-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000",
                                              "-c:a", "pcm_s16le"},
                     MediaEngine::outputArguments("wav", speech)}) {
    extract.insert(extract.end(), words.begin(), words.end());
  }
  check(EngineProcess::run(extract, options), "ffmpeg");

  std::string text;
  // The same options serve the second child: cancel and the memory limit carry over, while the
  // time left and the line handler must be set anew.
  options.limits.wallClock = left();
  options.onStdoutLine = [&text](std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    // The size is tested before appending, so the text can pass 64 MiB by one line; later lines
    // are dropped without an error.
    if (line.empty() || text.size() > (std::size_t{64} << 20)) return;
    text.append(line);
    text += '\n';
  };
  check(EngineProcess::run({programs_.pocketsphinx, "-infile", speech, "-hmm",
                            programs_.model + "/en-us", "-lm", programs_.model + "/en-us.lm.bin",
                            "-dict", programs_.model + "/cmudict-en-us.dict", "-logfn", "/dev/null"},
                           options),
        "pocketsphinx");
  // Blank lines were dropped above, so empty text means that no words were recognised. The output
  // has not been touched yet.
  if (text.empty()) throw MediaError::noSpeech(std::string(language));
  try {
    CorvalinBase::FileOps::durableWrite(text, output);
  } catch (const std::exception& error) {
    ::unlink(output.c_str());
    throw MediaError::failed(error.what());
  }
  if (control.progress) control.progress(1.0);
}

}  // namespace CorvalinApp
