// SPDX-License-Identifier: LGPL-2.1-or-later
// Compound files (structured storage, the container of legacy office documents): a reader and a
// writer.
//
// CompoundFile reads through a positioned source (FileSource): a regular file read with pread, or
// bytes already in memory. Opening reads the header, the DIFAT, the FAT, the directory and the
// mini FAT, and learns where the mini stream lies without reading it; a stream's sectors are read
// when the stream is asked for. 512- or 4096-byte sectors with 64-byte mini sectors. The reader
// never writes, never verifies more than it needs to read (versions, byte order mark, counts,
// colours and the shape of the sibling trees are ignored), and walks every chain and tree of the
// file with a bound, so damaged or hostile input ends in a CompoundFile::Problem and never in a
// loop or an oversized allocation. A file truncated by another process while it is read gives
// Problem::fileCutOff, never a signal.
//
// Memory budget: whatever the input, opening reserves at most the FAT (4 bytes per sector that
// lies inside the file), the directory and mini FAT chains (each at most the file's size), one
// Entry per 128-byte directory record and one sector number per sector of the mini stream; a
// stream read reserves at most its declared size, which is first checked against the file's
// length plus the mini stream's. Reading a stream piece by piece (readStream) keeps one buffer of
// at most 1 MiB whatever the stream's size.
//
// Ownership: a stream comes back as a ByteView. When the file is in memory and the stream's
// sectors are consecutive it is a slice of those bytes (no copy); otherwise it is a new buffer that
// the view owns, filled by the reads alone (never zeroed first).
//
// CompoundFileWriter builds a complete file from a tree of Nodes: 512-byte sectors (major version
// 3), mini stream cutoff 4096, balanced red-black sibling trees, zero timestamps, one fixed layout
// order (large stream contents, mini stream, mini FAT, directory, FAT, DIFAT), so the same tree
// always gives the same bytes.
//
// Thread safety: an opened CompoundFile is immutable and may be read from several threads at once
// (pread keeps no shared position). A writer's Nodes are shared objects that data() writes into:
// one thread at a time per tree.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/FileSource.h"

namespace CorvalinBase {

namespace internal {
struct CfbNodeAccess;
}

class CompoundFile {
 public:
  // The failure of opening a file or reading one of its streams. what() is the fixed description.
  class Problem final : public std::runtime_error {
   public:
    enum class Kind {
      notACompoundFile,      // "not a compound file"
      unusualSectorSizes,    // "unusual sector sizes"
      fileCutOff,            // "the file is cut off"
      damagedChain,          // "a damaged chain of sectors"
      noRootEntry,           // "no root entry"
      noSuchStream,          // "no such stream"
      streamLargerThanFile,  // "a stream larger than the file"
      damagedStream,         // "a damaged stream"
      streamCutOff,          // "a stream is cut off"
      beyondFormatLimits,    // "a tree beyond the limits of a compound file" (the writer's only)
    };
    static Problem notACompoundFile() { return Problem(Kind::notACompoundFile); }
    static Problem unusualSectorSizes() { return Problem(Kind::unusualSectorSizes); }
    static Problem fileCutOff() { return Problem(Kind::fileCutOff); }
    static Problem damagedChain() { return Problem(Kind::damagedChain); }
    static Problem noRootEntry() { return Problem(Kind::noRootEntry); }
    static Problem noSuchStream() { return Problem(Kind::noSuchStream); }
    static Problem streamLargerThanFile() { return Problem(Kind::streamLargerThanFile); }
    static Problem damagedStream() { return Problem(Kind::damagedStream); }
    static Problem streamCutOff() { return Problem(Kind::streamCutOff); }
    static Problem beyondFormatLimits() { return Problem(Kind::beyondFormatLimits); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }
    friend bool operator==(const Problem& a, const Problem& b) noexcept {
      return a.kind_ == b.kind_;
    }

   private:
    explicit Problem(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}
    static const char* describe(Kind kind) noexcept;
    Kind kind_;
  };

  // One 128-byte directory record, unallocated ones included. start and size hold the file's
  // 32-bit values (the high half of the 8-byte size field is never read).
  class Entry {
   public:
    std::string name;       // UTF-8; ill-formed UTF-16 in the file reads as U+FFFD
    std::uint8_t kind = 0;  // 0 unallocated, 1 storage, 2 stream, 5 root storage
    std::int64_t start = 0;
    std::int64_t size = 0;

    friend bool operator==(const Entry&, const Entry&) = default;

   private:
    friend class CompoundFile;
    // Sibling-tree links as entry indices; -1 for none.
    std::int64_t child_ = -1;
    std::int64_t left_ = -1;
    std::int64_t right_ = -1;
  };

  static constexpr std::uint8_t kindStorage = 1;
  static constexpr std::uint8_t kindStream = 2;
  static constexpr std::uint8_t kindRoot = 5;

  // The 8 signature bytes that open every compound file.
  static constexpr std::array<std::uint8_t, 8> magic = {0xD0, 0xCF, 0x11, 0xE0,
                                                        0xA1, 0xB1, 0x1A, 0xE1};

  // Opens the file held in data. Throws Problem: notACompoundFile (shorter than 512 bytes or
  // wrong signature), unusualSectorSizes (sector shift not 9 or 12, mini sector shift not 6),
  // fileCutOff (a FAT sector beyond the end), damagedChain (the directory, mini stream or mini FAT
  // chain leaves the file or the FAT, or loops), noRootEntry (entry 0 missing or not a root).
  // A DIFAT chain that leaves the file, or runs past 100000 sectors, just ends the FAT list.
  // The ByteView form keeps the view (and so its owner) instead of copying: the bytes must not
  // change while the CompoundFile, a copy of it or a stream taken from it lives.
  explicit CompoundFile(ByteBuffer data);
  explicit CompoundFile(ByteView data);

  // Opens a regular file (never a mapping: a mapped file truncated by another process would
  // fault) and reads only what opening needs. Fails as above, and with the std::system_error of
  // FileSource::open (a FIFO, socket, device or folder is refused at once, without blocking) or
  // of a failed read. The file stays open, shared by copies, until the last of them is gone.
  explicit CompoundFile(const std::filesystem::path& url);
  explicit CompoundFile(std::shared_ptr<const FileSource> source);

  // Every directory entry in directory order; an entry's position is its index. Entry 0 is the
  // root.
  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }

  // The indices of the children of entry `of` (the entries reachable through its child link and the
  // sibling links below it), in ascending index order, each at most once however the links loop.
  // Empty for an index outside the directory.
  [[nodiscard]] std::vector<std::int64_t> children(std::int64_t of) const;

  // The lowest index among the children of `in` whose name equals `name` ignoring letter case
  // (full Unicode case folding); nothing when none does.
  [[nodiscard]] std::optional<std::int64_t> find(std::string_view name, std::int64_t in) const;

  // The content of stream entry `index`. Throws Problem: noSuchStream (index outside the
  // directory, or the entry is not a stream), streamLargerThanFile (its size exceeds the file plus
  // the mini stream), damagedStream (its chain leaves its source or table, or loops),
  // streamCutOff (its chain ends before size bytes), fileCutOff (the file was truncated since it
  // was opened); a failed read is passed on as std::system_error.
  [[nodiscard]] ByteView stream(std::int64_t index) const;

  // The content of the child stream of `in` named `named` (as find matches it); nothing when there
  // is none or it cannot be read (a Problem; a failed read is still thrown).
  [[nodiscard]] std::optional<ByteView> stream(std::string_view named, std::int64_t in) const;

  // Hands the content of stream entry `index` to write in order, in pieces of at most 1 MiB, as it
  // is read. The whole chain is checked before the first piece, so every Problem but fileCutOff
  // comes before any output; fileCutOff (a file truncated underneath) may come after some.
  void readStream(std::int64_t index,
                  const std::function<void(std::span<const std::uint8_t>)>& write) const;

 private:
  // Calls visit(fileOffset, length) for each run of consecutive file bytes of the stream, in
  // order, after checking its chain; returns how many runs there were.
  template <class Visit>
  std::uint64_t walkStream(const Entry& entry, Visit&& visit) const;
  const Entry& streamEntry(std::int64_t index) const;

 private:
  std::shared_ptr<const FileSource> source_;
  std::uint32_t sectorSize_ = 512;
  std::uint32_t miniSectorSize_ = 64;
  std::uint32_t miniCutoff_ = 4096;
  std::uint64_t sectorsInFile_ = 0;  // sectors lying wholly inside the file when it was opened
  // Only FAT entries that can name a sector inside the file are kept (a forged DIFAT may list the
  // same FAT sector millions of times); fatCount_ is the table's full length, which bounds steps.
  std::vector<std::uint32_t> fat_;
  std::uint64_t fatCount_ = 0;
  std::vector<std::uint32_t> miniFAT_;
  std::vector<Entry> entries_;
  // The mini stream is never read whole: its regular sectors in chain order, and its length
  // (the root's size, or less when the chain is shorter).
  std::vector<std::uint32_t> miniStreamSectors_;
  std::uint64_t miniStreamSize_ = 0;
};

// Builds a compound file in memory from a tree of storages and streams.
class CompoundFileWriter {
 public:
  // One storage or stream. A node is a stream exactly when data is present.
  class Node {
    struct Key {};

   public:
    Node(Key, std::string name, std::optional<ByteBuffer> data)
        : data(std::move(data)), name_(std::move(name)) {}

    // A storage: no content, no children.
    [[nodiscard]] static std::shared_ptr<Node> storage(std::string name);
    // A stream with the given (possibly empty) content.
    [[nodiscard]] static std::shared_ptr<Node> stream(std::string name, ByteBuffer data);

    // Appends child to children and returns that same child. (data() skips null children.)
    std::shared_ptr<Node> add(std::shared_ptr<Node> child);

    [[nodiscard]] const std::string& name() const noexcept { return name_; }

    std::optional<ByteBuffer> data;
    std::vector<std::shared_ptr<Node>> children;
    // The class id of the node's directory entry: its first 16 bytes, zero-filled to 16.
    ByteBuffer clsid = ByteBuffer(16, 0);

   private:
    friend class CompoundFileWriter;
    friend struct internal::CfbNodeAccess;
    std::string name_;
    std::int64_t id_ = 0;
    std::uint32_t start_ = 0xFFFFFFFE;
    bool onPath_ = false;  // set while data() is below this node: a node met again there is a cycle
  };

  // A writer whose root is a new storage named "Root Entry". Copies share the root.
  CompoundFileWriter();

  [[nodiscard]] const std::shared_ptr<Node>& root() const noexcept { return root_; }

  // The whole file. Names are written as their first 31 UTF-16 units; nothing about them is
  // rejected. Assigns each node's entry index and first sector (overwritten by the next call).
  // Throws Problem::beyondFormatLimits instead of writing a file whose sector numbers, entry
  // indices or 32-bit sizes would overflow, and for a tree that contains itself.
  [[nodiscard]] ByteBuffer data() const;

 private:
  std::shared_ptr<Node> root_;
};

}  // namespace CorvalinBase
