// SPDX-License-Identifier: LGPL-2.1-or-later
// SHA-256 of a file and the canonical hash of a folder tree, with the tree's sort order.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/FileOps.h"
#include "CorvalinBase/FileSource.h"
#include "CorvalinBase/internal/FileOpsShared.h"

namespace CorvalinBase::FileOps {

using namespace detail;

namespace {

std::string hex(const unsigned char* digest, unsigned length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(2 * length, '0');
  for (unsigned i = 0; i < length; ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0xF];
  }
  return text;
}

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
Chunk newChunk() { return Chunk(new std::uint8_t[chunkSize]); }

// Feeds everything the file yields until a read returns no bytes.
void feedContent(Sha256& sha, const FileHandle& file, const std::string& path,
                 std::uint8_t* chunk) {
  for (;;) {
    const std::size_t count = file.read({chunk, chunkSize}, path);
    if (count == 0) return;
    sha.update(chunk, count);
  }
}

// Every path below root, relative to it, at every depth; links are listed, never descended.
void listTree(const std::string& root, std::vector<std::string>& out) {
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const std::string full = relative.empty() ? root : root + "/" + relative;
    for (auto& [name, type] : listFolder(full, relative.empty())) {
      std::string child = relative.empty() ? std::move(name) : relative + "/" + name;
      bool folder = type == DT_DIR;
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
  return composed == path ? std::string() : composed;
}

struct TreeEntry {
  std::string path;
  std::string key;  // empty: the path is its own key
  [[nodiscard]] const std::string& order() const noexcept { return key.empty() ? path : key; }
};

}  // namespace

std::string sha256(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return treeSHA256(path);
  // The link (if any) is followed by the open, so its target is what must not be special.
  if (::stat(path.c_str(), &status) == 0 && isSpecial(status.st_mode)) {
    throwSystem(EINVAL, "open failed for " + path + " (a FIFO, socket or device node)");
  }
  const FileHandle file = FileHandle::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (!file) throwErrno("open failed for ", path);
  if (::fstat(file.get(), &status) == 0) {
    if (isSpecial(status.st_mode)) {
      throwSystem(EINVAL, "open failed for " + path + " (a FIFO, socket or device node)");
    }
    if (S_ISREG(status.st_mode) && status.st_size > off_t(chunkSize)) {
      ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
  }
  Sha256 sha;
  const Chunk chunk = newChunk();
  feedContent(sha, file, path, chunk.get());
  return sha.finishHex();
}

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
    const int order = a.order().compare(b.order());
    return order != 0 ? order < 0 : a.path < b.path;
  });

  Sha256 sha;
  sha.update("corvalin-tree-1\0", 16);
  const Chunk chunk = newChunk();
  std::string record;
  for (const TreeEntry& entry : entries) {
    const std::string full = root + "/" + entry.path;
    const struct stat status = lstatOrThrow(full);
    record.assign(entry.path);
    record.push_back('\0');
    if (S_ISDIR(status.st_mode)) {
      record.append("d", 2);
      sha.update(record);
    } else if (S_ISLNK(status.st_mode)) {
      record.append("l", 2);
      record.append(readLink(full, static_cast<std::size_t>(status.st_size)));
      record.push_back('\0');
      sha.update(record);
    } else if (!S_ISREG(status.st_mode)) {
      record.append("f0", 3);
      sha.update(record);
    } else {
      record.push_back('f');
      record.append(std::to_string(status.st_size));
      record.push_back('\0');
      const FileHandle file = FileHandle::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      if (!file) throwErrno("open failed for ", full);
      struct stat now;
      if (::fstat(file.get(), &now) != 0) throwErrno("open failed for ", full);
      if (!S_ISREG(now.st_mode)) {
        throwSystem(EINVAL, "open failed for " + full + " (no longer a regular file)");
      }
      if (status.st_size > off_t(chunkSize)) ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      sha.update(record);
      feedContent(sha, file, full, chunk.get());
    }
  }
  return sha.finishHex();
}

}  // namespace CorvalinBase::FileOps
