// SPDX-License-Identifier: GPL-3.0-or-later
// corvalin zip: list, read, test and create ZIP containers with the base library's ZipReader and
// ZipWriter.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <exception>
#include <optional>
#include <span>
#include <thread>

#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/FileOps.h"
#include "CorvalinBase/FileSource.h"
#include "CorvalinBase/SHA256Lanes.h"
#include "CorvalinBase/ZipArchive.h"
#include "CorvalinBase/ZipTree.h"
#include "CorvalinTool/Command.h"

namespace CorvalinTool {
namespace {

using CorvalinBase::ByteBuffer;
using CorvalinBase::ZipError;
using CorvalinBase::ZipReader;
using CorvalinBase::ZipWriter;
namespace fs = std::filesystem;

constexpr const char* usage =
    "usage: corvalin zip list [--json] FILE\n"
    "       corvalin zip cat FILE ENTRY\n"
    "       corvalin zip test [--json] FILE\n"
    "       corvalin zip create [--store] [--align N] OUT PATH...\n"
    "\n"
    "list    the entries: method, compressed and uncompressed size, CRC-32, path\n"
    "cat     the verified contents of one entry on stdout\n"
    "test    extract and verify every entry; each is reported as ok with the SHA-256 of its\n"
    "        contents, or with its error; exit status 1 when any fails\n"
    "create  a container of the files and folders (recursively), named relative to each PATH's\n"
    "        parent, written through a temporary file; each entry keeps its file's modification\n"
    "        time and permissions; --store never compresses, --align N starts every entry's data\n"
    "        at a multiple of N\n";

std::string hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

std::string methodName(std::uint16_t method) {
  if (method == 0) return "stored";
  if (method == 8) return "deflated";
  return "method " + std::to_string(method);
}

// Exactly the operands a subcommand takes, after its options are gone.
void expectOperands(const Arguments& args, std::size_t count) {
  rejectUnknownOptions(args);
  if (args.size() < count) throw UsageError("missing operand (see 'corvalin zip --help')");
  if (args.size() > count) throw UsageError("unexpected operand " + args[count]);
}

int list(Arguments args) {
  const bool json = takeFlag(args, "--json");
  expectOperands(args, 1);
  const ZipReader reader{fs::path(args[0])};
  if (json) {
    auto entries = nlohmann::ordered_json::array();
    for (const auto& e : reader.entries()) {
      entries.push_back({{"path", e.path},
                         {"method", e.method},
                         {"compressedSize", e.compressedSize},
                         {"uncompressedSize", e.uncompressedSize},
                         {"crc32", e.crc32},
                         {"isDirectory", e.isDirectory()}});
    }
    printJSON({{"entries", entries}});
    return 0;
  }
  for (const auto& e : reader.entries()) {
    std::cout << methodName(e.method) << '\t' << e.compressedSize << '\t' << e.uncompressedSize
              << '\t' << hex32(e.crc32) << '\t' << e.path << '\n';
  }
  return 0;
}

int cat(Arguments args) {
  if (!args.empty() && args[0] == "--") args.erase(args.begin());
  if (args.size() != 2) throw UsageError("cat takes FILE and ENTRY (see 'corvalin zip --help')");
  const ZipReader reader{fs::path(args[0])};
  std::cout.flush();
  // Written as it is decoded; a checksum failure is reported after the bytes, as the exit status.
  reader.extract(args[1], [](std::span<const std::uint8_t> piece) {
    for (std::size_t done = 0; done < piece.size();) {
      const ssize_t put = ::write(STDOUT_FILENO, piece.data() + done, piece.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        throw std::system_error(errno, std::generic_category(), "write failed for standard output");
      }
      done += static_cast<std::size_t>(put);
    }
  });
  return 0;
}

int test(Arguments args) {
  const bool json = takeFlag(args, "--json");
  expectOperands(args, 1);
  const ZipReader reader{fs::path(args[0])};
  const auto& entries = reader.entries();

  // A reader may be shared by threads, and inflating plus hashing is all CPU: entries are checked
  // on every core, each result kept in its slot, and reported in the container's order.
  struct Verdict {
    bool ok = false;
    std::string text;  // the SHA-256, or the error
  };
  std::vector<Verdict> verdicts(entries.size());
  // Entries are taken largest first: a large entry inflates and hashes alone for a long time, so
  // it starts while many small ones can keep the other lanes and cores busy beside it, instead of
  // running on its own at the end. (The compressed size only orders the work; the file bounds it.)
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].compressedSize > entries[b].compressedSize;
  });
  std::atomic<std::size_t> next{0};
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, entries.size()});
  // Lanes are hashed in step, so every lane advances by about the same bytes: an entry larger
  // than a lane's share of the container would still be inflating, alone and hashed one lane at a
  // time, long after every other lane and core has run out of work. Such an entry's lane takes
  // pieces up to four times as long, so it ends with the others; its surplus is hashed in fewer
  // lanes, which costs no more than the lone lane it replaces. (Declared sizes only weigh lanes.)
  const auto declared = [](const ZipReader::Entry& entry) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(entry.uncompressedSize, 0));
  };
  std::uint64_t declaredTotal = 0;
  for (const auto& entry : entries) {
    declaredTotal += std::min(declared(entry), UINT64_MAX - declaredTotal);
  }
  const std::uint64_t laneShare = std::max<std::uint64_t>(
      declaredTotal / (threads * CorvalinBase::SHA256Lanes::lanesOf(
                                     CorvalinBase::SHA256Lanes::best())),
      1);
  constexpr std::size_t heaviest = 4;
  const auto weightOf = [&](const ZipReader::Entry& entry) -> std::size_t {
    const std::uint64_t size = declared(entry);
    const std::uint64_t shares = size / laneShare + (size % laneShare != 0 ? 1 : 0);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(shares, 1, heaviest));
  };
  // Each entry is checked as it inflates: CRC-32 and SHA-256 over the bytes as they stream, in
  // memory independent of the entry's size. Whatever goes wrong is that entry's verdict.
  //
  // Without SHA instructions, SHA-256 costs more than inflating, and one message at a time leaves
  // most of a vector unit idle: each worker checks as many entries at once as its hasher has
  // lanes, inflating the next piece of each and hashing equal lengths of all of them together.
  const auto work = [&] {
    CorvalinBase::SHA256Lanes hasher;
    const std::size_t lanes = hasher.lanes();
    constexpr std::size_t none = SIZE_MAX;
    constexpr std::size_t pieceLimit = 64 * 1024;  // every lane's piece stays in the core's cache
    std::vector<std::optional<ZipReader::Extraction>> extractions(lanes);
    std::vector<std::size_t> holding(lanes, none);  // the entry each lane checks
    std::vector<std::size_t> weight(lanes, 1);      // how much longer its pieces may be
    std::vector<std::span<const std::uint8_t>> pending(lanes), pieces(lanes);
    // Runs one step of a lane's extraction; a failure becomes the entry's verdict and frees the
    // lane.
    const auto guarded = [&](std::size_t lane, const auto& step) {
      try {
        step();
        return true;
      } catch (const std::exception& error) {
        verdicts[holding[lane]] = {false, error.what()};
      } catch (...) {
        verdicts[holding[lane]] = {false, "unknown failure"};
      }
      extractions[lane].reset();
      holding[lane] = none;
      return false;
    };
    bool more = true;  // entries remain to be taken
    for (;;) {
      // Every lane gets its next piece, taking the next entry whenever its own is done.
      std::size_t busy = 0;
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        for (;;) {
          if (holding[lane] == none) {
            const std::size_t taken = more ? next.fetch_add(1) : entries.size();
            if (taken >= entries.size()) {
              more = false;
              break;
            }
            const std::size_t i = order[taken];
            holding[lane] = i;
            weight[lane] = weightOf(entries[i]);
            if (!guarded(lane, [&] {
                  extractions[lane].emplace(reader, entries[i], pieceLimit * weight[lane]);
                })) {
              continue;
            }
            hasher.start(lane);
          }
          if (pending[lane].empty()) {
            std::span<const std::uint8_t> piece;
            if (!guarded(lane, [&] { piece = extractions[lane]->next(); })) continue;
            if (piece.empty()) {
              verdicts[holding[lane]] = {true, hex(hasher.finish(lane))};
              extractions[lane].reset();
              holding[lane] = none;
              continue;
            }
            pending[lane] = piece;
          }
          ++busy;
          break;
        }
      }
      if (busy == 0) return;
      // A step as long as the shortest piece allows, weight times as long for weighted lanes.
      std::size_t step = SIZE_MAX;
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        const std::size_t size = pending[lane].size();
        if (size != 0) step = std::min(step, (size + weight[lane] - 1) / weight[lane]);
      }
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        pieces[lane] = pending[lane].first(std::min(step * weight[lane], pending[lane].size()));
        pending[lane] = pending[lane].subspan(pieces[lane].size());
      }
      hasher.update(pieces);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& helper : helpers) helper.join();

  std::size_t failures = 0;
  auto results = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Verdict& v = verdicts[i];
    failures += v.ok ? 0 : 1;
    if (json) {
      results.push_back(
          v.ok ? nlohmann::ordered_json{{"path", entries[i].path}, {"ok", true}, {"sha256", v.text}}
               : nlohmann::ordered_json{
                     {"path", entries[i].path}, {"ok", false}, {"error", v.text}});
    } else {
      std::cout << (v.ok ? "ok\t" : "failed\t") << v.text << '\t' << entries[i].path << '\n';
    }
  }
  if (json) {
    printJSON({{"entries", results}, {"ok", failures == 0}});
  } else if (failures != 0) {
    std::cout << failures << " of " << entries.size() << " entries failed\n";
  }
  return failures == 0 ? 0 : 1;
}

struct CreateOptions {
  bool compress = true;
  std::int64_t align = 0;
};

int create(Arguments args) {
  CreateOptions options;
  options.compress = !takeFlag(args, "--store");
  if (const auto align = takeOption(args, "--align")) {
    std::size_t used = 0;
    try {
      options.align = std::stoll(*align, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != align->size() || options.align < 0) {
      throw UsageError("--align needs a whole number of bytes, not " + *align);
    }
  }
  rejectUnknownOptions(args);
  if (!args.empty() && args[0] == "--") args.erase(args.begin());
  if (args.size() < 2) throw UsageError("create takes OUT and at least one PATH");

  // Links count as what they point to; linked folders are entered only when named themselves.
  // Inside a tree, FIFOs, sockets and devices are left out; named on the command line, one is
  // refused before anything is written, as every reader of content refuses it.
  CorvalinBase::ZipTree::Listing listing;
  for (std::size_t i = 1; i < args.size(); ++i) {
    struct stat status {};
    if (::stat(args[i].c_str(), &status) == 0 && !S_ISDIR(status.st_mode) &&
        !S_ISREG(status.st_mode)) {
      (void)CorvalinBase::FileHandle::openRegular(args[i]);
    }
    fs::path path = fs::absolute(args[i]).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();  // a trailing slash
    CorvalinBase::ZipTree::walk(listing, args[i], path.filename().string());
  }
  // Buffers of similar sizes come and go as entries are read ahead: keep freed memory in the heap
  // for the next one instead of mapping and faulting in fresh pages each time.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);

  // Streamed into the durable write's temporary, which replaces the target only once complete:
  // a failure or a crash never leaves half a container under its name, and memory stays bounded
  // whatever the tree holds.
  const fs::path out = fs::absolute(args[0]);
  std::uint64_t size = 0;
  std::size_t count = 0;
  CorvalinBase::FileOps::durableWrite(out.string(), [&](CorvalinBase::FileHandle& file) {
    ZipWriter writer(file, out.string());
    CorvalinBase::ZipTree::write(writer, listing.items, {options.compress, options.align, {}});
    size = writer.close();
    count = writer.count();
  });
  std::cout << out.string() << ": " << count << " entries, " << size << " bytes\n";
  return 0;
}

}  // namespace

int runZip(Arguments args) {
  if (args.empty()) throw UsageError("missing subcommand (see 'corvalin zip --help')");
  const std::string word = args[0];
  args.erase(args.begin());
  if (word == "--help" || word == "-h" || wantsHelp(args)) {
    std::cout << usage;
    return 0;
  }
  if (word == "list") return list(std::move(args));
  if (word == "cat") return cat(std::move(args));
  if (word == "test") return test(std::move(args));
  if (word == "create") return create(std::move(args));
  throw UsageError("unknown zip subcommand " + word + " (see 'corvalin zip --help')");
}

}  // namespace CorvalinTool
