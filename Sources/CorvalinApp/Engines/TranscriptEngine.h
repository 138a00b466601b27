// SPDX-License-Identifier: GPL-3.0-or-later
// TranscriptEngine: speech to text with PocketSphinx and Debian's US English model.
//
// FFmpeg first decodes the first sound stream to 16 kHz mono 16-bit PCM in a private scratch
// folder; pocketsphinx_continuous then splits it into utterances and writes one line per
// utterance, which become the lines of the UTF-8 text output. Both run as isolated children
// (EngineProcess). The model is assumed to fit the speech: `language` names what it listens for,
// and the caller tells the person so.
//
// Errors: MediaError (unreadable, noSound, noSpeech, failed, cancelled, timedOut); on every failure
// the output and the scratch files are gone.
// Thread safety: immutable; transcribe() may run on several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CorvalinApp/Engines/MediaEngine.h"

namespace CorvalinApp {

class TranscriptEngine {
 public:
  static constexpr std::string_view language = "US English";

  struct Programs {
    std::string ffmpeg;
    std::string ffprobe;
    std::string pocketsphinx;  // pocketsphinx_continuous
    std::string model;         // folder with en-us/, en-us.lm.bin and cmudict-en-us.dict
  };

  explicit TranscriptEngine(Programs programs) : programs_(std::move(programs)) {}
  // The engine of the installed programs and model, or nothing when one is missing.
  [[nodiscard]] static std::optional<TranscriptEngine> find();

  // Writes the transcript of source into output (which must not exist yet).
  void transcribe(const std::string& source, const std::string& output,
                  const MediaEngine::Control& control = {}) const;

 private:
  Programs programs_;
};

}  // namespace CorvalinApp
