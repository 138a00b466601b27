// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Service/Notifier.h"

#include <algorithm>
#include <cmath>

#include "CorvalinBase/Corvalin.h"

namespace CorvalinApp {
namespace {

using namespace CorvalinBase::RequestChannel;

std::string named(const std::string& path) { return "“" + lastComponent(path) + "”"; }

std::string notificationId(const std::string& jobId) { return "job-" + jobId; }

std::string countOf(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

template <class F>
void onMain(F work) {
  auto* payload = new F(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) {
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

Notifier::Text Notifier::describe(const JobResult& result) {
  const auto& items = result.reply.items;
  std::vector<const Item*> problems;
  for (const auto& item : items) {
    if (item.status == Status::failed || item.status == Status::notConverted) problems.push_back(&item);
  }
  Text text;
  if (result.cancelled && result.outputs.empty()) {
    text.title = "Conversion cancelled";
  } else if (problems.empty()) {
    text.title = result.outputs.size() == 1 ? "Made " + named(result.outputs.front())
                                            : "Made " + countOf(result.outputs.size(), "file", "files");
  } else if (result.outputs.empty()) {
    text.title = problems.size() == 1 ? named(problems.front()->path) + " was not converted"
                                      : "Nothing was converted";
  } else {
    text.title = std::to_string(items.size() - problems.size()) + " of " +
                 countOf(items.size(), "item", "items") + " converted";
  }
  std::vector<std::string> lines;
  for (const auto* item : problems) lines.push_back(named(item->path) + ": " + item->message);
  // A converted item's note (what its converter assumed or left out) is said as well; the items of
  // one combined output share theirs, which is said once.
  std::vector<const Item*> noted;
  for (const auto& item : items) {
    if (item.status != Status::converted || item.message.empty()) continue;
    const bool said = std::any_of(noted.begin(), noted.end(), [&](const Item* other) {
      return other->message == item.message && other->outputs == item.outputs;
    });
    if (said) continue;
    noted.push_back(&item);
    lines.push_back(named(item.path) + ": " + item.message);
  }
  if (problems.empty() && result.outputs.size() > 1) {
    for (const auto& output : result.outputs) lines.push_back(lastComponent(output));
  }
  constexpr std::size_t shown = 5;
  for (std::size_t i = 0; i < lines.size() && i < shown; ++i) {
    text.body += (i ? "\n" : "") + lines[i];
  }
  if (lines.size() > shown) text.body += "\nand " + std::to_string(lines.size() - shown) + " more";
  return text;
}

Notifier::Text Notifier::describeProgress(const JobStatus& status) {
  Text text;
  text.title = "Converting " + countOf(status.paths.size(), "item", "items") + "…";
  text.body = std::to_string(static_cast<int>(std::floor(status.progress * 100))) + "% done";
  if (status.tasks > 1) {
    text.body += ", " + std::to_string(status.tasksEnded) + " of " + std::to_string(status.tasks) + " finished";
  }
  return text;
}

Notifier::Notifier(GApplication* app, Undo undo) : app_(app), undo_(std::move(undo)) {}

Notifier::~Notifier() = default;

void Notifier::install() {
  const auto add = [this](const char* name, void (Notifier::*method)(const std::string&)) {
    GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE_STRING);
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
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
  };
  add("show-in-files", &Notifier::showInFiles);
  add("undo", &Notifier::undo);
}

void Notifier::jobEnded(const JobResult& result) {
  if (result.request.quiet) return;
  onMain([this, result] { sendEnded(result); });
}

void Notifier::jobProgress(const JobStatus& status) {
  if (status.quiet || status.seconds < progressDelay) return;
  {
    std::lock_guard lock(mutex_);
    auto& shown = shownProgress_[status.id];
    // Whole tenths only: the desktop has better things to do than redraw every percent.
    if (std::floor(status.progress * 10) <= std::floor(shown * 10) && shown > 0) return;
    shown = std::max(status.progress, 0.001);
  }
  onMain([this, status] { sendProgress(status); });
}

void Notifier::sendEnded(const JobResult& result) {
  const Text text = describe(result);
  {
    std::lock_guard lock(mutex_);
    shownProgress_.erase(result.request.id);
    outputs_[result.request.id] = result.outputs;
    while (outputs_.size() > 256) outputs_.erase(outputs_.begin());
  }
  GNotification* notification = g_notification_new(text.title.c_str());
  if (!text.body.empty()) g_notification_set_body(notification, text.body.c_str());
  if (!result.outputs.empty()) {
    g_notification_add_button_with_target(notification, "Show in Files", "app.show-in-files", "s",
                                          result.request.id.c_str());
    g_notification_add_button_with_target(notification, "Undo", "app.undo", "s",
                                          result.request.id.c_str());
    g_notification_set_default_action_and_target(notification, "app.show-in-files", "s",
                                                  result.request.id.c_str());
  }
  g_application_send_notification(app_, notificationId(result.request.id).c_str(), notification);
  g_object_unref(notification);
}

void Notifier::sendProgress(const JobStatus& status) {
  {
    std::lock_guard lock(mutex_);
    if (!shownProgress_.contains(status.id)) return;  // ended meanwhile
  }
  const Text text = describeProgress(status);
  GNotification* notification = g_notification_new(text.title.c_str());
  g_notification_set_body(notification, text.body.c_str());
  g_notification_set_priority(notification, G_NOTIFICATION_PRIORITY_LOW);
  g_application_send_notification(app_, notificationId(status.id).c_str(), notification);
  g_object_unref(notification);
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
    if (uri != nullptr) g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  GDBusConnection* bus = g_application_get_dbus_connection(app_);
  if (bus == nullptr) return;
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
      outputs = std::move(it->second);
      outputs_.erase(it);
    }
  }
  if (outputs.empty()) return;
  undo_(outputs);
  g_application_withdraw_notification(app_, notificationId(jobId).c_str());
}

}  // namespace CorvalinApp
