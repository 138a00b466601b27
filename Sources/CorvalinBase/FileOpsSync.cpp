// SPDX-License-Identifier: LGPL-2.1-or-later
// Flushing entries and whole trees to stable storage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorvalinBase/FileOps.h"
#include "CorvalinBase/FileSource.h"
#include "CorvalinBase/internal/FileOpsShared.h"

namespace CorvalinBase::FileOps {

using namespace detail;

namespace {

void flushOne(const std::string& path, bool followLink) {
  const FileHandle file =
      FileHandle::open(path.c_str(), O_RDONLY | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
  if (!file) throwError("open", path);
  // Linux has no separate full-flush request: fsync also empties the drive's write cache.
  if (::fsync(file.get()) != 0) throwError("fsync", path);
}

// folder is "" for the root, so that children read "/name".
void flushTree(const std::string& folder) {
  for (const auto& [name, type] : listFolder(folder.empty() ? "/" : folder, false)) {
    const std::string child = folder + "/" + name;
    struct stat status;
    if (::lstat(child.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      flushTree(child);
      flushOne(child, false);
    } else if (S_ISREG(status.st_mode)) {
      flushOne(child, false);
    }
  }
}

}  // namespace

void fullSync(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    flushTree(path == "/" ? std::string() : withoutTrailingSlashes(path));
  }
  flushOne(path, true);
}

void syncDirectory(const std::string& of) noexcept {
  const FileHandle folder = FileHandle::open(parentFolder(of).c_str(), O_RDONLY | O_DIRECTORY);
  if (folder) ::fsync(folder.get());
}

}  // namespace CorvalinBase::FileOps
