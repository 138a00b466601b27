// SPDX-License-Identifier: GPL-3.0-or-later
// Test-only fault injection, loaded with LD_PRELOAD in front of the C library: makes chosen
// system calls fail with a chosen errno, so that fallbacks, roll-backs and clean-ups run for real.
//
// The suite arms a fault through corvalinFaultArm (found with dlsym): the named call fails with
// `error` after `skip` matching calls have passed, `count` times, where a call matches when one of
// its paths (for descriptor calls, the file the descriptor names) contains `pathContains` (empty:
// every call). Unarmed, every call goes straight to the C library. The call name "open-tmpfile"
// stands for an open of an anonymous file (O_TMPFILE), so a file system without them can be played.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct Fault {
  char call[32];
  char pathContains[256];
  int error;
  int skip;
  int count;
  int hits;
};

constexpr int slotCount = 8;
Fault faults[slotCount];

bool contains(const char* path, const char* part) { return path && strstr(path, part) != nullptr; }

// Whether this call shall fail; sets errno when it shall.
bool shallFail(const char* call, const char* path1, const char* path2 = nullptr) {
  for (Fault& fault : faults) {
    if (fault.count <= 0 || strcmp(fault.call, call) != 0) continue;
    if (fault.pathContains[0] && !contains(path1, fault.pathContains) &&
        !contains(path2, fault.pathContains)) {
      continue;
    }
    if (fault.skip > 0) {
      --fault.skip;
      continue;
    }
    --fault.count;
    ++fault.hits;
    errno = fault.error;
    return true;
  }
  return false;
}

bool anyArmed(const char* call) {
  for (const Fault& fault : faults) {
    if (fault.count > 0 && strcmp(fault.call, call) == 0) return true;
  }
  return false;
}

// The file a descriptor names, for matching descriptor calls by path.
bool shallFailFd(const char* call, int fd) {
  if (!anyArmed(call)) return false;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  target[length > 0 ? length : 0] = 0;
  return shallFail(call, target);
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void corvalinFaultArm(const char* call, int error, int skip,
                                                             int count, const char* pathContains) {
  for (Fault& fault : faults) {
    if (fault.count > 0) continue;
    snprintf(fault.call, sizeof fault.call, "%s", call);
    snprintf(fault.pathContains, sizeof fault.pathContains, "%s", pathContains ? pathContains : "");
    fault.error = error;
    fault.skip = skip;
    fault.count = count;
    fault.hits = 0;
    return;
  }
}

__attribute__((visibility("default"))) void corvalinFaultClear() {
  memset(faults, 0, sizeof faults);
}

static int openWith(const char* name, const char* path, int flags, va_list rest) {
  mode_t mode = 0;
  if (flags & (O_CREAT | __O_TMPFILE)) mode = static_cast<mode_t>(va_arg(rest, int));
  if ((flags & __O_TMPFILE) == __O_TMPFILE && shallFail("open-tmpfile", path)) return -1;
  const auto function = real<int (*)(const char*, int, ...)>(name);
  return function(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = openWith("open", path, flags, rest);
  va_end(rest);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = openWith("open64", path, flags, rest);
  va_end(rest);
  return fd;
}

int linkat(int fromFd, const char* from, int toFd, const char* to, int flags) {
  if (shallFail("linkat", from, to)) return -1;
  static const auto function = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return function(fromFd, from, toFd, to, flags);
}

int rename(const char* from, const char* to) {
  if (shallFail("rename", from, to)) return -1;
  static const auto function = real<int (*)(const char*, const char*)>("rename");
  return function(from, to);
}

int renameat2(int fromFd, const char* from, int toFd, const char* to, unsigned flags) {
  if (shallFail("renameat2", from, to)) return -1;
  static const auto function =
      real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return function(fromFd, from, toFd, to, flags);
}

int link(const char* from, const char* to) {
  if (shallFail("link", from, to)) return -1;
  static const auto function = real<int (*)(const char*, const char*)>("link");
  return function(from, to);
}

int unlink(const char* path) {
  if (shallFail("unlink", path)) return -1;
  static const auto function = real<int (*)(const char*)>("unlink");
  return function(path);
}

int lstat(const char* path, struct stat* status) {
  if (shallFail("lstat", path)) return -1;
  static const auto function = real<int (*)(const char*, struct stat*)>("lstat");
  return function(path, status);
}

ssize_t read(int fd, void* data, size_t size) {
  if (shallFailFd("read", fd)) return -1;
  static const auto function = real<ssize_t (*)(int, void*, size_t)>("read");
  return function(fd, data, size);
}

int fsync(int fd) {
  if (shallFailFd("fsync", fd)) return -1;
  static const auto function = real<int (*)(int)>("fsync");
  return function(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (shallFailFd("write", fd)) return -1;
  static const auto function = real<ssize_t (*)(int, const void*, size_t)>("write");
  return function(fd, data, size);
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t size,
                        unsigned flags) {
  if (shallFailFd("copy_file_range", out)) return -1;
  static const auto function =
      real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range");
  return function(in, inOffset, out, outOffset, size, flags);
}

}  // extern "C"
