// SPDX-License-Identifier: GPL-3.0-or-later
// corvalin-app: the converter application. It owns the bus name app.corvalin.Corvalin, takes the
// requests posted under the request name (Listener.h), runs them as jobs (JobEngine.h) and answers
// "accepted" at once and "done" when each job has ended. Started by D-Bus activation it runs as a
// GApplication service without a window; it holds itself while jobs run and quits after a quiet
// minute with nothing to do.
//
// Usage: corvalin-app [--gapplication-service] [--quit-after SECONDS] [--workers N]
//        corvalin-app --run-task CONVERTER   (a conversion's isolated child; see Isolation.h)
//        corvalin-app --launch-tasks         (the warm starter of those children; see Isolation.h)
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CorvalinApp/Service/Application.h"
#include "CorvalinApp/Process/Isolation.h"
#include "CorvalinApp/Converters/MediaConverters.h"
#include "CorvalinApp/Converters/Pictures.h"
#include "CorvalinText/Translation.h"

int main(int argc, char** argv) {
  // Log records GLib prints go to standard error, never among a child's reports on its output.
  g_log_writer_default_set_use_stderr(TRUE);
  if (argc >= 3 && std::strcmp(argv[1], "--run-task") == 0) {
    CorvalinApp::Registry registry;
    CorvalinApp::registerBuiltInConverters(registry);
    return CorvalinApp::runTaskChild(registry, argv[2]);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--launch-tasks") == 0) {
    CorvalinApp::Registry registry;
    CorvalinApp::registerBuiltInConverters(registry);
    // What most children need is loaded and set up once, here.
    return CorvalinApp::runLauncher(registry, [] { CorvalinApp::startVips(); });
  }
  // Notifications, windows and --help in the person's language; what goes on the bus and into the
  // journal stays English.
  CorvalinText::setUpProgram();
  return CorvalinApp::runApplication(argc, argv, [](CorvalinApp::JobEngine& engine) {
    engine.setPaletteHandler(CorvalinApp::paletteHandler(engine));
  });
}
