// SPDX-License-Identifier: LGPL-2.1-or-later
// What the FileOps sources share: path text helpers, folder listing, link reading and the status
// query that throws FileOps::Error. Internal to FileOps; not part of its interface.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace CorvalinBase::FileOps::detail {

// File content is read and copied in chunks of this size, so memory does not grow with a file.
inline constexpr std::size_t chunkSize = 1 << 20;

[[noreturn]] void throwSystem(int code, const std::string& what);

// The two forms of a failed system call, each reading errno before anything else runs (building a
// text may allocate, and an allocation may change errno): std::system_error "<what><path>", and
// FileOps::Error(operation, path, errno).
[[noreturn]] void throwErrno(const char* what, const std::string& path);
[[noreturn]] void throwError(const char* operation, const std::string& path);

// Opening a FIFO blocks until a writer comes and a device node may read without end, so neither is
// ever opened for hashing, flushing or copying.
[[nodiscard]] inline bool isSpecial(mode_t mode) noexcept {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

// The folder text of a path and the prefix to put names beside it: "/a/b.txt" gives "/a/",
// "b.txt" gives "", "/b" gives "/". Trailing slashes belong to the last component.
[[nodiscard]] std::pair<std::string, std::string> splitLast(const std::string& path);

// The folder holding path: "/a" for "/a/b", "/" for "/b", "." for "b".
[[nodiscard]] std::string parentFolder(const std::string& path);

[[nodiscard]] std::string withoutTrailingSlashes(std::string path);

// The stored target text of a link; sizeHint is the link's size from its status query.
// Throws std::system_error "readlink failed for <path>".
[[nodiscard]] std::string readLink(const std::string& path, std::size_t sizeHint);

// Names in one folder with their directory-entry types, "." and ".." left out. The final
// component is followed only when followFinal is set, so a link is never listed as a folder.
// Throws std::system_error "opendir failed for"/"readdir failed for" the path.
[[nodiscard]] std::vector<std::pair<std::string, unsigned char>> listFolder(const std::string& path,
                                                                            bool followFinal);

// lstat, or FileOps::Error("lstat", path, errno).
[[nodiscard]] struct stat lstatOrThrow(const std::string& path);

}  // namespace CorvalinBase::FileOps::detail
