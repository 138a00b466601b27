// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the FileOps suites: a private temporary folder, small file utilities, and running
// real tools (sha256sum, getfattr, python3) as independent oracles.
#pragma once

#include <string>
#include <vector>

namespace FileOpsTesting {

// A fresh folder below base (the system's temporary folder by default), removed with everything
// in it when the value goes.
class TestFolder {
 public:
  explicit TestFolder(const std::string& base = "");
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
[[nodiscard]] std::string readFile(const std::string& path);

// The names in a folder, sorted, "." and ".." left out.
[[nodiscard]] std::vector<std::string> listNames(const std::string& folder);

// Runs a shell command and returns its standard output; a failing command fails the test.
std::string run(const std::string& command);

// The argument quoted for the shell.
[[nodiscard]] std::string shellQuoted(const std::string& text);

// The first whitespace-separated word of `sha256sum FILE`.
[[nodiscard]] std::string sha256sum(const std::string& path);

// Kills writers at random moments in the middle of durable writes into an existing file, `rounds`
// times: each round forks a child that rewrites the file without end, alternating between two
// contents, reads the file while the child runs, and kills the child with SIGKILL after a random
// time of up to 20 ms. After each kill the file holds one of the two contents in full, anything
// else in the folder is a durable-write temporary, and after one more durable write into the
// folder (to another file) nothing but the two files is left. Failures are reported to the
// running test. Returns in how many rounds a temporary was left behind before that next write.
int killWritersAtRandom(const std::string& folder, int rounds, unsigned seed);

}  // namespace FileOpsTesting
