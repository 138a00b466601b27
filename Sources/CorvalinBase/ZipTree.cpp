// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/ZipTree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "CorvalinBase/FileSource.h"

namespace CorvalinBase::ZipTree {
namespace {

// Lists a file tree recursively into a flat vector of items, then writes such a vector into a
// ZipWriter in index order. The walk runs on the calling thread and throws on the first system
// call failure it cannot count as left out. For the write, worker threads claim items by index and
// leave each result in the slot of the same index, while the calling thread waits for the slots in
// turn and alone uses the writer object. One mutex guards the slots, both indexes, the byte budget
// and the stop flag; one condition variable announces their changes.
[[noreturn]] void fail(int code, const std::string& what, const std::string& path) {
  throw std::system_error(code, std::generic_category(), what + " failed for " + path);
}

std::string readLink(const std::string& path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t got = ::readlink(path.c_str(), text.data(), text.size());
    if (got < 0) fail(errno, "readlink", path);
    // readlink cuts a long text silently, so only a count below the buffer size proves it whole: a
    // 256-byte target fills the first buffer and is read again into 512.
    if (static_cast<std::size_t>(got) < text.size()) {
      text.resize(static_cast<std::size_t>(got));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

std::vector<std::string> childrenOf(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) fail(errno, "list", path);
  std::vector<std::string> children;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view child = entry->d_name;
    if (child != "." && child != "..") children.emplace_back(child);
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared again after emplace_back, which may have set it.
    errno = 0;
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) fail(code, "list", path);
  return children;
}

std::chrono::system_clock::time_point modifiedAt(const struct stat& status) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

void visit(Listing& into, const std::string& path, const std::string& name,
           const WalkOptions& options, bool named) {
  // Checked on entry, so the listing can end one item past the limit: with a limit of 10 the 11th
  // item is still added, and that excess is what tells the caller.
  if (into.items.size() > options.itemLimit) return;
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) fail(errno, "stat", path);
  struct stat status = own;
  if (S_ISLNK(own.st_mode)) {
    if (options.links == Links::store) {
      into.items.push_back({Item::Kind::link, name, path, 0, readLink(path), {}, modifiedAt(own)});
      return;
    }
    // The link itself was read by lstat; this second query replaces status with the target's, so
    // size, permissions and time below are the target's.
    if (::stat(path.c_str(), &status) != 0 || (S_ISDIR(status.st_mode) && !named)) {
      ++into.leftOut;
      return;
    }
  }
  if (S_ISDIR(status.st_mode)) {
    // With an empty name no entry is made here, and the prefix below stays empty too, so the
    // children's names start without a "/".
    if (!name.empty()) {
      into.items.push_back(
          {Item::Kind::folder, name, path, 0, {}, status.st_mode & 0777, modifiedAt(status)});
    }
    std::vector<std::string> children = childrenOf(path);
    if (options.order) {
      std::sort(children.begin(), children.end(), options.order);
    } else {
      // readdir gives names in no particular order; sorting makes the listing repeatable.
      std::sort(children.begin(), children.end());
    }
    const std::string base = path.ends_with('/') ? path : path + "/";
    const std::string prefix = name.empty() ? "" : name + "/";
    for (const auto& child : children) visit(into, base + child, prefix + child, options, false);
  } else if (S_ISREG(status.st_mode)) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    into.items.push_back(
        {Item::Kind::file, name, path, size, {}, status.st_mode & 0777, modifiedAt(status)});
    into.bytes += size;
  } else {
    ++into.leftOut;
  }
}

// Files at most this large are read and compressed by the workers, ahead of the writer, and so
// are files up to the larger limit whose first block compresses (libdeflate in one call is several
// times faster than a zlib stream); the rest are streamed by the writer itself in bounded memory.
constexpr std::uint64_t aheadLimit = std::uint64_t{16} << 20;
constexpr std::uint64_t compressibleAheadLimit = std::uint64_t{64} << 20;
// The most file bytes read ahead of the writer at once (their compressed forms come on top):
// memory stays bounded whatever the tree holds.
constexpr std::uint64_t aheadBudget = std::uint64_t{24} << 20;

}  // namespace

void walk(Listing& into, const std::string& path, const std::string& name,
          const WalkOptions& options) {
  // Only this outermost call passes named as true; the recursion passes false, which keeps links
  // to folders below from being entered.
  visit(into, path, name, options, true);
}

void write(ZipWriter& writer, const std::vector<Item>& items, const WriteOptions& options) {
  struct Slot {
    bool ready = false;
    std::optional<ZipWriter::Prepared> prepared;
    std::exception_ptr error;
    std::uint64_t held = 0;  // bytes counted against the budget until written
  };
  std::vector<Slot> slots(items.size());
  const auto isFile = [&](std::size_t i) { return items[i].kind == Item::Kind::file; };
  // What an item counts against the budget: its listed size, or 0 for folders, links and files
  // above 64 MiB, which the workers do not read.
  const auto cost = [&](std::size_t i) {
    return !isFile(i) || items[i].size > compressibleAheadLimit ? 0 : items[i].size;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t claimed = 0;  // the next item a worker takes
  std::size_t written = 0;  // the next item the writer writes
  std::uint64_t ahead = 0;  // file bytes read or being read ahead of the writer
  bool stop = false;

  const auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
          // The item the writer is waiting for is taken whatever it costs. A 40 MiB file never
          // fits the 24 MiB budget, so without claimed == written no worker would take it and the
          // writer would wait forever.
          return stop || claimed >= items.size() || claimed == written ||
                 ahead + cost(claimed) <= aheadBudget;
        });
        if (stop || claimed >= items.size()) return;
        i = claimed++;
        ahead += cost(i);
      }
      Slot result;
      // A cost of 0 marks both an empty file and one too large to read ahead; the size test lets
      // the empty one through.
      if (isFile(i) && (cost(i) != 0 || items[i].size == 0)) {
        try {
          const auto source = FileSource::open(items[i].path);
          // The size is asked again from the opened file, since it may differ from the listed one
          // that cost() uses.
          bool whole = source->size() <= aheadLimit;
          if (!whole && options.compress && source->size() <= compressibleAheadLimit) {
            const auto first = source->view(0, ZipWriter::firstBlockSize);
            whole = first && ZipWriter::worthCompressing(*first);
          }
          if (whole && source->size() <= compressibleAheadLimit) {
            std::optional<ByteView> bytes = source->view(0, static_cast<std::size_t>(source->size()));
            if (bytes) result.prepared = ZipWriter::prepare(std::move(*bytes), options.compress);
          }
        } catch (...) {
          // An exception leaving a thread's function would end the process, so it travels in the
          // slot and is rethrown when the writer reaches this item, after the earlier ones are
          // written.
          result.error = std::current_exception();
        }
      }
      std::lock_guard lock(mutex);
      result.ready = true;
      // What is not held (left for the writer to stream) no longer counts against the budget.
      result.held = result.prepared ? cost(i) : 0;
      // A 40 MiB file whose first block does not compress has held 0 and gives back all 40 MiB
      // here; a prepared one gives back nothing until it is written.
      ahead -= cost(i) - result.held;
      slots[i] = std::move(result);
      changed.notify_all();
    }
  };
  // hardware_concurrency may report 0, hence the floor of 1; an empty list starts no threads.
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, items.size()});
  std::vector<std::thread> workers;
  // Destroying a joinable std::thread ends the process, so this joins on return and on a throw
  // alike. It is declared before the threads start, to cover a failed start, and after everything
  // they refer to, so they finish first. Stop is set under the mutex so that a worker about to
  // sleep cannot miss it.
  struct Join {
    std::vector<std::thread>& workers;
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    ~Join() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      changed.notify_all();
      for (auto& worker : workers) worker.join();
    }
  } join{workers, mutex, changed, stop};
  for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work);

  std::uint64_t bytesDone = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Slot slot;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slots[i].ready; });
      slot = std::move(slots[i]);
    }
    if (slot.error) std::rethrow_exception(slot.error);
    const Item& item = items[i];
    switch (item.kind) {
      case Item::Kind::folder: writer.addDirectory(item.name, item.permissions, item.modified); break;
      case Item::Kind::link: writer.addLink(item.name, item.target, item.modified); break;
      case Item::Kind::file:
        if (slot.prepared) {
          writer.addPrepared(item.name, *slot.prepared, options.align, item.permissions,
                             item.modified);
        } else {
          // Larger than read ahead, or grown since it was listed: streamed from the file.
          writer.addFile(item.name, *FileSource::open(item.path), options.compress, options.align,
                         item.permissions, item.modified);
        }
        // Counts listed sizes, so progress ends at the listing's total even if a file has changed
        // since.
        bytesDone += item.size;
        break;
    }
    const std::uint64_t held = slot.held;
    // Frees the prepared bytes before the budget is given back; otherwise workers could read more
    // while these are still in memory.
    slot = Slot();
    {
      std::lock_guard lock(mutex);
      written = i + 1;
      ahead -= held;
      changed.notify_all();
    }
    if (options.progress) options.progress(bytesDone);
  }
}

}  // namespace CorvalinBase::ZipTree
