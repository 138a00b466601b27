// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: a private dbus-daemon of our own, and helpers to wait on GLib main contexts.
//
// A PrivateBus starts dbus-daemon on the project's private bus configuration, with a fresh service
// folder in a temporary directory, and points DBUS_SESSION_BUS_ADDRESS at it. Create it before the
// process first touches the session bus (g_bus_get): the shared connection is made once per
// process. The daemon is ended when the PrivateBus is destroyed, or when the test process dies.
#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <vector>

namespace FinderTests {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Writes a .service file for the bus name into the service folder: activation runs argv.
  void addService(const std::string& busName, const std::vector<std::string>& argv) const;
  // Starts the bus name's service now (StartServiceByName) and waits until it owns the name.
  // Returns the bus's answer: 1 started, 2 already running; throws on failure.
  unsigned startService(const std::string& busName) const;

  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  std::string address_;
  GPid pid_ = 0;
};

// Iterates the thread-default main context until done() or the timeout; returns done().
bool runUntil(const std::function<bool()>& done, double timeoutSeconds);

// Iterates the thread-default main context for this long.
void runFor(double seconds);

}  // namespace FinderTests
