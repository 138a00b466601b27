// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/Corvalin.h"

#include <glib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

const char* levelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "info";
}

// One line on standard error with the record's fields, for a record GLib's default writer would
// drop: "corvalin-app[4242]: 14:03:05.120 app.corvalin.Corvalin[engine] info: text". One write(),
// so lines of several threads do not interleave.
void writeStandardError(LogLevel level, const std::string& subsystem, const std::string& category,
                        const std::string& text) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  localtime_r(&now.tv_sec, &local);
  char clock[32];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, now.tv_nsec / 1000000);
  const char* program = g_get_prgname();
  std::string line = std::string(program != nullptr ? program : "corvalin") + "[" +
                     std::to_string(getpid()) + "]: " + clock + " " + subsystem + "[" + category +
                     "] " + levelName(level) + ": " + text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool Logger::isEnabled(LogLevel level) const noexcept {
  if (journalRuns()) return true;  // the journal keeps every level
  if (level != LogLevel::debug) return true;  // standard error keeps info and above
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
    // No journal: the host's writer gets every field (a test's capturing writer, GLib's default
    // one that prints notices and errors on standard error). The default writer drops info
    // records unless G_MESSAGES_DEBUG names the domain: those are written to standard error here,
    // so a machine without a journal still has the converter's and the extension's log.
    const bool dropped = level == LogLevel::info &&
                         g_log_writer_default_would_drop(info.glibLevel, subsystem_.c_str());
    g_log_structured_array(info.glibLevel, fields, count);
    if (dropped) writeStandardError(level, subsystem_, category_, text);
  } catch (...) {
    // Logging must never take the caller down (out of memory while copying the text).
  }
}

Logger logger(std::string_view category) {
  return Logger(std::string(logSubsystem), std::string(category));
}

}  // namespace CorvalinBase::Corvalin
