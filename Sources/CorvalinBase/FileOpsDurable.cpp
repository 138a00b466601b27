// SPDX-License-Identifier: LGPL-2.1-or-later
// Durable writes through a temporary, exclusive renames, atomic exchanges and free names.
//
// A durable write's temporary is anonymous (O_TMPFILE) wherever the file system allows it, so a
// writer killed before its commit leaves nothing behind; it gets a name only for the instant
// between linking it in and renaming it over the destination. Where the file system has no
// anonymous files the temporary is named from the start. Either way, the writer holds an
// exclusive flock on the temporary from before it has a name until it is gone or committed: a
// named temporary whose lock can be taken belongs to no live writer, and the next durable write
// into that folder removes it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/FileOps.h"
#include "CorvalinBase/FileSource.h"
#include "CorvalinBase/internal/FileOpsShared.h"

namespace CorvalinBase::FileOps {

using namespace detail;

namespace {

constexpr std::string_view temporaryEnding = ".tmp";
constexpr std::size_t uuidLength = 36;

// A volume without the asked-for rename variant answers with one of these.
bool unsupportedRename(int code) noexcept {
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

std::string lowerCase(const std::string& text) {
  // Paths reach this only after the kernel accepted them, so they are far below ICU's 2 GiB limit.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  unicode.toLower();
  std::string lower;
  unicode.toUTF8String(lower);
  return lower;
}

bool isUUIDText(std::string_view text) noexcept {
  if (text.size() != uuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Whether a folder entry's name has the form of a durable-write temporary:
// "." + a name + "." + UUID text + ".tmp".
bool isTemporaryName(std::string_view name) noexcept {
  constexpr std::size_t shortest = 1 + 1 + 1 + uuidLength + temporaryEnding.size();
  if (name.size() < shortest || name.front() != '.' || !name.ends_with(temporaryEnding)) {
    return false;
  }
  const std::size_t uuidAt = name.size() - temporaryEnding.size() - uuidLength;
  return name[uuidAt - 1] == '.' && isUUIDText(name.substr(uuidAt, uuidLength));
}

// Takes the writer's lock, waiting while a cleaner briefly holds it. Where the file system has
// no locks, no cleaner can take one either, and the write goes on without.
void lockAsWriter(const FileHandle& file) noexcept {
  while (::flock(file.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Removes the named temporaries in folder that no live writer holds. Best effort: whatever cannot
// be opened, locked or removed stays. Allocates nothing, so a large folder costs one listing.
void removeStaleTemporaries(const std::string& folder) noexcept {
  FileHandle dir = FileHandle::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir) return;
  const int dirFd = dir.get();
  DIR* stream = ::fdopendir(dirFd);
  if (!stream) return;
  // The stream owns the descriptor from here on.
  (void)dir.release();
  while (const dirent* entry = ::readdir(stream)) {
    if ((entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) ||
        !isTemporaryName(entry->d_name)) {
      continue;
    }
    const FileHandle candidate =
        FileHandle::openAt(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!candidate) continue;
    struct stat status;
    if (::fstat(candidate.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid()) {
      continue;
    }
    // A writer keeps its lock until its temporary is renamed or removed, so while the lock is
    // ours the name still stands for this file and no writer will touch it again.
    if (::flock(candidate.get(), LOCK_EX | LOCK_NB) != 0) continue;
    ::unlinkat(dirFd, entry->d_name, 0);
  }
  ::closedir(stream);
}

// The temporary being written: open, locked, and named (at `name`) only once `linked` is set.
struct Temporary {
  FileHandle file;
  std::string name;
  bool linked = false;
};

std::string newTemporaryName(const std::string& prefix, const std::string& last) {
  return prefix + "." + last + "." + newUUIDText() + std::string(temporaryEnding);
}

// Creates the temporary for `to`: anonymous where the file system allows it, else named at once.
Temporary createTemporary(const std::string& to) {
  const auto [prefix, last] = splitLast(to);
  Temporary temporary;
  temporary.file = FileHandle::open(parentFolder(to).c_str(), O_WRONLY | O_TMPFILE, 0666);
  const int code = errno;
  temporary.name = newTemporaryName(prefix, last);
  if (temporary.file) {
    lockAsWriter(temporary.file);
    return temporary;
  }
  // EISDIR: a kernel without anonymous files; EOPNOTSUPP: a file system without them.
  if (code != EOPNOTSUPP && code != EISDIR && code != EINVAL) {
    throwSystem(code, "open failed for " + temporary.name);
  }
  for (;;) {
    temporary.file =
        FileHandle::open(temporary.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!temporary.file) throwErrno("open failed for ", temporary.name);
    temporary.linked = true;
    lockAsWriter(temporary.file);
    // A cleaner that took the lock between the creation and ours has removed the name: start
    // again under a new one.
    struct stat status;
    if (::fstat(temporary.file.get(), &status) != 0 || status.st_nlink > 0) return temporary;
    temporary.file.close();
    temporary.name = newTemporaryName(prefix, last);
  }
}

// Gives an anonymous temporary its name. Through /proc first: linking a descriptor directly
// (AT_EMPTY_PATH) needs a capability that ordinary processes lack.
int linkTemporary(const Temporary& temporary) noexcept {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", temporary.file.get());
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, temporary.name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int code = errno;
  if (::linkat(temporary.file.get(), "", AT_FDCWD, temporary.name.c_str(), AT_EMPTY_PATH) == 0) {
    return 0;
  }
  return code;
}

// The durable write itself; produce also learns the temporary's name, for its error texts.
void writeThroughTemporary(
    const std::string& to,
    const std::function<void(FileHandle& file, const std::string& temporary)>& produce) {
  // Renaming over a folder fails anyway, and over a FIFO, socket or device node it would put a
  // file where something else was meant to be: both are refused before anything is written.
  struct stat existing;
  if (::lstat(to.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) throw Error("rename", to, EISDIR);
    if (isSpecial(existing.st_mode)) throw Error("rename", to, EINVAL);
  }
  removeStaleTemporaries(parentFolder(to));
  Temporary temporary = createTemporary(to);
  try {
    produce(temporary.file, temporary.name);
    if (::fsync(temporary.file.get()) != 0) throwError("fsync", temporary.name);
    // Closing reports a deferred write error, but the lock must outlive the descriptor that
    // wrote: a duplicate shares the lock and carries it until the rename.
    FileHandle keeper(::fcntl(temporary.file.get(), F_DUPFD_CLOEXEC, 0));
    if (!keeper) throwErrno("write failed for ", temporary.name);
    if (temporary.file.close() != 0) throwErrno("write failed for ", temporary.name);
    temporary.file = std::move(keeper);
    if (!temporary.linked) {
      if (const int code = linkTemporary(temporary); code != 0) throw Error("rename", to, code);
      temporary.linked = true;
    }
    if (::rename(temporary.name.c_str(), to.c_str()) != 0) throwError("rename", to);
  } catch (...) {
    if (temporary.linked) ::unlink(temporary.name.c_str());
    throw;
  }
  syncDirectory(to);
}

}  // namespace

void durableWrite(std::string_view bytes, const std::string& to) {
  durableWrite(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()),
               to);
}

void durableWrite(std::span<const std::uint8_t> bytes, const std::string& to) {
  writeThroughTemporary(
      to, [&](FileHandle& file, const std::string& temporary) { file.writeAll(bytes, temporary); });
}

void durableWrite(const std::string& to, const std::function<void(FileHandle& file)>& produce) {
  writeThroughTemporary(to, [&](FileHandle& file, const std::string&) { produce(file); });
}

void renameExclusive(const std::string& source, const std::string& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  if (!unsupportedRename(errno)) throwError("rename", destination);

  // A hard link cannot replace anything, so for a file it shuts the window between the check and
  // the rename; folders, and volumes without hard links, take the check.
  struct stat sourceStatus;
  const bool haveSource = ::lstat(source.c_str(), &sourceStatus) == 0;
  if (haveSource && !S_ISDIR(sourceStatus.st_mode) &&
      ::link(source.c_str(), destination.c_str()) == 0) {
    if (::unlink(source.c_str()) == 0) return;
    const int code = errno;
    ::unlink(destination.c_str());
    throw Error("rename", destination, code);
  }
  struct stat destinationStatus;
  if (::lstat(destination.c_str(), &destinationStatus) == 0) {
    const bool caseOnly = haveSource && sourceStatus.st_dev == destinationStatus.st_dev &&
                          sourceStatus.st_ino == destinationStatus.st_ino &&
                          lowerCase(source) == lowerCase(destination);
    if (!caseOnly) throw Error("rename", destination, EEXIST);
  }
  if (::rename(source.c_str(), destination.c_str()) != 0) throwError("rename", destination);
}

void swap(const std::string& first, const std::string& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return;
  if (!unsupportedRename(errno)) throwError("swap", second);

  const std::string temporary = splitLast(second).first + ".corvalin-swap-" + newUUIDText();
  if (::rename(second.c_str(), temporary.c_str()) != 0) throwError("swap", second);
  if (::rename(first.c_str(), second.c_str()) != 0) {
    const int code = errno;
    ::rename(temporary.c_str(), second.c_str());
    throw Error("swap", second, code);
  }
  if (::rename(temporary.c_str(), first.c_str()) != 0) {
    const int code = errno;
    ::rename(second.c_str(), first.c_str());
    ::rename(temporary.c_str(), second.c_str());
    throw Error("swap", first, code);
  }
}

std::string uniquePath(const std::string& for_) {
  return uniquePath(for_, [](const std::string& path) { return exists(path); });
}

std::string uniquePath(const std::string& for_,
                       const std::function<bool(const std::string&)>& taken) {
  if (!taken(for_)) return for_;
  const auto [prefix, name] = splitLast(for_);
  const auto dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot != 0 && dot + 1 < name.size();
  const std::string base = hasExtension ? name.substr(0, dot) : name;
  const std::string suffix = hasExtension ? name.substr(dot) : std::string();
  for (unsigned long long n = 2;; ++n) {
    std::string candidate = prefix + base + " " + std::to_string(n) + suffix;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace CorvalinBase::FileOps
