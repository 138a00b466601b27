// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a shell command for a test and keeps what it printed and how it ended.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace CorvalinTest {

struct Ran {
  int status;       // the exit status, or -1 when the command did not exit by itself
  std::string out;  // its standard output, and its standard error too when asked for
};

inline Ran run(const std::string& command, bool withErrors) {
  std::FILE* pipe = ::popen((command + (withErrors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A path as one shell word.
inline std::string quote(const std::filesystem::path& path) {
  std::string out = "'";
  for (const char c : path.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace CorvalinTest
