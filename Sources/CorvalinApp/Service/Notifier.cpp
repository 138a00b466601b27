// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Service/Notifier.h"

#include <algorithm>
#include <cmath>

#include "CorvalinBase/Corvalin.h"
#include "CorvalinText/Translation.h"

namespace CorvalinApp {
namespace {

using namespace CorvalinBase::RequestChannel;

using CorvalinText::format;
using CorvalinText::plural;

std::string number(std::size_t n) { return std::to_string(n); }

// Translators: a file's name in quotes, "“holiday.jpg”".
std::string named(const std::string& path) { return format(_("“%s”"), {lastComponent(path)}); }

// A line of the body: an item's name and what its converter said (a reason, a note), the latter in
// the person's language where the catalogue has it.
std::string itemLine(const Item& item) {
  // Translators: one line of a notification: a file's name, then what happened to it.
  return format(_("“%1$s”: %2$s"), {lastComponent(item.path), _(item.message.c_str())});
}

// "and 3 more", after the lines shown.
std::string more(std::size_t n) {
  // Translators: the last line of a notification listing only some of the files.
  return format(plural("and %lu more", "and %lu more", n), {number(n)});
}

// Progress, final result and withdrawal build their notification id here, so the final notice
// takes the place of the progress one and undo() can withdraw it by job id alone.
std::string notificationId(const std::string& jobId) { return "job-" + jobId; }


// Runs work once on the global default main context. GLib may call it at once when the calling
// thread already owns that context, so callers must not hold mutex_ here: the work locks it again.
template <class F>
void onMain(F work) {
  // The heap copy belongs to GLib after the call below; the destroy callback deletes it once the
  // work has run.
  auto* payload = new F(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) {
        // The lambda is called from GLib's C code, which an exception must not unwind through.
        try {
          (*static_cast<F*>(data))();
        } catch (...) {
          // A notification that cannot be shown is no reason to end the converter.
        }
        return G_SOURCE_REMOVE;
      },
      payload, [](gpointer data) { delete static_cast<F*>(data); });
}

}  // namespace

// Sorts the result into one of four titles, then builds the body from problems, notes and, for a
// clean job with several outputs, file names. jobEnded() asks speaksFor() first, so a job with
// neither outputs nor problems gets here through it only when cancelled.
Notifier::Text Notifier::describe(const JobResult& result) {
  const auto& items = result.reply.items;
  // These pointers refer into result, which outlives them; nothing is copied.
  std::vector<const Item*> problems;
  for (const auto& item : items) {
    if (item.status == Status::failed || item.status == Status::notConverted) problems.push_back(&item);
  }
  Text text;
  // A cancelled job that still made files falls through and is described by what it made.
  if (result.cancelled && result.outputs.empty()) {
    text.title = _("Conversion cancelled");
  } else if (problems.empty()) {
    const std::size_t made = result.outputs.size();
    text.title = made == 1 ? format(_("Made “%s”"), {lastComponent(result.outputs.front())})
                           : format(plural("Made %lu file", "Made %lu files", made), {number(made)});
  } else if (result.outputs.empty()) {
    // Nothing was made: a single problem item is named in the title, several get the general
    // wording and are named in the body.
    text.title = problems.size() == 1
                     ? format(_("“%s” was not converted"), {lastComponent(problems.front()->path)})
                     : std::string(_("Nothing was converted"));
  } else {
    // Translators: a notification's title: how many of the selected items became files.
    text.title = format(plural("%1$lu of %2$lu item converted", "%1$lu of %2$lu items converted",
                               items.size()),
                        {number(items.size() - problems.size()), number(items.size())});
  }
  // Problems go in first, so the cap on lines below cuts notes and file names before it cuts
  // failures.
  std::vector<std::string> lines;
  for (const auto* item : problems) lines.push_back(itemLine(*item));
  // A converted item's note (what its converter assumed or left out) is said as well; the items of
  // one combined output share theirs, which is said once.
  std::vector<const Item*> noted;
  for (const auto& item : items) {
    if (item.status != Status::converted || item.message.empty()) continue;
    // Both message and outputs must match: three images combined into one file with the same note
    // give one line, while two separate conversions with equal notes give two.
    const bool said = std::any_of(noted.begin(), noted.end(), [&](const Item* other) {
      return other->message == item.message && other->outputs == item.outputs;
    });
    if (said) continue;
    noted.push_back(&item);
    lines.push_back(itemLine(item));
  }
  // With one output the title already names it, and with problems the lines are left to them and
  // the notes.
  if (problems.empty() && result.outputs.size() > 1) {
    for (const auto& output : result.outputs) lines.push_back(lastComponent(output));
  }
  constexpr std::size_t shown = 5;
  for (std::size_t i = 0; i < lines.size() && i < shown; ++i) {
    text.body += (i ? "\n" : "") + lines[i];
  }
  // Seven lines, for example, show the first five and then "and 2 more".
  if (lines.size() > shown) text.body += "\n" + more(lines.size() - shown);
  return text;
}

Notifier::Text Notifier::describeProgress(const JobStatus& status) {
  Text text;
  const std::size_t count = status.paths.size();
  text.title = count == 1 ? format(_("Converting “%s”…"), {lastComponent(status.paths.front())})
                          : format(plural("Converting %lu item…", "Converting %lu items…", count),
                                   {number(count)});
  // Rounding down keeps 0.996 at 99%, so 100% appears only once progress reaches 1; anything from
  // 0 up to just under 0.01 gives 0 and reads as "Starting".
  const int percent = static_cast<int>(std::floor(status.progress * 100));
  // An engine that reports nothing before it ends (a document engine's first start) is shown as
  // starting, never as done.
  // Translators: a conversion's progress, "40% done".
  text.body = percent == 0 ? std::string(_("Starting"))
                           : format(_("%lu%% done"), {std::to_string(percent)});
  if (status.tasks > 1) {
    // Translators: follows "40% done" or "Starting": how many of the job's tasks have ended.
    text.body += format(plural(", %1$lu of %2$lu finished", ", %1$lu of %2$lu finished",
                               static_cast<unsigned long>(status.tasks)),
                        {std::to_string(status.tasksEnded), std::to_string(status.tasks)});
  }
  return text;
}

// A job without sources still counts in the title but adds no line to the body, since it has no
// file to name.
Notifier::Text Notifier::describeInterrupted(const std::vector<std::vector<std::string>>& sources) {
  Text text;
  text.title = sources.size() == 1
                   ? std::string(_("A conversion was interrupted"))
                   : format(plural("%lu conversion was interrupted", "%lu conversions were interrupted",
                                   sources.size()),
                            {number(sources.size())});
  std::vector<std::string> lines;
  for (const auto& job : sources) {
    if (job.empty()) continue;
    // A job of three files reads as its first name "and 2 other items"; a job of one is just the
    // quoted name.
    const std::size_t others = job.size() - 1;
    // Translators: a job that was interrupted: its first file, and how many more it held.
    lines.push_back(others == 0 ? named(job.front())
                                : format(plural("“%1$s” and %2$lu other item",
                                                "“%1$s” and %2$lu other items", others),
                                         {lastComponent(job.front()), number(others)}));
  }
  constexpr std::size_t shown = 4;
  for (std::size_t i = 0; i < lines.size() && i < shown; ++i) text.body += (i ? "\n" : "") + lines[i];
  if (lines.size() > shown) text.body += "\n" + more(lines.size() - shown);
  // The closing sentence is added whatever came before, so the body is non-empty even when no job
  // could be named; the line break is left out in that case.
  text.body += std::string(text.body.empty() ? "" : "\n") +
               _("The converter ended before they were done; nothing half-made was left behind.");
  return text;
}

// The order of the tests matters: quiet silences even a cancelled or failed job, and palette, undo
// and ping stay silent whatever their result. After those, a cancelled job speaks even if it made
// nothing.
bool Notifier::speaksFor(const JobResult& result) {
  if (result.request.quiet) return false;
  if (result.request.action == Action::palette || result.request.action == Action::undo ||
      result.request.action == Action::ping) {
    return false;
  }
  if (result.cancelled) return true;
  const bool problem = std::any_of(result.reply.items.begin(), result.reply.items.end(), [](const Item& item) {
    return item.status == Status::failed || item.status == Status::notConverted;
  });
  return problem || !result.outputs.empty();
}

// The application pointer is stored without taking a reference, so the caller has to keep the
// application alive as long as the notifier.
Notifier::Notifier(GApplication* app, Undo undo) : app_(app), undo_(std::move(undo)) {}

Notifier::~Notifier() = default;

void Notifier::setGate(std::function<bool()> gate) {
  std::lock_guard lock(mutex_);
  gate_ = std::move(gate);
}

// The gate is copied under the lock and called after it is released, so a gate that is slow or
// calls setGate() does not block or deadlock on mutex_. Without a gate everything is allowed.
bool Notifier::allowed() {
  std::function<bool()> gate;
  {
    std::lock_guard lock(mutex_);
    gate = gate_;
  }
  return !gate || gate();
}

// Sending under an id already on show replaces that notification. The caller keeps its own
// reference to the notification and releases it afterwards.
void Notifier::send(const std::string& id, GNotification* notification) {
  GIcon* icon = g_themed_icon_new(std::string(CorvalinBase::Corvalin::bundleIdentifier).c_str());
  g_notification_set_icon(notification, icon);
  // The notification holds its own reference to the icon, so this one is dropped.
  g_object_unref(icon);
  g_application_send_notification(app_, id.c_str(), notification);
}

void Notifier::install() {
  const auto add = [this](const char* name, void (Notifier::*method)(const std::string&)) {
    // The string parameter is the job id that sendEnded() sets as the target of its buttons.
    GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE_STRING);
    // A C callback cannot capture, so the notifier and the method travel as user data. GLib
    // deletes the binding together with the signal's closure.
    struct Binding {
      Notifier* notifier;
      void (Notifier::*method)(const std::string&);
    };
    g_signal_connect_data(
        action, "activate",
        G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
          auto* binding = static_cast<Binding*>(data);
          try {
            (binding->notifier->*binding->method)(g_variant_get_string(parameter, nullptr));
          } catch (...) {
          }
        }),
        new Binding{this, method}, [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); },
        GConnectFlags(0));
    // Actions in the application's own map are addressed with the "app." prefix, which is how the
    // notifications name them. The map takes its own reference.
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
  };
  add("show-in-files", &Notifier::showInFiles);
  add("open", &Notifier::open);
  add("undo", &Notifier::undo);
}

void Notifier::jobEnded(const JobResult& result) {
  if (!speaksFor(result)) {
    std::lock_guard lock(mutex_);
    // Removing the entry also stops a progress notice still waiting for the main context, because
    // sendProgress() looks for it before sending.
    shownProgress_.erase(result.request.id);
    return;
  }
  // The result is captured by copy because the work may run after this call has returned.
  onMain([this, result] { sendEnded(result); });
}

// Filters on the calling thread, so that updates with nothing to show do not reach the main
// context. Jobs that are quiet, younger than progressDelay or neither convert nor combine are
// dropped first.
void Notifier::jobProgress(const JobStatus& status) {
  if (status.quiet || status.seconds < progressDelay) return;
  if (status.action != Action::convert && status.action != Action::combine) return;
  {
    std::lock_guard lock(mutex_);
    // A job's first update creates its entry; an `at` of 0 means nothing was recorded yet, so that
    // update skips both limits below.
    auto& shown = shownProgress_[status.id];
    const gint64 now = g_get_monotonic_time();
    // At most every few seconds, and only when there is something new to say: the desktop has
    // better things to do than redraw every percent.
    if (shown.at != 0) {
      // The clock counts microseconds, so an interval of 3.0 seconds becomes 3000000.
      if (now - shown.at < static_cast<gint64>(progressInterval * 1e6)) return;
      // Whole percents are compared: going from 0.412 to 0.418 stays at 41 and is skipped, 0.42
      // goes through.
      if (std::floor(status.progress * 100) <= std::floor(shown.progress * 100)) return;
    }
    shown.at = now;
    shown.progress = status.progress;
  }
  onMain([this, status] { sendProgress(status); });
}

void Notifier::jobsInterrupted(const std::vector<std::vector<std::string>>& sources) {
  if (sources.empty()) return;
  onMain([this, sources] {
    if (!allowed()) return;
    const Text text = describeInterrupted(sources);
    GNotification* notification = g_notification_new(text.title.c_str());
    g_notification_set_body(notification, text.body.c_str());
    // The button is offered only when the application has the action, since it would otherwise
    // lead nowhere.
    if (g_action_map_lookup_action(G_ACTION_MAP(app_), "show-details") != nullptr) {
      g_notification_add_button(notification, _("Show Details"), "app.show-details");
      g_notification_set_default_action(notification, "app.show-details");
    }
    // With one fixed id, a later notice of this kind replaces the earlier one.
    send("interrupted", notification);
    g_object_unref(notification);
  });
}

void Notifier::sendEnded(const JobResult& result) {
  const Text text = describe(result);
  {
    std::lock_guard lock(mutex_);
    // From here on a progress update still queued finds no entry and cannot overwrite the final
    // notice.
    shownProgress_.erase(result.request.id);
    // The buttons carry just the job id, so the outputs have to be stored before the notification
    // is sent. They are kept even if the gate then refuses it.
    outputs_[result.request.id] = result.outputs;
    while (outputs_.size() > 256) outputs_.erase(outputs_.begin());
  }
  if (!allowed()) return;
  GNotification* notification = g_notification_new(text.title.c_str());
  if (!text.body.empty()) g_notification_set_body(notification, text.body.c_str());
  const char* id = result.request.id.c_str();
  if (!result.outputs.empty()) {
    g_notification_add_button_with_target(notification, _("Show in Files"), "app.show-in-files", "s",
                                          id);
    // open() acts on exactly one output, so the button appears under the same condition.
    if (result.outputs.size() == 1) {
      g_notification_add_button_with_target(notification, _("Open"), "app.open", "s", id);
    }
    g_notification_add_button_with_target(notification, _("Undo"), "app.undo", "s", id);
    // The default action is what a click on the notification itself does.
    g_notification_set_default_action_and_target(notification, "app.show-in-files", "s", id);
  } else if (g_action_map_lookup_action(G_ACTION_MAP(app_), "show-details") != nullptr) {
    g_notification_add_button(notification, _("Show Details"), "app.show-details");
    g_notification_set_default_action(notification, "app.show-details");
  }
  send(notificationId(result.request.id), notification);
  g_object_unref(notification);
}

void Notifier::sendProgress(const JobStatus& status) {
  {
    // The job may have ended between jobProgress() queueing this and the main context running it,
    // hence the second look.
    std::lock_guard lock(mutex_);
    if (!shownProgress_.contains(status.id)) return;  // ended meanwhile
  }
  if (!allowed()) return;
  const Text text = describeProgress(status);
  GNotification* notification = g_notification_new(text.title.c_str());
  g_notification_set_body(notification, text.body.c_str());
  g_notification_set_priority(notification, G_NOTIFICATION_PRIORITY_LOW);
  if (g_action_map_lookup_action(G_ACTION_MAP(app_), "show-details") != nullptr) {
    g_notification_add_button(notification, _("Show Details"), "app.show-details");
    g_notification_set_default_action(notification, "app.show-details");
  }
  send(notificationId(status.id), notification);
  g_object_unref(notification);
}

void Notifier::open(const std::string& jobId) {
  std::vector<std::string> outputs;
  {
    std::lock_guard lock(mutex_);
    // The list is copied so that the launch below runs without the lock. An unknown job id leaves
    // it empty, and nothing is opened.
    if (auto it = outputs_.find(jobId); it != outputs_.end()) outputs = it->second;
  }
  if (outputs.size() != 1) return;
  gchar* uri = g_filename_to_uri(outputs.front().c_str(), nullptr, nullptr);
  // g_filename_to_uri() gives null for a path that is not absolute, for instance.
  if (uri == nullptr) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    CorvalinBase::Corvalin::logger("converter").notice("“" + outputs.front() + "” could not be opened: " + error->message);
    g_clear_error(&error);
  }
  g_free(uri);
}

void Notifier::showInFiles(const std::string& jobId) {
  std::vector<std::string> outputs;
  {
    std::lock_guard lock(mutex_);
    if (auto it = outputs_.find(jobId); it != outputs_.end()) outputs = it->second;
  }
  if (outputs.empty()) return;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& output : outputs) {
    gchar* uri = g_filename_to_uri(output.c_str(), nullptr, nullptr);
    // A path that cannot become a URI is skipped; the others are still shown.
    if (uri != nullptr) g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  GDBusConnection* bus = g_application_get_dbus_connection(app_);
  if (bus == nullptr) return;
  // The call does not wait: with no callback, the file manager's answer or a failure is ignored.
  // "(ass)" is an array of strings followed by one string, and building it consumes the builder.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, nullptr, nullptr);
}

void Notifier::undo(const std::string& jobId) {
  std::vector<std::string> outputs;
  {
    std::lock_guard lock(mutex_);
    if (auto it = outputs_.find(jobId); it != outputs_.end()) {
      // The outputs are taken out and the entry erased under one lock, so a second press finds
      // nothing and returns before undo_ is called again. The Open and Show in Files buttons of
      // this job then find nothing either.
      outputs = std::move(it->second);
      outputs_.erase(it);
    }
  }
  if (outputs.empty()) return;
  undo_(outputs);
  // The notice goes last, after undo_ has returned; if undo_ throws, it stays on show.
  g_application_withdraw_notification(app_, notificationId(jobId).c_str());
}

}  // namespace CorvalinApp
