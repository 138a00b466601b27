// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a piece of a test in a forked child whose address space is capped (RLIMIT_AS) at what the
// process already maps plus a given budget, so an oversized reservation fails there instead of
// succeeding on a large machine. The sanitizers reserve terabytes of shadow memory, so under them
// the limit cannot be set and the helper says so; callers skip.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

namespace CorvalinTest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool memoryLimitAvailable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool memoryLimitAvailable = false;
#else
inline constexpr bool memoryLimitAvailable = true;
#endif
#else
inline constexpr bool memoryLimitAvailable = true;
#endif

// The process's current virtual size in bytes (VmSize of /proc/self/status).
inline std::uint64_t currentVirtualSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// What the child reported: how it ended, and the text of its failure when it failed.
struct ChildResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string message;
};

// Forks; the child caps its address space at currentVirtualSize() + budget and runs body, which
// returns an empty text on success or what went wrong. Exit 0 on success, 1 with the text on
// failure, 2 when an exception escapes (its what() as the text).
inline ChildResult runWithMemoryLimit(std::uint64_t budget,
                                      const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {-1, "pipe failed"};
  const std::uint64_t limit = currentVirtualSize() + budget;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {-1, "fork failed"};
  if (pid == 0) {
    ::close(pipeFds[0]);
    rlimit cap{limit, limit};
    ::setrlimit(RLIMIT_AS, &cap);
    std::string message;
    int code = 0;
    try {
      message = body();
      code = message.empty() ? 0 : 1;
    } catch (const std::exception& error) {
      message = std::string("escaped: ") + error.what();
      code = 2;
    } catch (...) {
      message = "escaped: an exception of an unknown type";
      code = 2;
    }
    if (!message.empty()) (void)!::write(pipeFds[1], message.data(), message.size());
    ::_exit(code);
  }
  ::close(pipeFds[1]);
  ChildResult result;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
    result.message.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace CorvalinTest
