// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Jobs/Outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <filesystem>
#include <utility>

#include "CorvalinBase/Bytes.h"

namespace CorvalinApp::Outputs {
namespace {

namespace FileOps = CorvalinBase::FileOps;

// Picks the folder a task's outputs go to, stages them in a private folder there, and moves them
// into place. Control runs from destinationFor to stage, then place, which asks decide about each
// name and ends in discard; plan asks the same decide, so a forecast follows the same rule. The
// Stage object holds folder, record and lock together, and its destructor undoes them in that
// order. What a dead process left behind is found again by sweep through the records. The
// functions share no memory, so the file system itself is the state they coordinate on, through
// locks, exclusive creation and exclusive renames.
std::string parentOf(const std::string& path) {
  // Trailing slashes go first, so "/a/b/" gives "/a" and not "/a/b". One character is kept, which
  // leaves "/" as its own parent.
  std::string_view view = path;
  while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
  const auto slash = view.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(view.substr(0, slash));
}

// The byte after the prefix must be a slash, so "/a/bc" is not inside "/a/b", and a folder is not
// inside itself. The root needs its own case because its text already ends in the slash this test
// looks for.
bool isInside(const std::string& folder, const std::string& path) {
  if (folder == "/") return true;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// Places one staged entry under a free name; tries the next free name when another program takes
// the chosen one between the search and the rename.
std::string placeOne(const std::string& staged, const std::string& wanted) {
  // The name is searched for again on each pass, since the entry that caused the clash now counts
  // as taken.
  for (int attempt = 0;; ++attempt) {
    const std::string target = FileOps::uniquePath(wanted);
    try {
      FileOps::renameExclusive(staged, target);
      return target;
    } catch (const FileOps::Error& error) {
      // Only EEXIST means a lost race; other errors leave at once. Attempts run from 0 to 100, so
      // the 101st clash is thrown to the caller instead of looping on.
      if (error.code() != EEXIST || attempt >= 100) throw;
    }
  }
}

constexpr std::string_view stagingPrefix = ".corvalin-";
constexpr std::string_view stagingEnding = ".tmp";

// Accepts the 8-4-4-4-12 layout with capital hex digits only. sweep uses it to pass over "." and
// ".." and files that are not records, so it has to agree with what newUUIDText writes.
bool isUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = i == 8 || i == 13 || i == 18 || i == 23 ? c == '-'
                                                            : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Makes the records folder and its parents, private to the user.
void makeFolders(const std::string& folder) {
  // The mode applies to folders made here; ones that exist already keep theirs, and that case
  // counts as success.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) throw FileOps::Error("mkdir", folder, errno);
}

// The record's text: the staging folder's path, read whole (paths are short).
std::optional<std::string> readRecord(int fd) {
  std::string text(8192, '\0');
  std::size_t got = 0;
  // pread may return fewer bytes than asked, so the loop goes on until end of file or a full
  // buffer. An empty file gives an empty string, not nullopt, and sweep treats the two
  // differently.
  while (got < text.size()) {
    const ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A full buffer may mean the text was cut off, and a shortened path must not be acted on. The
  // longest record accepted is therefore 8191 bytes.
  if (got == text.size()) return std::nullopt;
  text.resize(got);
  return text;
}

// Removes the staging folder a record names when it is one of ours: named for the record's
// UUID, a folder (a link there is left alone and never followed), owned by this user.
void removeStaged(const std::string& path, std::string_view uuid) {
  // The UUID comes from the record's file name and the path from its content. Requiring both to
  // agree means a record can lead only to a folder carrying its own UUID.
  const std::string expected = std::string(stagingPrefix) + std::string(uuid) + std::string(stagingEnding);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || path.compare(slash + 1, std::string::npos, expected) != 0) return;
  struct stat status {};
  // lstat looks at the entry itself, so a link to a folder fails S_ISDIR here.
  if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) return;
  discard(path);
}

}  // namespace

std::string defaultRecordsFolder() {
  return std::string(g_get_user_state_dir()) + "/corvalin/staging";
}

// The strings are exchanged for empty ones because a moved-from std::string has no promised
// content. The source's destructor would otherwise remove the folder that now belongs to this
// object.
Stage::Stage(Stage&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      record_(std::exchange(other.record_, {})),
      claim_(std::move(other.claim_)) {}

Stage& Stage::operator=(Stage&& other) noexcept {
  if (this != &other) {
    // The current claim moves into a local whose destructor runs at the end of this block, after
    // the new members are in. The folder held before is thus discarded along with its record, not
    // leaked.
    Stage old(std::move(*this));
    path_ = std::exchange(other.path_, {});
    record_ = std::exchange(other.record_, {});
    claim_ = std::move(other.claim_);
  }
  return *this;
}

// Folder first, then record: if the process dies in between, the record is still there for sweep,
// which finds no folder and clears it. A default or moved-from Stage has empty strings, and both
// steps do nothing.
Stage::~Stage() {
  discard(path_);
  // The record goes while its lock is still held, so no sweep ever reads a half-removed claim.
  if (!record_.empty()) unlink(record_.c_str());
}

// The record is created, locked and written before the folder exists. A crash at any point after
// that leaves a record naming the folder, or naming one that was not made yet, and sweep copes
// with both.
Stage stage(const std::string& destination, const std::string& recordsFolder) {
  const std::string uuid = CorvalinBase::newUUIDText();
  const std::string path = destination + (destination.ends_with('/') ? "" : "/") +
                           std::string(stagingPrefix) + uuid + std::string(stagingEnding);
  Stage made;
  try {
    makeFolders(recordsFolder);
    const std::string record = recordsFolder + "/" + uuid;
    // O_EXCL insists on a new file and O_NOFOLLOW refuses a link, so an entry already under this
    // name is not written to.
    made.claim_ = CorvalinBase::FileHandle::open(record.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (made.claim_) {
      made.record_ = record;
      // A signal can interrupt the wait for the lock, so the call is repeated on EINTR.
      while (flock(made.claim_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
      made.claim_.writeAll(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()), record);
    }
  } catch (const std::exception&) {
    // No record (a read-only home, a full disk): the conversion goes on; only a crash during it
    // would leave the folder for the person to remove.
    if (!made.record_.empty()) unlink(made.record_.c_str());
    // Cleared so the destructor does not unlink the name a second time; resetting the handle then
    // lets go of the lock.
    made.record_.clear();
    made.claim_ = CorvalinBase::FileHandle();
  }
  // path_ is still empty when this throws, so unwinding removes the record and does not touch a
  // folder this call did not make.
  if (mkdir(path.c_str(), 0700) != 0) throw FileOps::Error("mkdir", destination, errno);
  made.path_ = path;
  return made;
}

// Each test that fails skips the entry and leaves its record for a later sweep. The order matters:
// kind and owner are checked on the open file, then the lock is taken, and only then is the
// content read.
std::size_t sweep(const std::string& recordsFolder) noexcept {
  std::size_t cleared = 0;
  DIR* dir = opendir(recordsFolder.c_str());
  if (dir == nullptr) return 0;
  const int dirFd = dirfd(dir);
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!isUUIDText(name)) continue;
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer, and O_NOFOLLOW
    // makes a link fail to open. Working from dirFd keeps the lookup in the folder being listed.
    const CorvalinBase::FileHandle record =
        CorvalinBase::FileHandle::openAt(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!record) continue;
    struct stat status {};
    if (fstat(record.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) continue;
    // Held by a live process: its folder is in use.
    if (flock(record.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The handle lives until the end of this pass, so the lock is still held while the folder and
    // the record are removed.
    const std::optional<std::string> path = readRecord(record.get());
    if (!path) continue;
    // An empty record is a claim being made right now (created, not yet locked), unless old.
    const auto age = now - std::chrono::system_clock::from_time_t(status.st_mtime);
    // An empty record 20 seconds old is kept as a claim in progress; one two minutes old is
    // cleared without looking for a folder, since it names none.
    if (path->empty() && age < std::chrono::minutes(1)) continue;
    if (!path->empty()) removeStaged(*path, name);
    // The record goes even when removeStaged left the folder alone, for example because its name
    // did not match. The count is therefore of records, not of folders.
    unlinkat(dirFd, entry->d_name, 0);
    ++cleared;
  }
  closedir(dir);
  return cleared;
}

std::string destinationFor(const std::vector<std::string>& sources) {
  if (sources.empty()) return "/";
  // Starts at the first source's folder and climbs until it holds each source in turn. With
  // "/a/b/c.png" and "/a/d.png" it starts at "/a/b", keeps it for the first and climbs to "/a" for
  // the second. Climbing only widens the folder, so earlier sources stay inside; "/" and "." end
  // the climb.
  std::string common = parentOf(sources.front());
  for (const auto& source : sources) {
    while (common != "/" && common != "." && !isInside(common, source)) common = parentOf(common);
  }
  return common;
}

// Works from the texts alone and touches no file. destinationFor with settings takes its path from
// here, so a plan and the real run name the same folder.
std::string plannedDestinationFor(const std::vector<std::string>& sources,
                                  const Settings& settings) {
  const std::string beside = destinationFor(sources);
  switch (settings.outputLocation) {
    case OutputLocation::besideSource: return beside;
    case OutputLocation::subfolder: {
      const std::string& name = settings.outputSubfolder;
      // The name has to be a single component below the sources' folder; a slash or ".." would
      // lead somewhere else.
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw FileOps::Error("stat", name, EINVAL);
      }
      // Beside "/" the extra slash is left out, giving "/name" and not "//name".
      return beside + (beside.ends_with('/') ? "" : "/") + name;
    }
    case OutputLocation::folder: {
      const std::string& folder = settings.outputFolder;
      if (folder.empty()) return beside;
      if (!folder.starts_with('/')) throw FileOps::Error("stat", folder, EINVAL);
      return folder;
    }
  }
  return beside;
}

std::string destinationFor(const std::vector<std::string>& sources, const Settings& settings) {
  const std::string beside = destinationFor(sources);
  switch (settings.outputLocation) {
    case OutputLocation::besideSource: return beside;
    case OutputLocation::subfolder: {
      const std::string folder = plannedDestinationFor(sources, settings);
      // EEXIST is accepted because the lstat below decides whether what is there can be used.
      if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        throw FileOps::Error("mkdir", folder, errno);
      }
      // A link could lead the outputs anywhere; only a real folder of that name is used.
      struct stat status {};
      if (lstat(folder.c_str(), &status) != 0) throw FileOps::Error("stat", folder, errno);
      if (!S_ISDIR(status.st_mode)) throw FileOps::Error("stat", folder, ENOTDIR);
      return folder;
    }
    case OutputLocation::folder: {
      const std::string folder = plannedDestinationFor(sources, settings);
      // The chosen folder is not made when missing: it may be a drive that is not mounted.
      struct stat status {};
      // stat follows links, unlike the lstat for the subfolder: a chosen folder may itself be a
      // link to a folder.
      if (stat(folder.c_str(), &status) != 0) throw FileOps::Error("stat", folder, errno);
      if (!S_ISDIR(status.st_mode)) throw FileOps::Error("stat", folder, ENOTDIR);
      return folder;
    }
  }
  return beside;
}

Placement placementFor(const Settings& settings, const std::vector<std::string>& sources) {
  Placement placement;
  placement.collision = settings.collisionPolicy;
  placement.carryDates = settings.keepDates;
  placement.protect = sources;
  return placement;
}

// Does no file work of its own beyond what taken and uniquePath do, which lets plan and place pass
// different views of what is taken.
Decision decide(const std::string& wanted, const Placement& placement,
                const std::function<bool(const std::string&)>& taken) {
  if (!taken(wanted)) return {Decision::Kind::free, wanted, false};
  // Sources are matched by exact path text, so wanted has to be spelled as the source is.
  const bool isProtected = std::find(placement.protect.begin(), placement.protect.end(), wanted) !=
                           placement.protect.end();
  switch (placement.collision) {
    case CollisionPolicy::skip: return {Decision::Kind::skip, wanted, true};
    case CollisionPolicy::replace:
      if (!isProtected) return {Decision::Kind::replace, wanted, true};
      break;
    case CollisionPolicy::rename: break;
  }
  // Reached by "rename" and by "replace" on a protected path. The true flag keeps the fact that
  // the wanted name was held, which place needs to tell these apart from a name that was free.
  return {Decision::Kind::free, FileOps::uniquePath(wanted, taken), true};
}

std::vector<Decision> plan(const std::vector<std::string>& names, const std::string& destination,
                           const Placement& placement, std::set<std::string>& claimed) {
  // A path counts as taken when it is on disk or promised to an earlier output. Two outputs both
  // named "a.pdf" thus get different paths under "rename", although neither exists yet.
  const auto taken = [&claimed](const std::string& path) {
    return claimed.contains(path) || FileOps::exists(path);
  };
  std::vector<Decision> decisions;
  for (const auto& name : names) {
    decisions.push_back(
        decide(destination + (destination.ends_with('/') ? "" : "/") + name, placement, taken));
    claimed.insert(decisions.back().path);
  }
  return decisions;
}

std::string moveToTrash(const std::string& path) noexcept {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  std::string reason;
  if (!g_file_trash(file, nullptr, &error)) {
    // An empty string means success to the callers, so a failure without a message still needs
    // some text.
    reason = error != nullptr && error->message != nullptr ? error->message : "GIO gave no reason";
    g_clear_error(&error);
  }
  g_object_unref(file);
  return reason;
}

Placed place(const std::string& staging, const std::vector<std::string>& names,
             const std::string& destination, const std::optional<std::string>& carryFrom,
             const Placement& placement) {
  Placed placed;
  try {
    std::optional<FileOps::Dates> dates;
    // Read once before the loop, so each output gets the same date.
    if (carryFrom && placement.carryDates) dates = FileOps::dates(*carryFrom);
    for (const auto& name : names) {
      const std::string staged = staging + "/" + name;
      const std::string wanted = destination + (destination.ends_with('/') ? "" : "/") + name;
      const Decision decision = decide(wanted, placement, [](const std::string& path) {
        return FileOps::exists(path);
      });
      // The staged entry stays where it is and goes away with the staging folder at the end.
      if (decision.kind == Decision::Kind::skip) {
        placed.skipped.push_back(wanted);
        continue;
      }
      // Attributes and date are put on the staged entry before the flush and the rename, so an
      // output already carries them when it appears under its final name.
      if (carryFrom) FileOps::copyXattrs(FileOps::carriedXattrs(), *carryFrom, staged);
      if (dates) FileOps::setDates(staged, std::nullopt, dates->modified);
      FileOps::fullSync(staged);
      if (decision.kind == Decision::Kind::replace) {
        // The name is freed first and then claimed exclusively. If someone else takes it in
        // between, control falls through to placeOne below; any other error is thrown, with the
        // earlier entry already in the Trash.
        if (moveToTrash(wanted).empty()) {
          try {
            FileOps::renameExclusive(staged, wanted);
            placed.replaced.push_back(wanted);
            placed.outputs.push_back(wanted);
            continue;
          } catch (const FileOps::Error& error) {
            // Another program took the freed name meanwhile: a free name, as for "rename".
            if (error.code() != EEXIST) throw;
          }
        } else {
          // The Trash refused the entry, so it stays in place and the output falls through to a
          // free name.
          placed.kept.push_back(wanted);
        }
      } else if (decision.taken && placement.collision == CollisionPolicy::replace) {
        placed.kept.push_back(wanted);  // a source of the task: never replaced
      }
      // Starts from wanted, not from decision.path, so the search for a free name is made afresh
      // at the moment of the move.
      placed.outputs.push_back(placeOne(staged, wanted));
    }
    // With nothing placed, the destination's own "." stands in for an output's path.
    FileOps::syncDirectory(placed.outputs.empty() ? destination + "/." : placed.outputs.back());
  } catch (...) {
    discard(staging);
    throw;
  }
  discard(staging);
  return placed;
}

// The default placement protects no paths, which is enough because "rename" does not displace an
// entry.
std::vector<std::string> place(const std::string& staging, const std::vector<std::string>& names,
                               const std::string& destination,
                               const std::optional<std::string>& carryFrom) {
  return place(staging, names, destination, carryFrom, Placement{}).outputs;
}

void discard(const std::string& staging) noexcept {
  if (staging.empty()) return;
  // FTW_DEPTH visits a folder after its contents, so rmdir finds it empty. FTW_PHYS reports a link
  // as itself, and FTW_MOUNT keeps the walk on one file system.
  nftw(
      staging.c_str(),
      [](const char* path, const struct stat*, int type, FTW*) {
        if (type == FTW_DP) {
          rmdir(path);
        } else {
          unlink(path);
        }
        // Zero keeps the walk going after a failed removal, so one stubborn entry does not save
        // the rest.
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

Snapshot snapshot(const std::string& source) noexcept {
  Snapshot result;
  try {
    // The source itself is stored under the empty relative path. If its identity cannot be read,
    // the outer catch returns an empty snapshot.
    result.entries.emplace_back("", FileOps::identity(source));
    if (!FileOps::isDirectory(source)) return result;
    std::error_code error;
    const auto options = std::filesystem::directory_options::skip_permission_denied;
    for (std::filesystem::recursive_directory_iterator it(source, options, error), end;
         !error && it != end; it.increment(error)) {
      const std::string path = it->path().string();
      try {
        // Cutting off the source's length leaves the relative part: for "/a/src", the entry
        // "/a/src/x.png" is stored as "/x.png".
        result.entries.emplace_back(path.substr(source.size()), FileOps::identity(path));
      } catch (const FileOps::Error&) {
        // An entry that cannot be identified is still listed with a blank identity, so its
        // presence counts in a comparison.
        result.entries.emplace_back(path.substr(source.size()), FileOps::Identity{});
      }
    }
    // The iterator promises no order, and the comparison goes element by element; sorting by path
    // makes equal trees compare equal.
    std::sort(result.entries.begin(), result.entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  } catch (...) {
    result.entries.clear();
  }
  return result;
}

}  // namespace CorvalinApp::Outputs
