// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinText/Translation.h"
#include "CorvalinApp/Engines/MediaEngine.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "CorvalinApp/Engines/EngineFiles.h"
#include "CorvalinApp/Engines/Engines.h"

namespace CorvalinApp {
namespace {

using Command = std::vector<std::string>;

using EngineFiles::lastLine;

// Converts a media file by building ffmpeg argument lists from what ffprobe reports about it.
// probe() runs ffprobe and gives its JSON to parseProbe(), whose MediaInfo feeds commands();
// convert() then runs the resulting passes in order and passes their output lines to a
// ProgressReader. The small parsers answer 0 or empty text for absent or odd fields, and later
// choices treat such values as unknown. The passes share one scratch folder and one deadline, and
// the output is kept only after they all succeed and the file is not empty.
double parseNumber(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return 0;
  const auto& text = value.get_ref<const std::string&>();
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  (void)end;
  // from_chars stops at the first character it cannot use, so "12.5s" gives 12.5. Text without a
  // leading number, a value out of range, "inf" and "nan" all give 0.
  return error == std::errc() && std::isfinite(number) ? number : 0;
}

int parseInt(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // Unlike parseNumber(), a number written as text is not accepted here: "1920" in quotes gives 0.
  if (it == object.end() || !it->is_number_integer()) return 0;
  const auto value = it->get<std::int64_t>();
  // The range is checked before the cast, so a huge value cannot wrap: 1000000 is kept, 1000001
  // and -1 become 0.
  return value < 0 || value > 1'000'000 ? 0 : static_cast<int>(value);
}

std::string parseText(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "30000/1001" → 29.97; "0/0" → 0.
double parseRate(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return 0;
  double numerator = 0, denominator = 0;
  // A failed parse leaves the variable at its starting 0, which the check below rejects; that is
  // why the error codes are not looked at.
  std::from_chars(text.data(), text.data() + slash, numerator);
  std::from_chars(text.data() + slash + 1, text.data() + text.size(), denominator);
  // Written as a negation so that NaN is refused along with zero and negatives, before the
  // division.
  if (!(denominator > 0) || !(numerator > 0)) return 0;
  const double rate = numerator / denominator;
  return std::isfinite(rate) && rate < 10000 ? rate : 0;
}

// Takes the "rotate" tag first, then lets the side data override it, the last entry with a
// rotation winning. The result is always from 0 to 359.
int parseRotation(const nlohmann::json& stream) {
  double rotation = 0;
  if (const auto tags = stream.find("tags"); tags != stream.end() && tags->is_object()) {
    if (const auto rotate = tags->find("rotate"); rotate != tags->end()) rotation = parseNumber(*rotate);
  }
  if (const auto sides = stream.find("side_data_list"); sides != stream.end() && sides->is_array()) {
    for (const auto& side : *sides) {
      if (!side.is_object()) continue;
      if (const auto r = side.find("rotation"); r != side.end()) rotation = parseNumber(*r);
    }
  }
  // The remainder keeps the sign of its left side, so -90 stays -90 and becomes 270 below, while
  // 450 becomes 90.
  const long degrees = std::lround(rotation) % 360;
  return static_cast<int>(degrees < 0 ? degrees + 360 : degrees);
}

// Picture-based subtitles are not in the list: they hold no characters that could be written as
// SRT.
bool isTextSubtitle(const std::string& codec) {
  static constexpr std::string_view text[] = {"subrip", "srt",    "ass",  "ssa",
                                              "mov_text", "webvtt", "text", "microdvd"};
  return std::find(std::begin(text), std::end(text), codec) != std::end(text);
}

// "-progress pipe:1" sends key=value lines to standard output for ProgressReader, while "-v error"
// limits standard error to complaints, so that its last line is worth showing. "-nostdin" keeps
// ffmpeg from reading the terminal, and "-y" overwrites without asking.
const Command common = {"-nostdin", "-hide_banner", "-v", "error", "-nostats", "-progress",
                        "pipe:1", "-y"};

// The demuxers of containers and streams that read only the file they are given. Left out on
// purpose: playlists and manifests (hls, dash, webm_dash_manifest), lists (concat, ffmetadata),
// session descriptions (sdp, rtp, rtsp), image sequences (image2), devices and everything
// else that opens another file or an address.
constexpr std::string_view containerDemuxers =
    "mov,matroska,webm,avi,flv,mpegts,mpeg,mpegvideo,asf,ogg,rm,dv,mxf,nut,nuv,wtv,ivf,smjpeg,"
    "h264,hevc,m4v,vc1,obu,wav,w64,mp3,flac,aac,loas,ac3,eac3,dts,dtshd,truehd,mlp,aiff,caf,amr,"
    "amrnb,amrwb,ape,wv,tta,au,voc,mpc,mpc8,shn,tak,dsf,oma,xwma,gsm";

// ffmpeg reads "name:rest" as a protocol; the file: prefix keeps every path a plain file, and
// the whitelist keeps every file it opens (outputs included) a plain file too.
std::string fileArgument(const std::string& path) { return "file:" + path; }
// ffmpeg applies an option to the next file on the command line, so these words are repeated
// before each input and each output.
const Command plainFiles = {"-protocol_whitelist", "file"};

Command input(const std::string& source) {
  Command c = common;
  const Command opened = MediaEngine::sourceArguments(source);
  c.insert(c.end(), opened.begin(), opened.end());
  return c;
}

// Every output, likewise only a plain file.
Command writeTo(std::initializer_list<std::string> format, const std::string& output) {
  // The output's path comes last, with its format just before it; addMetadata() relies on finding
  // that "-f".
  Command c = plainFiles;
  c.insert(c.end(), format);
  c.push_back(fileArgument(output));
  return c;
}


void append(Command& c, std::initializer_list<std::string> words) { c.insert(c.end(), words); }
void append(Command& c, const Command& words) { c.insert(c.end(), words.begin(), words.end()); }

// Only 8-bit 4:2:0 H.264 may be copied into an MP4 as it is. Other pixel formats, such as 10-bit
// or 4:4:4, are encoded again because many players cannot show them.
bool fitsMP4Video(const MediaStream& video) {
  return video.codec == "h264" && (video.pixelFormat == "yuv420p" || video.pixelFormat == "yuvj420p");
}

// Constant-rate factors of each video quality: lower is better and larger.
std::string h264Crf(VideoQuality quality) {
  switch (quality) {
    case VideoQuality::small: return "28";
    case VideoQuality::balanced: return "22";
    case VideoQuality::high: return "18";
  }
  return "22";
}

std::string vp9Crf(VideoQuality quality) {
  switch (quality) {
    case VideoQuality::small: return "38";
    case VideoQuality::balanced: return "32";
    case VideoQuality::high: return "26";
  }
  return "32";
}

void addH264(Command& c, const MediaStream& video, std::optional<std::string> filter,
             const ConversionOptions& options) {
  // A filter needs decoded frames, so copying is possible only without one. The copy loses nothing
  // and ignores the chosen video quality.
  if (!filter && fitsMP4Video(video)) {
    append(c, {"-c:v", "copy"});
    return;
  }
  if (filter) append(c, {"-vf", *filter});
  append(c, {"-c:v", "libx264", "-preset", "fast", "-crf", h264Crf(options.videoQuality),
             "-pix_fmt", "yuv420p"});
}

void addAAC(Command& c, const MediaStream* audio, const ConversionOptions& options) {
  // Without sound nothing is added; the streams are mapped explicitly, so the output is simply
  // silent.
  if (audio == nullptr) return;
  if (audio->codec == "aac") {
    // AAC is copied whatever its bit rate; options.audioBitrate counts only when the sound is
    // encoded, where 192 becomes "192k".
    append(c, {"-c:a", "copy"});
  } else {
    append(c, {"-c:a", "aac", "-b:a", std::to_string(options.audioBitrate) + "k"});
  }
}

// The metadata arguments of an output, put before its "-f": FFmpeg copies the input's global
// and stream tags by default. The location lives in the "location" tags (MP4, Matroska) and in
// QuickTime's ISO 6709 key.
void addMetadata(Command& c, Metadata metadata) {
  Command words;
  if (metadata == Metadata::stripAll) {
    words = {"-map_metadata", "-1"};
  } else if (metadata == Metadata::stripLocation) {
    for (const char* key : {"location", "location-eng", "com.apple.quicktime.location.ISO6709"}) {
      // An empty value after "=" makes ffmpeg delete that tag; the other tags are still copied.
      words.insert(words.end(), {"-metadata", std::string(key) + "="});
    }
  }
  if (words.empty()) return;
  // Searched from the back because an input can have its own "-f": the second GIF pass has "-f
  // png_pipe" before its palette. The last one belongs to the output, and options placed earlier
  // would apply to an input.
  const auto format = std::find(c.rbegin(), c.rend(), std::string("-f"));
  // base() points one element past the match, so std::prev steps back onto "-f" and the words land
  // just before it.
  const auto at = format == c.rend() ? c.end() : std::prev(format.base());
  c.insert(at, words.begin(), words.end());
}

// The ordinal counts streams of one type, so the second sound stream is "0:a:1" whatever its index
// in the file. Any type other than video and audio is mapped as a subtitle.
std::string map(const MediaStream& stream) {
  const char letter = stream.type == "video" ? 'v' : stream.type == "audio" ? 'a' : 's';
  return "0:" + std::string(1, letter) + ":" + std::to_string(stream.ordinal);
}

// A quarter turn swaps the sides: 1280×720 stored with rotation 90 is shown 1280 lines high.
// ffmpeg turns the frames before filtering by default, so this is the height the scale filter
// sees.
int displayedHeight(const MediaStream& video) {
  return (video.rotation == 90 || video.rotation == 270) ? video.width : video.height;
}

// Whether "mp4+720p" scales this picture down: only one higher than 720 lines is.
bool scalesTo720(const MediaStream& video) { return displayedHeight(video) > 720; }

std::string gifFilter(const MediaStream& video) {
  // At most 15 frames a second: 29.97 becomes 15, 10 stays 10, and an unknown rate (0) is taken as
  // 15.
  const double fps = video.fps > 0 ? std::min(15.0, video.fps) : 15.0;
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.3f", fps);
  // The quotes keep the comma inside min() from ending the filter. The width is 480 at most and a
  // narrower picture is not enlarged; -1 derives the height from the proportions.
  return std::string("fps=") + rate + ",scale='min(480,iw)':-1:flags=lanczos";
}

// The sound targets that encode the first sound stream with one encoder into one container:
// MP3 with LAME's VBR quality 2 (about 190 kb/s), PCM 16-bit WAV, FLAC, Vorbis at quality 5.
struct SoundEncoding {
  std::string_view suffix;
  std::string_view codec;
  std::string_view quality;  // -q:a, "" for none
  std::string_view format;
};
constexpr SoundEncoding soundEncodings[] = {
    {"mp3", "libmp3lame", "2", "mp3"},
    {"wav", "pcm_s16le", "", "wav"},
    {"flac", "flac", "", "flac"},
    {"ogg", "libvorbis", "5", "ogg"},
};


}  // namespace

// What payload holds depends on the kind: a complaint, a target's suffix, a demuxer's name or a
// language. The kinds whose text does not use it ignore it.
std::string MediaError::describe(Kind kind, const std::string& payload) {
  switch (kind) {
    case Kind::unreadable:
      return "FFmpeg cannot read this file: " + payload;
    case Kind::noVideo:
      return "This file has no video stream";
    case Kind::noSound:
      return "This file has no sound";
    case Kind::noSubtitles:
      return "This video has no text subtitles";
    case Kind::unsupportedTarget:
      return "FFmpeg cannot make “" + payload + "” from this file";
    case Kind::failed:
      return "FFmpeg failed: " + payload;
    case Kind::cancelled:
      return "The conversion was cancelled";
    case Kind::timedOut:
      return "The conversion took longer than its time limit";
    case Kind::notAContainer:
      return "FFmpeg reads this file as “" + payload +
             "”, not as a video or sound: playlists and lists of other files are not opened";
    case Kind::noSpeech:
      return "No speech was recognised in this file (listening for " + payload + ")";
  }
  return {};
}

// Cover art is stored as a video stream, so it is skipped; otherwise a song with a cover would
// pass for a video. The pointer refers into streams and lasts only while that vector is unchanged.
const MediaStream* MediaInfo::firstVideo() const noexcept {
  for (const auto& s : streams) {
    if (s.type == "video" && !s.attachedPicture) return &s;
  }
  return nullptr;
}

const MediaStream* MediaInfo::firstAudio() const noexcept {
  for (const auto& s : streams) {
    if (s.type == "audio") return &s;
  }
  return nullptr;
}

const MediaStream* MediaInfo::firstTextSubtitle() const noexcept {
  for (const auto& s : streams) {
    if (s.type == "subtitle" && isTextSubtitle(s.codec)) return &s;
  }
  return nullptr;
}

MediaInfo parseProbe(std::string_view json) {
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
  // so ends in the same error as a wrong root.
  const auto root = nlohmann::json::parse(json, nullptr, false);
  if (!root.is_object()) throw MediaError::unreadable("no streams");
  MediaInfo info;
  if (const auto format = root.find("format"); format != root.end() && format->is_object()) {
    info.formatName = parseText(*format, "format_name");
    if (const auto d = format->find("duration"); d != format->end()) {
      // A missing or negative duration becomes 0, which ProgressReader and timeLimit() both accept
      // as unknown.
      info.duration = std::max(0.0, parseNumber(*d));
    }
  }
  const auto streams = root.find("streams");
  if (streams == root.end() || !streams->is_array()) throw MediaError::unreadable("no streams");
  int videos = 0, audios = 0, subtitles = 0, others = 0;
  for (const auto& entry : *streams) {
    if (!entry.is_object()) continue;
    MediaStream stream;
    stream.index = parseInt(entry, "index");
    stream.type = parseText(entry, "codec_type");
    stream.codec = parseText(entry, "codec_name");
    stream.width = parseInt(entry, "width");
    stream.height = parseInt(entry, "height");
    stream.pixelFormat = parseText(entry, "pix_fmt");
    stream.fps = parseRate(parseText(entry, "avg_frame_rate"));
    // The average rate is often "0/0", which parseRate() turns into 0; only then is the nominal
    // rate used.
    if (stream.fps == 0) stream.fps = parseRate(parseText(entry, "r_frame_rate"));
    stream.rotation = parseRotation(entry);
    if (const auto d = entry.find("disposition"); d != entry.end() && d->is_object()) {
      stream.attachedPicture = parseInt(*d, "attached_pic") == 1;
    }
    // A reference to the counter of this stream's type, so the increment below is kept for the
    // next stream.
    int& counter = stream.type == "video"      ? videos
                   : stream.type == "audio"    ? audios
                   : stream.type == "subtitle" ? subtitles
                                               : others;
    // Cover art counts among the videos, as it does in ffmpeg's "v" numbering: a real video after
    // one cover gets ordinal 1 and maps as "0:v:1".
    stream.ordinal = counter++;
    info.streams.push_back(std::move(stream));
  }
  if (info.streams.empty()) throw MediaError::unreadable("no streams");
  return info;
}

// A time line is only remembered; the "progress=" line that closes each block of ffmpeg's report
// gives the fraction. With a duration of 10 s, "out_time_us=2500000" answers nothing and the
// following "progress=continue" answers 0.25.
std::optional<double> ProgressReader::feed(std::string_view line) {
  if (line.starts_with("out_time_us=")) {
    const auto value = line.substr(12);
    std::int64_t micro = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), micro);
    (void)end;
    // A value that is not a number, such as "N/A", or a negative one leaves the last known time in
    // place.
    if (error == std::errc() && micro >= 0) seconds_ = static_cast<double>(micro) / 1e6;
    return std::nullopt;
  }
  if (line.starts_with("progress=")) {
    if (line.substr(9) == "end") return 1.0;
    // Without a duration no fraction can be worked out, so the answer stays 0 until "progress=end"
    // gives 1.
    if (!(duration_ > 0)) return 0.0;
    // The time written can pass the probed duration, hence the clamp.
    return std::clamp(seconds_ / duration_, 0.0, 1.0);
  }
  return std::nullopt;
}

// Recognises ffmpeg's refusal of a demuxer outside the whitelist. "[hls @ 0x55] Format not on
// whitelist" has " @ " at position 4 of its line, so the three characters after the bracket,
// "hls", are the answer. No refusal gives nullopt; a refusal without a usable name gives
// "unknown", so the caller still reports the right kind of error.
std::optional<std::string> refusedDemuxer(std::string_view complaint) {
  const auto at = complaint.find("Format not on whitelist");
  if (at == std::string_view::npos) return std::nullopt;
  const auto lineStart = complaint.rfind('\n', at);
  // The log prefix before the complaint on its line: "[name @ 0x…] ".
  const std::string_view prefix =
      complaint.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1,
                       at - (lineStart == std::string_view::npos ? 0 : lineStart + 1));
  // An end of 1 would mean an empty name, and the upper bound allows 63 characters.
  const auto end = prefix.find(" @ ");
  if (prefix.empty() || prefix.front() != '[' || end == std::string_view::npos || end < 2 ||
      end > 64) {
    return std::string("unknown");
  }
  const std::string_view name = prefix.substr(1, end - 1);
  // The name goes into a message for people, so only the plain characters of demuxer names pass.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ',';
  });
  return plain ? std::string(name) : std::string("unknown");
}

// The whitelists must stand before "-i" to apply to this input. Both ffprobe and ffmpeg get these
// words, so a file refused by one is refused by the other.
std::vector<std::string> MediaEngine::sourceArguments(const std::string& path) {
  Command c = plainFiles;
  c.insert(c.end(), {"-format_whitelist", std::string(containerDemuxers), "-i", fileArgument(path)});
  return c;
}

std::vector<std::string> MediaEngine::outputArguments(std::string_view format,
                                                      const std::string& path) {
  return writeTo({"-f", std::string(format)}, path);
}

std::optional<MediaEngine> MediaEngine::find() {
  const auto found = Engines::detect();
  // has() requires both programs, which makes the two dereferences below valid.
  if (!found.has(Engines::Engine::ffmpeg)) return std::nullopt;
  return MediaEngine(Programs{*found.ffmpeg, *found.ffprobe});
}

// The first text of each pair is a suffix that commands() must know, or the conversion ends in
// unsupportedTarget; the second is the label. N_ only marks a label for translation, so whoever
// shows it must translate it.
const std::vector<std::pair<std::string, std::string>>& MediaEngine::videoTargets() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"mp4", "MP4"},        {"mp4+720p", "MP4, 720p"}, {"gif", "GIF"},
      {"m4a", N_("Sound only")}, {"srt", N_("Subtitles")},      {"webm", "WebM"},
      {"mkv", "Matroska"},   {"mp3", N_("MP3 sound")},      {"wav", N_("WAV sound")},
      {"flac", N_("FLAC sound")},
  };
  return list;
}

const std::vector<std::pair<std::string, std::string>>& MediaEngine::soundTargets() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"m4a", "AAC"}, {"mp3", "MP3"}, {"wav", "WAV"}, {"flac", "FLAC"}, {"ogg", "Ogg Vorbis"},
  };
  return list;
}

std::chrono::milliseconds MediaEngine::timeLimit(double durationSeconds) {
  // Two minutes plus twenty times the duration: a 60 s clip gets 1320 s, an unknown duration 120
  // s. The upper clamp keeps the milliseconds far inside the integer's range.
  const double seconds = 120.0 + 20.0 * std::clamp(durationSeconds, 0.0, 1e6);
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

MediaInfo MediaEngine::probe(const std::string& path, const Control& control) const {
  std::string out;
  EngineProcess::Options options;
  options.cancel = control.cancel;
  options.limits.wallClock = std::chrono::seconds(60);
  options.limits.addressSpaceBytes = control.addressSpaceBytes;
  options.onStdoutLine = [&out](std::string_view line) {
    // Collecting stops once 16 MiB are reached. The JSON is then cut short, fails to parse and is
    // reported as unreadable.
    if (out.size() < (std::size_t{16} << 20)) {
      out += line;
      out += '\n';
    }
  };
  Command argv = {programs_.ffprobe, "-v", "error", "-print_format", "json", "-show_format",
                  "-show_streams"};
  const Command opened = MediaEngine::sourceArguments(path);
  argv.insert(argv.end(), opened.begin(), opened.end());
  const auto outcome = EngineProcess::run(argv, options);
  // Cancelling and running out of time are told apart first, so that they are not reported as a
  // damaged file.
  if (outcome.end == EngineProcess::End::cancelled) throw MediaError::cancelled();
  if (outcome.end == EngineProcess::End::timedOut) throw MediaError::timedOut();
  if (!outcome.succeeded()) {
    if (auto demuxer = refusedDemuxer(outcome.stderrTail)) {
      throw MediaError::notAContainer(std::move(*demuxer));
    }
    throw MediaError::unreadable(lastLine(outcome.stderrTail));
  }
  return parseProbe(out);
}

// Only builds the argument lists, without the program's name, and runs nothing. A missing stream
// throws here, before ffmpeg starts. GIF takes two passes, each other target one.
std::vector<std::vector<std::string>> MediaEngine::commands(const MediaInfo& info,
                                                            const std::string& source,
                                                            std::string_view suffix,
                                                            const std::string& output,
                                                            const std::string& scratch,
                                                            const ConversionOptions& options) const {
  const auto finish = [&](std::vector<Command> passes) {
    // Only the last pass writes the requested output, so only it gets the metadata arguments.
    addMetadata(passes.back(), options.metadata);
    return passes;
  };
  const MediaStream* video = info.firstVideo();
  const MediaStream* audio = info.firstAudio();
  auto needVideo = [&] {
    if (video == nullptr) throw MediaError::noVideo();
    return *video;
  };
  auto needAudio = [&] {
    if (audio == nullptr) throw MediaError::noSound();
    return *audio;
  };
  Command c = input(source);
  if (suffix == "mp4" || suffix == "mp4+720p") {
    const MediaStream v = needVideo();
    // An explicit "-map" switches off ffmpeg's own choice of streams, so cover art is not picked
    // as the video.
    append(c, {"-map", map(v)});
    if (audio != nullptr) append(c, {"-map", map(*audio)});
    std::optional<std::string> filter;
    // -2 keeps the proportions and rounds the width to an even number, which yuv420p needs:
    // 1920×1080 becomes 1280×720. A picture of 720 lines or fewer gets no filter and may still be
    // copied.
    if (suffix == "mp4+720p" && scalesTo720(v)) filter = "scale=-2:720";
    addH264(c, v, filter, options);
    addAAC(c, audio, options);
    // Moves the index to the front of the file, so playback can start before all of it has
    // arrived.
    append(c, {"-movflags", "+faststart"});
    append(c, writeTo({"-f", "mp4"}, output));
    return finish({c});
  }
  if (suffix == "gif") {
    const MediaStream v = needVideo();
    const std::string filter = gifFilter(v);
    const std::string palette = scratch + "/palette.png";
    Command first = input(source);
    // The first pass gathers one palette of colours for the whole clip, weighted towards what
    // changes between frames. "-update 1" has the image writer fill one file rather than a
    // numbered series.
    append(first, {"-map", map(v), "-vf", filter + ",palettegen=stats_mode=diff", "-update", "1"});
    append(first, writeTo({"-f", "image2"}, palette));
    append(c, plainFiles);
    // The palette is the second input, "[1:v]", and has to be read as PNG. The frames go through
    // the same filter as in the first pass, so the colours match the frames they were counted
    // from; "-loop 0" repeats forever.
    append(c, {"-f", "png_pipe", "-i", fileArgument(palette), "-lavfi",
               "[" + map(v) + "]" + filter +
                   "[x];[x][1:v]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle",
               "-loop", "0"});
    append(c, writeTo({"-f", "gif"}, output));
    return finish({first, c});
  }
  if (suffix == "srt") {
    // A file with sound alone gets this error because the text for missing subtitles speaks of a
    // video.
    if (video == nullptr && audio != nullptr) throw MediaError::unsupportedTarget(std::string(suffix));
    const MediaStream* subtitle = info.firstTextSubtitle();
    if (subtitle == nullptr) throw MediaError::noSubtitles();
    append(c, {"-map", map(*subtitle), "-c:s", "srt"});
    append(c, writeTo({"-f", "srt"}, output));
    return finish({c});
  }
  if (suffix == "webm") {
    const MediaStream v = needVideo();
    append(c, {"-map", map(v)});
    if (audio != nullptr) append(c, {"-map", map(*audio), "-c:a", "libopus", "-b:a", "128k"});
    // For VP9, "-b:v 0" lifts the bit rate cap, so "-crf" alone sets the quality.
    append(c, {"-c:v", "libvpx-vp9", "-crf", vp9Crf(options.videoQuality), "-b:v", "0", "-row-mt", "1", "-deadline",
               "good", "-cpu-used", "4"});
    append(c, writeTo({"-f", "webm"}, output));
    return finish({c});
  }
  if (suffix == "mkv") {
    // Called only for its exception; the mapping below takes every stream, not just this one.
    needVideo();
    append(c, {"-map", "0", "-c", "copy"});
    append(c, writeTo({"-f", "matroska"}, output));
    return finish({c});
  }
  if (suffix == "m4a") {
    const MediaStream a = needAudio();
    append(c, {"-map", map(a), "-vn"});
    addAAC(c, &a, options);
    append(c, {"-movflags", "+faststart"});
    // "ipod" is ffmpeg's name for the muxer that writes M4A files.
    append(c, writeTo({"-f", "ipod"}, output));
    return finish({c});
  }
  for (const auto& encoding : soundEncodings) {
    if (suffix != encoding.suffix) continue;
    const MediaStream a = needAudio();
    append(c, {"-map", map(a), "-vn", "-c:a", std::string(encoding.codec)});
    if (!encoding.quality.empty()) append(c, {"-q:a", std::string(encoding.quality)});
    append(c, outputArguments(encoding.format, output));
    return finish({c});
  }
  throw MediaError::unsupportedTarget(std::string(suffix));
}

void MediaEngine::convert(const std::string& source, std::string_view suffix,
                          const std::string& output, const Control& control) const {
  convert(probe(source, control), source, suffix, output, control);
}

// Names the target that is really made: for a 480-line video "mp4+720p" adds no filter and builds
// the same command as "mp4". Without a video the suffix is returned as it came, and commands()
// raises the error.
std::string MediaEngine::madeTarget(const MediaInfo& info, std::string_view suffix) {
  if (suffix == "mp4+720p") {
    const MediaStream* video = info.firstVideo();
    if (video != nullptr && !scalesTo720(*video)) return "mp4";
  }
  return std::string(suffix);
}

void MediaEngine::convert(const MediaInfo& info, const std::string& source,
                          std::string_view suffix, const std::string& output,
                          const Control& control) const {
  const EngineFiles::ScratchFolder scratch(control.scratchRoot, "corvalin-media-",
                                           MediaError::failed);
  const auto passes = commands(info, source, suffix, output, scratch.path(), control.options);
  // Created after commands(), so a target refused there does not touch a file already at that
  // path. From here on, every throw removes the output.
  EngineFiles::RemoveUnlessKept guard(output);
  // One deadline for all passes: the second pass of a GIF gets only the time the first has left.
  const auto deadline = std::chrono::steady_clock::now() +
                        control.wallClock.value_or(timeLimit(info.duration));
  for (std::size_t pass = 0; pass < passes.size(); ++pass) {
    // A new reader for each pass, since ffmpeg's time starts again from zero.
    ProgressReader reader(info.duration);
    EngineProcess::Options options;
    options.cancel = control.cancel;
    options.limits.addressSpaceBytes = control.addressSpaceBytes;
    // If the deadline has already passed, the limit becomes 1 ms instead of zero or a negative
    // time.
    options.limits.wallClock = std::max(
        std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now()));
    const double share = 1.0 / static_cast<double>(passes.size());
    options.onStdoutLine = [&](std::string_view line) {
      if (!control.progress) return;
      if (const auto fraction = reader.feed(line)) {
        // Each pass fills an equal share of the whole: halfway through the second of two passes is
        // (1 + 0.5) × 0.5 = 0.75.
        control.progress((static_cast<double>(pass) + *fraction) * share);
      }
    };
    Command argv;
    argv.reserve(passes[pass].size() + 1);
    argv.push_back(programs_.ffmpeg);
    argv.insert(argv.end(), passes[pass].begin(), passes[pass].end());
    const auto outcome = EngineProcess::run(argv, options);
    if (outcome.end == EngineProcess::End::cancelled) throw MediaError::cancelled();
    if (outcome.end == EngineProcess::End::timedOut) throw MediaError::timedOut();
    if (!outcome.succeeded()) {
      // A program that ended without a complaint is described by how it ended.
      throw MediaError::failed(outcome.stderrTail.empty() ? outcome.describe()
                                                          : lastLine(outcome.stderrTail));
    }
  }
  struct stat status {};
  // A successful exit is not enough: ffmpeg can end normally with nothing written, so a missing or
  // empty file counts as a failure.
  if (::stat(output.c_str(), &status) != 0 || status.st_size == 0) {
    throw MediaError::failed("it wrote no output");
  }
  // Must stay the last step; anything that throws before it still removes the output.
  guard.keep();
}

}  // namespace CorvalinApp
