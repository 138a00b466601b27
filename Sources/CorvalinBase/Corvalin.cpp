// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/Corvalin.h"

#include <glib.h>
#include <unistd.h>

#include <string>

namespace CorvalinBase::Corvalin {
namespace {

struct LevelInfo {
  GLogLevelFlags glibLevel;
  const char* priority;  // syslog priority as the journal expects it
};

// GLib's ERROR level aborts the process, so our error and fault levels travel as CRITICAL and keep
// their own syslog priority.
LevelInfo levelInfo(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::debug: return {G_LOG_LEVEL_DEBUG, "7"};
    case LogLevel::info: return {G_LOG_LEVEL_INFO, "6"};
    case LogLevel::notice: return {G_LOG_LEVEL_MESSAGE, "5"};
    case LogLevel::error: return {G_LOG_LEVEL_CRITICAL, "3"};
    case LogLevel::fault: return {G_LOG_LEVEL_CRITICAL, "2"};
  }
  return {G_LOG_LEVEL_INFO, "6"};
}

bool journalRuns() noexcept { return access("/run/systemd/journal/socket", W_OK) == 0; }

}  // namespace

bool Logger::isEnabled(LogLevel level) const noexcept {
  if (journalRuns()) return true;  // the journal keeps every level
  return !g_log_writer_default_would_drop(levelInfo(level).glibLevel, subsystem_.c_str());
}

void Logger::log(LogLevel level, std::string_view message) const noexcept {
  try {
    const LevelInfo info = levelInfo(level);
    const std::string text(message);
    const GLogField fields[] = {
        {"MESSAGE", text.c_str(), -1},
        {"PRIORITY", info.priority, -1},
        {"GLIB_DOMAIN", subsystem_.c_str(), -1},
        {"CORVALIN_SUBSYSTEM", subsystem_.c_str(), -1},
        {"CORVALIN_CATEGORY", category_.c_str(), -1},
    };
    constexpr gsize count = sizeof fields / sizeof fields[0];
    // Called directly: GLib's default writer would drop info records unless G_MESSAGES_DEBUG
    // names the domain, while the journal keeps every level.
    if (journalRuns() && g_log_writer_journald(info.glibLevel, fields, count, nullptr) ==
                             G_LOG_WRITER_HANDLED) {
      return;
    }
    g_log_structured_array(info.glibLevel, fields, count);
  } catch (...) {
    // Logging must never take the caller down (out of memory while copying the text).
  }
}

Logger logger(std::string_view category) {
  return Logger(std::string(logSubsystem), std::string(category));
}

}  // namespace CorvalinBase::Corvalin
