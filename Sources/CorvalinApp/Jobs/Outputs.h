// SPDX-License-Identifier: GPL-3.0-or-later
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
// A converter that crashes cannot remove its staging folders, and they lie in the users' folders,
// anywhere. So each staging folder has a record: a file named by the folder's UUID in a records
// folder ($XDG_STATE_HOME/corvalin/staging by default) holding the folder's path, made and locked
// (flock) before the folder exists, and removed only after the folder is gone. The lock is held
// by the process that stages for as long as the folder lives, and the kernel drops it when that
// process dies however it dies. sweep(), run when the engine starts, takes each record whose lock
// it can get (no live process holds it), removes the folder it names when that folder is really
// ours (named for the record's UUID, a folder and not a link, owned by this user), and then the
// record.
//
// Thread safety: no shared state; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CorvalinBase/FileOps.h"
#include "CorvalinBase/FileSource.h"

namespace CorvalinApp::Outputs {

// The folder outputs of these sources go to: the folder of a single source, the deepest folder
// holding every source for several ("/a/b/c.png" and "/a/d.png" → "/a").
[[nodiscard]] std::string destinationFor(const std::vector<std::string>& sources);

// A staging folder in use: its path, and the locked record that marks it as live. Moving it
// moves the claim; destroying it removes the folder (when still there) and then the record.
class Stage {
 public:
  Stage() = default;
  Stage(Stage&& other) noexcept;
  Stage& operator=(Stage&& other) noexcept;
  ~Stage();
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  friend Stage stage(const std::string&, const std::string&);
  std::string path_;
  std::string record_;
  CorvalinBase::FileHandle claim_;
};

// The records folder used when none is given: $XDG_STATE_HOME/corvalin/staging.
[[nodiscard]] std::string defaultRecordsFolder();

// Records a new staging folder in recordsFolder (made when missing), then creates the folder
// inside destination. Throws FileOps::Error("mkdir", destination, errno) when the folder cannot
// be made (a read-only folder). A record that cannot be made (a read-only or full home) does not
// stop the conversion: the folder is then simply not recorded.
[[nodiscard]] Stage stage(const std::string& destination,
                          const std::string& recordsFolder = defaultRecordsFolder());

// Removes the staging folders of processes that have ended, as above, and returns how many
// records it cleared. Never throws.
std::size_t sweep(const std::string& recordsFolder = defaultRecordsFolder()) noexcept;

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
