/*
 * Gives the program its file operations on Linux: identity and SHA-256 digests of files and trees,
 * flushed writes, renames, copies, and the attributes and dates carried along. Folder walks go
 * through listFolder and do not descend into links found on the way, and the writers build their
 * result under a fresh name that a failure removes again. Failures are thrown either as
 * std::system_error or as Error with its operation, path and code. The copy helpers instead return
 * an errno value up to cloneOrCopy, which cleans up before it throws. Helpers that are noexcept
 * are best effort: they report a failure as false, as an empty result or not at all.
 */
#include "CorvalinBase/FileOps.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "CorvalinBase/Bytes.h"

namespace CorvalinBase::FileOps {

namespace {

// 1 << 20 is 1048576 bytes. It is the size of one read, the step of copy_file_range and the file
// size above which the kernel is told that reading will be sequential.
constexpr std::size_t chunkSize = 1 << 20;

// The generic category keeps the plain errno value in the exception, which copyFolder and copyNode
// rely on when they catch std::system_error and turn it back into a return code.
[[noreturn]] void throwSystem(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// Owns one descriptor; closing errors are of no interest to the readers that use it.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  // A copy would close the same descriptor number twice, and by the second time the number may
  // belong to another open file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // Closes now and reports close's own result (a deferred write error shows up here).
  int close() noexcept {
    const int result = ::close(fd_);
    // Marks the descriptor as gone, so the destructor does not close the number again. This
    // happens before the result is looked at, because Linux releases the descriptor even when
    // close reports an error.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Repeats the open while a signal interrupts it. Any other failure comes back as a negative value
// with errno still set for the caller; mode matters only together with O_CREAT.
int openRetrying(const char* path, int flags, mode_t mode = 0) noexcept {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opening a FIFO blocks until a writer comes and a device node may read without end, so neither is
// ever opened for hashing or flushing.
bool isSpecial(mode_t mode) noexcept {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

// A volume without the asked-for rename variant answers with one of these.
bool unsupportedRename(int code) noexcept {
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

// Two characters per byte, high half first: 0xAF gives digits[10] and digits[15], so "af". A
// 32-byte SHA-256 digest becomes 64 characters.
std::string hex(const unsigned char* digest, unsigned length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(2 * length, '0');
  for (unsigned i = 0; i < length; ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0xF];
  }
  return text;
}

// One running digest: any number of update calls, then finishHex once. finishHex finalises the
// context and nothing here starts it again, so a new digest needs a new object.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), algorithm(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) {
      throw std::runtime_error("SHA-256 update failed");
    }
  }
  void update(std::string_view text) { update(text.data(), text.size()); }
  std::string finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
      throw std::runtime_error("SHA-256 final failed");
    }
    return hex(digest, length);
  }

 private:
  // Fetched once: an implicit fetch on every init costs a provider lookup.
  static const EVP_MD* algorithm() {
    // A function-local static is initialised once even when several threads arrive together. The
    // fetched algorithm is kept until the process ends, and EVP_sha256 steps in where the fetch
    // yields nothing.
    static const EVP_MD* const md = [] {
      const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      return fetched ? fetched : EVP_sha256();
    }();
    return md;
  }
  struct Free {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

using Chunk = std::unique_ptr<std::uint8_t[]>;
// Plain new leaves the bytes uninitialised, which saves clearing a megabyte; readers must use no
// more than the count that read returned.
Chunk newChunk() { return Chunk(new std::uint8_t[chunkSize]); }

// Feeds everything fd yields until a read returns no bytes.
void feedContent(Sha256& sha, int fd, const std::string& path, std::uint8_t* chunk) {
  for (;;) {
    const ssize_t count = ::read(fd, chunk, chunkSize);
    if (count > 0) {
      sha.update(chunk, static_cast<std::size_t>(count));
    } else if (count == 0) {
      return;
    } else if (errno != EINTR) {
      throwSystem(errno, "read failed for " + path);
    }
  }
}

// The folder text of a path and the prefix to put names beside it: "/a/b.txt" gives "/a/",
// "b.txt" gives "", "/b" gives "/". Trailing slashes belong to the last component.
std::pair<std::string, std::string> splitLast(const std::string& path) {
  // "/a/b/" is trimmed to "/a/b" and splits into "/a/" and "b". The loop stops at one character,
  // so "/" stays whole and gives the prefix "/" with an empty name.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {"", trimmed};
  return {trimmed.substr(0, slash + 1), trimmed.substr(slash + 1)};
}

// Turns the prefix from splitLast into a folder that can be opened: "/a/b.txt" gives "/a", "/b"
// gives "/", and a bare "b.txt" gives "." for the current folder.
std::string parentFolder(const std::string& path) {
  std::string prefix = splitLast(path).first;
  if (prefix.empty()) return ".";
  if (prefix.size() > 1) prefix.pop_back();
  return prefix;
}

// Unlike splitLast this also strips a lone "/", leaving "". The tree walkers use that empty text
// for the root, so that adding "/" and a name gives "/name" rather than "//name".
std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string readLink(const std::string& path, std::size_t sizeHint) {
  // The size hint comes from lstat and may be 0 or out of date, so the buffer starts at 64 bytes
  // or more.
  std::string target(std::max<std::size_t>(sizeHint, 63) + 1, '\0');
  for (;;) {
    const ssize_t count = ::readlink(path.c_str(), target.data(), target.size());
    if (count < 0) throwSystem(errno, "readlink failed for " + path);
    // readlink cuts a long target short without an error and adds no terminator. A completely
    // filled buffer may therefore be a truncated target: 64 bytes returned into 64 lead to another
    // try with 128, while 63 are known to be complete.
    if (static_cast<std::size_t>(count) < target.size()) {
      target.resize(static_cast<std::size_t>(count));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Names in one folder, "." and ".." left out. A link is never opened as a folder.
std::vector<std::pair<std::string, unsigned char>> listFolder(const std::string& path,
                                                              bool followFinal) {
  // Without followFinal a link in the last position makes the open fail, even if the entry was a
  // folder a moment ago and has been replaced by a link since.
  const int fd = openRetrying(path.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followFinal ? 0 : O_NOFOLLOW));
  if (fd < 0) throwSystem(errno, "opendir failed for " + path);
  DIR* dir = ::fdopendir(fd);
  // On success the stream owns fd and closedir closes it. On failure fd is still ours, and errno
  // is saved before close can change it.
  if (!dir) {
    const int code = errno;
    ::close(fd);
    throwSystem(code, "opendir failed for " + path);
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what lets the check after the loop tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    names.emplace_back(name, entry->d_type);
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) throwSystem(code, "readdir failed for " + path);
  return names;
}

// Every path below root, relative to it, at every depth; links are listed, never descended.
void listTree(const std::string& root, std::vector<std::string>& out) {
  // An explicit stack instead of recursion, so depth costs no call stack. The resulting order
  // depends on the folders' own listing order; treeSHA256 sorts afterwards.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const std::string full = relative.empty() ? root : root + "/" + relative;
    // A link is followed for the root alone, whose relative path is empty; below it, a folder
    // swapped for a link ends the walk with an error.
    for (auto& [name, type] : listFolder(full, relative.empty())) {
      std::string child = relative.empty() ? std::move(name) : relative + "/" + name;
      bool folder = type == DT_DIR;
      // Some file systems leave the entry type out of the listing, so lstat has to decide. If that
      // fails too, the entry is still listed but not descended.
      if (type == DT_UNKNOWN) {
        struct stat status;
        folder = ::lstat((root + "/" + child).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
      }
      if (folder) pending.push_back(child);
      out.push_back(std::move(child));
    }
  }
}

// The key a relative path sorts by: its NFC form, or nothing when the path is its own key
// (ASCII, already NFC, or not UTF-8 at all, which then sorts by its bytes).
std::string sortKey(const std::string& path) {
  // Plain ASCII text is already in NFC, so the common case needs neither ICU nor a second string.
  if (std::all_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return {};
  }
  if (!isValidUTF8(path)) return {};
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation is not available");
  if (nfc->isNormalizedUTF8(path, status) && U_SUCCESS(status)) return {};
  status = U_ZERO_ERROR;
  std::string composed;
  icu::StringByteSink<std::string> sink(&composed);
  nfc->normalizeUTF8(0, path, sink, nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed for " + path);
  // An empty result means "use the path itself", which keeps TreeEntry from storing the same text
  // twice.
  return composed == path ? std::string() : composed;
}

// A path with the text it is sorted by. The key decides the order only; the digest takes the raw
// path.
struct TreeEntry {
  std::string path;
  std::string key;  // empty: the path is its own key
  [[nodiscard]] const std::string& order() const noexcept { return key.empty() ? path : key; }
};

struct stat lstatOrThrow(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) throw Error("lstat", path, errno);
  return status;
}

// Used to recognise a rename that changes nothing but letter case, so both paths are folded the
// same way and then compared.
std::string lowerCase(const std::string& text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  unicode.toLower();
  std::string lower;
  unicode.toUTF8String(lower);
  return lower;
}

// ---- flushing ----

void flushOne(const std::string& path, bool followLink) {
  // O_NONBLOCK keeps the open from waiting if the path turns out to be a FIFO. fsync works on a
  // read-only descriptor in Linux, so write permission is not needed.
  const int fd =
      openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) throw Error("open", path, errno);
  Descriptor descriptor(fd);
  // Linux has no separate full-flush request: fsync also empties the drive's write cache.
  if (::fsync(fd) != 0) throw Error("fsync", path, errno);
}

// folder is "" for the root, so that children read "/name".
void flushTree(const std::string& folder) {
  // Flushing a folder makes its names durable but not the data of the files in it, so each regular
  // file is flushed on its own. Folders follow their contents; links and special files are passed
  // over.
  for (const auto& [name, type] : listFolder(folder.empty() ? "/" : folder, false)) {
    const std::string child = folder + "/" + name;
    struct stat status;
    // An entry that went away since the listing has nothing left to flush.
    if (::lstat(child.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      flushTree(child);
      flushOne(child, false);
    } else if (S_ISREG(status.st_mode)) {
      flushOne(child, false);
    }
  }
}

// ---- copying ----

bool ignorableMetadataFailure(int code) noexcept {
  // Codes for a missing privilege, a volume without the feature or an attribute that is gone or
  // does not fit. They cost some metadata but no content, so the copy goes on; others, such as EIO
  // or ENOSPC, still end it.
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
  // A call with size 0 asks for the length needed. 0 means there are no attributes, and a volume
  // without attribute support counts as the same.
  ssize_t size = list(nullptr, 0);
  if (size <= 0) return size < 0 && !ignorableMetadataFailure(errno) ? errno : 0;
  std::string names(static_cast<std::size_t>(size), '\0');
  size = list(names.data(), names.size());
  if (size < 0) return ignorableMetadataFailure(errno) ? 0 : errno;
  names.resize(static_cast<std::size_t>(size));
  std::string value;
  // The list is a run of NUL-terminated names. For "user.a" and "user.b" it holds 14 bytes: the
  // first name starts at 0, the second at 6 + 1 = 7, and the loop ends at 14.
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    ssize_t length = get(name, nullptr, 0);
    if (length < 0) {
      if (ignorableMetadataFailure(errno)) continue;
      return errno;
    }
    value.assign(static_cast<std::size_t>(length), '\0');
    // The value is stored with the length of this second call, since the attribute may have shrunk
    // after its size was asked for.
    length = get(name, value.data(), value.size());
    if (length < 0) {
      if (ignorableMetadataFailure(errno)) continue;
      return errno;
    }
    if (set(name, value.data(), static_cast<std::size_t>(length)) != 0 &&
        !ignorableMetadataFailure(errno)) {
      return errno;
    }
  }
  return 0;
}

// Tries the cheapest way first and falls back: a clone that shares the blocks, then a copy inside
// the kernel, then plain reads and writes. Returns 0 or an errno value; a partial destination is
// left for the caller to remove.
int copyData(int in, int out, const struct stat& status) {
  if (::ioctl(out, FICLONE, in) == 0) return 0;
  off_t copied = 0;
  for (;;) {
    // Null offsets make the call move both descriptors' own positions. That is why the read and
    // write loop below can take over in the middle of a file without seeking.
    const ssize_t count = ::copy_file_range(in, nullptr, out, nullptr, chunkSize, 0);
    if (count > 0) {
      copied += count;
      continue;
    }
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
  const Chunk chunk = newChunk();
  for (;;) {
    const ssize_t count = ::read(in, chunk.get(), chunkSize);
    if (count == 0) return 0;
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may accept less than asked. If it takes 400000 of 1048576 bytes, the next round starts
    // at byte 400000 with the remaining 648576.
    for (ssize_t written = 0; written < count;) {
      const ssize_t step =
          ::write(out, chunk.get() + written, static_cast<std::size_t>(count - written));
      if (step < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += step;
    }
  }
}

// State shared by one whole copy: device and inode of the topmost folder it created. haveRoot
// stays false until copyFolder has made that folder, so a copied single file never sets it.
struct CopyRun {
  dev_t rootDevice = 0;
  ino_t rootInode = 0;
  bool haveRoot = false;
};

int copyNode(const std::string& src, const std::string& dst, const struct stat& status,
             CopyRun& run, bool& created);

// Brings owner, attributes, mode and times over, in that order, once the content is complete. A
// descriptor of -1 selects the path forms, which folders, links and special files use.
int finishMetadata(const std::string& src, const std::string& dst, const struct stat& status,
                   int srcFd, int dstFd) {
  const bool link = S_ISLNK(status.st_mode);
  // Changing the owner can clear the set-user-ID and set-group-ID bits, so it has to come before
  // the mode. Without the privilege to give files away the call fails with EPERM, and the copy
  // stays with the current user.
  const int owned = dstFd >= 0 ? ::fchown(dstFd, status.st_uid, status.st_gid)
                               : ::lchown(dst.c_str(), status.st_uid, status.st_gid);
  if (owned != 0 && !ignorableMetadataFailure(errno)) return errno;
  // Attributes go before the mode because writing user attributes needs write permission, which a
  // read-only source mode would take away.
  if (const int code = copyAllXattrs(srcFd, dstFd, src, dst); code != 0) return code;
  // A link has no mode of its own on Linux, and chmod would change the file it points to.
  if (!link) {
    const int moded = dstFd >= 0 ? ::fchmod(dstFd, status.st_mode & 07777)
                                 : ::chmod(dst.c_str(), status.st_mode & 07777);
    if (moded != 0) return errno;
  }
  // Times come last, after the writes that would have moved the modification time.
  const timespec times[2] = {status.st_atim, status.st_mtim};
  const int timed = dstFd >= 0 ? ::futimens(dstFd, times)
                               : ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (timed != 0 && !ignorableMetadataFailure(errno)) return errno;
  return 0;
}

// Copies one regular file into a name that must be free. created turns true as soon as the
// destination exists, so the caller can tell its own leftover from a file that was there before.
int copyFile(const std::string& src, const std::string& dst, const struct stat& status,
             bool& created) {
  const int inFd = openRetrying(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (inFd < 0) return errno;
  Descriptor in(inFd);
  struct stat now;
  if (::fstat(inFd, &now) != 0) return errno;
  // The path was examined before it was opened and may name something else by now. From here on
  // the opened file's own status counts, not the one passed in.
  if (!S_ISREG(now.st_mode)) return EINVAL;
  // O_EXCL refuses an existing destination, link or file, with EEXIST. Mode 0600 keeps the content
  // to the owner until finishMetadata sets the real mode.
  const int outFd = openRetrying(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (outFd < 0) return errno;
  created = true;
  Descriptor out(outFd);
  if (const int code = copyData(inFd, outFd, now); code != 0) return code;
  (void)status;
  if (const int code = finishMetadata(src, dst, now, inFd, outFd); code != 0) return code;
  return out.close() == 0 ? 0 : errno;
}

// Makes the folder, copies the children and sets the folder's metadata at the very end. The first
// error stops the run and leaves the part already copied.
int copyFolder(const std::string& src, const std::string& dst, const struct stat& status,
               CopyRun& run, bool& created) {
  // 0700 lets this process fill the folder even when the source is read-only.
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
    return error.code().value();
  }
  for (const auto& [name, type] : names) {
    const std::string from = src + "/" + name;
    struct stat child;
    if (::lstat(from.c_str(), &child) != 0) return errno;
    // Copying /a to /a/b creates /a/b first, so the listing of /a contains b. Its device and inode
    // match the recorded root, and it is skipped.
    if (child.st_dev == run.rootDevice && child.st_ino == run.rootInode) continue;
    // Not passed on: cloneOrCopy removes the tree from its topmost folder, so whether a single
    // child was created makes no difference there.
    bool made = false;
    if (const int code = copyNode(from, dst + "/" + name, child, run, made); code != 0) {
      return code;
    }
  }
  // Creating children changes the folder's modification time, and a read-only mode would have kept
  // them from being created, so both are set only now.
  return finishMetadata(src, dst, status, -1, -1);
}

int copyNode(const std::string& src, const std::string& dst, const struct stat& status,
             CopyRun& run, bool& created) {
  if (S_ISDIR(status.st_mode)) return copyFolder(src, dst, status, run, created);
  if (S_ISREG(status.st_mode)) return copyFile(src, dst, status, created);
  if (S_ISLNK(status.st_mode)) {
    std::string target;
    try {
      target = readLink(src, static_cast<std::size_t>(status.st_size));
    } catch (const std::system_error& error) {
      return error.code().value();
    }
    if (::symlink(target.c_str(), dst.c_str()) != 0) return errno;
    created = true;
  } else {
    // Recreates a FIFO, socket or device node instead of reading from it. Device nodes need a
    // privilege; without it mknod fails and so does the copy.
    if (::mknod(dst.c_str(), status.st_mode & (S_IFMT | 0600), status.st_rdev) != 0) return errno;
    created = true;
  }
  return finishMetadata(src, dst, status, -1, -1);
}

// Removes a tree that this process created, folders made writable first so that a read-only
// folder copied from the source does not keep its contents.
void removeCreated(const std::string& path) noexcept {
  struct stat status;
  // lstat looks at a copied link itself, so the link is unlinked and its target is left alone.
  if (::lstat(path.c_str(), &status) != 0) return;
  if (!S_ISDIR(status.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  // This runs while another error is on its way to the caller, so a folder that cannot be listed
  // is passed over; rmdir then simply fails if it is not empty.
  try {
    for (const auto& [name, type] : listFolder(path, false)) removeCreated(path + "/" + name);
  } catch (...) {
  }
  ::rmdir(path.c_str());
}

// The durable write itself; produce also learns the temporary's name, for its error texts.
void writeThroughTemporary(
    const std::string& to,
    const std::function<void(FileHandle& file, const std::string& temporary)>& produce) {
  // "/a/b.txt" is written as "/a/.b.txt.<uuid>.tmp". Staying in the same folder keeps both names
  // on one volume, without which rename could not replace the target in one step.
  const auto [prefix, name] = splitLast(to);
  const std::string temporary = prefix + "." + name + "." + newUUIDText() + ".tmp";
  // O_EXCL makes sure the file is newly created. 0666 is narrowed by the umask, so the new file
  // does not take over the mode of the one it replaces.
  FileHandle file =
      FileHandle::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!file) throwSystem(errno, "open failed for " + temporary);
  // The temporary's name is ours alone, so whatever goes wrong from here on removes it.
  try {
    produce(file, temporary);
    // The order matters: content reaches the disk before the name does. Renaming first could leave
    // the target name pointing at an empty or partial file after a crash.
    if (::fsync(file.get()) != 0) throw Error("fsync", temporary, errno);
    if (file.close() != 0) throwSystem(errno, "write failed for " + temporary);
    // Readers see either the old file or the complete new one. If the target is a link, the link
    // itself is replaced, not the file behind it.
    if (::rename(temporary.c_str(), to.c_str()) != 0) throw Error("rename", to, errno);
  } catch (...) {
    file.close();
    ::unlink(temporary.c_str());
    throw;
  }
  // The rename is a change to the folder, so the folder must be flushed as well to make it last.
  syncDirectory(to);
}

}  // namespace

// ---- Error and Identity ----

Error::Error(std::string operation, std::string path, int code)
    : std::runtime_error(operation + " failed for " + path + ": " +
                         std::generic_category().message(code)),
      operation_(std::move(operation)),
      path_(std::move(path)),
      code_(code) {}

// Compares where the file lives, its size and its modification time to the nanosecond. The two
// flags take no part.
bool Identity::isUnchanged(const Identity& comparedTo) const noexcept {
  return device == comparedTo.device && inode == comparedTo.inode && size == comparedTo.size &&
         mtimeSeconds == comparedTo.mtimeSeconds && mtimeNanoseconds == comparedTo.mtimeNanoseconds;
}

namespace {

nlohmann::ordered_json identityJSON(const Identity& identity) {
  // ordered_json keeps the order of insertion, so equal identities give the same text.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["device"] = identity.device;
  object["inode"] = identity.inode;
  object["size"] = identity.size;
  object["mtimeSeconds"] = identity.mtimeSeconds;
  object["mtimeNanoseconds"] = identity.mtimeNanoseconds;
  object["isRegularFile"] = identity.isRegularFile;
  object["isDataless"] = identity.isDataless;
  return object;
}

// Strict reading: each field must be present with the right type, and fields not named here are
// ignored. The library's own conversions would accept a fraction or wrap a number silently, hence
// the checks before each get.
Identity identityFromJSON(const nlohmann::json& object) {
  using nlohmann::json;
  auto integer = [&](const char* key) -> const json& {
    const json& value = object.at(key);
    if (!value.is_number_integer()) {
      throw json::type_error::create(
          302, std::string("type must be an integer, but is ") + value.type_name() + " for " + key,
          nullptr);
    }
    return value;
  };
  auto unsignedField = [&](const char* key) {
    const json& value = integer(key);
    // The parser stores non-negative numbers as unsigned and negative ones as signed. Turning -1
    // into an unsigned value would give 18446744073709551615, so it is rejected first.
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
      throw json::type_error::create(302, std::string("negative value for ") + key, nullptr);
    }
    return value.get<std::uint64_t>();
  };
  auto signedField = [&](const char* key) {
    const json& value = integer(key);
    // 9223372036854775808 fits an unsigned 64-bit number but is one more than the signed maximum,
    // and would come out negative.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      throw json::type_error::create(302, std::string("value out of range for ") + key, nullptr);
    }
    return value.get<std::int64_t>();
  };
  auto flag = [&](const char* key) {
    const json& value = object.at(key);
    if (!value.is_boolean()) {
      throw json::type_error::create(
          302, std::string("type must be boolean, but is ") + value.type_name() + " for " + key,
          nullptr);
    }
    return value.get<bool>();
  };
  if (!object.is_object()) {
    throw json::type_error::create(
        302, std::string("type must be object, but is ") + object.type_name(), nullptr);
  }
  Identity identity;
  identity.device = unsignedField("device");
  identity.inode = unsignedField("inode");
  identity.size = signedField("size");
  identity.mtimeSeconds = signedField("mtimeSeconds");
  identity.mtimeNanoseconds = signedField("mtimeNanoseconds");
  identity.isRegularFile = flag("isRegularFile");
  identity.isDataless = flag("isDataless");
  return identity;
}

}  // namespace

std::string Identity::jsonText() const { return identityJSON(*this).dump(); }

Identity Identity::fromJSONText(std::string_view text) {
  return identityFromJSON(nlohmann::json::parse(text));
}

// ---- identity and hashing ----

Identity identity(const std::string& path) {
  // lstat, so for a link the result describes the link and not its target.
  const struct stat status = lstatOrThrow(path);
  Identity result;
  result.device = static_cast<std::uint64_t>(status.st_dev);
  result.inode = static_cast<std::uint64_t>(status.st_ino);
  result.size = static_cast<std::int64_t>(status.st_size);
  result.mtimeSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  result.mtimeNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  result.isRegularFile = S_ISREG(status.st_mode);
  // Nothing here detects such files, so the flag is constant; it is still written out because
  // fromJSONText requires the key.
  result.isDataless = false;
  return result;
}

bool isDirectory(const std::string& path) noexcept {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A link counts as existing even if its target is gone. A failure such as a forbidden parent
// folder also reads as false.
bool exists(const std::string& path) noexcept {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

std::string sha256(const std::string& path) {
  struct stat status;
  // A link to a folder does not take this branch: it can be opened, but the read then fails with
  // EISDIR.
  if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return treeSHA256(path);
  // The link (if any) is followed by the open, so its target is what must not be special.
  if (::stat(path.c_str(), &status) == 0 && isSpecial(status.st_mode)) {
    throwSystem(EINVAL, "open failed for " + path + " (a FIFO, socket or device node)");
  }
  // O_NONBLOCK covers a FIFO that takes the path's place after the check above: the open returns
  // at once and the fstat below rejects it.
  const int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throwSystem(errno, "open failed for " + path);
  Descriptor descriptor(fd);
  if (::fstat(fd, &status) == 0) {
    if (isSpecial(status.st_mode)) {
      throwSystem(EINVAL, "open failed for " + path + " (a FIFO, socket or device node)");
    }
    if (S_ISREG(status.st_mode) && status.st_size > off_t(chunkSize)) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
  }
  Sha256 sha;
  const Chunk chunk = newChunk();
  feedContent(sha, fd, path, chunk.get());
  return sha.finishHex();
}

// Digest over names, kinds, link targets and file contents. Modes, dates and attributes do not
// count, nor does the folder's own path, so copies in different places agree. A link given as the
// folder itself is followed.
std::string treeSHA256(const std::string& folder) {
  const std::string root = folder == "/" ? std::string() : withoutTrailingSlashes(folder);
  std::vector<std::string> paths;
  listTree(root.empty() ? "/" : root, paths);
  std::vector<TreeEntry> entries;
  entries.reserve(paths.size());
  for (auto& path : paths) {
    std::string key = sortKey(path);
    entries.push_back({std::move(path), std::move(key)});
  }
  paths = {};
  // Byte order of the raw paths breaks ties between canonically equivalent paths, so two copies
  // of a tree hash alike whatever order their folders list in.
  std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) {
    // Whole relative paths are compared, so a folder comes before its contents, while "a-b" sorts
    // before "a/b" because '-' is the smaller byte.
    const int order = a.order().compare(b.order());
    return order != 0 ? order < 0 : a.path < b.path;
  });

  Sha256 sha;
  // 15 characters plus the NUL written out make 16 bytes. The length is passed explicitly because
  // the text would otherwise end at the NUL. Changing this prefix or a record layout changes all
  // digests.
  sha.update("corvalin-tree-1\0", 16);
  const Chunk chunk = newChunk();
  std::string record;
  for (const TreeEntry& entry : entries) {
    const std::string full = root + "/" + entry.path;
    const struct stat status = lstatOrThrow(full);
    record.assign(entry.path);
    record.push_back('\0');
    if (S_ISDIR(status.st_mode)) {
      // Length 2 takes in the literal's own terminating NUL, so the kind is closed off like the
      // other parts of the record.
      record.append("d", 2);
      sha.update(record);
    } else if (S_ISLNK(status.st_mode)) {
      record.append("l", 2);
      record.append(readLink(full, static_cast<std::size_t>(status.st_size)));
      record.push_back('\0');
      sha.update(record);
    } else if (!S_ISREG(status.st_mode)) {
      // The same three bytes an empty regular file gets: a FIFO, socket or device is recorded by
      // name but never opened.
      record.append("f0", 3);
      sha.update(record);
    } else {
      record.push_back('f');
      // For "a/b" with 3 bytes the record is "a/b", NUL, "f3", NUL, and the content follows. The
      // length in front tells content apart from the next record, since file bytes may contain
      // anything, NULs included.
      record.append(std::to_string(status.st_size));
      record.push_back('\0');
      const int fd = openRetrying(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) throwSystem(errno, "open failed for " + full);
      Descriptor descriptor(fd);
      struct stat now;
      if (::fstat(fd, &now) != 0) throwSystem(errno, "open failed for " + full);
      if (!S_ISREG(now.st_mode)) {
        throwSystem(EINVAL, "open failed for " + full + " (no longer a regular file)");
      }
      if (status.st_size > off_t(chunkSize)) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      sha.update(record);
      feedContent(sha, fd, full, chunk.get());
    }
  }
  return sha.finishHex();
}

// ---- durable writes and safe replacement ----

void fullSync(const std::string& path) {
  // A folder has its whole contents flushed before itself. A link does not count as a folder here;
  // flushOne then follows it and flushes just the target.
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    flushTree(path == "/" ? std::string() : withoutTrailingSlashes(path));
  }
  flushOne(path, true);
}

// Flushes the folder that holds the given path, not the path itself. Failures are dropped, so a
// finished rename is not reported as failed because of this step.
void syncDirectory(const std::string& of) noexcept {
  const int fd = openRetrying(parentFolder(of).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void durableWrite(std::string_view bytes, const std::string& to) {
  durableWrite(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()),
               to);
}

void durableWrite(std::span<const std::uint8_t> bytes, const std::string& to) {
  writeThroughTemporary(
      to, [&](FileHandle& file, const std::string& temporary) { file.writeAll(bytes, temporary); });
}

// For content produced piece by piece. If produce throws, the temporary is removed, the target
// keeps its old content and the exception reaches the caller.
void durableWrite(const std::string& to, const std::function<void(FileHandle& file)>& produce) {
  writeThroughTemporary(to, [&](FileHandle& file, const std::string&) { produce(file); });
}

void renameExclusive(const std::string& source, const std::string& destination) {
  // The kernel checks and renames in one step. A taken destination gives EEXIST, which is not an
  // "unsupported" code and is thrown right below.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  if (!unsupportedRename(errno)) throw Error("rename", destination, errno);

  // A hard link cannot replace anything, so for a file it shuts the window between the check and
  // the rename; folders, and volumes without hard links, take the check.
  struct stat sourceStatus;
  const bool haveSource = ::lstat(source.c_str(), &sourceStatus) == 0;
  if (haveSource && !S_ISDIR(sourceStatus.st_mode) &&
      ::link(source.c_str(), destination.c_str()) == 0) {
    // For a moment the file has both names. If the old one cannot be removed, the new one is taken
    // back, so a failure leaves things as they were.
    if (::unlink(source.c_str()) == 0) return;
    const int code = errno;
    ::unlink(destination.c_str());
    throw Error("rename", destination, code);
  }
  struct stat destinationStatus;
  if (::lstat(destination.c_str(), &destinationStatus) == 0) {
    // On a volume that ignores case, renaming Photo.jpg to photo.jpg finds the source itself under
    // the new name. Same device and inode alone would not do, because two hard links with
    // different names share those too.
    const bool caseOnly = haveSource && sourceStatus.st_dev == destinationStatus.st_dev &&
                          sourceStatus.st_ino == destinationStatus.st_ino &&
                          lowerCase(source) == lowerCase(destination);
    if (!caseOnly) throw Error("rename", destination, EEXIST);
  }
  if (::rename(source.c_str(), destination.c_str()) != 0) throw Error("rename", destination, errno);
}

// Exchanges two paths in one step where the volume can. Otherwise three renames do it, and during
// those one of the names is briefly missing.
void swap(const std::string& first, const std::string& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return;
  if (!unsupportedRename(errno)) throw Error("swap", second, errno);

  // The temporary sits beside second, so moving it away and back stays on one volume.
  const std::string temporary = splitLast(second).first + ".corvalin-swap-" + newUUIDText();
  if (::rename(second.c_str(), temporary.c_str()) != 0) throw Error("swap", second, errno);
  if (::rename(first.c_str(), second.c_str()) != 0) {
    const int code = errno;
    ::rename(temporary.c_str(), second.c_str());
    throw Error("swap", second, code);
  }
  if (::rename(temporary.c_str(), first.c_str()) != 0) {
    // Undone in reverse: first gets its file back, which frees the name second for the one parked
    // under the temporary. errno is saved because these renames may change it.
    const int code = errno;
    ::rename(second.c_str(), first.c_str());
    ::rename(temporary.c_str(), second.c_str());
    throw Error("swap", first, code);
  }
}

void cloneOrCopy(const std::string& from, const std::string& to) {
  struct stat status;
  const bool haveSource = ::lstat(from.c_str(), &status) == 0;
  // Refused before anything is touched. Other kinds of source need no check, as their creating
  // calls fail by themselves when the name is taken.
  if (haveSource && S_ISDIR(status.st_mode) && exists(to)) throw Error("copyfile", to, EEXIST);
  CopyRun run;
  bool created = false;
  int code;
  if (haveSource) {
    code = copyNode(from, to, status, run, created);
  } else {
    // Still the errno of the failed lstat, since the folder test was cut short and made no call.
    code = errno;
  }
  if (code != 0) {
    // Cleans up only what this call created. When the destination existed already, created is
    // false and the existing item stays.
    if (created) removeCreated(to);
    throw Error("copyfile", from, code);
  }
}

// "/a/photo.jpg" becomes "/a/photo 2.jpg", then "/a/photo 3.jpg". The name is free when checked
// but not reserved, so use it with a call that refuses to replace, such as renameExclusive.
std::string uniquePath(const std::string& for_) {
  if (!exists(for_)) return for_;
  const auto [prefix, name] = splitLast(for_);
  const auto dot = name.rfind('.');
  // A leading dot or a final one starts no extension: ".profile" gives ".profile 2" and "name."
  // gives "name. 2". Only the last dot counts, so "x.tar.gz" gives "x.tar 2.gz".
  const bool hasExtension = dot != std::string::npos && dot != 0 && dot + 1 < name.size();
  const std::string base = hasExtension ? name.substr(0, dot) : name;
  const std::string suffix = hasExtension ? name.substr(dot) : std::string();
  for (unsigned long long n = 2;; ++n) {
    std::string candidate = prefix + base + " " + std::to_string(n) + suffix;
    if (!exists(candidate)) return candidate;
  }
}

// ---- carried metadata ----

const std::vector<std::string>& carriedXattrs() {
  // The "user." prefix is the attribute namespace that Linux opens to ordinary processes.
  static const std::vector<std::string> names = {
      "user.xdg.tags",
      "user.xdg.comment",
      "user.xdg.origin.url",
      "user.xdg.referrer.url",
      "user.com.apple.metadata:_kMDItemUserTags",
      "user.com.apple.metadata:kMDItemFinderComment",
      "user.com.apple.metadata:kMDItemWhereFroms",
      "user.com.apple.quarantine",
  };
  return names;
}

void copyXattrs(std::span<const std::string> names, const std::string& from,
                const std::string& to) noexcept {
  std::vector<char> value;
  for (const std::string& name : names) {
    const ssize_t size = ::lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
    // An absent or empty attribute is skipped, so a value the destination already has under that
    // name stays.
    if (size <= 0) continue;
    value.assign(static_cast<std::size_t>(size), 0);
    const ssize_t read = ::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (read <= 0) continue;
    ::lsetxattr(to.c_str(), name.c_str(), value.data(), static_cast<std::size_t>(read), 0);
  }
}

Dates dates(const std::string& path) noexcept {
  struct statx status;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &status) !=
      0) {
    return {};
  }
  auto date = [](const statx_timestamp& stamp) {
    return Date(std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
  };
  Dates result;
  // The mask says which fields the file system really filled in. Without a birth time, created
  // stays empty instead of showing 1970.
  if (status.stx_mask & STATX_BTIME) result.created = date(status.stx_btime);
  if (status.stx_mask & STATX_MTIME) result.modified = date(status.stx_mtime);
  return result;
}

void setDates(const std::string& path, std::optional<Date> created,
              std::optional<Date> modified) noexcept {
  (void)created;  // Linux offers no way to set a birth time.
  if (!modified) return;
  // The nanosecond part must lie between 0 and 999999999. Rounding down ensures that before 1970
  // too: -1.5 s becomes -2 s plus 500000000 ns, where cutting off would give a negative rest.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*modified);
  const timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(seconds.time_since_epoch().count()),
       static_cast<long>((*modified - seconds).count())},
  };
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::optional<int> posixPermissions(const std::string& path) noexcept {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type:
  // 0100644 becomes 0644.
  return static_cast<int>(status.st_mode & 07777);
}

}  // namespace CorvalinBase::FileOps
