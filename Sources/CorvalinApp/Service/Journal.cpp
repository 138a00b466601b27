// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Service/Journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/Corvalin.h"
#include "CorvalinBase/FileOps.h"

namespace CorvalinApp {
namespace {

const CorvalinBase::Corvalin::Logger& journalLog() {
  static const auto log = CorvalinBase::Corvalin::logger("converter");
  return log;
}

bool isEntryName(std::string_view name) {
  return name.size() > 5 && name.ends_with(".json") && name.front() != '.';
}

}  // namespace

std::string Journal::defaultFolder() {
  return std::string(g_get_user_state_dir()) + "/corvalin/jobs";
}

std::string Journal::encode(const Entry& entry) {
  nlohmann::ordered_json json = {{"id", entry.id},
                                 {"suffix", entry.suffix},
                                 {"sources", entry.sources},
                                 {"sourceCount", entry.sourceCount},
                                 {"started", entry.startedUnix}};
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Journal::Entry> Journal::parse(std::string_view text) {
  if (text.size() > maxEntryBytes) return std::nullopt;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto id = json.find("id");
  const auto suffix = json.find("suffix");
  const auto sources = json.find("sources");
  const auto count = json.find("sourceCount");
  const auto started = json.find("started");
  if (id == json.end() || !id->is_string() || suffix == json.end() || !suffix->is_string() ||
      sources == json.end() || !sources->is_array() || sources->size() > maxSources ||
      count == json.end() || !count->is_number_unsigned() || started == json.end() ||
      !started->is_number_integer()) {
    return std::nullopt;
  }
  Entry entry;
  entry.id = id->get<std::string>();
  entry.suffix = suffix->get<std::string>();
  for (const auto& source : *sources) {
    if (!source.is_string()) return std::nullopt;
    entry.sources.push_back(source.get<std::string>());
  }
  entry.sourceCount = count->get<std::size_t>();
  if (entry.id.empty() || entry.sourceCount < entry.sources.size()) return std::nullopt;
  entry.startedUnix = started->get<std::int64_t>();
  return entry;
}

std::vector<Journal::Entry> Journal::recover(const std::string& folder) {
  std::vector<Entry> found;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return found;
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(dir)) {
    if (isEntryName(item->d_name)) names.emplace_back(item->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    // A live converter holds its entries' locks; an entry that is not a plain file of ours is
    // left alone.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    std::string text;
    if (info.st_size >= 0 && static_cast<std::size_t>(info.st_size) <= maxEntryBytes) {
      text.resize(static_cast<std::size_t>(info.st_size));
      std::size_t got = 0;
      while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      text.resize(got);
    }
    if (auto entry = parse(text)) found.push_back(std::move(*entry));
    ::unlink(path.c_str());
    ::close(fd);
  }
  std::sort(found.begin(), found.end(),
            [](const Entry& a, const Entry& b) { return a.startedUnix < b.startedUnix; });
  if (!names.empty()) CorvalinBase::FileOps::syncDirectory(folder + "/.");
  return found;
}

Journal::Journal(std::string folder) : folder_(std::move(folder)) {}

Journal::~Journal() {
  std::lock_guard lock(mutex_);
  // The converter is ending in order: its jobs were answered, or end with it and are reported.
  for (auto& [id, held] : held_) ::close(held.fd);
  held_.clear();
}

void Journal::begin(const CorvalinBase::RequestChannel::Request& request) noexcept {
  try {
    Entry entry;
    entry.id = request.id;
    entry.suffix = request.suffix.value_or("");
    for (std::size_t i = 0; i < request.paths.size() && i < maxSources; ++i) {
      entry.sources.push_back(request.paths[i]);
    }
    entry.sourceCount = request.paths.size();
    entry.startedUnix = static_cast<std::int64_t>(std::time(nullptr));
    // The state folder itself may not exist yet on a new account.
    if (g_mkdir_with_parents(folder_.c_str(), 0700) != 0) {
      throw std::system_error(errno, std::generic_category(), "mkdir " + folder_);
    }
    const std::string path = folder_ + "/" + CorvalinBase::newUUIDText() + ".json";
    CorvalinBase::FileOps::durableWrite(encode(entry), path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      throw std::system_error(errno, std::generic_category(), "flock " + path);
    }
    std::lock_guard lock(mutex_);
    if (auto old = held_.find(request.id); old != held_.end()) {
      ::unlink(old->second.path.c_str());
      ::close(old->second.fd);
    }
    held_[request.id] = Held{path, fd};
  } catch (const std::exception& error) {
    journalLog().error("the job " + request.id + " could not be recorded in " + folder_ + ": " +
                       error.what());
  } catch (...) {
  }
}

void Journal::end(const std::string& id) noexcept {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(id);
  if (it == held_.end()) return;
  ::unlink(it->second.path.c_str());
  ::close(it->second.fd);
  held_.erase(it);
}

}  // namespace CorvalinApp
