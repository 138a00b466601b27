// SPDX-License-Identifier: GPL-3.0-or-later
// Engines: which outside conversion engines this machine has (FFmpeg, LibreOffice, PocketSphinx,
// qpdf), where they are, and the sentence a person reads when one is missing.
//
// Detection looks the programs up in PATH (and the PocketSphinx model in Debian's folder); it
// never starts them, so it is cheap enough to run for every request. The texts of a missing
// engine name the Debian package to install.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CorvalinApp::Engines {

enum class Engine { ffmpeg, office, transcript, pdfJoin };

struct Found {
  std::optional<std::string> ffmpeg;
  std::optional<std::string> ffprobe;
  std::optional<std::string> soffice;
  std::optional<std::string> python;       // python3 with the UNO bridge: keeps office warm
  std::optional<std::string> pocketsphinx;  // pocketsphinx_continuous
  std::optional<std::string> speechModel;   // the folder holding en-us/, en-us.lm.bin, the dictionary
  std::optional<std::string> qpdf;

  [[nodiscard]] bool has(Engine engine) const noexcept;
};

// Debian's folder of the US English model of the pocketsphinx-en-us package.
inline constexpr std::string_view debianSpeechModel = "/usr/share/pocketsphinx/model/en-us";

// Looks every engine up now.
[[nodiscard]] Found detect();

// The engine's name for people ("FFmpeg", "LibreOffice", "PocketSphinx", "qpdf").
[[nodiscard]] std::string_view displayName(Engine engine) noexcept;

// The Debian packages that install the engine, space-separated.
[[nodiscard]] std::string_view debianPackages(Engine engine) noexcept;

// "<what> are converted by FFmpeg, which is not installed (Debian package “ffmpeg”)"; what is the
// plural noun of the items, e.g. "Videos", "Documents". For the transcript, both packages that
// are missing are named.
[[nodiscard]] std::string missingReason(Engine engine, std::string_view what);

}  // namespace CorvalinApp::Engines
