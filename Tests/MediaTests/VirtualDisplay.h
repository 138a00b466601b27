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
  // What a GTK client of this display needs in its environment besides DISPLAY: no Wayland, and
  // no GL. The server has only Mesa's software driver, which GTK's probe loads and unloads
  // again, leaving an allocation the leak checker can no longer name: the client draws with cairo.
  static constexpr const char* withoutGL = "GDK_DEBUG=gl-disable";
  // Makes it the display of this process and of every child it starts from now on.
  void use() const;

 private:
  GPid pid_ = 0;
  std::string name_;
};

}  // namespace MediaTests
