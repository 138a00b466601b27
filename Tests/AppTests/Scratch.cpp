// SPDX-License-Identifier: GPL-3.0-or-later
#include "AppTests/Scratch.h"

#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace AppTests {

// Gives each test a temporary folder that lives as long as its object, along with helpers that
// read, write and list files or run command-line tools. Most failures throw, so that a broken
// setup ends the test at once; a folder that cannot be opened and a command that cannot start are
// reported through the return value instead.
Scratch::Scratch() {
  gchar* dir = g_dir_make_tmp("corvalin-app-XXXXXX", nullptr);
  if (dir == nullptr) throw std::runtime_error("cannot create a scratch folder");
  path_ = dir;
  g_free(dir);
}

Scratch::~Scratch() {
  gchar* quoted = g_shell_quote(path_.c_str());
  // The chmod comes first because rm cannot delete entries from a folder without write permission,
  // which a test may have left behind.
  const std::string command = "chmod -R u+w " + std::string(quoted) + " 2>/dev/null; rm -rf " + quoted;
  g_free(quoted);
  if (std::system(command.c_str()) != 0) {
    // A leftover in /tmp is harmless.
  }
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A missing folder therefore looks the same as an empty one.
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

CommandResult runCommand(const std::vector<std::string>& argv) {
  std::vector<gchar*> args;
  for (const auto& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint wait = 0;
  GError* error = nullptr;
  CommandResult result;
  if (!g_spawn_sync(nullptr, args.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, &wait, &error)) {
    // The result keeps its defaults, status -1 and no output, when the program could not be
    // started.
    g_clear_error(&error);
    return result;
  }
  result.output = out != nullptr ? out : "";
  g_free(out);
  // A command killed by a signal has no exit status and gives -1.
  result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  return result;
}

std::string mustRun(const std::vector<std::string>& argv) {
  auto result = runCommand(argv);
  if (result.status != 0) {
    std::string line;
    for (const auto& arg : argv) line += arg + " ";
    throw std::runtime_error("command failed: " + line);
  }
  return result.output;
}

}  // namespace AppTests
