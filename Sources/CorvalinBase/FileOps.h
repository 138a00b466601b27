// SPDX-License-Identifier: LGPL-2.1-or-later
// FileOps: stateless file-system operations of the converter.
//
// Identity snapshots that tell whether a file changed between two moments; SHA-256 of a file and a
// canonical hash of a whole folder tree; full flushes to stable storage; durable writes through a
// hidden temporary file; exclusive renames and atomic exchanges with fallbacks for volumes without
// them; clone-or-copy with metadata; free-name search; and the annotations (tags, comment, origin,
// quarantine record, dates) carried from a source file to its output.
//
// Paths are file-system paths held as text (absolute in normal use). Names on Linux are bytes: they
// are used as given and hashed as given.
//
// Errors: failed system calls are reported as FileOps::Error (operation word, path, errno), whose
// what() is "<operation> failed for <path>: <strerror(code)>". Failures that are passed on as the
// platform reports them (opening, reading, listing, writing) are std::system_error in the generic
// category with the errno, whose what() also names the call and the path.
//
// Resources: every descriptor opened by a call is closed before it returns, on failure too.
// Temporary names are removed when a later step fails, and a durable write's leftovers of a
// killed writer by the next durable write into that folder.
//
// Thread safety: no shared state apart from the constant carriedXattrs() list (built once, thread
// safe); every operation may run on any thread, several at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CorvalinBase/FileSource.h"

namespace CorvalinBase::FileOps {

// A failed system call: the operation word ("lstat", "open", "fsync", "copyfile", "rename",
// "swap"), the path it was applied to, and errno.
class Error final : public std::runtime_error {
 public:
  Error(std::string operation, std::string path, int code);

  [[nodiscard]] const std::string& operation() const noexcept { return operation_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] int code() const noexcept { return code_; }

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.operation_ == b.operation_ && a.path_ == b.path_ && a.code_ == b.code_;
  }

 private:
  std::string operation_;
  std::string path_;
  int code_;
};

// What the status query (link not followed) reports about an entry. Linux keeps no "dataless"
// flag, so isDataless is always false for identities taken here; it still travels through JSON.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeSeconds = 0;
  std::int64_t mtimeNanoseconds = 0;
  bool isRegularFile = false;
  bool isDataless = false;

  // True when device, inode, size and modification time are all equal; the two flags take no part.
  [[nodiscard]] bool isUnchanged(const Identity& comparedTo) const noexcept;

  // The JSON text of an object with the seven fields as keys, in field order, compact.
  [[nodiscard]] std::string jsonText() const;

  // Reads the JSON form. Needs all seven keys: the five numbers as JSON integers that fit their
  // field, the two flags as booleans; other keys are ignored. Throws the JSON library's exception,
  // a std::exception (nlohmann::json::exception: out_of_range for a missing key, type_error for a
  // wrong type, parse_error for bad text).
  [[nodiscard]] static Identity fromJSONText(std::string_view text);

  friend bool operator==(const Identity&, const Identity&) = default;
};

// ---- Identity and hashing ----

// The identity of the entry at path, a symbolic link described itself.
// Throws Error("lstat", path, errno) when the status query fails.
[[nodiscard]] Identity identity(const std::string& path);

// Whether the status query succeeds and the entry is a folder (a link to one is not). Never throws.
[[nodiscard]] bool isDirectory(const std::string& path) noexcept;

// Whether the status query succeeds (a dangling link exists). Never throws.
[[nodiscard]] bool exists(const std::string& path) noexcept;

// SHA-256 of a file as 64 lower-case hexadecimal digits, read in chunks of at most 1 MiB; a folder
// (not a link to one) gets the tree hash below. A link to a file is followed.
// A FIFO, socket or device node is refused without being read: reading one would block or never
// end. Throws std::system_error: "open failed for <path>" with the errno of the open (or EINVAL
// for such a special file), "read failed for <path>" with the errno of the read (EISDIR for a
// link to a folder). Throws as treeSHA256 for a folder.
[[nodiscard]] std::string sha256(const std::string& path);

// The canonical hash of the tree below a folder: the tag "corvalin-tree-1" and 0x00, then for
// every entry at every depth, sorted by its relative path in NFC (code-point order; names that are
// not UTF-8 sort by their bytes; canonically equivalent paths keep byte order), the relative path
// and 0x00, then a kind record: "d" 0x00 for a folder; "l" 0x00 target 0x00 for a symbolic link
// (never followed); "f" decimal-size 0x00 content for a regular file. A FIFO, socket or device
// node is recorded as an empty file, "f0" 0x00, without being opened.
// Throws Error("lstat", entry path, errno) when an entry's status query fails, and
// std::system_error for a failed listing ("opendir"/"readdir"), link read ("readlink"), open or
// read, each naming the path.
[[nodiscard]] std::string treeSHA256(const std::string& folder);

// ---- Durable writes and safe replacement ----

// Flushes an entry to stable storage; a folder (not a link) is flushed with every regular file and
// folder below it, each folder after its contents, links and special files skipped. A link at path
// itself is followed. The first failure ends the operation.
// Throws Error("open", entry, errno), Error("fsync", entry, errno), or std::system_error for a
// folder that cannot be listed.
void fullSync(const std::string& path);

// Flushes the folder holding path, so a rename or creation in it is durable. Never throws.
void syncDirectory(const std::string& of) noexcept;

// Replaces (or creates) the file `to` with the content that produce writes, so that `to` holds the
// old or the new content in full at every moment. produce writes the content sequentially through
// the handle it is given (FileHandle::writeAll); it must neither close the handle nor move its
// position other than by writing. The content goes into a temporary in the destination's folder:
// an anonymous file (O_TMPFILE) where the file system allows it, else a hidden file created
// exclusively (O_EXCL | O_NOFOLLOW). Either way the temporary's name is "." + name + "." + UUID +
// ".tmp", and an anonymous one is linked in under it only after the flush, for the instant before
// the rename. The temporary is flushed, renamed over `to`, and the folder flushed afterwards. The
// new file gets the default permissions (0666 less the umask).
//
// The temporary is removed on every failure, including when produce throws (its exception then
// propagates unchanged). A writer killed outright leaves nothing when the temporary was anonymous;
// a named temporary it leaves behind is removed by the next durable write into the same folder.
// To tell such leftovers from a live writer's file, the writer holds an exclusive flock on its
// temporary from before it has a name until the rename: a file of that name form, owned by this
// user, whose lock can be taken, belongs to no live writer.
//
// Throws Error("rename", to, EISDIR) for a folder at `to` and Error("rename", to, EINVAL) for a
// FIFO, socket or device node there, before anything is written (a link at `to` is replaced
// itself); std::system_error ("open failed for"/"write failed for" the temporary) when creating or
// writing the temporary fails, Error("fsync", temporary, errno) when the flush fails,
// Error("rename", to, errno) when linking the anonymous temporary in or the rename fails, and
// whatever produce throws.
void durableWrite(const std::string& to, const std::function<void(FileHandle& file)>& produce);

// The same for content already in memory.
void durableWrite(std::span<const std::uint8_t> bytes, const std::string& to);
void durableWrite(std::string_view bytes, const std::string& to);

// Renames source to destination, never replacing an existing entry: renameat2 with
// RENAME_NOREPLACE, and on a volume without it a hard link plus unlink for a file, else a check
// followed by a plain rename. A change of letter case only (same file, names equal in lower case)
// is allowed on a volume that ignores case.
// Throws Error("rename", destination, 17) when the destination exists, Error("rename",
// destination, errno) for any other failure.
void renameExclusive(const std::string& source, const std::string& destination);

// Exchanges the names of two entries: renameat2 with RENAME_EXCHANGE, and on a volume without it
// three plain renames through ".corvalin-swap-" + UUID in the second path's folder, each failure
// rolled back. Throws Error("swap", second, errno), or Error("swap", first, errno) when the last
// rename of the fallback fails.
void swap(const std::string& first, const std::string& second);

// Copies an entry, never over an existing one: a file by reflink where the file system can, else
// copy_file_range, else read/write; a symbolic link as a link; a folder recursively (links inside
// as links). Permissions, owner (where allowed), times and every extended attribute, ACLs
// included, are carried. Whatever the call created is removed when it fails.
// Throws Error("copyfile", to, 17) for a folder copied onto an existing entry, else
// Error("copyfile", from, errno) (17 for a file or link copied onto an existing entry).
void cloneOrCopy(const std::string& from, const std::string& to);

// path itself when nothing is there (not even a dangling link), else the first free
// "<base> <n>[.<extension>]" beside it for n = 2, 3, … The extension is the text after the last dot
// of the name unless that dot is its first character (".bashrc" has none, "archive.tar.gz" has
// "gz"). Reserves nothing. Never throws.
[[nodiscard]] std::string uniquePath(const std::string& for_);
// The same search, with taken deciding whether a candidate path is taken (a plan of outputs not
// yet made counts its own names as taken). uniquePath(for_) is this with "anything is there".
[[nodiscard]] std::string uniquePath(const std::string& for_,
                                     const std::function<bool(const std::string&)>& taken);

// ---- Carried metadata ----

// The extended attributes carried from a source to its output: the freedesktop names first
// (user.xdg.tags, user.xdg.comment, user.xdg.origin.url, user.xdg.referrer.url), then the other
// platform's tag, comment, origin and quarantine names under "user.".
[[nodiscard]] const std::vector<std::string>& carriedXattrs();

// Copies each named attribute present with a non-empty value on `from` to `to`, replacing or
// creating it; links' own attributes, never their targets'. Failures skip that attribute.
void copyXattrs(std::span<const std::string> names, const std::string& from,
                const std::string& to) noexcept;

using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct Dates {
  std::optional<Date> created;  // the birth time; absent where the file system keeps none
  std::optional<Date> modified;
  friend bool operator==(const Dates&, const Dates&) = default;
};

// The birth and modification times of the entry (a link describes itself); both absent when the
// query fails. Never throws.
[[nodiscard]] Dates dates(const std::string& path) noexcept;

// Sets the modification time when given (a link itself, not its target); Linux cannot set a birth
// time, so `created` has no effect. Failures are ignored.
void setDates(const std::string& path, std::optional<Date> created,
              std::optional<Date> modified) noexcept;

// The permission bits (mode & 07777) of the entry, absent when the query fails. Never throws.
[[nodiscard]] std::optional<int> posixPermissions(const std::string& path) noexcept;

}  // namespace CorvalinBase::FileOps
