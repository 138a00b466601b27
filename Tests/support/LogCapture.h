// SPDX-License-Identifier: GPL-3.0-or-later
// Log records captured through the process's GLib writer. A test program is its own host, so it
// may install the writer (an extension never does) and see every field a Logger writes.
#pragma once

#include <glib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace CorvalinTests {

struct LogRecord {
  GLogLevelFlags level;
  std::map<std::string, std::string> fields;
};

// Every record written since the capture began (or since the test last cleared it).
inline std::vector<LogRecord>& capturedLogs() {
  static std::vector<LogRecord> records;
  return records;
}

inline GLogWriterOutput captureLog(GLogLevelFlags level, const GLogField* fields, gsize count,
                                   gpointer) {
  LogRecord record{level, {}};
  for (gsize i = 0; i < count; ++i) {
    const auto* value = static_cast<const char*>(fields[i].value);
    record.fields[fields[i].key] =
        fields[i].length < 0 ? std::string(value) : std::string(value, fields[i].length);
  }
  capturedLogs().push_back(std::move(record));
  return G_LOG_WRITER_HANDLED;
}

// Installs the capturing writer; once per process, as GLib allows.
inline void captureLogs() { g_log_set_writer_func(captureLog, nullptr, nullptr); }

// Where a journal runs, records go to it and never reach the process's writer.
inline bool journalRuns() { return access("/run/systemd/journal/socket", F_OK) == 0; }

}  // namespace CorvalinTests
