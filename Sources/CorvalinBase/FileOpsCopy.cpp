// SPDX-License-Identifier: LGPL-2.1-or-later
// Clone-or-copy of files, links and folders with their metadata, and copying extended attributes.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "CorvalinBase/FileOps.h"
#include "CorvalinBase/FileSource.h"
#include "CorvalinBase/internal/FileOpsShared.h"

namespace CorvalinBase::FileOps {

using namespace detail;

namespace {

// Metadata is carried as far as the platform allows: a refusal (EPERM, EACCES), a file system
// without the feature (ENOTSUP), an attribute that vanished (ENODATA) or grew between size query
// and read (ERANGE) does not fail the copy. Other codes, such as ENOSPC, do.
bool ignorableMetadataFailure(int code) noexcept {
  return code == EPERM || code == EACCES || code == ENOTSUP || code == EOPNOTSUPP ||
         code == ENODATA || code == ERANGE || code == EINVAL;
}

// Every extended attribute of src onto dst (ACLs travel as system.posix_acl_* attributes). The
// descriptor forms are used when both are open; otherwise the link forms, never following.
int copyAllXattrs(int srcFd, int dstFd, const std::string& src, const std::string& dst) {
  auto list = [&](char* buffer, std::size_t size) {
    return srcFd >= 0 ? ::flistxattr(srcFd, buffer, size) : ::llistxattr(src.c_str(), buffer, size);
  };
  auto get = [&](const char* name, void* buffer, std::size_t size) {
    return srcFd >= 0 ? ::fgetxattr(srcFd, name, buffer, size)
                      : ::lgetxattr(src.c_str(), name, buffer, size);
  };
  auto set = [&](const char* name, const void* value, std::size_t size) {
    return dstFd >= 0 ? ::fsetxattr(dstFd, name, value, size, 0)
                      : ::lsetxattr(dst.c_str(), name, value, size, 0);
  };
  ssize_t size = list(nullptr, 0);
  // Zero means there are no attributes; a negative size is success only when the errno is
  // ignorable.
  if (size <= 0) return size < 0 && !ignorableMetadataFailure(errno) ? errno : 0;
  std::string names(static_cast<std::size_t>(size), '\0');
  size = list(names.data(), names.size());
  if (size < 0) return ignorableMetadataFailure(errno) ? 0 : errno;
  names.resize(static_cast<std::size_t>(size));
  std::string value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    // The list holds names back to back, each ended by a null byte: "user.a" and "user.bc" take 7
    // + 8 = 15 bytes, so at goes 0, 7, 15 and the loop ends.
    at += std::strlen(name) + 1;
    ssize_t length = get(name, nullptr, 0);
    if (length < 0) {
      if (ignorableMetadataFailure(errno)) continue;
      return errno;
    }
    value.assign(static_cast<std::size_t>(length), '\0');
    length = get(name, value.data(), value.size());
    if (length < 0) {
      if (ignorableMetadataFailure(errno)) continue;
      return errno;
    }
    // The length from the second read is used, so a value that shrank since the size query is not
    // padded with zeros. Empty values are carried too.
    if (set(name, value.data(), static_cast<std::size_t>(length)) != 0 &&
        !ignorableMetadataFailure(errno)) {
      return errno;
    }
  }
  return 0;
}

// The errno of a failed read or write passed on by a FileHandle.
int codeOf(const std::system_error& error) noexcept { return error.code().value(); }

// Returns 0 or an errno, trying the cheapest way first: share the extents of the whole file, then
// copy inside the kernel, then read and write through a buffer. Both descriptors must stand at
// offset 0 on entry.
int copyData(const FileHandle& in, const FileHandle& out, const struct stat& status,
             const std::string& src) {
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) return 0;
  off_t copied = 0;
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions. If this stops
    // after 3 MiB, the plain loop below therefore resumes at 3 MiB on both sides.
    const ssize_t count = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, chunkSize, 0);
    if (count > 0) {
      copied += count;
      continue;
    }
    // A zero count is the end only once the size taken at open has been reached; with 0 of 4096
    // bytes copied, the plain loop gets its turn. For a file truncated meanwhile, that loop reads
    // zero bytes and ends normally.
    if (count == 0 && copied >= status.st_size) return 0;
    if (count < 0 && errno == EINTR) continue;
    // Not offered between these two files (or a file system that reports no data through it):
    // carry on from the current offsets by plain reads and writes.
    if (count < 0 && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL &&
        errno != EBADF) {
      return errno;
    }
    break;
  }
  const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[chunkSize]);
  try {
    for (;;) {
      const std::size_t count = in.read({chunk.get(), chunkSize}, src);
      if (count == 0) return 0;
      out.writeAll({chunk.get(), count}, src);
    }
  } catch (const std::system_error& error) {
    return codeOf(error);
  }
}

// Device and inode of the topmost folder the copy created, shared by the whole recursion. It stays
// unset when the source is not a folder.
struct CopyRun {
  dev_t rootDevice = 0;
  ino_t rootInode = 0;
  bool haveRoot = false;
};

// Declared ahead because copyFolder and copyNode call each other. created turns true only once
// this call has made dst itself, so an entry that was already there is not taken for ours during
// cleanup.
int copyNode(const std::string& src, const std::string& dst, const struct stat& status,
             CopyRun& run, bool& created);

// The order matters: changing the owner can clear the set-user-ID and set-group-ID bits, and
// writing an ACL can alter the mode, so the mode comes after both. Descriptors of -1 select the
// path forms.
int finishMetadata(const std::string& src, const std::string& dst, const struct stat& status,
                   int srcFd, int dstFd) {
  const bool link = S_ISLNK(status.st_mode);
  const int owned = dstFd >= 0 ? ::fchown(dstFd, status.st_uid, status.st_gid)
                               : ::lchown(dst.c_str(), status.st_uid, status.st_gid);
  if (owned != 0 && !ignorableMetadataFailure(errno)) return errno;
  if (const int code = copyAllXattrs(srcFd, dstFd, src, dst); code != 0) return code;
  // chmod follows links, so calling it here would change the link's target.
  if (!link) {
    const int moded = dstFd >= 0 ? ::fchmod(dstFd, status.st_mode & 07777)
                                 : ::chmod(dst.c_str(), status.st_mode & 07777);
    // No errno is ignored here: a copy whose permissions could not be set counts as failed.
    if (moded != 0) return errno;
  }
  const timespec times[2] = {status.st_atim, status.st_mtim};
  const int timed = dstFd >= 0 ? ::futimens(dstFd, times)
                               : ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (timed != 0 && !ignorableMetadataFailure(errno)) return errno;
  return 0;
}

int copyFile(const std::string& src, const std::string& dst, bool& created) {
  // The entry may have been swapped since its lstat: O_NOFOLLOW refuses a link, and O_NONBLOCK
  // keeps the open from hanging on a FIFO, which the type check below then rejects with EINVAL.
  const FileHandle in = FileHandle::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!in) return errno;
  struct stat now;
  if (::fstat(in.get(), &now) != 0) return errno;
  if (!S_ISREG(now.st_mode)) return EINVAL;
  // O_EXCL refuses an existing entry, and 0600 keeps the content private until finishMetadata
  // applies the source's mode.
  FileHandle out = FileHandle::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out) return errno;
  created = true;
  if (const int code = copyData(in, out, now, src); code != 0) return code;
  if (const int code = finishMetadata(src, dst, now, in.get(), out.get()); code != 0) return code;
  // Some file systems report a failed write only at close, so its result decides the copy's
  // success.
  return out.close() == 0 ? 0 : errno;
}

int copyFolder(const std::string& src, const std::string& dst, const struct stat& status,
               CopyRun& run, bool& created) {
  // The owner needs write access while the folder is filled; a source mode such as 0555 is applied
  // at the end. The times wait as well, since adding entries changes the modification time.
  if (::mkdir(dst.c_str(), 0700) != 0) return errno;
  created = true;
  if (!run.haveRoot) {
    // A destination inside the source would otherwise be copied into itself without end.
    struct stat made;
    if (::lstat(dst.c_str(), &made) != 0) return errno;
    run = {made.st_dev, made.st_ino, true};
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  try {
    names = listFolder(src, false);
  } catch (const std::system_error& error) {
    return codeOf(error);
  }
  for (const auto& [name, type] : names) {
    const std::string from = src + "/" + name;
    struct stat child;
    if (::lstat(from.c_str(), &child) != 0) return errno;
    // Copying /a to /a/b creates b before /a is listed, so b turns up among its children and is
    // skipped here. Inode numbers are unique only within a device, hence both are compared.
    if (child.st_dev == run.rootDevice && child.st_ino == run.rootInode) continue;
    bool made = false;
    if (const int code = copyNode(from, dst + "/" + name, child, run, made); code != 0) {
      return code;
    }
  }
  return finishMetadata(src, dst, status, -1, -1);
}

int copyNode(const std::string& src, const std::string& dst, const struct stat& status,
             CopyRun& run, bool& created) {
  if (S_ISDIR(status.st_mode)) return copyFolder(src, dst, status, run, created);
  if (S_ISREG(status.st_mode)) return copyFile(src, dst, created);
  if (S_ISLNK(status.st_mode)) {
    std::string target;
    try {
      target = readLink(src, static_cast<std::size_t>(status.st_size));
    } catch (const std::system_error& error) {
      return codeOf(error);
    }
    if (::symlink(target.c_str(), dst.c_str()) != 0) return errno;
    created = true;
  } else {
    // Creates a FIFO, socket or device node with its type and at most owner read and write: a FIFO
    // of mode 0644 starts as 0600 and gets 0644 from finishMetadata. st_rdev matters only for
    // device nodes.
    if (::mknod(dst.c_str(), status.st_mode & (S_IFMT | 0600), status.st_rdev) != 0) return errno;
    created = true;
  }
  return finishMetadata(src, dst, status, -1, -1);
}

// Removes a tree that this process created, folders made writable first so that a read-only
// folder copied from the source does not keep its contents.
void removeCreated(const std::string& path) noexcept {
  // lstat makes a link count as itself, so it is unlinked and its target is left alone.
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return;
  if (!S_ISDIR(status.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  try {
    for (const auto& [name, type] : listFolder(path, false)) removeCreated(path + "/" + name);
  } catch (...) {
  }
  ::rmdir(path.c_str());
}

}  // namespace

void cloneOrCopy(const std::string& from, const std::string& to) {
  struct stat status;
  const bool haveSource = ::lstat(from.c_str(), &status) == 0;
  // Checked up front so that this error names the destination; failures from copyNode are reported
  // against the source.
  if (haveSource && S_ISDIR(status.st_mode) && exists(to)) throw Error("copyfile", to, EEXIST);
  CopyRun run;
  bool created = false;
  const int code = haveSource ? copyNode(from, to, status, run, created) : errno;
  if (code != 0) {
    // The failure's errno is already held in code, so the calls made during removal cannot change
    // what is reported.
    if (created) removeCreated(to);
    throw Error("copyfile", from, code);
  }
}

void copyXattrs(std::span<const std::string> names, const std::string& from,
                const std::string& to) noexcept {
  std::vector<char> value;
  for (const std::string& name : names) {
    const ssize_t size = ::lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (size <= 0) continue;
    value.assign(static_cast<std::size_t>(size), 0);
    const ssize_t read = ::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
    // A missing or empty attribute was skipped above; one that vanished or grew since then is
    // skipped here, leaving any value the destination already has.
    if (read <= 0) continue;
    ::lsetxattr(to.c_str(), name.c_str(), value.data(), static_cast<std::size_t>(read), 0);
  }
}

}  // namespace CorvalinBase::FileOps
