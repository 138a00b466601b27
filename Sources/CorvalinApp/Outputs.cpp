/*
 * Publishes finished results by renaming them out of a hidden staging folder that sits inside the
 * destination. The destination is computed from the source paths as text alone, then staging
 * creates the folder, and placing empties and removes it, whether it succeeds or throws. Nothing
 * is kept between calls, so the caller carries the staging path from one step to the next.
 * Snapshots are separate: they record file identities for later comparison.
 */
#include "CorvalinApp/Outputs.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "CorvalinBase/Bytes.h"

namespace CorvalinApp::Outputs {
namespace {

namespace FileOps = CorvalinBase::FileOps;

// Works on the text only: "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parentOf(const std::string& path) {
  std::string_view view = path;
  while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
  const auto slash = view.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(view.substr(0, slash));
}

bool isInside(const std::string& folder, const std::string& path) {
  if (folder == "/") return true;
  // The slash check stops "/a/b" from counting as the parent of "/a/bc".
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// Places one staged entry under a free name; tries the next free name when another program takes
// the chosen one between the search and the rename.
std::string placeOne(const std::string& staged, const std::string& wanted) {
  for (int attempt = 0;; ++attempt) {
    const std::string target = FileOps::uniquePath(wanted);
    try {
      FileOps::renameExclusive(staged, target);
      return target;
    } catch (const FileOps::Error& error) {
      // Only a taken name is worth another try; the limit ends the loop after 101 attempts.
      if (error.code() != EEXIST || attempt >= 100) throw;
    }
  }
}

}  // namespace

std::string destinationFor(const std::vector<std::string>& sources) {
  if (sources.empty()) return "/";
  std::string common = parentOf(sources.front());
  // Each step up shortens the path until it holds the source, or stops at "/" or ".", which
  // parentOf cannot shorten further.
  for (const auto& source : sources) {
    while (common != "/" && common != "." && !isInside(common, source)) common = parentOf(common);
  }
  return common;
}

std::string stage(const std::string& destination) {
  const std::string path = destination + (destination.ends_with('/') ? "" : "/") + ".corvalin-" +
                           CorvalinBase::newUUIDText() + ".tmp";
  if (mkdir(path.c_str(), 0700) != 0) throw FileOps::Error("mkdir", destination, errno);
  return path;
}

std::vector<std::string> place(const std::string& staging, const std::vector<std::string>& names,
                               const std::string& destination,
                               const std::optional<std::string>& carryFrom) {
  std::vector<std::string> placed;
  try {
    std::optional<FileOps::Dates> dates;
    if (carryFrom) dates = FileOps::dates(*carryFrom);
    for (const auto& name : names) {
      const std::string staged = staging + "/" + name;
      if (carryFrom) {
        FileOps::copyXattrs(FileOps::carriedXattrs(), *carryFrom, staged);
        FileOps::setDates(staged, std::nullopt, dates->modified);
      }
      // Flushed after the attributes and dates are set and before the rename, so the entry is
      // complete when its final name appears.
      FileOps::fullSync(staged);
      placed.push_back(
          placeOne(staged, destination + (destination.ends_with('/') ? "" : "/") + name));
    }
    FileOps::syncDirectory(placed.empty() ? destination + "/." : placed.back());
  } catch (...) {
    discard(staging);
    throw;
  }
  discard(staging);
  return placed;
}

void discard(const std::string& staging) noexcept {
  if (staging.empty()) return;
  // FTW_DEPTH visits contents before their folder, so rmdir meets an emptied one. Returning 0
  // keeps the walk going after a failed removal.
  nftw(
      staging.c_str(),
      [](const char* path, const struct stat*, int type, FTW*) {
        if (type == FTW_DP) {
          rmdir(path);
        } else {
          unlink(path);
        }
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

Snapshot snapshot(const std::string& source) noexcept {
  Snapshot result;
  try {
    result.entries.emplace_back("", FileOps::identity(source));
    if (!FileOps::isDirectory(source)) return result;
    std::error_code error;
    const auto options = std::filesystem::directory_options::skip_permission_denied;
    for (std::filesystem::recursive_directory_iterator it(source, options, error), end;
         !error && it != end; it.increment(error)) {
      const std::string path = it->path().string();
      try {
        result.entries.emplace_back(path.substr(source.size()), FileOps::identity(path));
      } catch (const FileOps::Error&) {
        // An entry whose identity cannot be read still counts by its path.
        result.entries.emplace_back(path.substr(source.size()), FileOps::Identity{});
      }
    }
    // Directory iteration order is unspecified, and equality compares the entries position by
    // position.
    std::sort(result.entries.begin(), result.entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  } catch (...) {
    result.entries.clear();
  }
  return result;
}

}  // namespace CorvalinApp::Outputs
