// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileOpsTests/TestFolder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "CorvalinBase/FileOps.h"

namespace FileOpsTesting {

// Gives tests a throwaway folder, whole-file reads and writes, shell commands with captured
// output, and a crash test for durable writes. Paths bound for the shell pass through shellQuoted
// first, both when the folder is removed and when a checksum is taken. The crash test builds on
// the file helpers: it seeds two files, then compares what it reads and lists after each kill.
// Setup and I/O errors throw, while failed expectations are recorded in the running test.
TestFolder::TestFolder(const std::string& base) {
  std::string root = base;
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp && *tmp ? tmp : "/tmp";
  }
  std::string pattern = root + "/fileops-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + root);
  path_ = pattern;
}

TestFolder::~TestFolder() {
  // Permissions come back first because rm cannot empty a folder it may not write or enter. The
  // semicolon makes the status that of rm alone, so a failed chmod does not count.
  const std::string command =
      "chmod -R u+rwx " + shellQuoted(path_) + " 2>/dev/null; rm -rf " + shellQuoted(path_);
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  // An empty file sets failbit on text, which is not checked, so the result is still "".
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> listNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened looks the same as an empty one.
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string shellQuoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quote, adds an escaped one
      // and reopens: it's becomes 'it'\''s'.
      result += "'\\''";
    } else {
      result += c;
    }
  }
  return result + "'";
}

std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, count);
  }
  const int status = ::pclose(pipe);
  // Does not throw, so the caller still gets the output after a failure.
  EXPECT_EQ(status, 0) << command;
  return output;
}

std::string sha256sum(const std::string& path) {
  const std::string line = run("sha256sum -b " + shellQuoted(path));
  return line.substr(0, line.find(' '));
}

int killWritersAtRandom(const std::string& folder, int rounds, unsigned seed) {
  namespace FileOps = CorvalinBase::FileOps;
  const std::string destination = folder + "/doc.bin";
  const std::string other = folder + "/other.bin";
  // The lengths differ, so a truncated or mixed file matches neither content.
  std::string contentA(192 * 1024, 'A'), contentB(320 * 1024, 'B');
  for (std::size_t i = 0; i < contentA.size(); i += 4096) contentA[i] = 'a';
  writeFile(destination, contentA);
  writeFile(other, "");
  const std::regex temporary(R"(\.doc\.bin\.[0-9A-F-]{36}\.tmp)");
  std::mt19937 random(seed);
  int leftBehind = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return leftBehind;
    }
    if (child == 0) {
      // The child must never fall back into the test code: it loops until killed, or leaves
      // through _exit, which the parent sees as an exit without a signal.
      for (unsigned i = 0;; ++i) {
        try {
          FileOps::durableWrite(i % 2 ? std::string_view(contentA) : std::string_view(contentB),
                                destination);
        } catch (...) {
          ::_exit(3);
        }
      }
    }
    // The delay is 0 to 19999 microseconds. The seed repeats the delays, not the point the child
    // has reached.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 20000);
    bool mixed = false;
    while (std::chrono::steady_clock::now() < deadline && !mixed) {
      const std::string seen = readFile(destination);
      mixed = seen != contentA && seen != contentB;
      if (mixed) ADD_FAILURE() << "a reader saw " << seen.size() << " bytes";
    }
    ::kill(child, SIGKILL);
    // Waiting for the child to end ensures that nothing writes during the checks below.
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFSIGNALED(status)) {
      ADD_FAILURE() << "the writer ended by itself with status " << status;
      return leftBehind;
    }
    const std::string content = readFile(destination);
    if (content != contentA && content != contentB) {
      ADD_FAILURE() << "the file holds " << content.size() << " bytes after the kill";
      return leftBehind;
    }
    bool left = false;
    for (const std::string& name : listNames(folder)) {
      if (name == "doc.bin" || name == "other.bin") continue;
      left = true;
      EXPECT_TRUE(std::regex_match(name, temporary)) << name;
    }
    // Counts rounds, not files: two temporaries in one round add 1.
    leftBehind += left ? 1 : 0;
    FileOps::durableWrite(std::string_view("next"), other);
    const std::vector<std::string> expected{"doc.bin", "other.bin"};
    // An exact match also means the next round starts without leftovers, so each is counted in its
    // own round.
    if (listNames(folder) != expected) {
      ADD_FAILURE() << "left after the next write: " << ::testing::PrintToString(listNames(folder));
      return leftBehind;
    }
  }
  return leftBehind;
}

}  // namespace FileOpsTesting
