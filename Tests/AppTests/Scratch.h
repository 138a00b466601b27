// SPDX-License-Identifier: GPL-3.0-or-later
// Test support for the converter's suites: a scratch folder removed afterwards, small file
// helpers, and running the independent command-line readers (vipsheader, pdfinfo, unzip…).
#pragma once

#include <string>
#include <vector>

namespace AppTests {

class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // path() + "/" + name
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

[[nodiscard]] std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);
[[nodiscard]] bool exists(const std::string& path);
// The names in a folder (hidden ones too), sorted.
[[nodiscard]] std::vector<std::string> listing(const std::string& folder);

struct CommandResult {
  int status = -1;     // exit status, or -1 when it did not exit normally
  std::string output;  // standard output
};
// Runs argv (searched on PATH) and captures its standard output; standard error is discarded.
[[nodiscard]] CommandResult runCommand(const std::vector<std::string>& argv);
// Runs argv and throws when it does not exit with status 0.
std::string mustRun(const std::vector<std::string>& argv);

}  // namespace AppTests
