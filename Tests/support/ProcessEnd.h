// SPDX-License-Identifier: GPL-3.0-or-later
// Waiting for a process that is not the test's own child to end, on the real event: its pidfd
// turns readable when it exits (a zombie has exited). A fixed sleep followed by a look in /proc
// would fail whenever a loaded machine is slower than the sleep.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace CorvalinTest {

// Whether process `pid` has ended, or ends within `limit`. With `commandLine` (arguments joined by
// spaces), a pid that now belongs to a process with another command line has ended too: the one
// the test knew is gone and its number was reused. Looks at that one process only, so nothing
// else on the machine can sway the answer.
[[nodiscard]] inline bool endsWithin(pid_t pid, std::chrono::milliseconds limit,
                                     const std::optional<std::string>& commandLine = std::nullopt) {
  if (pid <= 0) return false;
  // The pidfd names the process it was opened on, and turns readable once that one has exited,
  // even if its number then passes to another (a pidfd does not hold the number).
  const int watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (watch < 0) return errno == ESRCH;
  bool ended = false;
  if (commandLine) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    ended = text != *commandLine;  // a zombie's command line is empty: it has ended
  }
  if (!ended) {
    pollfd exit{watch, POLLIN, 0};
    int polled = 0;
    do {
      polled = poll(&exit, 1, static_cast<int>(limit.count()));
    } while (polled < 0 && errno == EINTR);
    ended = polled == 1;
  }
  close(watch);
  return ended;
}

}  // namespace CorvalinTest
