// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/internal/FileOpsShared.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "CorvalinBase/FileOps.h"
#include "CorvalinBase/FileSource.h"

namespace CorvalinBase::FileOps::detail {

// Path text helpers and thin wrappers over link, folder and status calls that turn a failure into
// an exception. The path helpers work on text alone and never ask the file system. The wrappers
// pass errno on through the throwing functions here, which must run directly after the failed
// call, or take a code saved before a cleanup call could change it.
void throwSystem(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

void throwErrno(const char* what, const std::string& path) {
  const int code = errno;
  throw std::system_error(code, std::generic_category(), what + path);
}

void throwError(const char* operation, const std::string& path) {
  const int code = errno;
  throw Error(operation, path, code);
}

std::pair<std::string, std::string> splitLast(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // "/a/b/" is trimmed to "/a/b" and gives "/a/" and "b"; "/" keeps its slash and gives "/" and an
  // empty name.
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {"", trimmed};
  return {trimmed.substr(0, slash + 1), trimmed.substr(slash + 1)};
}

std::string parentFolder(const std::string& path) {
  std::string prefix = splitLast(path).first;
  if (prefix.empty()) return ".";
  // Drops the separator, except when the prefix is the root itself.
  if (prefix.size() > 1) prefix.pop_back();
  return prefix;
}

// Unlike splitLast, this strips the root too: "/" becomes empty.
std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string readLink(const std::string& path, std::size_t sizeHint) {
  // One byte more than the hint lets an unchanged link pass the size test below at once: a hint of
  // 100 gives 101 bytes. The floor of 64 serves a hint of 0.
  std::string target(std::max<std::size_t>(sizeHint, 63) + 1, '\0');
  for (;;) {
    const ssize_t count = ::readlink(path.c_str(), target.data(), target.size());
    if (count < 0) throwErrno("readlink failed for ", path);
    if (static_cast<std::size_t>(count) < target.size()) {
      target.resize(static_cast<std::size_t>(count));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::vector<std::pair<std::string, unsigned char>> listFolder(const std::string& path,
                                                              bool followFinal) {
  FileHandle folder =
      FileHandle::open(path.c_str(), O_RDONLY | O_DIRECTORY | (followFinal ? 0 : O_NOFOLLOW));
  if (!folder) throwErrno("opendir failed for ", path);
  DIR* dir = ::fdopendir(folder.get());
  // The handle still owns the descriptor here and closes it as the exception leaves.
  if (!dir) throwErrno("opendir failed for ", path);
  // The stream owns the descriptor from here on.
  (void)folder.release();
  std::vector<std::pair<std::string, unsigned char>> names;
  for (;;) {
    // Cleared before each readdir, so a nonzero value after a null entry means failure, not the
    // end.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    // Some file systems report DT_UNKNOWN as the type, so callers cannot rely on it alone.
    names.emplace_back(name, entry->d_type);
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) throwSystem(code, "readdir failed for " + path);
  return names;
}

struct stat lstatOrThrow(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) throwError("lstat", path);
  return status;
}

}  // namespace CorvalinBase::FileOps::detail
