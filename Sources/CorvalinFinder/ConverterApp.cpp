// corvalin-app: the stand-in converter application. It owns the bus name app.corvalin.Corvalin,
// observes the request name and answers each new request (see StandInConverter.h). Started by
// D-Bus activation it runs as a GApplication service: no window, no focus. It holds itself while
// it serves and quits after a quiet minute without requests.
//
// Usage: corvalin-app [--gapplication-service] [--quit-after SECONDS]
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CorvalinBase/Corvalin.h"
#include "CorvalinBase/RequestChannelBus.h"
#include "CorvalinFinder/StandInConverter.h"

namespace {

using namespace CorvalinBase;

struct Service {
  GApplication* app = nullptr;
  guint quietSeconds = 60;
  guint quietTimer = 0;
  CorvalinFinder::StandInConverter converter{static_cast<std::int32_t>(getpid())};
  std::optional<RequestChannel::ObserverToken> observer;
  bool serving = false;  // the primary instance, past startup
};

gboolean quitWhenQuiet(gpointer data) {
  auto* service = static_cast<Service*>(data);
  service->quietTimer = 0;
  g_application_quit(service->app);
  return G_SOURCE_REMOVE;
}

void restartQuietTimer(Service& service) {
  if (service.quietTimer != 0) g_source_remove(service.quietTimer);
  service.quietTimer = g_timeout_add_seconds(service.quietSeconds, quitWhenQuiet, &service);
}

void observe(Service& service, std::string_view text) {
  if (!service.serving) return;
  const auto replies = service.converter.answer(text);
  if (replies.empty()) return;
  restartQuietTimer(service);
  for (const auto& reply : replies) RequestChannel::post(reply);
}

void startup(GApplication* app, gpointer data) {
  auto* service = static_cast<Service*>(data);
  // A service-mode GApplication gives up after 10 s without an activation message: hold it, and
  // let the quiet timer decide when to go.
  g_application_hold(app);
  restartQuietTimer(*service);
  service->serving = true;
}

void activate(GApplication*, gpointer) {
  // Nothing to show: the stand-in has no window.
}

}  // namespace

int main(int argc, char** argv) {
  Service service;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quit-after" && i + 1 < argc) {
      service.quietSeconds = static_cast<guint>(std::strtoul(argv[++i], nullptr, 10));
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);

  service.app = g_application_new(std::string(Corvalin::bundleIdentifier).c_str(),
                                  G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(service.app, "startup", G_CALLBACK(startup), &service);
  g_signal_connect(service.app, "activate", G_CALLBACK(activate), &service);
  // Observe before the name is owned: the activating bus tells the requester that the converter
  // runs as soon as the name is taken, and a request posted from then on must find the observer.
  // Posts are delivered only once the main loop runs, after startup.
  service.observer = RequestChannel::addObserver(
      RequestChannel::requestName(), [&service](std::string_view text) {
        try {
          observe(service, text);
        } catch (...) {
          // One bad request must not end the service.
        }
      });
  if (!service.observer || !RequestChannel::waitUntilObserving(10000)) {
    Corvalin::logger("converter").error("corvalin-app: no session bus; nothing to serve");
    g_object_unref(service.app);
    return 1;
  }
  const int status = g_application_run(service.app, static_cast<int>(args.size()) - 1, args.data());
  if (service.observer) RequestChannel::removeObserver(*service.observer);
  if (service.quietTimer != 0) g_source_remove(service.quietTimer);
  g_object_unref(service.app);
  return status;
}
