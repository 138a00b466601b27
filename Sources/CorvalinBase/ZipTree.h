// SPDX-License-Identifier: LGPL-2.1-or-later
// Files and folders into a ZIP container: the walk that lists a tree, and the writer's loop that
// puts the listed items into a ZipWriter while other cores read and compress the ones ahead.
//
// The walk lists a folder's own entry before its children, children in the caller's order (byte
// order by default), and never leaves the tree: a symbolic link is either stored as a link
// (Links::store: its text becomes the entry, nothing it points to is read) or taken for the file
// it points to (Links::follow: a link to a folder is entered only when it is the item named
// itself, since a link cycle would never end; a dangling link is left out). FIFOs, sockets and
// devices are never opened; they are left out and counted. Each entry keeps its item's
// modification time and permission bits, as zip -r and every archiver keep them.
//
// The loop holds at most a fixed budget of file bytes read ahead of the writer (24 MiB, plus their
// compressed forms); files larger than the read-ahead limits are streamed by the writer itself
// (ZipWriter::addFile). With a ZipWriter that writes to a file, memory therefore stays bounded
// whatever the tree holds; only the listing grows, with the number of entries.
//
// Errors: the walk throws std::system_error ("stat failed for <path>", "list failed for <path>",
// "readlink failed for <path>") with the errno; the loop passes on the ZipWriter's and the file
// system's failures (std::system_error "open failed for"/"read failed for" a file, ZipError).
//
// Thread safety: no shared state. write() starts its own threads and joins them before it
// returns or throws; progress is called on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "CorvalinBase/ZipArchive.h"

namespace CorvalinBase::ZipTree {

// One entry to write.
struct Item {
  enum class Kind { folder, file, link };
  Kind kind = Kind::file;
  std::string name;    // in the container, "/"-separated, without a trailing "/"
  std::string path;    // on disk (a file's, or the link's own path)
  std::uint64_t size = 0;  // a file's size when listed
  std::string target;  // a link's text
  // A file's or folder's Unix permission bits when listed, kept in its entry; none: the
  // writer's defaults.
  std::optional<std::uint32_t> permissions;
  // Its modification time when listed (a link's own), kept in its entry as zip -r keeps it (see
  // ZipWriter::Modified); none: the moment the entry is written.
  ZipWriter::Modified modified;
};

enum class Links { follow, store };

struct WalkOptions {
  Links links = Links::follow;
  // Orders the names of one folder's children; byte order when empty.
  std::function<bool(const std::string&, const std::string&)> order;
  // The walk stops once the listing holds more items than this (the caller sees the excess).
  std::size_t itemLimit = std::numeric_limits<std::size_t>::max();
};

struct Listing {
  std::vector<Item> items;
  std::uint64_t bytes = 0;   // the files' sizes together
  std::size_t leftOut = 0;   // FIFOs, sockets, devices; with Links::follow, dangling links and
                             // links to folders inside the tree
};

// Appends the entry at path, named `name` in the container, and everything below it when it is a
// folder. An empty name lists a folder's contents without an entry of its own.
void walk(Listing& into, const std::string& path, const std::string& name,
          const WalkOptions& options = {});

struct WriteOptions {
  bool compress = true;
  std::int64_t align = 0;  // as ZipWriter::add
  // Called after each item with the file bytes written so far.
  std::function<void(std::uint64_t bytesDone)> progress;
};

// Adds the items to writer in order, each with its permissions and modification time as listed.
// A file that changed since the walk is written as it is now.
void write(ZipWriter& writer, const std::vector<Item>& items, const WriteOptions& options = {});

}  // namespace CorvalinBase::ZipTree
