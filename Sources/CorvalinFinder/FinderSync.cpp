// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinFinder/FinderSync.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "CorvalinBase/Bytes.h"
#include "CorvalinText/Translation.h"

#ifndef CORVALIN_APP_PATH
#define CORVALIN_APP_PATH "/usr/local/bin/corvalin-app"
#endif

namespace CorvalinFinder {
namespace {

using namespace CorvalinBase;
using RequestChannel::Action;
using RequestChannel::Request;

// Together these set the longest dispatch: post at 0 s, check at 1 s, re-posts at 2 s to 16 s, and
// the stop at 17 s when no reply came.
constexpr std::int64_t checkIntervalMilliseconds = 1000;
constexpr std::int64_t repostLimit = 15;

// Measures with a null buffer first, then prints into a string of exactly that size. The pattern
// must take a %ld and then a %s, in that order, which is why count is cast to long. The size() + 1
// in the second call lets snprintf write its terminator over the string's own.
std::string format(const char* pattern, std::int64_t count, const std::string& text) {
  const int size = std::snprintf(nullptr, 0, pattern, static_cast<long>(count), text.c_str());
  std::string result(static_cast<std::size_t>(size), '\0');
  std::snprintf(result.data(), result.size() + 1, pattern, static_cast<long>(count), text.c_str());
  return result;
}

DispatchEvent eventOf(DispatchEvent::Kind kind, std::int64_t left = 0, std::string detail = {}) {
  DispatchEvent event;
  event.kind = kind;
  event.left = left;
  event.detail = std::move(detail);
  return event;
}

// Carries one launch through GLib's untyped callback pointer. It lives on the heap from
// openInBackground() until the callback that receives it takes it into a unique_ptr.
struct LaunchCall {
  std::string fallbackPath;
  Launcher::Report report;
};

// Calls report without testing it, so the caller must supply a callable one. Both outcomes are
// reported before this returns.
void spawnDetached(const LaunchCall& call) {
  using Kind = LaunchResult::Kind;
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
    call.report({Kind::spawned, call.fallbackPath});
  } else {
    call.report({Kind::failed, error->message});
    g_clear_error(&error);
  }
}

// Owns the call from its first line, so each return path frees it. Exceptions from report are
// swallowed because the caller is GLib's C code.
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
        // StartServiceByName replies 1 when this call started the service and 2 when the name
        // already had an owner.
        call->report({code == 1 ? LaunchResult::Kind::activated : LaunchResult::Kind::alreadyRunning,
                      {}});
      }
      return;
    }
    // Null for an error raised locally, such as a closed connection, as opposed to one sent by the
    // bus. Only ServiceUnknown leads to a spawn; a timeout or a failed activation is reported as
    // failed, since the bus does know the service then.
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool unknown =
        remote != nullptr && std::string_view(remote) == "org.freedesktop.DBus.Error.ServiceUnknown";
    g_free(remote);
    if (unknown) {
      g_clear_error(&error);
      // spawnDetached() calls report unconditionally, and an empty std::function would throw
      // there.
      if (!call->report) call->report = [](const LaunchResult&) {};
      spawnDetached(*call);
      return;
    }
    if (call->report) call->report({LaunchResult::Kind::failed, error->message});
    g_clear_error(&error);
  } catch (...) {
  }
}

}  // namespace

std::string installedConverterPath() { return CORVALIN_APP_PATH; }

void BusLauncher::openInBackground(Report report) {
  // Exactly one callback receives this pointer and deletes it: the idle function below when there
  // is no connection, otherwise activationDone.
  auto* call = new LaunchCall{fallbackPath_, std::move(report)};
  // The channel's own connection: never waiting for the bus, never GLib's shared one.
  GDBusConnection* connection = RequestChannel::sessionConnection();
  if (connection == nullptr) {
    // Reported later, as every outcome is.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          std::unique_ptr<LaunchCall> pending(static_cast<LaunchCall*>(data));
          try {
            if (pending->report) pending->report({LaunchResult::Kind::failed, "no session bus connection"});
          } catch (...) {
          }
          return G_SOURCE_REMOVE;
        },
        call, nullptr);
    // The source goes to the calling thread's own context, so report runs on the loop that the
    // caller drives. Attaching makes the context hold its own reference to the source, so both
    // local references are dropped afterwards.
    GMainContext* context = g_main_context_ref_thread_default();
    g_source_attach(idle, context);
    g_main_context_unref(context);
    g_source_unref(idle);
    return;
  }
  // Asynchronous: the bus answers once the converter owns its name, which may take a while.
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "StartServiceByName",
                         g_variant_new("(su)", std::string(Corvalin::bundleIdentifier).c_str(), 0u),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         activationDone, call);
  // The pending call keeps its own reference to the connection, so this one can go before the
  // reply arrives.
  g_object_unref(connection);
}

std::string describe(const LaunchResult& result) {
  switch (result.kind) {
    case LaunchResult::Kind::activated: return "converter started by D-Bus activation";
    case LaunchResult::Kind::alreadyRunning: return "converter already running";
    case LaunchResult::Kind::spawned: return "converter spawned: " + result.detail;
    case LaunchResult::Kind::failed: return "converter could not be started: " + result.detail;
  }
  return {};
}

Selection selectionOf(const std::vector<SelectedItem>& items) {
  Selection urls;
  urls.reserve(items.size());
  for (const auto& item : items) {
    if (!item.localPath) return {};
    urls.push_back(FinderMenu::fileURL(*item.localPath, item.isDirectory));
  }
  return urls;
}

std::int64_t MainContextClock::nowMicroseconds() const { return g_get_monotonic_time(); }

// Millisecond timers: second-granularity ones are rounded to a shared boundary and fire anywhere
// from 0.75 to 1.7 s later.
void MainContextClock::after(std::int64_t milliseconds, std::function<void()> step) {
  // The cast would turn a negative delay into a huge one, so callers pass zero or more; retry()
  // clamps its wait for this reason.
  GSource* source = g_timeout_source_new(static_cast<guint>(milliseconds));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // Nothing may unwind into the host's main loop.
        }
        // Removing the source makes the timer one-shot and also runs the destroy function, which
        // deletes the heap copy of step along with everything it captured.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(step)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_main_context_unref(context);
  g_source_unref(source);
}

Transport::PostResult BusTransport::post(const Request& request) {
  return RequestChannel::post(request);
}

std::optional<Transport::Token> BusTransport::addObserver(std::string_view name,
                                                          RequestChannel::ObserverBlock block) {
  return RequestChannel::addObserver(name, std::move(block));
}

void BusTransport::removeObserver(Token token) { RequestChannel::removeObserver(token); }

Dispatcher Dispatcher::system() {
  return {std::make_shared<MainContextClock>(), std::make_shared<BusTransport>(),
          std::make_shared<BusLauncher>(installedConverterPath())};
}

// Stamps the request id and the elapsed time itself, so callers fill in only what is particular to
// the event. With a start at 1,000,000 and a clock at 3,500,000 microseconds, seconds is 2.5.
void Flag::Watch::emit(DispatchEvent event) const {
  if (!observer || ended) return;
  event.requestId = requestId;
  event.seconds = static_cast<double>(clock->nowMicroseconds() - startedMicros) / 1e6;
  observer(event);
}

Flag::Flag(std::shared_ptr<Transport> transport)
    : transport_(transport ? std::move(transport) : std::make_shared<BusTransport>()) {}

void Flag::stop() {
  // The listener's block holds a shared_ptr to this flag, so the flag would stay alive as long as
  // the listener did. Callers hold a reference of their own while this runs.
  if (observer) transport_->removeObserver(*observer);
  observer.reset();
  if (watch && !watch->ended) {
    // Lowered before the event goes out, so an observer that asks dispatchesInFlight() on the
    // stopped event no longer counts this dispatch.
    if (watch->inFlight && *watch->inFlight > 0) --*watch->inFlight;
    DispatchEvent event = eventOf(DispatchEvent::Kind::stopped);
    // A reply wins over the other outcomes, even one that came after the last re-post but before
    // the final step.
    event.outcome = value            ? DispatchOutcome::answered
                    : watch->refused ? DispatchOutcome::refused
                                     : DispatchOutcome::noAnswer;
    watch->emit(std::move(event));
    watch->ended = true;  // nothing is reported after the end, not even a late launch outcome
  }
}

CorvalinFinderSync::CorvalinFinderSync(Dispatcher dispatcher)
    : log(Corvalin::logger("finder")),
      dispatcher_(std::move(dispatcher)),
      directoryURLs_{FinderMenu::fileURL("/", true)} {
  // A dispatcher may be given in part, for example with a clock alone; the system's parts fill the
  // gaps and those given are kept.
  if (!dispatcher_.clock || !dispatcher_.transport || !dispatcher_.launcher) {
    Dispatcher defaults = Dispatcher::system();
    if (!dispatcher_.clock) dispatcher_.clock = std::move(defaults.clock);
    if (!dispatcher_.transport) dispatcher_.transport = std::move(defaults.transport);
    if (!dispatcher_.launcher) dispatcher_.launcher = std::move(defaults.launcher);
  }
}

std::optional<Menu> CorvalinFinderSync::menu(MenuKind kind, const Selection& items,
                                             Wording wording) const {
  if (kind != MenuKind::contextualMenuForItems) return std::nullopt;
  if (items.empty()) return std::nullopt;

  const bool english = wording == Wording::english;
  // N_ only marks a text for the catalogue; the lookup happens here at run time, so a choice of
  // English skips the catalogue altogether.
  const auto text = [english](const char* source) {
    return std::string(english ? source : CorvalinText::translate(source));
  };
  // The catalogue tools need a literal inside _(), so the title is written twice. This stops the
  // build if the two ever differ.
  static_assert(FinderMenu::title == "Convert with Corvalin");
  // Translators: the file manager's context-menu entry that opens our submenu.
  const std::string title = english ? std::string(FinderMenu::title) : _("Convert with Corvalin");

  Menu submenu{title, {}};
  MenuItem header;
  header.title = FinderMenu::header(
      items, english ? FinderMenu::englishForm : FinderMenu::PluralForm(CorvalinText::plural));
  header.enabled = false;
  submenu.items.push_back(std::move(header));
  const auto list = targets(items);
  for (std::size_t i = 0; i < list.size(); ++i) {
    MenuItem entry;
    entry.title = FinderMenu::itemTitle({text(list[i].title.c_str()), list[i].suffix});
    entry.action = MenuItem::Action::convert;
    // Counts targets, not rows: the header is row 0 of the submenu, so the target with tag 0 sits
    // in row 1.
    entry.tag = static_cast<std::int64_t>(i);
    entry.target = list[i];
    submenu.items.push_back(std::move(entry));
  }
  submenu.items.push_back(MenuItem::separator());
  MenuItem other;
  // Translators: opens the window listing every format the selection converts to; the last
  // character is the ellipsis "…" (U+2026), as in the file manager's own entries.
  other.title = text(N_("Other Format…"));
  other.action = MenuItem::Action::quickConvert;
  submenu.items.push_back(std::move(other));
  MenuItem explain;
  // Translators: opens the same window, saying for each format what would be made and lost.
  explain.title = text(N_("Explain First…"));
  explain.action = MenuItem::Action::explainFirst;
  submenu.items.push_back(std::move(explain));

  MenuItem top;
  top.title = title;
  top.submenu = std::move(submenu);
  // The outer menu has no title and a single entry, which has no action of its own and only opens
  // the submenu.
  return Menu{"", {std::move(top)}};
}

void CorvalinFinderSync::perform(const MenuItem& item, const Selection& selection) {
  switch (item.action) {
    case MenuItem::Action::convert: convert(item, selection); break;
    case MenuItem::Action::quickConvert: quickConvert(item, selection); break;
    case MenuItem::Action::explainFirst: explainFirst(item, selection); break;
    case MenuItem::Action::none: break;
  }
}

std::vector<std::string> CorvalinFinderSync::paths(const Selection& selection) {
  std::vector<std::string> result;
  result.reserve(selection.size());
  for (const auto& url : selection) {
    // A URL that yields no path is left out, so the result can be shorter than the selection.
    if (auto path = FinderMenu::pathOfURL(url)) result.push_back(std::move(*path));
  }
  return result;
}

std::vector<FinderMenu::Target> CorvalinFinderSync::targets(const Selection& items) {
  return FinderMenu::targets(items);
}

void CorvalinFinderSync::convert(const MenuItem& sender, const Selection& selection) {
  std::vector<std::string> items = paths(selection);
  const auto list = targets(selection);
  // The selection may differ from the one the menu was built for. With three targets, tags 0 to 2
  // pass and anything else sends nothing; the check also makes the cast to size_t below valid.
  if (sender.tag < 0 || sender.tag >= static_cast<std::int64_t>(list.size())) return;
  const FinderMenu::Target& target = list[static_cast<std::size_t>(sender.tag)];
  const auto count = static_cast<std::int64_t>(items.size());

  Action action = Action::convert;
  std::string suffix = target.suffix;
  // combined() decides from the target and the number of paths whether the items become one file.
  // If it gives a suffix, that replaces the target's own and the action becomes combine; otherwise
  // each keeps its convert values.
  if (auto merged = FinderMenu::combined(target, count)) {
    action = Action::combine;
    suffix = *merged;
    if (log.isEnabled(Corvalin::LogLevel::info)) {
      log.info(format("Combine %ld item(s) into one %s", count, suffix));
    }
  } else if (log.isEnabled(Corvalin::LogLevel::info)) {
    log.info(format("Convert %ld item(s) to %s", count, suffix));
  }
  send(Request(newUUIDText(), action, std::move(items), std::move(suffix), false));
}

void CorvalinFinderSync::quickConvert(const MenuItem&, const Selection& selection) {
  sendPalette(std::nullopt, selection);
}

void CorvalinFinderSync::explainFirst(const MenuItem&, const Selection& selection) {
  sendPalette("?", selection);
}

// Both window entries send the same palette action. The suffix tells them apart: absent for the
// plain format list, "?" for the explanation.
void CorvalinFinderSync::sendPalette(std::optional<std::string> suffix, const Selection& selection) {
  send(Request(newUUIDText(), Action::palette, paths(selection), std::move(suffix), false));
}

// Starts one dispatch and leaves the rest to timers. The flag is shared by the reply listener and
// the pending step, which keep it alive between them after this returns.
void CorvalinFinderSync::send(Request request) {
  const Dispatcher& via = dispatcher_;
  auto flag = std::make_shared<Flag>(via.transport);
  flag->watch = std::make_shared<Flag::Watch>(Flag::Watch{
      request.id, via.clock->nowMicroseconds(), via.clock, dispatchObserver_, inFlight_, false,
      false});
  // Counted before anything can stop the dispatch, since the refused path below already calls
  // stop(), which takes it off again.
  ++*inFlight_;

  // Registered before the post, so that even an immediate reply finds a listener. A reply only
  // sets value; the dispatch ends at its next timed step. If no listener could be added, observer
  // stays empty and stop() skips the removal.
  flag->observer = via.transport->addObserver(
      RequestChannel::replyName(request.id), [flag](std::string_view text) {
        flag->value = true;
        if (flag->watch) flag->watch->emit(eventOf(DispatchEvent::Kind::answered, 0, std::string(text)));
      });

  const auto result = via.transport->post(request);
  if (result == RequestChannel::PostResult::notEncodable ||
      result == RequestChannel::PostResult::tooLarge) {
    // Re-posting the same text cannot succeed, and starting the converter would be for nothing.
    flag->watch->refused = true;
    // Emitted before stop(), because emit() drops whatever comes once the watch has ended.
    DispatchEvent refused = eventOf(DispatchEvent::Kind::refused);
    refused.refusal = result;
    flag->watch->emit(std::move(refused));
    flag->stop();
    return;
  }
  flag->watch->emit(eventOf(DispatchEvent::Kind::posted, 0,
                            flag->watch->observer ? RequestChannel::encode(request) : std::string()));

  const std::int64_t sent = flag->watch->startedMicros;
  // The step captures the dispatcher by value, although via is a reference here, so it does not
  // depend on this object still existing when the timer fires.
  via.clock->after(checkIntervalMilliseconds, [flag, request = std::move(request), via, sent] {
    if (flag->value) {
      flag->stop();
      return;
    }
    flag->watch->emit(eventOf(DispatchEvent::Kind::noAnswerYet));
    // Weak, so that a slow launch does not keep a finished dispatch's state alive. If the watch is
    // still there but ended, emit() ignores the outcome.
    std::weak_ptr<Flag::Watch> watch = flag->watch;
    via.launcher->openInBackground([watch](const LaunchResult& outcome) {
      if (auto alive = watch.lock()) {
        DispatchEvent event = eventOf(DispatchEvent::Kind::launch);
        event.launch = outcome;
        alive->emit(std::move(event));
      }
    });
    // Two intervals in microseconds: the first re-post is due 2 s after the start, however late
    // this check ran.
    retry(via, request, flag, repostLimit, sent + 2 * checkIntervalMilliseconds * 1000);
  });
}

// Schedules one step, which calls this again for the next. The calls do not nest, because a clock
// never runs a step from inside after().
void CorvalinFinderSync::retry(const Dispatcher& via, Request request,
                               std::shared_ptr<Flag> accepted, std::int64_t left,
                               std::int64_t dueMicros) {
  // Rounded up: a step never runs before it is due.
  const std::int64_t wait =
      std::max<std::int64_t>(0, (dueMicros - via.clock->nowMicroseconds() + 999) / 1000);
  // With 1,500 microseconds to go the wait is (1500 + 999) / 1000 = 2 ms; a step already overdue
  // gets 0.
  via.clock->after(wait, [via, request = std::move(request), flag = std::move(accepted), left,
                          dueMicros] {
    // A step with left at 0 posts nothing: it only gives the last re-post an interval in which to
    // be answered.
    if (flag->value || left == 0) {
      flag->stop();
      return;
    }
    // The same request goes out again with its id unchanged, so a reply to any of the posts
    // arrives under the name already listened to.
    via.transport->post(request);
    if (flag->watch) flag->watch->emit(eventOf(DispatchEvent::Kind::postedAgain, left - 1));
    // After a stall longer than a step, the next step is a step from now: never a burst of posts.
    std::int64_t next = dueMicros + checkIntervalMilliseconds * 1000;
    // A step due at 2 s that runs at 2.4 s leaves the next at 3 s. If it runs at 3.5 s, 3 s has
    // passed and the next is due at 4.5 s.
    if (const std::int64_t now = via.clock->nowMicroseconds(); next <= now) {
      next = now + checkIntervalMilliseconds * 1000;
    }
    retry(via, request, flag, left - 1, next);
  });
}

}  // namespace CorvalinFinder
