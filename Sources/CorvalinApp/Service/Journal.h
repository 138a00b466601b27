// SPDX-License-Identifier: GPL-3.0-or-later
// Journal: the converter's record of the jobs it is running, so that a converter which ends in the
// middle of a job (killed, crashed, out of memory) leaves word of it for its next start.
//
// Each running job has one entry: a file "<UUID>.json" in the journal folder
// ($XDG_STATE_HOME/corvalin/jobs by default) holding the job's id, target, its first sources and
// their count, and when it started. begin() writes it durably (FileOps::durableWrite) before the
// job runs and then holds an exclusive flock on it for as long as the job lives; end() removes it.
// The kernel drops the lock when the process dies however it dies, so recover(), run at the next
// start, takes exactly the entries whose lock it can get: those of jobs that never ended. It
// removes them and returns what they say.
//
// An entry is read as untrusted bytes (parse): at most maxEntryBytes, JSON whose fields have the
// expected types, at most maxSources sources; anything else is no entry (and is removed).
//
// Thread safety: a Journal may be used from any thread; recover() touches only the files.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvalinBase/RequestChannel.h"

namespace CorvalinApp {

class Journal {
 public:
  static constexpr std::size_t maxSources = 20;
  static constexpr std::size_t maxEntryBytes = 256 * 1024;

  struct Entry {
    std::string id;
    std::string suffix;
    std::vector<std::string> sources;  // the first maxSources
    std::size_t sourceCount = 0;
    std::int64_t startedUnix = 0;      // seconds since the epoch
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The folder used when none is given: $XDG_STATE_HOME/corvalin/jobs.
  [[nodiscard]] static std::string defaultFolder();

  // Takes the entries of jobs that no live process runs, removes them, and returns them, oldest
  // first. A folder that does not exist holds none. Never throws.
  [[nodiscard]] static std::vector<Entry> recover(const std::string& folder);

  // Reads one entry's text; nothing when it is not a well-formed entry.
  [[nodiscard]] static std::optional<Entry> parse(std::string_view text);
  [[nodiscard]] static std::string encode(const Entry& entry);

  explicit Journal(std::string folder);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Records a job that is about to run. A job that cannot be recorded (the folder cannot be
  // written) runs all the same: the failure is logged, and the job is not reported if the
  // converter ends before it. Never throws.
  void begin(const CorvalinBase::RequestChannel::Request& request) noexcept;
  // Removes the job's entry; nothing for an id without one. Never throws.
  void end(const std::string& id) noexcept;

 private:
  struct Held {
    std::string path;
    int fd = -1;
  };
  std::string folder_;
  std::mutex mutex_;
  std::map<std::string, Held> held_;
};

}  // namespace CorvalinApp
