// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/FileSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace CorvalinBase {

namespace {

// Owns file descriptors and serves bytes from a regular file or from memory behind one interface.
// FileSource takes its size once, at creation, and answers reads and views from a held buffer or
// through a FileHandle. FileHandle's read and readAt loop until the buffer is full or the file
// ends, so a short count from them means the end of the file. Callers save errno before they build
// a message for this function, because the string work or a further system call may change it.
[[noreturn]] void throwErrno(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// Fills `out` with what `transfer(at, count)` returns (a read(2)-like call), retrying after
// EINTR, until the end of the file or `out` is full.
template <typename Transfer>
std::size_t fill(std::span<std::uint8_t> out, const std::string& what, Transfer transfer) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // The third argument is the progress so far, which a positioned read needs to move its offset
    // along.
    const ssize_t got = transfer(out.data() + filled, out.size() - filled, filled);
    if (got < 0) {
      const int code = errno;
      // An interrupted call moved no bytes, so the same remainder is asked for again.
      if (code == EINTR) continue;
      throwErrno(code, "read failed for " + what);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace

// Without the self test, assigning a handle to itself would close its descriptor and leave it
// empty. An error from closing the old descriptor is lost here.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

// The destructor cannot report a deferred write error; a writer that cares calls close itself and
// looks at the result.
FileHandle::~FileHandle() { close(); }

// The caller now has to close the descriptor; this handle is empty and its destructor does
// nothing.
int FileHandle::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int FileHandle::close() noexcept {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close fails with EINTR; never retry.
  const int result = ::close(fd_);
  // Cleared even after a failure: the number may already belong to another open file, which a
  // second close would hit.
  fd_ = -1;
  return result;
}

// Failure gives an empty handle and leaves the reason in errno, to be read before any other call.
// O_CLOEXEC is added to the caller's flags so that the descriptor does not leak into an executed
// program.
FileHandle FileHandle::open(const char* path, int flags, unsigned mode) noexcept {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return FileHandle(fd);
}

FileHandle FileHandle::openAt(int folder, const char* name, int flags, unsigned mode) noexcept {
  int fd;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return FileHandle(fd);
}

FileHandle FileHandle::openRegular(const std::filesystem::path& path) {
  // O_NONBLOCK so that opening a FIFO without a writer returns at once instead of waiting.
  FileHandle file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    // Saved before the stat below, which may overwrite errno.
    const int code = errno;
    // A socket cannot be opened at all (ENXIO); say what it is rather than what open reported.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      throwErrno(EINVAL, "open failed for " + path.string() + " (not a regular file)");
    }
    throwErrno(code, "open failed for " + path.string());
  }
  struct stat status {};
  // Checks the opened file rather than the path, which could name something else by now.
  if (::fstat(file.get(), &status) != 0) {
    const int code = errno;
    throwErrno(code, "open failed for " + path.string());
  }
  if (!S_ISREG(status.st_mode)) {
    throwErrno(EINVAL, "open failed for " + path.string() + " (not a regular file)");
  }
  // O_NONBLOCK was only for the open. F_SETFL replaces the whole set of status flags, so the
  // current ones are read first and written back without it.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int code = errno;
    throwErrno(code, "open failed for " + path.string());
  }
  return file;
}

// Leaves the descriptor's own position alone. If a read at offset 100 yields 30 bytes of 50, the
// next pass asks for 20 at offset 130.
std::size_t FileHandle::readAt(std::uint64_t offset, std::span<std::uint8_t> out,
                               const std::string& what) const {
  return fill(out, what, [&](std::uint8_t* at, std::size_t count, std::size_t done) {
    return ::pread(fd_, at, count, static_cast<off_t>(offset + done));
  });
}

// Starts at the descriptor's position and advances it, so the progress argument is not needed.
std::size_t FileHandle::read(std::span<std::uint8_t> out, const std::string& what) const {
  return fill(out, what, [&](std::uint8_t* at, std::size_t count, std::size_t) {
    return ::read(fd_, at, count);
  });
}

// Returns whatever a single read yields, which may be less than asked before the end: 0 at the
// end, negative with errno set on failure.
long FileHandle::readOnce(std::span<std::uint8_t> out) const noexcept {
  ssize_t got;
  do {
    got = ::read(fd_, out.data(), out.size());
  } while (got < 0 && errno == EINTR);
  return static_cast<long>(got);
}

// Continues after a partial write until everything is out. When it throws, the bytes written
// before the failure stay in the file.
void FileHandle::writeAll(std::span<const std::uint8_t> bytes, const std::string& what) const {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      throwErrno(code, "write failed for " + what);
    }
    written += static_cast<std::size_t>(put);
  }
}

std::shared_ptr<const FileSource> FileSource::open(const std::filesystem::path& path) {
  auto source = std::shared_ptr<FileSource>(new FileSource());
  source->path_ = path.string();
  source->file_ = FileHandle::openRegular(path);
  struct stat status {};
  if (::fstat(source->file_.get(), &status) != 0) {
    const int code = errno;
    throwErrno(code, "open failed for " + source->path_);
  }
  // The size is fixed here. If the file grows later, view still refuses ranges past this size,
  // while readAt on a file does not consult it.
  source->size_ = static_cast<std::uint64_t>(status.st_size);
  return source;
}

std::shared_ptr<const FileSource> FileSource::memory(ByteView bytes) {
  auto source = std::shared_ptr<FileSource>(new FileSource());
  // Taken before the move below, after which bytes may no longer describe the buffer.
  source->size_ = bytes.size();
  source->bytes_ = std::move(bytes);
  return source;
}

std::size_t FileSource::readAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (bytes_) {
    if (offset >= size_) return 0;
    // Compares with the remainder instead of adding to offset, which could overflow. With size 10,
    // offset 7 and room for 8, count is 3.
    const std::size_t count =
        out.size() < size_ - offset ? out.size() : static_cast<std::size_t>(size_ - offset);
    std::copy_n(bytes_->data() + offset, count, out.data());
    return count;
  }
  return file_.readAt(offset, out, path_);
}

// Yields nothing when a file cannot supply the full range, where readAt would return a short
// count; a failing read still throws.
std::optional<ByteView> FileSource::view(std::uint64_t offset, std::size_t length) const {
  if (bytes_) {
    if (offset > size_) return std::nullopt;
    return bytes_->slice(static_cast<std::size_t>(offset), length);
  }
  // The first test keeps the subtraction from wrapping. With size 10 and offset 4, length 6 passes
  // and 7 is refused.
  if (offset > size_ || length > size_ - offset) return std::nullopt;
  // make_shared_for_overwrite leaves the bytes uninitialised: the read fills them.
  std::shared_ptr<std::uint8_t[]> buffer = std::make_shared_for_overwrite<std::uint8_t[]>(length);
  // A file that shrank after it was opened gives a short read; returning nothing keeps the
  // uninitialised tail from the caller.
  if (file_.readAt(offset, {buffer.get(), length}, path_) != length) return std::nullopt;
  // Fetched before the move empties buffer. The view then shares ownership of the allocation,
  // which lives as long as the view needs it.
  const std::uint8_t* data = buffer.get();
  return ByteView(std::shared_ptr<const void>(std::move(buffer), data), data, length);
}

}  // namespace CorvalinBase
