// SPDX-License-Identifier: LGPL-2.1-or-later
// Files read in place: one owned descriptor with system calls that survive signals, and a
// read-only source that readers of large containers query by position instead of loading whole.
//
// FileHandle owns one descriptor and closes it when destroyed. Its reads and writes retry on EINTR
// and report failures as std::system_error carrying the errno captured before anything else runs.
//
// FileSource is either a regular file opened once (read with pread, never mapped: a mapping faults
// with SIGBUS when another process truncates the file underneath it) or bytes already in memory.
// A file that shrinks while it is read gives short reads, never a signal; the caller decides what
// a short read means for its format.
//
// Thread safety: a FileSource is immutable once opened; pread keeps no shared position, so one
// source may be read from any number of threads at once. A FileHandle is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "CorvalinBase/Bytes.h"

namespace CorvalinBase {

class FileHandle {
 public:
  FileHandle() noexcept = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership; the caller closes the descriptor.
  [[nodiscard]] int release() noexcept;
  // Closes now and returns close's own result (0, or -1 with errno set); a deferred write error
  // shows up here.
  int close() noexcept;

  // open(2) retried on EINTR; an invalid handle with errno set when it fails. O_CLOEXEC is
  // always added.
  [[nodiscard]] static FileHandle open(const char* path, int flags, unsigned mode = 0) noexcept;
  // openat(2) relative to the folder descriptor `folder`, otherwise as open.
  [[nodiscard]] static FileHandle openAt(int folder, const char* name, int flags,
                                         unsigned mode = 0) noexcept;

  // Opens path for reading and makes sure it is a regular file, without ever blocking: a FIFO,
  // socket or device is opened non-blocking and refused, a folder is refused. Follows symbolic
  // links. Throws std::system_error with the errno and "open failed for <path>", or with EINVAL
  // and "open failed for <path> (not a regular file)".
  [[nodiscard]] static FileHandle openRegular(const std::filesystem::path& path);

  // Reads up to out.size() bytes at offset, retrying on EINTR and after short reads, and returns
  // how many were read: fewer only at the end of the file. Throws std::system_error with the errno
  // and "read failed for <what>".
  std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out,
                     const std::string& what) const;
  // Reads up to out.size() bytes at the current position, as readAt.
  std::size_t read(std::span<std::uint8_t> out, const std::string& what) const;
  // One read(2) at the current position, retried on EINTR only: the count it gave (0 at the end,
  // possibly fewer than asked before it), or -1 with errno set. For files generated whole on each
  // read (/proc), where a short read already means the end.
  [[nodiscard]] long readOnce(std::span<std::uint8_t> out) const noexcept;
  // Writes every byte at the current position, retrying on EINTR and short writes. Throws
  // std::system_error with the errno and "write failed for <what>".
  void writeAll(std::span<const std::uint8_t> bytes, const std::string& what) const;

 private:
  int fd_ = -1;
};

class FileSource {
 public:
  // Opens a regular file (FileHandle::openRegular, same errors). The size is the file's size when
  // it was opened.
  [[nodiscard]] static std::shared_ptr<const FileSource> open(const std::filesystem::path& path);
  // Bytes already in memory, kept alive by the view.
  [[nodiscard]] static std::shared_ptr<const FileSource> memory(ByteView bytes);

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  // The path given to open, or "" for memory.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  // The whole content when the source is memory, else nothing.
  [[nodiscard]] const std::optional<ByteView>& bytes() const noexcept { return bytes_; }

  // Reads up to out.size() bytes at offset into out and returns how many: fewer when the source
  // ends first (a file truncated since it was opened). Throws std::system_error with the errno
  // and "read failed for <path>".
  std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // The bytes [offset, offset + length), or nothing when the source holds fewer. From memory
  // this is a slice, never a copy; from a file a new buffer that is filled by the read alone (not
  // zeroed first). Throws as readAt; std::bad_alloc when length cannot be allocated, so callers
  // bound length by what the format allows before asking.
  [[nodiscard]] std::optional<ByteView> view(std::uint64_t offset, std::size_t length) const;

 private:
  FileSource() = default;
  FileHandle file_;
  std::optional<ByteView> bytes_;
  std::uint64_t size_ = 0;
  std::string path_;
};

}  // namespace CorvalinBase
