// SPDX-License-Identifier: GPL-3.0-or-later
#include "MediaTests/VirtualDisplay.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace MediaTests {

// Runs an Xvfb child for as long as the object lives. The constructor starts it with a pipe on its
// standard output, reads the display number up to the newline and keeps it as the name; the
// destructor sends SIGTERM, reaps the child and releases the pid. Calling use() is a separate step
// that changes this process's environment.
VirtualDisplay::VirtualDisplay() {
  const char* argv[] = {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                        "-nolisten", "tcp", nullptr};
  gint out = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                            G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
    const std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error("Xvfb cannot be started: " + why);
  }
  // The server writes the number once it listens, so a client started after this connects.
  std::string number;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') number += c;
  ::close(out);
  // Empty when the server exits before writing a number: its end of the pipe closes and read
  // returns 0.
  if (number.empty()) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
    throw std::runtime_error("Xvfb did not tell its display number");
  }
  name_ = ":" + number;
}

void VirtualDisplay::use() const {
  g_setenv("DISPLAY", name_.c_str(), TRUE);
  g_unsetenv("WAYLAND_DISPLAY");
  g_setenv("GDK_DEBUG", "gl-disable", TRUE);
}

VirtualDisplay::~VirtualDisplay() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  g_spawn_close_pid(pid_);
}

}  // namespace MediaTests
