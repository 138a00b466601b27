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

}  // namespace FileOpsTesting
