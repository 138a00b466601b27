// SPDX-License-Identifier: GPL-3.0-or-later
// MediaEngine: video and sound conversions through the FFmpeg command-line programs, each run as
// an isolated child (EngineProcess), with progress read from `ffmpeg -progress pipe:1`.
//
// Targets (the request's format token):
//   from a video: "mp4" (H.264 + AAC, +faststart; each stream copied when it already fits),
//                 "mp4+720p" (height at most 720, aspect kept, never enlarged), "gif" (at most
//                 15 fps and 480 px wide, palette made in a first pass), "m4a" (the first sound
//                 stream, copied when it is AAC), "srt" (the first text subtitle stream),
//                 "webm" (VP9 + Opus), "mkv" (every stream copied), "mp3", "wav", "flac";
//   from a sound: "m4a" (AAC, copied when it already is), "mp3" (LAME VBR quality 2, about
//                 190 kb/s), "wav" (PCM 16-bit), "flac", "ogg" (Vorbis).
// Conversions write exactly one file, the output path they are given, and nothing else beside it;
// scratch files (the GIF palette) live in a private folder under the scratch root and are removed
// on every path. A conversion that fails, is cancelled or runs out of time removes its output.
//
// FFmpeg opens nothing but plain files (`-protocol_whitelist file`, every path given as `file:`),
// and a source only through the demuxer of a real container or stream (`-format_whitelist`): a
// playlist (HLS, DASH), a concat list, a session description or an image sequence names other
// files or addresses, and is refused as MediaError::notAContainer, by ffprobe before anything
// is decoded, whatever the file is called.
//
// Errors: MediaError, whose what() is a sentence for a person (see the factories).
// Thread safety: a MediaEngine is immutable; convert() and probe() may run on several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CorvalinApp/Jobs/Settings.h"
#include "CorvalinApp/Process/EngineProcess.h"

namespace CorvalinApp {

class MediaError final : public std::runtime_error {
 public:
  enum class Kind { unreadable, noVideo, noSound, noSubtitles, unsupportedTarget, failed, cancelled,
                    timedOut, noSpeech, notAContainer };
  // "FFmpeg cannot read this file: <detail>"
  static MediaError unreadable(std::string detail) { return {Kind::unreadable, std::move(detail)}; }
  // "This file has no video stream"
  static MediaError noVideo() { return {Kind::noVideo, {}}; }
  // "This file has no sound"
  static MediaError noSound() { return {Kind::noSound, {}}; }
  // "This video has no text subtitles"
  static MediaError noSubtitles() { return {Kind::noSubtitles, {}}; }
  // "FFmpeg cannot make “<suffix>” from this file"
  static MediaError unsupportedTarget(std::string suffix) {
    return {Kind::unsupportedTarget, std::move(suffix)};
  }
  // "FFmpeg failed: <detail>"
  static MediaError failed(std::string detail) { return {Kind::failed, std::move(detail)}; }
  // "The conversion was cancelled"
  static MediaError cancelled() { return {Kind::cancelled, {}}; }
  // "The conversion took longer than its time limit"
  static MediaError timedOut() { return {Kind::timedOut, {}}; }
  // "No speech was recognised in this file (listening for <language>)"
  static MediaError noSpeech(std::string language) { return {Kind::noSpeech, std::move(language)}; }
  // "FFmpeg reads this file as “<format>”, not as a video or sound: playlists and lists of other
  // files are not opened" (format is FFmpeg's name of the demuxer it found, e.g. "hls", "concat")
  static MediaError notAContainer(std::string format) {
    return {Kind::notAContainer, std::move(format)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& payload() const noexcept { return payload_; }
  // Whether the file cannot be converted to that target at all ("not-converted"), as opposed to
  // a conversion that went wrong ("failed").
  [[nodiscard]] bool isNotConvertible() const noexcept {
    return kind_ == Kind::noVideo || kind_ == Kind::noSound || kind_ == Kind::noSubtitles ||
           kind_ == Kind::unsupportedTarget || kind_ == Kind::noSpeech ||
           kind_ == Kind::notAContainer;
  }
  friend bool operator==(const MediaError& a, const MediaError& b) noexcept {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  MediaError(Kind kind, std::string payload)
      : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}
  static std::string describe(Kind kind, const std::string& payload);
  Kind kind_;
  std::string payload_;
};

struct MediaStream {
  int index = 0;         // in the file
  int ordinal = 0;       // among the streams of its type (ffmpeg's 0:v:N, 0:a:N, 0:s:N)
  std::string type;      // "video", "audio", "subtitle", "data"
  std::string codec;     // ffprobe's codec_name
  int width = 0;
  int height = 0;
  double fps = 0;        // average frame rate, 0 when unknown
  std::string pixelFormat;
  int rotation = 0;      // degrees, from the display matrix or the rotate tag
  bool attachedPicture = false;  // cover art, not a video
  friend bool operator==(const MediaStream&, const MediaStream&) = default;
};

struct MediaInfo {
  std::string formatName;  // ffprobe's format_name, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  double duration = 0;     // seconds, 0 when unknown
  std::vector<MediaStream> streams;

  [[nodiscard]] const MediaStream* firstVideo() const noexcept;
  [[nodiscard]] const MediaStream* firstAudio() const noexcept;
  [[nodiscard]] const MediaStream* firstTextSubtitle() const noexcept;
};

// Reads ffprobe's JSON (-show_format -show_streams). Throws MediaError::unreadable("no streams")
// when the text is not that JSON or lists no stream.
[[nodiscard]] MediaInfo parseProbe(std::string_view json);

// The demuxer FFmpeg named when it refused a source for the format whitelist (its complaint
// reads "[hls @ 0x55…] Format not on whitelist '…'"): "hls", or "unknown" when the line has no
// such name; nothing when the complaint is about something else.
[[nodiscard]] std::optional<std::string> refusedDemuxer(std::string_view complaint);

// Follows the key=value lines of `ffmpeg -progress`: feed every line; at each "progress=" line it
// answers the fraction done (0…1) of a conversion of the given duration.
class ProgressReader {
 public:
  explicit ProgressReader(double durationSeconds) : duration_(durationSeconds) {}
  [[nodiscard]] std::optional<double> feed(std::string_view line);

 private:
  double duration_;
  double seconds_ = 0;
};

// How one conversion is steered: cancel flag, progress, limits, where scratch files go.
struct MediaControl {
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(double fraction)> progress;
  // Whole conversion; nothing means a limit from the source's duration (MediaEngine::timeLimit).
  std::optional<std::chrono::milliseconds> wallClock;
  std::uint64_t addressSpaceBytes = std::uint64_t{4} << 30;
  std::string scratchRoot;  // empty: the system's temporary folder
  // Video quality (the encoders' constant-rate factor), the AAC bit rate, and which metadata the
  // output keeps; the jpeg/webp fields are not used here.
  ConversionOptions options;
};

class MediaEngine {
 public:
  struct Programs {
    std::string ffmpeg;
    std::string ffprobe;
  };
  using Control = MediaControl;

  explicit MediaEngine(Programs programs) : programs_(std::move(programs)) {}
  // The engine of the programs in PATH, or nothing when FFmpeg is not installed.
  [[nodiscard]] static std::optional<MediaEngine> find();

  // The targets this engine makes from a video / a sound, in the order "Other Format…" lists
  // them: (format token, title).
  [[nodiscard]] static const std::vector<std::pair<std::string, std::string>>& videoTargets();
  [[nodiscard]] static const std::vector<std::pair<std::string, std::string>>& soundTargets();

  // The file's streams. Throws MediaError::unreadable with ffprobe's complaint, cancelled,
  // timedOut.
  [[nodiscard]] MediaInfo probe(const std::string& path, const Control& control = {}) const;

  // The ffmpeg command lines (one per pass, without the program name) that convert source to
  // suffix into output, with these options (video quality: H.264 CRF 28/22/18 and VP9 CRF
  // 38/32/26 for small/balanced/high; AAC at options.audioBitrate; metadata: every global and
  // stream tag dropped for strip-all, the location tags for strip-location). Throws the
  // not-convertible MediaErrors.
  [[nodiscard]] std::vector<std::vector<std::string>> commands(
      const MediaInfo& info, const std::string& source, std::string_view suffix,
      const std::string& output, const std::string& scratch,
      const ConversionOptions& options = {}) const;

  // Converts source into output (which must not exist yet). Throws MediaError; on every failure
  // output and the scratch files are gone.
  void convert(const std::string& source, std::string_view suffix, const std::string& output,
               const Control& control = {}) const;
  // The same with the source's streams as probe() read them.
  void convert(const MediaInfo& info, const std::string& source, std::string_view suffix,
               const std::string& output, const Control& control = {}) const;

  // What a conversion of a file with these streams to suffix really makes, by which its output
  // is named: "mp4" for "mp4+720p" when the picture is at most 720 lines high as shown (it is
  // kept as it is, never enlarged, so the output is no 720p video), else suffix itself.
  [[nodiscard]] static std::string madeTarget(const MediaInfo& info, std::string_view suffix);

  // The words that open a source for ffmpeg or ffprobe, "-i" included: plain files only, and only
  // through a container's demuxer (see above).
  [[nodiscard]] static std::vector<std::string> sourceArguments(const std::string& path);
  // The words that write an output: "-f", format, the path as a plain file.
  [[nodiscard]] static std::vector<std::string> outputArguments(std::string_view format,
                                                                const std::string& path);

  // The time a conversion of that duration may take: 2 minutes plus 20 times the duration.
  [[nodiscard]] static std::chrono::milliseconds timeLimit(double durationSeconds);

  [[nodiscard]] const Programs& programs() const noexcept { return programs_; }

 private:
  Programs programs_;
};

}  // namespace CorvalinApp
