// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinFinder/CommandLineHost.h"

#include <glib.h>

namespace CorvalinFinder {

std::vector<std::string> urlsOfPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> urls;
  urls.reserve(paths.size());
  for (const auto& path : paths) {
    gchar* absolute = g_canonicalize_filename(path.c_str(), nullptr);
    // The test follows symbolic links, so a link to a folder counts as a folder. A path that does
    // not exist tests false and still gets a file URL.
    const bool folder = g_file_test(absolute, G_FILE_TEST_IS_DIR);
    urls.push_back(CorvalinBase::FinderMenu::fileURL(absolute, folder));
    g_free(absolute);
  }
  return urls;
}

std::vector<DispatchEvent> runDispatch(CorvalinFinderSync& sync, const std::function<void()>& action,
                                       const DispatchObserver& show) {
  std::vector<DispatchEvent> events;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  sync.setDispatchObserver([&](const DispatchEvent& event) {
    events.push_back(event);
    if (show) show(event);
    // Flag::stop() lowers the count before it emits this event, so the last dispatch to stop sees
    // zero here.
    if (event.kind == DispatchEvent::Kind::stopped && sync.dispatchesInFlight() == 0) {
      g_main_loop_quit(loop);
    }
  });
  action();
  // A refused request has already stopped inside action(), and its quit came before the loop ran.
  // Running the loop then would wait forever.
  if (sync.dispatchesInFlight() > 0) g_main_loop_run(loop);
  sync.setDispatchObserver(nullptr);
  g_main_loop_unref(loop);
  return events;
}

}  // namespace CorvalinFinder
