// SPDX-License-Identifier: GPL-3.0-or-later
// An X display of a suite's own: an Xvfb server on a free display number, which the server picks
// itself and tells through -displayfd, so suites running at the same time never race for one
// (as `xvfb-run -a`, which guesses a free number and then starts the server, does).
#pragma once

#include <glib.h>

#include <string>

namespace MediaTests {

class VirtualDisplay {
 public:
  // Starts the server (1024×768, 24 bits, no TCP). Throws std::runtime_error when it cannot.
  VirtualDisplay();
  ~VirtualDisplay();  // ends the server
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // The display's name for DISPLAY, e.g. ":3".
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  GPid pid_ = 0;
  std::string name_;
};

}  // namespace MediaTests
