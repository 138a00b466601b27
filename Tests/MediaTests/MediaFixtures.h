// SPDX-License-Identifier: GPL-3.0-or-later
// Fixtures of the media and office engines' tests: scratch folders, the real command-line tools
// as independent readers (ffprobe, pdfinfo, pdftotext, unzip), and generated inputs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace MediaTests {

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The names in the folder, sorted (hidden ones included).
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  std::string path_;
};

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program found in PATH with the arguments and waits (GLib's spawn, not the code under
// test).
ToolResult runTool(const std::vector<std::string>& argv);

// ffprobe -show_format -show_streams of a file, as JSON; null when ffprobe cannot read it.
nlohmann::json ffprobe(const std::string& path);

// The first stream of that codec_type in an ffprobe answer; null when none.
nlohmann::json firstStream(const nlohmann::json& probe, const std::string& type);

// The duration in seconds of an ffprobe answer's format.
double durationOf(const nlohmann::json& probe);

// Makes a video with FFmpeg's test sources: `seconds` long, width x height at fps, with a sine tone
// unless silent, encoded with the given codec words (e.g. {"-c:v","libx264"}).
void makeVideo(const std::string& path, double seconds, int width, int height, int fps,
               const std::vector<std::string>& codec, bool withSound = true,
               const std::string& subtitleFile = {});

// Makes a sound file of a sine tone.
void makeSound(const std::string& path, double seconds, const std::vector<std::string>& codec);

// Writes a text file.
void writeFile(const std::string& path, const std::string& text);

// Makes a DOCX with python3-docx: a heading and the paragraphs.
void makeDocx(const std::string& path, const std::string& heading,
              const std::vector<std::string>& paragraphs);

}  // namespace MediaTests
