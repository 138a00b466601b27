// SPDX-License-Identifier: GPL-3.0-or-later
#include "MediaTests/MediaFixtures.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace MediaTests {

// mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and it creates the
// folder in the same step. If it fails, the constructor throws and the destructor does not run, so
// nothing is removed.
TempFolder::TempFolder() {
  std::string pattern = std::string(g_get_tmp_dir()) + "/corvalin-media-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The form with an error code is used because an exception leaving a destructor would end the
// program; a folder that cannot be removed does not fail the test.
TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::names() const {
  std::vector<std::string> names;
  // The listing comes in no set order, so tests can compare it with a fixed list only after the
  // sort. It does not descend: a subfolder counts as one name.
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ToolResult runTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which outlive the call. The array must end in a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  ToolResult result;
  // When the program cannot be started, status stays at -1 and err holds GLib's message, so
  // callers treat it like any other failed run.
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    &err, &status, &error)) {
    result.err = error->message;
    g_error_free(error);
    return result;
  }
  result.out = out != nullptr ? out : "";
  result.err = err != nullptr ? err : "";
  g_free(out);
  g_free(err);
  // An exit code is passed on as it is, while a program ended by a signal gives -1, which no
  // normal exit can produce.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

nlohmann::json ffprobe(const std::string& path) {
  const auto result = runTool({"ffprobe", "-v", "error", "-print_format", "json", "-show_format",
                               "-show_streams", path});
  if (result.status != 0) return nullptr;
  // With exceptions off, broken JSON gives a discarded value, which the helpers below reject
  // because it is not an object.
  return nlohmann::json::parse(result.out, nullptr, false);
}

nlohmann::json firstStream(const nlohmann::json& probe, const std::string& type) {
  if (!probe.is_object() || !probe.contains("streams")) return nullptr;
  for (const auto& stream : probe["streams"]) {
    if (stream.value("codec_type", "") == type) return stream;
  }
  return nullptr;
}

double durationOf(const nlohmann::json& probe) {
  if (!probe.is_object() || !probe.contains("format")) return -1;
  // ffprobe writes the duration as text, such as "2.000000". A missing one becomes -1, which no
  // real length comes near.
  return std::stod(probe["format"].value("duration", "-1"));
}

void makeVideo(const std::string& path, double seconds, int width, int height, int fps,
               const std::vector<std::string>& codec, bool withSound,
               const std::string& subtitleFile) {
  const std::string length = std::to_string(seconds);
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(width) + "x" +
                                       std::to_string(height) + ":rate=" + std::to_string(fps) +
                                       ":duration=" + length};
  if (withSound) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + length});
  }
  if (!subtitleFile.empty()) argv.insert(argv.end(), {"-i", subtitleFile});
  // Once one -map is given, FFmpeg no longer picks streams by itself, so each wanted stream needs
  // its own.
  argv.insert(argv.end(), {"-map", "0:v"});
  if (withSound) argv.insert(argv.end(), {"-map", "1:a"});
  if (!subtitleFile.empty()) {
    // Inputs are numbered in the order added: video 0, then sound if there is one. The subtitles
    // are therefore input 2 with sound and input 1 without.
    argv.insert(argv.end(), {"-map", withSound ? "2:s" : "1:s"});
  }
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.insert(argv.end(), {"-t", length, path});
  const auto result = runTool(argv);
  // A fatal assertion returns from this function alone; the caller carries on with the failure
  // recorded.
  ASSERT_EQ(result.status, 0) << result.err;
}

void makeSound(const std::string& path, double seconds, const std::vector<std::string>& codec) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=330:duration=" + std::to_string(seconds)};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(path);
  const auto result = runTool(argv);
  ASSERT_EQ(result.status, 0) << result.err;
}

void writeFile(const std::string& path, const std::string& text) {
  // Binary mode keeps line ends as given, and an existing file is replaced.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void makeDocx(const std::string& path, const std::string& heading,
              const std::vector<std::string>& paragraphs) {
  std::string script =
      "import sys, docx\n"
      "d = docx.Document()\n"
      "d.add_heading(sys.argv[2], 0)\n"
      "for p in sys.argv[3:]:\n"
      "    d.add_paragraph(p)\n"
      "d.save(sys.argv[1])\n";
  // With -c, sys.argv[0] is "-c" itself, so the path is 1, the heading 2 and the paragraphs start
  // at 3. As arguments, the texts need no quoting inside the script.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, path, heading};
  argv.insert(argv.end(), paragraphs.begin(), paragraphs.end());
  const auto result = runTool(argv);
  ASSERT_EQ(result.status, 0) << result.err;
}

}  // namespace MediaTests
