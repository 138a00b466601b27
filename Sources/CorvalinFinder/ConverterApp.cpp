// corvalin-app: the stand-in converter application. It owns the bus name app.corvalin.Corvalin,
// observes the request name and answers each new request (see StandInConverter.h). Started by
// D-Bus activation it runs as a GApplication service: no window, no focus. It holds itself while
// it serves and quits after a quiet minute without requests.
//
// Usage: corvalin-app [--gapplication-service] [--quit-after SECONDS] [--version] [--help]
// The options and their texts are GApplication's: --help, and the manual made from it, list them.
#include <gio/gio.h>
#include <unistd.h>

#include <clocale>
#include <optional>
#include <string>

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

// Runs in the launched process once the options are parsed, before the name is owned: answers
// --version, takes --quit-after, and observes the request name. Returns -1 to go on, else the
// exit status.
gint handleLocalOptions(GApplication*, GVariantDict* options, gpointer data) {
  auto* service = static_cast<Service*>(data);
  if (g_variant_dict_contains(options, "version")) {
    g_print("corvalin-app %s\n", std::string(Corvalin::version).c_str());
    return 0;
  }
  // GApplication leaves an integer option out of the dictionary when it is 0: 0 keeps the default.
  gint quitAfter = 0;
  if (g_variant_dict_lookup(options, "quit-after", "i", &quitAfter)) {
    if (quitAfter < 0) {
      g_printerr("corvalin-app: --quit-after needs a number of seconds above 0\n");
      return 2;
    }
    service->quietSeconds = static_cast<guint>(quitAfter);
  }
  // Observe before the name is owned: the activating bus tells the requester that the converter
  // runs as soon as the name is taken, and a request posted from then on must find the observer.
  // Posts are delivered only once the main loop runs, after startup.
  service->observer =
      RequestChannel::addObserver(RequestChannel::requestName(), [service](std::string_view text) {
        try {
          observe(*service, text);
        } catch (...) {
          // One bad request must not end the service.
        }
      });
  if (!service->observer || !RequestChannel::waitUntilObserving(10000)) {
    Corvalin::logger("converter").error("corvalin-app: no session bus; nothing to serve");
    return 1;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");  // GLib's option texts in the user's language and character set
  Service service;
  service.app = g_application_new(std::string(Corvalin::bundleIdentifier).c_str(),
                                  G_APPLICATION_DEFAULT_FLAGS);
  g_application_set_option_context_parameter_string(service.app, "");
  g_application_set_option_context_summary(
      service.app,
      "The Corvalin converter service. The file manager's Corvalin extension and the corvalin\n"
      "tool hand it requests over the D-Bus session bus, which starts it on demand; it answers\n"
      "each request and quits after a quiet minute.");
  const GOptionEntry entries[] = {{"quit-after", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_INT, nullptr,
                                   "Quit after SECONDS without requests (default 60)", "SECONDS"},
                                  {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr,
                                   "Show the version and exit", nullptr},
                                  {}};
  g_application_add_main_option_entries(service.app, entries);
  g_signal_connect(service.app, "handle-local-options", G_CALLBACK(handleLocalOptions), &service);
  g_signal_connect(service.app, "startup", G_CALLBACK(startup), &service);
  g_signal_connect(service.app, "activate", G_CALLBACK(activate), &service);
  const int status = g_application_run(service.app, argc, argv);
  if (service.observer) RequestChannel::removeObserver(*service.observer);
  if (service.quietTimer != 0) g_source_remove(service.quietTimer);
  g_object_unref(service.app);
  return status;
}
