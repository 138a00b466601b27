// SPDX-License-Identifier: LGPL-2.1-or-later
// The product's fixed identity (version, application identifier) and the factory of its loggers.
//
// A Logger writes structured records to the systemd journal with the fields MESSAGE, PRIORITY,
// GLIB_DOMAIN, CORVALIN_SUBSYSTEM and CORVALIN_CATEGORY, so the log can be filtered by subsystem and
// category (journalctl CORVALIN_CATEGORY=finder). Where no journal runs, the same fields go to
// GLib's structured log, that is to whatever writer the host process installed (GLib's default
// one prints notices and errors on standard error); info records, which GLib's default writer
// drops unless G_MESSAGES_DEBUG names the domain, are then also written to standard error as one
// line with the same fields: "corvalin-app[4242]: 14:03:05.120 app.corvalin.Corvalin[engine]
// info: text". Debug records stay where G_MESSAGES_DEBUG lets them. A Logger never installs a
// writer of its own: that belongs to the host.
//
// Thread safety: the constants are constants; a Logger is immutable and may be used from any thread.
#pragma once

#include <string>
#include <string_view>

namespace CorvalinBase::Corvalin {

inline constexpr std::string_view version = "1.0.0";
inline constexpr std::string_view logSubsystem = "app.corvalin.Corvalin";
inline constexpr std::string_view bundleIdentifier = logSubsystem;

enum class LogLevel { debug, info, notice, error, fault };

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  [[nodiscard]] const std::string& subsystem() const noexcept { return subsystem_; }
  [[nodiscard]] const std::string& category() const noexcept { return category_; }

  // Whether a message of this level would be kept anywhere; callers skip formatting otherwise.
  [[nodiscard]] bool isEnabled(LogLevel level) const noexcept;

  // Writes one record. Never throws; a record nobody keeps is dropped silently.
  void log(LogLevel level, std::string_view message) const noexcept;
  void debug(std::string_view message) const noexcept { log(LogLevel::debug, message); }
  void info(std::string_view message) const noexcept { log(LogLevel::info, message); }
  void notice(std::string_view message) const noexcept { log(LogLevel::notice, message); }
  void error(std::string_view message) const noexcept { log(LogLevel::error, message); }
  void fault(std::string_view message) const noexcept { log(LogLevel::fault, message); }

 private:
  std::string subsystem_;
  std::string category_;
};

// A logger with the subsystem logSubsystem and the given category.
[[nodiscard]] Logger logger(std::string_view category);

}  // namespace CorvalinBase::Corvalin
