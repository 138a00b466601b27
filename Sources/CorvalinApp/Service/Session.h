// SPDX-License-Identifier: GPL-3.0-or-later
// Session: the jobs of this run of the converter as the Conversions window shows them: those
// running and waiting (from the engine), those that ended (kept here, the last maxFinished), and
// those that a converter which ended mid-job left unfinished (from the Journal, at start).
//
// json() gives the list the window reads over the bus (app.corvalin.Corvalin.Jobs.Session), one
// object per job, running and waiting first (oldest first), then the ended ones (newest first):
//   {"id", "state": "queued"|"running"|"done"|"failed"|"cancelled"|"interrupted", "ended",
//    "sources": [first names], "sourceCount", "target" (what it makes, as the person picked it:
//    the menu's title of the target, the one "Other Format…" lists, or the preset's name),
//    "progress" (0 to 1, or -1 while a running job's engine has not said), "seconds",
//    "remaining" (seconds, or null when it cannot be told yet), "summary" (the reply's English
//    message, for programs; the window says it in the person's language from the counts), and
//    for ended jobs "itemCount" and "convertedCount" (the items answered, and those converted),
//    "outputs": [paths], "problems": [{"name", "reason"}]}
// "done" is a job that made what it was asked; "failed" one with at least one item not converted.
// Lists are cut to maxListed, with the count kept.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#include "CorvalinApp/Jobs/JobEngine.h"
#include "CorvalinApp/Service/Journal.h"

namespace CorvalinApp {

class Session {
 public:
  static constexpr std::size_t maxFinished = 200;
  static constexpr std::size_t maxListed = 50;

  void ended(const JobResult& result);
  void interrupted(const std::vector<Journal::Entry>& entries);

  // The list described above, for these engine jobs.
  [[nodiscard]] nlohmann::json json(const std::vector<JobStatus>& active) const;

  // The estimate of the time left: nothing before a tenth of a percent or two seconds.
  [[nodiscard]] static std::optional<double> remaining(double progress, double seconds);

 private:
  mutable std::mutex mutex_;
  std::deque<nlohmann::json> finished_;  // newest first, already in the window's form
};

}  // namespace CorvalinApp
