// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: a notification server of the test's own on the (private) session bus
// (org.freedesktop.Notifications), which records what the converter asks it to show. Create it
// on the thread that iterates the default main context; it answers while that context runs.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace AppTests {

class NotificationServer {
 public:
  struct Shown {
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
  };

  NotificationServer();
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  std::vector<Shown> shown;

 private:
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
};

}  // namespace AppTests
