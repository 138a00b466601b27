// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line host of the extension (corvalin menu/convert/other/explain): the selection is
// the paths given on the command line, and a dispatch is followed on a GLib main loop of its own.
//
// Thread safety: call from one thread; the main loop runs on that thread's default context.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "CorvalinFinder/FinderSync.h"

namespace CorvalinFinder {

// The file URLs of command-line paths, in order: a relative path is taken from the current
// folder, "." and ".." are resolved, and a path that is a directory on disk gets the trailing "/"
// of a folder. The file system is only asked whether each path is a directory.
[[nodiscard]] std::vector<std::string> urlsOfPaths(const std::vector<std::string>& paths);

// Runs action (one of sync's actions), then a main loop until every dispatch it started has
// stopped, calling show for each event as it happens. Returns the events.
std::vector<DispatchEvent> runDispatch(CorvalinFinderSync& sync, const std::function<void()>& action,
                                       const DispatchObserver& show);

}  // namespace CorvalinFinder
