// Outputs: where a task's results are staged and how they are put next to their sources.
//
// A task writes into a staging folder, ".corvalin-" + UUID + ".tmp", made private (0700) in the
// destination folder, so the final move is a rename within one file system. Once the child has
// ended well, place() flushes each staged entry to stable storage, moves it to a free name beside
// the sources with an exclusive rename (FileOps::uniquePath, then FileOps::renameExclusive, tried
// again with the next free name if another program took that one meanwhile), flushes the folder,
// and carries the single source's modification date and annotations (FileOps::carriedXattrs) to
// the output. Nothing is ever overwritten and no half-written output is ever visible under its
// final name. discard() removes a staging folder and everything in it, never following a link.
//
// Thread safety: no shared state; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CorvalinBase/FileOps.h"

namespace CorvalinApp::Outputs {

// The folder outputs of these sources go to: the folder of a single source, the deepest folder
// holding every source for several ("/a/b/c.png" and "/a/d.png" → "/a").
[[nodiscard]] std::string destinationFor(const std::vector<std::string>& sources);

// Creates a new staging folder inside destination and returns its path.
// Throws FileOps::Error("mkdir", destination, errno) when it cannot be made (a read-only folder).
[[nodiscard]] std::string stage(const std::string& destination);

// Moves each named entry of the staging folder to a free name in destination, in order, and
// returns the final paths. With carryFrom set, its modification date and carried annotations are
// put on each output. The staging folder is removed afterwards. On a failure, outputs already
// placed stay, the rest is removed with the staging folder, and the FileOps error is thrown.
[[nodiscard]] std::vector<std::string> place(const std::string& staging,
                                             const std::vector<std::string>& names,
                                             const std::string& destination,
                                             const std::optional<std::string>& carryFrom);

// Removes a staging folder with everything in it; links are removed, never followed. Never throws.
void discard(const std::string& staging) noexcept;

// What a source looked like at one moment: a file's identity, or for a folder the identities of
// every entry below it (by relative path). Two snapshots differ when anything was added, removed,
// rewritten or touched in between. Never throws: an unreadable source gives an empty snapshot.
struct Snapshot {
  std::vector<std::pair<std::string, CorvalinBase::FileOps::Identity>> entries;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
[[nodiscard]] Snapshot snapshot(const std::string& source) noexcept;

}  // namespace CorvalinApp::Outputs
