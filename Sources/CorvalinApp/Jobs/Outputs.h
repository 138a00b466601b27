// SPDX-License-Identifier: GPL-3.0-or-later
// Outputs: where a task's results are staged and how they are put in their destination folder
// (beside their sources, in a subfolder there, or in a chosen folder: the preferences decide).
//
// A task writes into a staging folder, ".corvalin-" + UUID + ".tmp", made private (0700) in the
// destination folder, so the final move is a rename within one file system. Once the child has
// ended well, place() flushes each staged entry to stable storage, moves it to a free name beside
// the sources with an exclusive rename (FileOps::uniquePath, then FileOps::renameExclusive, tried
// again with the next free name if another program took that one meanwhile), flushes the folder,
// and carries the single source's modification date and annotations (FileOps::carriedXattrs) to
// the output. Nothing is ever overwritten and no half-written output is ever visible under its
// final name. When the name is taken, the collision policy decides: "rename" takes the next free
// name as above; "skip" leaves the existing entry and places nothing for it; "replace" moves the
// existing entry to the Trash (g_file_trash, so it can be restored with its trash info; never
// deleted) and then renames exclusively into the freed name. discard() removes a staging folder
// and everything in it, never following a link.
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

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvalinApp/Jobs/Settings.h"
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

// The folder outputs of these sources go to under the preferences: destinationFor(sources), its
// subfolder settings.outputSubfolder (made when missing), or settings.outputFolder (an empty one
// counts as beside the sources). Throws FileOps::Error("mkdir", folder, errno) when the subfolder
// cannot be made, and FileOps::Error("stat", folder, ENOTDIR / ENOENT / EINVAL) when the subfolder
// is not a real folder (a link, a file), the chosen folder is missing or not a folder, or either
// setting is not a usable name (a subfolder name holding "/", a relative chosen folder).
[[nodiscard]] std::string destinationFor(const std::vector<std::string>& sources,
                                         const Settings& settings);

// How outputs are placed (see above).
struct Placement {
  CollisionPolicy collision = CollisionPolicy::rename;
  bool carryDates = true;  // put carryFrom's modification date on each output
  // Paths that "replace" never moves to the Trash (the task's own sources): a taken name that is
  // one of them gets a free name instead.
  std::vector<std::string> protect;
};

// The placement the preferences give the outputs of a task with these sources.
[[nodiscard]] Placement placementFor(const Settings& settings,
                                     const std::vector<std::string>& sources);

// The folder destinationFor(sources, settings) answers, found without making or checking it, for
// a plan shown before anything is converted. Throws FileOps::Error("stat", name, EINVAL) for a
// setting that is not a usable name, as destinationFor does.
[[nodiscard]] std::string plannedDestinationFor(const std::vector<std::string>& sources,
                                                const Settings& settings);

// Where one output goes, and how.
struct Decision {
  enum class Kind {
    free,     // put at path, a name nothing holds
    replace,  // what holds path goes to the Trash, and the output takes its name
    skip,     // path is taken and left as it is; nothing is placed
  };
  Kind kind = Kind::free;
  std::string path;
  bool taken = false;  // the wanted name was taken
};

// The one rule that names outputs, which place() follows and the plans shown before a conversion
// (the "Explain First…" window) predict with: an output that wants the path `wanted`, under the
// placement's collision policy, where taken tells which paths are taken. A name nothing holds is
// used as it is. A taken one: "rename" gives the first free name (FileOps::uniquePath); "skip"
// leaves it; "replace" takes it, unless it is protected (a source of the task, which is never
// replaced), which gets the first free name instead. So an output never gets its source's name.
[[nodiscard]] Decision decide(const std::string& wanted, const Placement& placement,
                              const std::function<bool(const std::string&)>& taken);

// What place() would do now with the outputs of these names put into destination in order: each
// one decided with the entries there now and the paths in claimed taken, then its own path added
// to claimed (so a later plan of the same job counts it too).
[[nodiscard]] std::vector<Decision> plan(const std::vector<std::string>& names,
                                         const std::string& destination,
                                         const Placement& placement,
                                         std::set<std::string>& claimed);

struct Placed {
  std::vector<std::string> outputs;   // the final paths, in order
  std::vector<std::string> skipped;   // taken paths left alone ("skip"); nothing placed for them
  std::vector<std::string> replaced;  // paths whose earlier entry went to the Trash ("replace")
  std::vector<std::string> kept;      // taken paths "replace" could not move to the Trash (or
                                      // protected): the output went to a free name instead
};

// Moves each named entry of the staging folder into destination, in order, under the placement's
// collision policy. With carryFrom set, its carried annotations (and, with carryDates, its
// modification date) are put on each output. The staging folder is removed afterwards. On a
// failure, outputs already placed stay, the rest is removed with the staging folder, and the
// FileOps error is thrown.
[[nodiscard]] Placed place(const std::string& staging, const std::vector<std::string>& names,
                           const std::string& destination,
                           const std::optional<std::string>& carryFrom, const Placement& placement);

// place() with the default placement ("rename", dates carried), returning the final paths.
[[nodiscard]] std::vector<std::string> place(const std::string& staging,
                                             const std::vector<std::string>& names,
                                             const std::string& destination,
                                             const std::optional<std::string>& carryFrom);

// Moves path to the Trash with g_file_trash (trash info written, restorable). Returns "" on
// success, else GIO's reason. Never throws.
[[nodiscard]] std::string moveToTrash(const std::string& path) noexcept;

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
