// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Service/Application.h"

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvalinApp/Service/Listener.h"
#include "CorvalinApp/Service/Notifier.h"
#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/Corvalin.h"
#include "CorvalinBase/RequestChannelBus.h"

namespace CorvalinApp {
namespace {

using namespace CorvalinBase;

struct Service {
  GApplication* app = nullptr;
  double quietSeconds = 60;
  unsigned workers = 0;
  guint ticker = 0;
  std::atomic<gint64> lastActivity{0};
  Registry registry;
  std::unique_ptr<JobEngine> engine;
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Notifier> notifier;
  guint jobsObject = 0;
};

constexpr const char* jobsInterfaceXml = R"(<node>
  <interface name="app.corvalin.Corvalin.Jobs">
    <method name="List"><arg type="s" name="json" direction="out"/></method>
    <method name="Cancel"><arg type="s" name="id" direction="in"/><arg type="b" name="found" direction="out"/></method>
  </interface>
</node>)";

std::string jobsJSON(const std::vector<JobStatus>& jobs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& job : jobs) {
    list.push_back({{"id", job.id},
                    {"action", std::string(RequestChannel::jsonValue(job.action))},
                    {"suffix", job.suffix},
                    {"paths", job.paths},
                    {"tasks", job.tasks},
                    {"tasksEnded", job.tasksEnded},
                    {"progress", job.progress},
                    {"seconds", job.seconds},
                    {"cancelled", job.cancelled}});
  }
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void callJobs(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* service = static_cast<Service*>(data);
  try {
    if (g_strcmp0(method, "List") == 0) {
      const std::string json = jobsJSON(service->engine->jobs());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", json.c_str()));
    } else {
      const gchar* id = nullptr;
      g_variant_get(parameters, "(&s)", &id);
      const bool found = service->engine->cancel(id);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", found));
    }
  } catch (const std::exception& error) {
    g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", error.what());
  }
}

void exportJobs(Service& service) {
  GDBusConnection* connection = g_application_get_dbus_connection(service.app);
  if (connection == nullptr) return;
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(jobsInterfaceXml, nullptr);
  static const GDBusInterfaceVTable vtable = {callJobs, nullptr, nullptr, {}};
  service.jobsObject = g_dbus_connection_register_object(
      connection, "/app/corvalin/Corvalin/Jobs", info->interfaces[0], &vtable, &service, nullptr,
      nullptr);
}

void touch(Service& service) { service.lastActivity = g_get_monotonic_time(); }

// Checks four times a second whether the service has been idle for the quiet time.
gboolean tick(gpointer data) {
  auto* service = static_cast<Service*>(data);
  if (service->engine && !service->engine->idle()) {
    touch(*service);
    return G_SOURCE_CONTINUE;
  }
  const double quiet = static_cast<double>(g_get_monotonic_time() - service->lastActivity) / 1e6;
  if (quiet >= service->quietSeconds) {
    service->ticker = 0;
    g_application_quit(service->app);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void startup(GApplication* app, gpointer data) {
  auto* service = static_cast<Service*>(data);
  // A service-mode GApplication gives up after 10 s without an activation message: hold it, and
  // let the quiet time decide when to go.
  g_application_hold(app);
  touch(*service);
  service->notifier->install();
  exportJobs(*service);
  service->listener->open();
  service->ticker = g_timeout_add(250, tick, service);
}

void activate(GApplication*, gpointer) {
  // No window: the converter works in the background.
}

void postReply(const RequestChannel::Reply& reply) { RequestChannel::post(reply); }

}  // namespace

int runApplication(int argc, char** argv, const Extension& extend) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("corvalin-app %s\n", std::string(Corvalin::version).c_str());
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage:\n  corvalin-app [OPTION…]\n\n"
          "The Corvalin converter service: takes the requests of the file-manager extension over\n"
          "the D-Bus session bus (started on demand by D-Bus activation), converts pictures, PDF\n"
          "documents and folders, each in an isolated child process, and answers when done.\n\n"
          "Options:\n"
          "  --gapplication-service   run as a D-Bus activated service\n"
          "  --quit-after SECONDS     quit after this long with nothing to do (default 60)\n"
          "  --workers N              conversions at once (default: one per processor)\n"
          "  --version                print the version and exit\n"
          "  -h, --help               print this help and exit\n");
      return 0;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  Service service;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quit-after" && i + 1 < argc) {
      service.quietSeconds = std::strtod(argv[++i], nullptr);
      continue;
    }
    if (arg == "--workers" && i + 1 < argc) {
      service.workers = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);

  service.app = g_application_new(std::string(Corvalin::bundleIdentifier).c_str(),
                                  G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(service.app, "startup", G_CALLBACK(startup), &service);
  g_signal_connect(service.app, "activate", G_CALLBACK(activate), &service);
  service.notifier = std::make_unique<Notifier>(service.app, [&service](const std::vector<std::string>& outputs) {
    service.engine->submit(RequestChannel::Request("UNDO-" + CorvalinBase::newUUIDText(),
                                                   RequestChannel::Action::undo, outputs,
                                                   std::nullopt, true));
  });

  registerBuiltInConverters(service.registry);
  JobEngine::Options options;
  options.workers = service.workers;
  service.engine = std::make_unique<JobEngine>(
      service.registry, options, postReply,
      [&service](const JobResult& result) {
        touch(service);
        service.notifier->jobEnded(result);
      },
      [&service](const JobStatus& status) { service.notifier->jobProgress(status); });
  if (extend) extend(*service.engine);

  // Listen before the name is owned: the activating bus tells the requester that the converter
  // runs as soon as the name is taken, and a request posted from then on must find the listener.
  // Texts wait in the listener's queue until startup: a second instance, which only forwards its
  // activation to the first and ends, never handles any.
  service.listener = std::make_unique<Listener>(
      IntakeLimits{}, static_cast<std::int32_t>(getpid()),
      [&service](const RequestChannel::Request& request) {
        touch(service);
        service.engine->submit(request);
      },
      postReply);
  if (!service.listener->start(false)) {
    Corvalin::logger("converter").error("corvalin-app: no session bus; nothing to serve");
    g_object_unref(service.app);
    return 1;
  }
  const int status = g_application_run(service.app, static_cast<int>(args.size()) - 1, args.data());
  service.listener->stop();
  service.engine.reset();
  if (service.jobsObject != 0) {
    g_dbus_connection_unregister_object(g_application_get_dbus_connection(service.app), service.jobsObject);
  }
  service.notifier.reset();
  if (service.ticker != 0) g_source_remove(service.ticker);
  g_object_unref(service.app);
  return status;
}

}  // namespace CorvalinApp
