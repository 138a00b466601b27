// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Service/Application.h"

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvalinApp/Process/EngineProcess.h"
#include "CorvalinApp/Service/Journal.h"
#include "CorvalinApp/Service/Listener.h"
#include "CorvalinApp/Service/Notifier.h"
#include "CorvalinApp/Service/Session.h"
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
  std::unique_ptr<Journal> journal;
  Session session;
  GSettings* settings = nullptr;  // null when the schema is not installed: the defaults hold
  guint jobsObject = 0;
  std::atomic<bool> changed{true};  // the session's list changed since the window last heard
  gint64 lastChanged = 0;
  GPid windowPid = 0;               // the Conversions window this converter started, while it runs
  bool windowOpen = false;          // a Conversions window owns its bus name, whoever started it
  guint windowWatch = 0;
  std::set<std::string> shownFor;   // jobs the window was opened for by itself
  std::vector<std::vector<std::string>> interrupted;  // the sources of jobs a dead converter left
};

// Seconds a job runs before the Conversions window opens by itself ('when-slow').
constexpr double slowSeconds = 5.0;

// The application's settings, when its schema is installed.
GSettings* openSettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(
      source, std::string(Corvalin::bundleIdentifier).c_str(), TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* settings = nullptr;
  if (g_settings_schema_has_key(schema, "notify") &&
      g_settings_schema_has_key(schema, "progress-window")) {
    settings = g_settings_new_full(schema, nullptr, nullptr);
  }
  g_settings_schema_unref(schema);
  return settings;
}

bool notifying(const Service& service) {
  return service.settings == nullptr || g_settings_get_boolean(service.settings, "notify");
}

std::string progressWindow(const Service& service) {
  if (service.settings == nullptr) return "when-slow";
  gchar* value = g_settings_get_string(service.settings, "progress-window");
  std::string mode = value;
  g_free(value);
  return mode;
}

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The Conversions window's program: beside this executable, else on the PATH.
std::string windowProgram() {
  const std::string self = selfExecutable();
  const auto slash = self.rfind('/');
  if (slash != std::string::npos) {
    const std::string beside = self.substr(0, slash + 1) + "corvalin-conversions";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return EngineProcess::findProgram("corvalin-conversions").value_or("");
}

void emitJobsSignal(Service& service, const char* name) {
  GDBusConnection* connection = g_application_get_dbus_connection(service.app);
  if (connection == nullptr || service.jobsObject == 0) return;
  g_dbus_connection_emit_signal(connection, nullptr, "/app/corvalin/Corvalin/Jobs",
                                "app.corvalin.Corvalin.Jobs", name, nullptr, nullptr);
}

// Shows the Conversions window: starts it, or raises the one this converter started. Without a
// display, or without the window installed, the converter goes on without it.
void showWindow(Service& service) {
  if (service.windowPid != 0 || service.windowOpen) {
    emitJobsSignal(service, "Present");
    return;
  }
  const auto log = Corvalin::logger("converter");
  if (!hasDisplay()) {
    log.info("the Conversions window is not shown: there is no display");
    return;
  }
  const std::string program = windowProgram();
  if (program.empty()) {
    log.notice("the Conversions window is not installed (corvalin-conversions)");
    return;
  }
  // A window of the person's session, opening no file of theirs: the whole environment, the
  // converter's log, and a life of its own (it reads the converter over the bus); reaped below.
  ChildOptions options;
  options.argv = {program};
  options.descriptors = {{1, 1}, {2, 2}};
  options.ownProcessGroup = false;
  options.dieWithParent = false;
  options.environmentPassed = {"*"};
  GPid pid = 0;
  try {
    pid = Child::start(options).release();
  } catch (const std::exception& error) {
    log.error("the Conversions window could not be started: " + std::string(error.what()));
    return;
  }
  service.windowPid = pid;
  g_child_watch_add(
      pid,
      [](GPid ended, gint, gpointer data) {
        auto* s = static_cast<Service*>(data);
        if (s->windowPid == ended) s->windowPid = 0;
        g_spawn_close_pid(ended);
      },
      &service);
}

constexpr const char* jobsInterfaceXml = R"(<node>
  <interface name="app.corvalin.Corvalin.Jobs">
    <method name="List"><arg type="s" name="json" direction="out"/></method>
    <method name="Cancel"><arg type="s" name="id" direction="in"/><arg type="b" name="found" direction="out"/></method>
    <method name="Session"><arg type="s" name="json" direction="out"/></method>
    <method name="ShowWindow"/>
    <signal name="Changed"/>
    <signal name="Present"/>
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
    } else if (g_strcmp0(method, "Session") == 0) {
      const std::string json = service->session.json(service->engine->jobs())
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", json.c_str()));
    } else if (g_strcmp0(method, "ShowWindow") == 0) {
      showWindow(*service);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      const gchar* id = nullptr;
      g_variant_get(parameters, "(&s)", &id);
      const bool found = service->engine->cancel(id);
      service->changed = true;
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

// Four times a second: the running jobs' progress for the notifications (an engine that says
// nothing for a while still shows that it works), the window opened by itself for a slow job,
// the window told that the list changed (at most twice a second), and whether the service has
// been idle for the quiet time.
gboolean tick(gpointer data) {
  auto* service = static_cast<Service*>(data);
  const auto jobs = service->engine ? service->engine->jobs() : std::vector<JobStatus>{};
  const std::string mode = jobs.empty() ? "" : progressWindow(*service);
  for (const auto& job : jobs) {
    service->notifier->jobProgress(job);
    const bool converting = job.action == RequestChannel::Action::convert ||
                            job.action == RequestChannel::Action::combine;
    if (job.quiet || !converting || service->shownFor.contains(job.id)) continue;
    if (mode == "always" || (mode == "when-slow" && job.seconds >= slowSeconds)) {
      service->shownFor.insert(job.id);
      if (service->windowPid == 0 && !service->windowOpen) showWindow(*service);
    }
  }
  const gint64 now = g_get_monotonic_time();
  if ((service->changed || !jobs.empty()) && now - service->lastChanged >= 500'000) {
    service->changed = false;
    service->lastChanged = now;
    emitJobsSignal(*service, "Changed");
  }
  // The window reads this converter's session: it stays while the window is open.
  if (!jobs.empty() || service->windowPid != 0 || service->windowOpen) {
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
  GSimpleAction* details = g_simple_action_new("show-details", nullptr);
  g_signal_connect(details, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     showWindow(*static_cast<Service*>(data));
                   }),
                   service);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(details));
  g_object_unref(details);
  exportJobs(*service);
  if (GDBusConnection* connection = g_application_get_dbus_connection(app)) {
    service->windowWatch = g_bus_watch_name_on_connection(
        connection, "app.corvalin.Corvalin.Conversions", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          static_cast<Service*>(data)->windowOpen = true;
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<Service*>(data)->windowOpen = false;
        },
        service, nullptr);
  }
  // Registered now: a notification can be sent.
  service->notifier->jobsInterrupted(service->interrupted);
  service->listener->open();
  service->ticker = g_timeout_add(250, tick, service);
}

// Activation (the desktop entry, or `gapplication launch`) shows the Conversions window; the
// converter's work never needs it.
void activate(GApplication*, gpointer data) { showWindow(*static_cast<Service*>(data)); }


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
          "  -h, --help               print this help and exit\n\n"
          "Confinement:\n"
          "  Every process that opens a file for a conversion is confined by the kernel: no new\n"
          "  privileges, Landlock (it reads only its task's files and writes only its staging\n"
          "  folder), a seccomp filter (no network, no ptrace, no mounts) and, where user\n"
          "  namespaces are available, a network of its own. Where the kernel lacks Landlock or\n"
          "  seccomp, conversions are refused; `corvalin doctor` shows what this machine gives.\n\n"
          "Environment:\n"
          "  CORVALIN_UNCONFINED=i-accept-the-risk   convert even where the kernel cannot confine\n"
          "                           conversions (logged once per run): a hostile file may then\n"
          "                           read, change or send the person's files\n");
      return 0;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  g_set_application_name("Corvalin");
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

  service.settings = openSettings();
  service.notifier->setGate([&service] { return notifying(service); });

  // What a converter that ended mid-job left unfinished: said in the window and a notification.
  // Its staging folders are swept by the engine, as it starts.
  const auto interrupted = Journal::recover(Journal::defaultFolder());
  service.session.interrupted(interrupted);
  service.journal = std::make_unique<Journal>(Journal::defaultFolder());

  // Every request with tasks is journaled before they start and answered "done" at its end.
  const auto postReply = [&service](const RequestChannel::Reply& reply) {
    RequestChannel::post(reply);
    if (reply.state == RequestChannel::Reply::State::done) service.journal->end(reply.id);
  };

  registerBuiltInConverters(service.registry);
  JobEngine::Options options;
  options.workers = service.workers;
  options.queued = [&service](const RequestChannel::Request& request) {
    // A quiet request's sender watches it itself; the rest are the person's, reported if lost.
    if (!request.quiet && (request.action == RequestChannel::Action::convert ||
                           request.action == RequestChannel::Action::combine)) {
      service.journal->begin(request);
    }
    service.changed = true;
  };
  service.engine = std::make_unique<JobEngine>(
      service.registry, options, postReply,
      [&service](const JobResult& result) {
        touch(service);
        service.session.ended(result);
        service.changed = true;
        service.notifier->jobEnded(result);
      },
      [&service](const JobStatus& status) {
        service.changed = true;
        service.notifier->jobProgress(status);
      });
  for (const auto& entry : interrupted) service.interrupted.push_back(entry.sources);
  if (!interrupted.empty()) {
    Corvalin::logger("converter").notice(std::to_string(interrupted.size()) +
                                         " job(s) were interrupted when the converter last ended");
  }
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
  if (service.windowWatch != 0) g_bus_unwatch_name(service.windowWatch);
  service.notifier.reset();
  service.journal.reset();
  if (service.settings != nullptr) g_object_unref(service.settings);
  if (service.ticker != 0) g_source_remove(service.ticker);
  g_object_unref(service.app);
  return status;
}

}  // namespace CorvalinApp
