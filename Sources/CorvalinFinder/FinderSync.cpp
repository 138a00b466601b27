#include "CorvalinFinder/FinderSync.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "CorvalinBase/Bytes.h"

#ifndef CORVALIN_APP_PATH
#define CORVALIN_APP_PATH "/usr/local/bin/corvalin-app"
#endif

namespace CorvalinFinder {
namespace {

using namespace CorvalinBase;
using RequestChannel::Action;
using RequestChannel::Request;

constexpr guint checkIntervalMilliseconds = 1000;
constexpr std::int64_t repostLimit = 15;

// Runs step once, after the delay, on the calling thread's thread-default main context (the
// host's main loop). Millisecond timers: second-granularity ones are rounded to a shared boundary
// and fire anywhere from 0.75 to 1.7 s later.
void after(guint milliseconds, std::function<void()> step) {
  GSource* source = g_timeout_source_new(milliseconds);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // Nothing may unwind into the host's main loop.
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(step)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_main_context_unref(context);
  g_source_unref(source);
}

std::string format(const char* pattern, std::int64_t count, const std::string& text) {
  const int size = std::snprintf(nullptr, 0, pattern, static_cast<long>(count), text.c_str());
  std::string result(static_cast<std::size_t>(size), '\0');
  std::snprintf(result.data(), result.size() + 1, pattern, static_cast<long>(count), text.c_str());
  return result;
}

struct LaunchCall {
  std::string fallbackPath;
  Launcher::Report report;
};

void spawnDetached(const LaunchCall& call) {
  gchar* argv[] = {const_cast<gchar*>(call.fallbackPath.c_str()),
                   const_cast<gchar*>("--gapplication-service"), nullptr};
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib forks twice: the converter ends up a child of init, in its own
  // session, and outlives the host without leaving a zombie in it.
  const gboolean spawned = g_spawn_async(
      nullptr, argv, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                               G_SPAWN_STDERR_TO_DEV_NULL),
      [](gpointer) { setsid(); }, nullptr, nullptr, &error);
  if (spawned) {
    call.report("converter spawned: " + call.fallbackPath);
  } else {
    call.report(std::string("converter could not be started: ") + error->message);
    g_clear_error(&error);
  }
}

void activationDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchCall> call(static_cast<LaunchCall*>(data));
  try {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      g_variant_unref(reply);
      if (call->report) {
        call->report(code == 1 ? "converter started by D-Bus activation"
                               : "converter already running");
      }
      return;
    }
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool unknown =
        remote != nullptr && std::string_view(remote) == "org.freedesktop.DBus.Error.ServiceUnknown";
    g_free(remote);
    if (unknown) {
      g_clear_error(&error);
      if (!call->report) call->report = [](const std::string&) {};
      spawnDetached(*call);
      return;
    }
    if (call->report) call->report(std::string("converter could not be started: ") + error->message);
    g_clear_error(&error);
  } catch (...) {
  }
}

}  // namespace

std::string installedConverterPath() { return CORVALIN_APP_PATH; }

void BusLauncher::openInBackground(Report report) {
  auto* call = new LaunchCall{fallbackPath_, std::move(report)};
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    if (call->report) call->report(std::string("converter could not be started: ") + error->message);
    g_clear_error(&error);
    delete call;
    return;
  }
  // Asynchronous: the bus answers once the converter owns its name, which may take a while.
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "StartServiceByName",
                         g_variant_new("(su)", std::string(Corvalin::bundleIdentifier).c_str(), 0u),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         activationDone, call);
  g_object_unref(connection);
}

void Flag::Watch::emit(DispatchEvent::Kind kind, std::int64_t left, std::string detail) const {
  if (!observer || ended) return;
  DispatchEvent event{kind, requestId,
                      static_cast<double>(g_get_monotonic_time() - startedMicros) / 1e6, left,
                      std::move(detail)};
  observer(event);
}

void Flag::stop() {
  if (observer) RequestChannel::removeObserver(*observer);
  observer.reset();
  if (watch && !watch->ended) {
    if (watch->inFlight && *watch->inFlight > 0) --*watch->inFlight;
    watch->emit(DispatchEvent::Kind::stopped, 0,
                value ? "answered" : watch->refused ? "refused" : "no answer");
    watch->ended = true;  // nothing is reported after the end, not even a late launch outcome
  }
}

CorvalinFinderSync::CorvalinFinderSync(std::shared_ptr<Controller> controller,
                                       std::shared_ptr<Launcher> launcher)
    : log(Corvalin::logger("finder")),
      controller_(std::move(controller)),
      launcher_(launcher ? std::move(launcher)
                         : std::make_shared<BusLauncher>(installedConverterPath())) {
  controller_->setDirectoryURLs({FinderMenu::fileURL("/", true)});
}

std::optional<Menu> CorvalinFinderSync::menu(MenuKind kind) const {
  if (kind != MenuKind::contextualMenuForItems) return std::nullopt;
  const std::vector<std::string> items = controller_->selectedItemURLs().value_or(std::vector<std::string>{});
  if (items.empty()) return std::nullopt;

  Menu submenu{std::string(FinderMenu::title), {}};
  MenuItem header{FinderMenu::header(items), MenuItem::Action::none, 0, false, false, {}};
  submenu.items.push_back(std::move(header));
  const auto list = targets(items);
  for (std::size_t i = 0; i < list.size(); ++i) {
    submenu.items.push_back({FinderMenu::itemTitle(list[i]), MenuItem::Action::convert,
                             static_cast<std::int64_t>(i), true, false, {}});
  }
  submenu.items.push_back(MenuItem::separator());
  submenu.items.push_back({"Other Format…", MenuItem::Action::quickConvert, 0, true, false, {}});
  submenu.items.push_back({"Explain First…", MenuItem::Action::explainFirst, 0, true, false, {}});

  Menu top{"", {}};
  top.items.push_back(
      {std::string(FinderMenu::title), MenuItem::Action::none, 0, true, false, std::move(submenu)});
  return top;
}

std::vector<std::string> CorvalinFinderSync::selection() const {
  std::vector<std::string> paths;
  for (const auto& url : controller_->selectedItemURLs().value_or(std::vector<std::string>{})) {
    if (auto path = FinderMenu::pathOfURL(url)) paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<FinderMenu::Target> CorvalinFinderSync::targets(const std::vector<std::string>& items) {
  return FinderMenu::targets(items);
}

void CorvalinFinderSync::convert(const MenuItem& sender) {
  const std::vector<std::string> items = controller_->selectedItemURLs().value_or(std::vector<std::string>{});
  std::vector<std::string> paths;
  for (const auto& url : items) {
    if (auto path = FinderMenu::pathOfURL(url)) paths.push_back(std::move(*path));
  }
  const auto list = targets(items);
  if (sender.tag < 0 || sender.tag >= static_cast<std::int64_t>(list.size())) return;
  const FinderMenu::Target& target = list[static_cast<std::size_t>(sender.tag)];
  const auto count = static_cast<std::int64_t>(paths.size());

  Action action = Action::convert;
  std::string suffix = target.suffix;
  if (auto merged = FinderMenu::combined(target, count)) {
    action = Action::combine;
    suffix = *merged;
    if (log.isEnabled(Corvalin::LogLevel::info)) {
      log.info(format("Combine %ld item(s) into one %s", count, suffix));
    }
  } else if (log.isEnabled(Corvalin::LogLevel::info)) {
    log.info(format("Convert %ld item(s) to %s", count, suffix));
  }
  send(Request(newUUIDText(), action, std::move(paths), std::move(suffix), false));
}

void CorvalinFinderSync::quickConvert(const MenuItem&) { sendPalette(std::nullopt); }

void CorvalinFinderSync::explainFirst(const MenuItem&) { sendPalette("?"); }

void CorvalinFinderSync::sendPalette(std::optional<std::string> suffix) {
  send(Request(newUUIDText(), Action::palette, selection(), std::move(suffix), false));
}

void CorvalinFinderSync::send(Request request) {
  auto flag = std::make_shared<Flag>();
  flag->watch = std::make_shared<Flag::Watch>(
      Flag::Watch{request.id, g_get_monotonic_time(), dispatchObserver_, inFlight_, false, false});
  ++*inFlight_;

  flag->observer = RequestChannel::addObserver(
      RequestChannel::replyName(request.id), [flag](std::string_view text) {
        flag->value = true;
        if (flag->watch) flag->watch->emit(DispatchEvent::Kind::answered, 0, std::string(text));
      });

  const auto result = RequestChannel::post(request);
  if (result == RequestChannel::PostResult::notEncodable ||
      result == RequestChannel::PostResult::tooLarge) {
    // Re-posting the same text cannot succeed, and starting the converter would be for nothing.
    flag->watch->refused = true;
    flag->watch->emit(DispatchEvent::Kind::refused, 0,
                      result == RequestChannel::PostResult::tooLarge ? "too large" : "not UTF-8");
    flag->stop();
    return;
  }
  flag->watch->emit(DispatchEvent::Kind::posted, 0,
                    flag->watch->observer ? RequestChannel::encode(request) : std::string());

  after(checkIntervalMilliseconds, [flag, request = std::move(request), launcher = launcher_] {
    if (flag->value) {
      flag->stop();
      return;
    }
    flag->watch->emit(DispatchEvent::Kind::noAnswerYet);
    std::weak_ptr<Flag::Watch> watch = flag->watch;
    launcher->openInBackground([watch](const std::string& outcome) {
      if (auto alive = watch.lock()) alive->emit(DispatchEvent::Kind::launch, 0, outcome);
    });
    retry(request, flag, repostLimit);
  });
}

void CorvalinFinderSync::retry(Request request, std::shared_ptr<Flag> accepted, std::int64_t left) {
  after(checkIntervalMilliseconds, [request = std::move(request), flag = std::move(accepted), left] {
    if (flag->value || left == 0) {
      flag->stop();
      return;
    }
    RequestChannel::post(request);
    if (flag->watch) flag->watch->emit(DispatchEvent::Kind::postedAgain, left - 1);
    retry(request, flag, left - 1);
  });
}

}  // namespace CorvalinFinder
