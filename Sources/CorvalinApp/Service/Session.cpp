// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Service/Session.h"

#include <algorithm>

#include "CorvalinApp/Engines/MediaEngine.h"
#include "CorvalinApp/Engines/OfficeEngine.h"
#include "CorvalinApp/Jobs/Presets.h"
#include "CorvalinBase/FinderMenu.h"
#include "CorvalinText/Translation.h"

namespace CorvalinApp {
namespace {

using namespace CorvalinBase::RequestChannel;

// Turns job records into the JSON objects the Conversions window reads. A job reaches the list by
// one of three ways: json() builds entries for active jobs afresh on each call, ended() stores an
// entry for a finished one, and interrupted() stores entries for jobs recovered from the journal.
// The stored entries share one deque, guarded by the mutex and trimmed to a fixed length, and
// json() appends copies of them after the active ones. All three use the same helpers for source
// names and target title, so a job reads alike in each state.
constexpr std::size_t shownSources = 3;

// What a job makes, in the words the person picked it by: the menu's title of the target, else
// the title "Other Format…" listed it under, else a preset's name.
std::string targetTitle(const std::vector<std::string>& paths, const std::string& suffix) {
  if (suffix.empty()) return "";
  // Presets are tried first. A preset id the store does not find falls through to the menu and the
  // format lists, and at last to the upper-cased suffix.
  if (const auto preset = presetIdFromSuffix(suffix)) {
    try {
      if (const auto found = PresetStore().find(*preset)) return found->name;
    } catch (...) {
      // No schema, so no preset store: the token below names it.
    }
  }
  try {
    for (const auto& target : CorvalinBase::FinderMenu::targets(paths)) {
      if (target.suffix == suffix) return target.title;
    }
    // Without paths the kind is empty, so it matches none of the lists below and the suffix itself
    // becomes the title.
    const std::string_view kind = paths.empty() ? "" : CorvalinBase::FinderMenu::kind(paths.front());
    using Targets = std::vector<std::pair<std::string, std::string>>;
    for (const Targets* list : {kind == "video" ? &MediaEngine::videoTargets() : nullptr,
                                kind == "audio" ? &MediaEngine::soundTargets() : nullptr,
                                kind == "document" ? &OfficeEngine::documentTargets() : nullptr,
                                kind == "pdf" ? &OfficeEngine::pdfTargets() : nullptr}) {
      if (list == nullptr) continue;
      for (const auto& [listed, title] : *list) {
        if (listed == suffix) return CorvalinText::translate(title.c_str());
      }
    }
  } catch (...) {
  }
  // Last resort when no title was found or a lookup threw: a suffix "webm" becomes "WEBM". The
  // lambda takes unsigned char because std::toupper is undefined for negative values.
  std::string title = suffix;
  std::transform(title.begin(), title.end(), title.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return title;
}

// Callers send the full count beside these names: seven paths give three names and a sourceCount
// of 7, from which the window writes "and 4 more".
nlohmann::json sourcesOf(const std::vector<std::string>& paths) {
  // Made an array explicitly, since a default json value is null and an empty list must still be
  // sent as [].
  nlohmann::json names = nlohmann::json::array();
  for (std::size_t i = 0; i < paths.size() && i < shownSources; ++i) {
    names.push_back(lastComponent(paths[i]));
  }
  return names;
}

}  // namespace

std::optional<double> Session::remaining(double progress, double seconds) {
  // The lower bound on progress also keeps the division below away from zero.
  if (progress < 0.001 || progress >= 1 || seconds < 2) return std::nullopt;
  // Assumes a steady pace: a quarter done after 30 seconds gives 30 * 0.75 / 0.25, so 90 seconds
  // left.
  return seconds * (1 - progress) / progress;
}

void Session::ended(const JobResult& result) {
  const auto action = result.request.action;
  // The same two actions that json() lets through, so a job of another kind shows neither while
  // active nor after it ended.
  if (action != Action::convert && action != Action::combine) return;
  const auto& paths = result.request.paths;
  nlohmann::json problems = nlohmann::json::array();
  std::size_t problemCount = 0;
  for (const auto& item : result.reply.items) {
    if (item.status != Status::failed && item.status != Status::notConverted) continue;
    // What the person cancelled is no failure to report.
    if (result.cancelled && item.message == "cancelled") continue;
    // Counted before the cut: 60 failed items give 50 listed problems and a problemCount of 60.
    ++problemCount;
    if (problems.size() < maxListed) {
      problems.push_back({{"name", lastComponent(item.path)}, {"reason", item.message}});
    }
  }
  // Counted on its own, not derived from the problems: of ten items in a cancelled job, four may
  // be converted, one failed and five cancelled, giving 4 converted and 1 problem.
  const auto converted = static_cast<std::size_t>(
      std::count_if(result.reply.items.begin(), result.reply.items.end(),
                    [](const auto& item) { return item.status == Status::converted; }));
  nlohmann::json outputs = nlohmann::json::array();
  for (std::size_t i = 0; i < result.outputs.size() && i < maxListed; ++i) {
    outputs.push_back(result.outputs[i]);
  }
  // Cancellation is tested first, so a cancelled job with real failures stays "cancelled" and
  // still lists them.
  const char* state = result.cancelled ? "cancelled" : problemCount > 0 ? "failed" : "done";
  nlohmann::json job = {{"id", result.request.id},
                        {"state", state},
                        {"ended", true},
                        {"sources", sourcesOf(paths)},
                        {"sourceCount", paths.size()},
                        {"target", targetTitle(paths, result.request.suffix.value_or(""))},
                        {"progress", 1.0},
                        {"seconds", result.seconds},
                        {"remaining", nullptr},
                        {"summary", result.reply.message.value_or("")},
                        {"itemCount", result.reply.items.size()},
                        {"convertedCount", converted},
                        {"outputs", std::move(outputs)},
                        {"outputCount", result.outputs.size()},
                        {"problems", std::move(problems)},
                        {"problemCount", problemCount}};
  // The entry is complete by now, so the lock covers only the change to the deque and not the
  // title lookups above.
  std::lock_guard lock(mutex_);
  finished_.push_front(std::move(job));
  while (finished_.size() > maxFinished) finished_.pop_back();
}

void Session::interrupted(const std::vector<Journal::Entry>& entries) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries) {
    // Each entry goes to the front, so the last one passed in ends up first. The counts come from
    // the entry's sourceCount, not from the size of its sources.
    finished_.push_front({{"id", entry.id},
                          {"state", "interrupted"},
                          {"ended", true},
                          {"sources", sourcesOf(entry.sources)},
                          {"sourceCount", entry.sourceCount},
                          {"target", targetTitle(entry.sources, entry.suffix)},
                          {"progress", 0.0},
                          {"seconds", 0.0},
                          {"remaining", nullptr},
                          {"summary", "The converter ended before this conversion was done; "
                                      "nothing half-made was left behind."},
                          {"itemCount", entry.sourceCount},
                          {"convertedCount", 0},
                          {"outputs", nlohmann::json::array()},
                          {"outputCount", 0},
                          {"problems", nlohmann::json::array()},
                          {"problemCount", 0}});
  }
  while (finished_.size() > maxFinished) finished_.pop_back();
}

nlohmann::json Session::json(const std::vector<JobStatus>& active) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& status : active) {
    if (status.quiet) continue;
    if (status.action != Action::convert && status.action != Action::combine) continue;
    const bool running = status.tasksStarted > 0;
    // A running task whose engine has said nothing yet: the window shows activity, not a figure.
    const double progress = running && status.progress <= 0 ? -1.0 : status.progress;
    // Takes the raw progress, not the -1 marker; a job that has reported nothing falls under the
    // lower bound and gets null.
    const auto left = remaining(status.progress, status.seconds);
    list.push_back({{"id", status.id},
                    {"state", status.cancelled ? "cancelled" : running ? "running" : "queued"},
                    {"ended", false},
                    {"sources", sourcesOf(status.paths)},
                    {"sourceCount", status.paths.size()},
                    {"target", targetTitle(status.paths, status.suffix)},
                    {"progress", progress},
                    {"seconds", status.seconds},
                    {"remaining", left ? nlohmann::json(*left) : nlohmann::json(nullptr)},
                    {"summary", std::to_string(status.tasksEnded) + " of " +
                                    std::to_string(status.tasks) + " finished"},
                    {"outputs", nlohmann::json::array()},
                    {"outputCount", 0},
                    {"problems", nlohmann::json::array()},
                    {"problemCount", 0}});
  }
  // Only the stored jobs need the lock; the active ones come from the caller's argument.
  std::lock_guard lock(mutex_);
  for (const auto& job : finished_) list.push_back(job);
  return list;
}

}  // namespace CorvalinApp
