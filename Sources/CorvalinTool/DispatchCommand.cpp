// SPDX-License-Identifier: GPL-3.0-or-later
#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "CorvalinBase/Corvalin.h"
#include "CorvalinBase/RequestChannel.h"
#include "CorvalinBase/RequestChannelBus.h"
#include "CorvalinFinder/CommandLineHost.h"
#include "CorvalinFinder/FinderSync.h"
#include "CorvalinTool/Command.h"

namespace CorvalinTool {
namespace {

using CorvalinFinder::DispatchEvent;
using CorvalinFinder::DispatchOutcome;
using CorvalinFinder::MenuItem;
namespace RequestChannel = CorvalinBase::RequestChannel;

// Shared by the usage texts of convert, other and explain, which all send their request through
// perform().
constexpr const char* followText =
    "The request goes to the converter application over the D-Bus session bus, exactly as the\n"
    "menu entry sends it; the converter is started in the background when it does not answer\n"
    "within a second. Each step is printed as it happens, until the dispatch stops (at most\n"
    "17 seconds). Exit status 0 when the converter answered.\n";

// Pads the number to seven characters so the steps line up: 1.5 becomes "  1.500 s".
std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%7.3f s", value);
  return text;
}

// Prints one reply without a final newline, because show() ends the line. A text that does not
// decode as a Reply is printed raw, so the person still sees what came back.
void showReply(const std::string& text) {
  const auto reply = RequestChannel::decode<RequestChannel::Reply>(text);
  if (!reply) {
    std::cout << "an answer that is not a reply: " << text;
    return;
  }
  std::cout << RequestChannel::jsonValue(reply->state);
  if (reply->message) std::cout << " (" << *reply->message << ")";
  for (const auto& item : reply->items) {
    // Thirteen spaces: show() puts a nine-character time and two spaces before its text, so items
    // sit two columns inside it.
    std::cout << "\n             " << item.path << ": " << RequestChannel::jsonValue(item.status);
    if (!item.message.empty()) std::cout << ", " << item.message;
    for (const auto& output : item.outputs) std::cout << " → " << output;
  }
}

const char* outcomeText(DispatchOutcome outcome) {
  switch (outcome) {
    case DispatchOutcome::answered: return "answered";
    case DispatchOutcome::noAnswer: return "no answer";
    case DispatchOutcome::refused: return "refused";
  }
  // Reached only by a value outside the enumerators. The switch has no default.
  return "";
}

// Prints one dispatch step as one line; perform() calls it for each event while the dispatch is
// still running. Which other fields of the event are read depends on its kind: launch and outcome
// are dereferenced unchecked, so an event of kind launch or stopped must carry them.
void show(const DispatchEvent& event) {
  std::cout << seconds(event.seconds) << "  ";
  switch (event.kind) {
    case DispatchEvent::Kind::posted:
      std::cout << "posted under " << RequestChannel::requestName() << ": " << event.detail;
      break;
    case DispatchEvent::Kind::refused:
      std::cout << "refused: the request cannot travel ("
                << (event.refusal == RequestChannel::PostResult::tooLarge ? "too large" : "not UTF-8")
                << "); nothing posted";
      break;
    case DispatchEvent::Kind::noAnswerYet:
      std::cout << "no answer yet: starting the converter in the background";
      break;
    case DispatchEvent::Kind::launch: std::cout << CorvalinFinder::describe(*event.launch); break;
    case DispatchEvent::Kind::postedAgain:
      std::cout << "posted again (" << event.left << " more at most)";
      break;
    case DispatchEvent::Kind::answered:
      std::cout << "answer under " << RequestChannel::replyName(event.requestId) << ": ";
      showReply(event.detail);
      break;
    case DispatchEvent::Kind::stopped: std::cout << "stopped: " << outcomeText(*event.outcome); break;
  }
  // endl rather than "\n": the flush shows each step as it happens, even when the output goes to a
  // pipe.
  std::cout << std::endl;
}

// Follows a request's replies past the first answer, until its "done".
class DoneWatch {
 public:
  // Subscribes to the replies for this id. Only the first call counts; later ones return at once,
  // so one instance follows one request. Replies in another state, such as "accepted", and texts
  // that do not decode are ignored.
  void start(const std::string& id) {
    if (token_) return;
    id_ = id;
    // The observer keeps a pointer to this object, so the object must stay where it is until the
    // destructor has removed the observer.
    token_ = RequestChannel::addObserver(RequestChannel::replyName(id), [this](std::string_view text) {
      auto reply = RequestChannel::decode<RequestChannel::Reply>(text);
      if (reply && reply->state == RequestChannel::Reply::State::done) done = std::move(reply);
    });
  }
  ~DoneWatch() {
    if (token_) RequestChannel::removeObserver(*token_);
  }
  // Runs the main loop until the done reply is in, the converter has ended, or the time is up.
  // The converter's end is its bus name losing its owner (NameOwnerChanged): a converter that
  // was killed or crashed answers nothing more. Its "done" travels on the channel's own
  // connection, which the bus does not order with the name's change on the shared one, so a
  // reply already on its way is given a moment to arrive.
  bool wait(double seconds) {
    // GLib delivers the name watch's callbacks through the thread-default main context, which is
    // the default one unless another was pushed. The loop below has to iterate it, or the loss of
    // the name would go unnoticed.
    GMainContext* context = g_main_context_default();
    // GLib also calls the vanished handler when the name has no owner at the moment the watch
    // starts, so a converter that ended before wait() was called is noticed too.
    const guint watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, std::string(CorvalinBase::Corvalin::bundleIdentifier).c_str(),
        G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<DoneWatch*>(data);
          // Keeps the first loss only, so a name that comes and goes cannot prolong the grace
          // period.
          if (self->vanishedAt == 0) self->vanishedAt = g_get_monotonic_time();
        },
        this, nullptr);
    // In microseconds, the unit of g_get_monotonic_time(): 1.5 seconds. If the name is lost at 10
    // s and no "done" follows, the loop gives up shortly after 11.5 s.
    constexpr gint64 replyGrace = 1'500'000;
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    // A "done" that came in during the dispatch ends the loop before its first turn, so wait()
    // then returns true at once.
    while (!done && g_get_monotonic_time() < end) {
      if (vanishedAt != 0 && g_get_monotonic_time() - vanishedAt > replyGrace) {
        converterEnded = true;
        break;
      }
      // The iteration below blocks until some source is ready. This one-shot timer wakes it after
      // 100 ms at the latest, so that done, the grace period and the deadline are checked again
      // even when the bus is silent.
      GSource* tick = g_timeout_source_new(100);
      g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context);
      g_main_context_iteration(context, TRUE);
      // Another event may have ended the iteration before the timer fired. Destroying it takes it
      // out of the context, where unfired timers would otherwise pile up; the unref then drops the
      // reference held here.
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    // The watch's callback holds a pointer to this object, so the watch must not outlive the call.
    g_bus_unwatch_name(watch);
    return done.has_value();
  }
  // Set by the observer when the "done" reply arrives; wait() reports whether it holds a value.
  std::optional<RequestChannel::Reply> done;
  bool converterEnded = false;  // its bus name lost its owner before "done" came
  // Monotonic time in microseconds at which the name was first seen without an owner; 0 until
  // then.
  gint64 vanishedAt = 0;

 private:
  std::string id_;
  // Empty until start() has subscribed. It keeps a second start() from subscribing again and tells
  // the destructor whether there is anything to remove.
  std::optional<RequestChannel::ObserverToken> token_;
};

// How long `convert` waits for the conversions to end before it stops listening.
constexpr double doneTimeoutSeconds = 3600;

// Lists the result of a finished request: an item that was not converted gets its path, status and
// message, a converted one its outputs.
void showOutputs(const RequestChannel::Reply& done) {
  std::cout << "done";
  if (done.message) std::cout << " (" << *done.message << ")";
  std::cout << "\n";
  std::vector<std::string> listed;
  for (const auto& item : done.items) {
    if (item.status != RequestChannel::Status::converted) {
      std::cout << "  " << item.path << ": " << RequestChannel::jsonValue(item.status) << ", "
                << item.message << "\n";
      continue;
    }
    for (const auto& output : item.outputs) {
      // Several items may name the same output. If a.png and b.png both list out.pdf, it is
      // printed once, with the note of the first item.
      if (std::find(listed.begin(), listed.end(), output) != listed.end()) continue;
      listed.push_back(output);
      std::cout << "  " << output << "\n";
      // The converter's note on what it made, under the output it speaks of.
      if (!item.message.empty()) std::cout << "    " << item.message << "\n";
    }
  }
}

// The common path of convert, other and explain: check the arguments, make sure the bus is there,
// run the chosen menu action through runDispatch(), then turn the last event into the exit status.
// Returns 0 on success and throws on every failure it detects. Only convert passes waitForDone,
// which adds the wait for the "done" reply.
int perform(Arguments args, const char* usage, const std::optional<std::int64_t>& tag,
            void (CorvalinFinder::CorvalinFinderSync::*action)(const MenuItem&,
                                                               const CorvalinFinder::Selection&),
            bool waitForDone = false) {
  rejectUnknownOptions(args);
  if (!args.empty() && args.front() == "--") args.erase(args.begin());
  if (args.empty()) throw UsageError(std::string("needs at least one PATH\n") + usage);

  // Without a bus every post would vanish for 17 seconds; say so at once instead.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    // The message belongs to the error, so it is copied before g_clear_error() frees it.
    const std::string message = error->message;
    g_clear_error(&error);
    throw std::runtime_error("cannot reach the D-Bus session bus: " + message);
  }
  // Only whether the bus can be reached matters here, so the reference is dropped right away.
  g_object_unref(bus);

  const CorvalinFinder::Selection selection = CorvalinFinder::urlsOfPaths(args);
  CorvalinFinder::CorvalinFinderSync sync;
  MenuItem sender;
  // The palette entries pass no tag and send 0.
  sender.tag = tag.value_or(0);
  // Declared outside the callback so that the subscription made at the first post lasts through
  // the dispatch and the wait after it.
  DoneWatch watch;
  const auto events = CorvalinFinder::runDispatch(
      sync, [&] { (sync.*action)(sender, selection); },
      [&](const DispatchEvent& event) {
        // Watch for "done" from the first post on, so it cannot slip past between the dispatch's
        // end and a later subscription.
        if (waitForDone && event.kind == DispatchEvent::Kind::posted) watch.start(event.requestId);
        show(event);
      });

  // No event at all means that the action posted nothing. The message then gives the valid tags:
  // three targets make "tags 0 to 2". This check must also stay ahead of events.back(), which
  // needs at least one event.
  if (events.empty()) {
    const auto count = CorvalinFinder::CorvalinFinderSync::targets(selection).size();
    throw std::runtime_error("nothing sent: the menu for this selection has no target with tag " +
                             std::to_string(sender.tag) + " (tags 0 to " +
                             std::to_string(static_cast<std::int64_t>(count) - 1) + ")");
  }
  const auto& last = events.back();
  if (last.kind == DispatchEvent::Kind::stopped && last.outcome == DispatchOutcome::answered) {
    // For the palette entries an answer is already success; what follows is for convert.
    if (!waitForDone) return 0;
    std::cout << "waiting for the conversions to end…" << std::endl;
    if (!watch.wait(doneTimeoutSeconds)) {
      // wait() returns false both when the converter's name was lost and when the time ran out;
      // the flag tells the two apart.
      if (watch.converterEnded) {
        throw std::runtime_error(
            "the converter ended before the conversions were done (it was stopped or it "
            "crashed); its next start reports what was interrupted");
      }
      throw std::runtime_error("the converter did not finish in time");
    }
    showOutputs(*watch.done);
    return 0;
  }
  if (last.kind == DispatchEvent::Kind::stopped && last.outcome == DispatchOutcome::refused) {
    throw std::runtime_error("the request was refused: it cannot travel on the request channel");
  }
  // Whatever is left, including a dispatch that stopped with noAnswer, counts as a failure.
  throw std::runtime_error("the converter did not answer");
}

// "Other Format…" and "Explain First…": the palette entries, which take paths and no tag.
int runPaletteEntry(Arguments args, const char* command, const char* entry,
                    void (CorvalinFinder::CorvalinFinderSync::*action)(const MenuItem&,
                                                                    const CorvalinFinder::Selection&)) {
  // The text must outlive the call to perform(), which gets only a pointer into it.
  const std::string usage = std::string("usage: corvalin ") + command + " PATH…\n\nPerforms the “" +
                            entry + "” entry.\n" + followText;
  if (wantsHelp(args)) {
    std::cout << usage;
    return 0;
  }
  return perform(std::move(args), usage.c_str(), std::nullopt, action);
}

}  // namespace

// Takes --tag out of the arguments and checks it, then leaves the paths and any remaining options
// to perform().
int runConvert(Arguments args) {
  static const std::string usage =
      std::string("usage: corvalin convert --tag N PATH…\n\n"
                  "Performs the target entry with tag N of the menu for PATH… (see 'corvalin "
                  "menu').\n") +
      followText +
      "Once answered, it waits for the conversions to end and lists the outputs, each with the\n"
      "converter's note where it left one (\"Transcribed as US English speech\").\n";
  if (wantsHelp(args)) {
    std::cout << usage;
    return 0;
  }
  const auto tagText = takeOption(args, "--tag");
  if (!tagText) throw UsageError("convert needs --tag N (see 'corvalin menu PATH…' for the tags)");
  std::size_t used = 0;
  std::int64_t tag = 0;
  try {
    tag = std::stoll(*tagText, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoll() stops at the first character that does not fit, so the whole text must have been used:
  // "3x" uses 1 of 2 characters and is rejected. A text with no number, or one out of range,
  // throws and leaves used at 0.
  if (used == 0 || used != tagText->size()) {
    throw UsageError("--tag needs a whole number, not “" + *tagText + "”");
  }
  return perform(std::move(args), usage.c_str(), tag, &CorvalinFinder::CorvalinFinderSync::convert,
                 true);
}

// Goes through perform() without a tag and returns once the converter has answered, without
// waiting for "done".
int runOther(Arguments args) {
  return runPaletteEntry(std::move(args), "other", "Other Format…",
                         &CorvalinFinder::CorvalinFinderSync::quickConvert);
}

int runExplain(Arguments args) {
  return runPaletteEntry(std::move(args), "explain", "Explain First…",
                         &CorvalinFinder::CorvalinFinderSync::explainFirst);
}

// Lists or cancels jobs with one blocking D-Bus call to the converter, apart from the request
// channel that the other commands here use. With --cancel, --json has no effect.
int runJobs(Arguments args) {
  static const std::string usage =
      "usage: corvalin jobs [--json]\n"
      "       corvalin jobs --cancel ID\n\n"
      "Lists the converter's running jobs with their progress, or cancels one. The converter is\n"
      "asked over the D-Bus session bus and is never started for this: when it does not run,\n"
      "there are no jobs.\n";
  if (wantsHelp(args)) {
    std::cout << usage;
    return 0;
  }
  const auto cancelId = takeOption(args, "--cancel");
  const bool json = takeFlag(args, "--json");
  rejectUnknownOptions(args);
  if (!args.empty()) throw UsageError("jobs takes no PATH\n" + usage);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    const std::string message = error->message;
    g_clear_error(&error);
    throw std::runtime_error("cannot reach the D-Bus session bus: " + message);
  }
  const bool cancelling = cancelId.has_value();
  // GDBus checks the reply against the type given here and reports a mismatch as an error, so the
  // g_variant_get() calls below can rely on the shape. The timeout is 5000 ms. The call takes over
  // the floating parameter variant, so it needs no unref.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "app.corvalin.Corvalin", "/app/corvalin/Corvalin/Jobs", "app.corvalin.Corvalin.Jobs",
      cancelling ? "Cancel" : "List",
      cancelling ? g_variant_new("(s)", cancelId->c_str()) : nullptr,
      cancelling ? G_VARIANT_TYPE("(b)") : G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    // Both errors mean that nobody owns the name. They must be tested before the error is cleared.
    const bool notRunning = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    const std::string message = error->message;
    g_clear_error(&error);
    if (notRunning) {
      // A converter that is not running is a failure for a cancel but a normal, empty answer for a
      // list; with --json that answer stays valid JSON.
      if (cancelling) throw std::runtime_error("no job " + *cancelId + ": the converter is not running");
      std::cout << (json ? "[]\n" : "no jobs: the converter is not running\n");
      return 0;
    }
    throw std::runtime_error("the converter did not answer: " + message);
  }
  if (cancelling) {
    // "b" is written as a gboolean, which is an int, so a C++ bool would be too small to receive
    // it.
    gboolean found = FALSE;
    g_variant_get(reply, "(b)", &found);
    g_variant_unref(reply);
    if (!found) throw std::runtime_error("no running job has the id " + *cancelId);
    std::cout << "cancelled " << *cancelId << "\n";
    return 0;
  }
  // "&s" lends a pointer into the reply, so the text is copied before the reply is released.
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  const std::string listing = text;
  g_variant_unref(reply);
  // The converter's JSON is passed on as received, without being parsed.
  if (json) {
    std::cout << listing << "\n";
    return 0;
  }
  // With exceptions off, malformed text gives a discarded value, which is not an array. The one
  // check below thus covers both broken JSON and JSON of another shape.
  const auto jobs = nlohmann::json::parse(listing, nullptr, false);
  if (!jobs.is_array()) throw std::runtime_error("the converter's job list is not readable");
  if (jobs.empty()) {
    std::cout << "no jobs\n";
    return 0;
  }
  for (const auto& job : jobs) {
    char percent[16];
    // The cast drops the fraction: 0.5 shows as " 50%" and 0.999 as " 99%", so 100% appears only
    // once progress reaches 1.
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(job.value("progress", 0.0) * 100));
    // value() puts the default in place of a missing field, so a job lacking some of them is still
    // listed. A field of the wrong type throws and ends the command.
    std::cout << job.value("id", "") << "  " << percent << "  " << job.value("action", "") << " "
              << job.value("suffix", "") << ", " << job.value("tasksEnded", 0) << " of "
              << job.value("tasks", 0) << " tasks done, "
              << static_cast<long>(job.value("seconds", 0.0)) << " s"
              << (job.value("cancelled", false) ? ", cancelling" : "") << "\n";
    for (const auto& path : job.value("paths", nlohmann::json::array())) {
      std::cout << "    " << path.get<std::string>() << "\n";
    }
  }
  return 0;
}

}  // namespace CorvalinTool
