// SPDX-License-Identifier: GPL-3.0-or-later
// corvalin-conversions: the converter's Conversions window (GTK 4, libadwaita), a program of its
// own, so the converter itself needs no display and never loads GTK. It shows the jobs of the
// running converter's session (app.corvalin.Corvalin.Jobs.Session over the session bus, read
// again at each Changed signal): running and waiting ones with their sources, target, a progress
// bar fed by the engine's own progress (activity only, while an engine has not said anything yet),
// elapsed and remaining time and a Cancel button (Jobs.Cancel); ended ones with their outputs,
// each with Open and Show in Files (org.freedesktop.FileManager1.ShowItems), each failed item with
// its reason, and the jobs a converter that ended mid-job left unfinished. Closing the window ends
// only the window: the jobs go on, and their notifications still come.
//
// The converter starts it (its desktop entry's activation, a notification's "Show Details", a slow
// job); the converter's Present signal raises it. The open window owns the bus name
// app.corvalin.Corvalin.Conversions: the converter raises that one instead of starting another,
// and a second window started by hand hands over to the first and ends. It carries the application's identity
// (application id app.corvalin.Corvalin, not unique: the converter owns that name) and icon. The
// primary menu opens the preferences (PreferencesWindow.h); --preferences opens them at once.
//
// Test hook: --test-control reads commands on stdin, one a line, and answers each with one JSON
// line on stdout, read back from the widgets:
//   dump                 the window: {"refreshes", "converter", "empty", "jobs": [{"id", "state",
//                        "title", "detail", "progress" (the bar's fraction, null without a bar),
//                        "cancel" (the button's accessible name, null without one), "outputs":
//                        [{"name", "buttons": [accessible names]}], "problems": [texts]}]}
//   cancel ID            activates that job's Cancel button
//   preferences          opens the preferences window
//   set KEY VALUE        sets the preferences control bound to KEY as a person would, then
//                        answers the key's value as a new GSettings object reads it
//   choices KEY          the labels of the preferences' choice bound to KEY, in order ("preset-target":
//                        the formats of the preset form)
//   page N               shows the preferences' page N (from 0) and, once it is laid out,
//                        answers {"ok", "title", "cut": [texts shown shortened, with an ellipsis]};
//                        "ok" is false past the last page
//   quit                 closes the windows
//
// Exit status: 0, or 3 without a display.
#include <adwaita.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvalinApp/Window/PreferencesWindow.h"
#include "CorvalinBase/Corvalin.h"

#include "CorvalinText/Translation.h"

namespace {

constexpr const char* appId = "app.corvalin.Corvalin";
constexpr const char* jobsPath = "/app/corvalin/Corvalin/Jobs";
constexpr const char* jobsInterface = "app.corvalin.Corvalin.Jobs";
// Owned by the open window, so that the converter raises it rather than start another.
constexpr const char* windowName = "app.corvalin.Corvalin.Conversions";

struct JobRow {
  std::string state;
  bool active = false;
  GtkWidget* row = nullptr;
  GtkWidget* title = nullptr;
  GtkWidget* detail = nullptr;
  GtkWidget* bar = nullptr;
  guint pulsing = 0;  // the bar's tick callback while its engine has not said how far it is
  GtkWidget* cancel = nullptr;
};

struct Window {
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* preferences = nullptr;
  GDBusConnection* bus = nullptr;
  GtkWidget* stack = nullptr;
  GtkWidget* empty = nullptr;
  GtkWidget* activeGroup = nullptr;
  GtkWidget* activeList = nullptr;
  GtkWidget* finishedGroup = nullptr;
  GtkWidget* finishedList = nullptr;
  std::map<std::string, JobRow> rows;
  bool converter = false;
  bool reading = false;
  bool readAgain = false;
  int refreshes = 0;
  bool openPreferences = false;
  bool testControl = false;
  GDataInputStream* commands = nullptr;
};

// Sets a control's accessible name, and keeps it where the test hook reads it back (GTK 4.8 has
// no getter for accessible properties).
void name(GtkWidget* widget, const std::string& text) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, text.c_str(), -1);
  g_object_set_data_full(G_OBJECT(widget), "accessible-name", g_strdup(text.c_str()), g_free);
}

std::string accessibleName(GtkWidget* widget) {
  const char* text = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "accessible-name"));
  return text != nullptr ? text : "";
}

std::string clock(double seconds) {
  const long total = std::lround(std::max(0.0, seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

// "clip.mkv", "a.png and b.png", "a.png, b.png and c.png", "a.png, b.png, c.png and 4 more".
std::string sourcesText(const nlohmann::json& job) {
  std::vector<std::string> names;
  for (const auto& n : job.value("sources", nlohmann::json::array())) {
    if (n.is_string()) names.push_back(n.get<std::string>());
  }
  const std::size_t count = std::max<std::size_t>(job.value("sourceCount", std::size_t{0}), names.size());
  using CorvalinText::format;
  if (names.empty()) {
    return format(CorvalinText::plural("%lu item", "%lu items", count), {std::to_string(count)});
  }
  std::string text = names.front();
  if (count > names.size()) {
    for (std::size_t i = 1; i < names.size(); ++i) text += ", " + names[i];
    const std::size_t more = count - names.size();
    // Translators: %1$s lists some files' names, "a.png, b.png"; %2$lu counts the others.
    return format(CorvalinText::plural("%1$s and %2$lu more", "%1$s and %2$lu more", more),
                  {text, std::to_string(more)});
  }
  for (std::size_t i = 1; i < names.size(); ++i) {
    // Translators: the last two of a list of names, "a.png, b.png and c.png".
    text = i + 1 == names.size() ? format(_("%1$s and %2$s"), {text, names[i]}) : text + ", " + names[i];
  }
  return text;
}

std::string titleOf(const nlohmann::json& job) {
  const std::string target = job.value("target", "");
  return target.empty() ? sourcesText(job) : sourcesText(job) + " → " + target;
}

std::string detailOf(const nlohmann::json& job) {
  const std::string state = job.value("state", "");
  const double seconds = job.value("seconds", 0.0);
  using CorvalinText::format;
  if (state == "queued") return _("Waiting for its turn");
  if (state == "running") {
    std::string text = job.value("progress", 0.0) < 0 ? _("Starting") : _("Converting");
    // Translators: how long a conversion has run, "0:42 elapsed".
    text += " · " + format(_("%s elapsed"), {clock(seconds)});
    const auto left = job.find("remaining");
    if (left != job.end() && left->is_number()) {
      // Translators: how long a conversion should still take, "about 1:10 left".
      text += " · " + format(_("about %s left"), {clock(left->get<double>())});
    }
    return text;
  }
  if (state == "cancelled") {
    return job.value("outputCount", 0) > 0 ? _("Cancelled; what was made is kept") : _("Cancelled");
  }
  if (state == "interrupted") {
    return _("The converter ended before this conversion was done; nothing half-made was left behind.");
  }
  if (state == "failed") {
    const auto items = job.value("itemCount", std::size_t{0});
    return format(CorvalinText::plural("%1$lu of %2$lu item converted", "%1$lu of %2$lu items converted", items),
                  {std::to_string(job.value("convertedCount", std::size_t{0})), std::to_string(items)}) +
           " · " + clock(seconds);
  }
  // Translators: how long a finished conversion took, "Done in 0:42".
  return format(_("Done in %s"), {clock(seconds)});
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void openOutput(GtkButton* button, gpointer) {
  const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "path"));
  GFile* file = g_file_new_for_path(path);
  gchar* uri = g_file_get_uri(file);
  gtk_show_uri(GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(button))), uri, GDK_CURRENT_TIME);
  g_free(uri);
  g_object_unref(file);
}

void showInFiles(GtkButton* button, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "path"));
  gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
  if (uri == nullptr) return;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  g_dbus_connection_call(w->bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
}

void cancelJob(GtkButton* button, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "job"));
  gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
  g_dbus_connection_call(w->bus, appId, jobsPath, jobsInterface, "Cancel", g_variant_new("(s)", id),
                         G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                         nullptr, nullptr);
}

GtkWidget* textLabel(const std::string& text, const char* css) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  if (css != nullptr) gtk_widget_add_css_class(label, css);
  return label;
}

JobRow makeRow(Window& w, const nlohmann::json& job, bool active) {
  JobRow r;
  r.active = active;
  r.state = job.value("state", "");
  const std::string id = job.value("id", "");
  const std::string title = titleOf(job);
  r.row = gtk_list_box_row_new();
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(r.row), FALSE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_margin_top(box, 10);
  gtk_widget_set_margin_bottom(box, 10);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(texts, TRUE);
  r.title = textLabel(title, "heading");
  r.detail = textLabel(detailOf(job), "dim-label");
  gtk_box_append(GTK_BOX(texts), r.title);
  gtk_box_append(GTK_BOX(texts), r.detail);
  gtk_box_append(GTK_BOX(top), texts);
  gtk_box_append(GTK_BOX(box), top);
  if (active) {
    r.cancel = gtk_button_new_with_mnemonic(_("_Cancel"));
    gtk_widget_set_valign(r.cancel, GTK_ALIGN_CENTER);
    name(r.cancel, CorvalinText::format(_("Cancel converting %s"), {sourcesText(job)}));
    g_object_set_data_full(G_OBJECT(r.cancel), "job", g_strdup(id.c_str()), g_free);
    g_signal_connect(r.cancel, "clicked", G_CALLBACK(cancelJob), &w);
    gtk_box_append(GTK_BOX(top), r.cancel);
    r.bar = gtk_progress_bar_new();
    name(r.bar, CorvalinText::format(_("Progress of %s"), {sourcesText(job)}));
    gtk_box_append(GTK_BOX(box), r.bar);
  } else {
    for (const auto& output : job.value("outputs", nlohmann::json::array())) {
      if (!output.is_string()) continue;
      const std::string path = output.get<std::string>();
      const std::string file = lastComponent(path);
      GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      gtk_widget_add_css_class(line, "output");
      GtkWidget* label = textLabel(file, nullptr);
      gtk_widget_set_hexpand(label, TRUE);
      gtk_box_append(GTK_BOX(line), label);
      GtkWidget* open = gtk_button_new_with_mnemonic(_("_Open"));
      name(open, CorvalinText::format(_("Open %s"), {file}));
      GtkWidget* show = gtk_button_new_with_label(_("Show in Files"));
      name(show, CorvalinText::format(_("Show %s in Files"), {file}));
      for (GtkWidget* button : {open, show}) {
        gtk_widget_add_css_class(button, "flat");
        g_object_set_data_full(G_OBJECT(button), "path", g_strdup(path.c_str()), g_free);
        gtk_box_append(GTK_BOX(line), button);
      }
      g_signal_connect(open, "clicked", G_CALLBACK(openOutput), &w);
      g_signal_connect(show, "clicked", G_CALLBACK(showInFiles), &w);
      g_object_set_data_full(G_OBJECT(line), "name", g_strdup(file.c_str()), g_free);
      gtk_box_append(GTK_BOX(box), line);
    }
    const auto outputCount = job.value("outputCount", std::size_t{0});
    const auto listed = job.value("outputs", nlohmann::json::array()).size();
    if (outputCount > listed) {
      const std::size_t more = outputCount - listed;
      gtk_box_append(GTK_BOX(box),
                     textLabel(CorvalinText::format(CorvalinText::plural("and %lu more", "and %lu more", more),
                                                    {std::to_string(more)}),
                               "dim-label"));
    }
    for (const auto& problem : job.value("problems", nlohmann::json::array())) {
      GtkWidget* label = textLabel(problem.value("name", "") + ": " + problem.value("reason", ""), "error");
      gtk_widget_add_css_class(label, "problem");
      gtk_box_append(GTK_BOX(box), label);
    }
  }
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(r.row), box);
  g_object_set_data_full(G_OBJECT(r.row), "job", g_strdup(id.c_str()), g_free);
  return r;
}

// Moves an activity bar on, a step every tenth of a second, while it is shown.
gboolean pulse(GtkWidget* bar, GdkFrameClock* clock, gpointer) {
  const gint64 now = gdk_frame_clock_get_frame_time(clock);
  const auto last = reinterpret_cast<gintptr>(g_object_get_data(G_OBJECT(bar), "pulsed"));
  if (now - last >= 100000) {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    g_object_set_data(G_OBJECT(bar), "pulsed", reinterpret_cast<gpointer>(static_cast<gintptr>(now)));
  }
  return G_SOURCE_CONTINUE;
}

void updateRow(JobRow& r, const nlohmann::json& job) {
  gtk_label_set_text(GTK_LABEL(r.detail), detailOf(job).c_str());
  r.state = job.value("state", "");
  if (r.bar != nullptr) {
    const double progress = job.value("progress", 0.0);
    if (progress < 0) {
      if (r.pulsing == 0) r.pulsing = gtk_widget_add_tick_callback(r.bar, pulse, nullptr, nullptr);
    } else {
      if (r.pulsing != 0) gtk_widget_remove_tick_callback(r.bar, r.pulsing);
      r.pulsing = 0;
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(r.bar), std::min(1.0, progress));
    }
  }
  if (r.cancel != nullptr && r.state == "cancelled") gtk_widget_set_sensitive(r.cancel, FALSE);
}

void showState(Window& w) {
  const bool anyActive = gtk_widget_get_first_child(w.activeList) != nullptr;
  const bool anyFinished = gtk_widget_get_first_child(w.finishedList) != nullptr;
  gtk_widget_set_visible(w.activeGroup, anyActive);
  gtk_widget_set_visible(w.finishedGroup, anyFinished);
  adw_status_page_set_description(
      ADW_STATUS_PAGE(w.empty), w.converter ? _("Conversions started from the file manager appear here.")
                                            : _("The converter is not running. Conversions started from "
                                                "the file manager appear here."));
  gtk_stack_set_visible_child_name(GTK_STACK(w.stack), anyActive || anyFinished ? "jobs" : "empty");
}

void apply(Window& w, const nlohmann::json& jobs) {
  std::map<std::string, bool> seen;
  std::vector<const nlohmann::json*> newFinished;
  for (const auto& job : jobs) {
    if (!job.is_object()) continue;
    const std::string id = job.value("id", "");
    const std::string state = job.value("state", "");
    const bool active = !job.value("ended", true);
    seen[id] = true;
    auto it = w.rows.find(id);
    if (it != w.rows.end() && it->second.active != active) {
      gtk_list_box_remove(GTK_LIST_BOX(it->second.active ? w.activeList : w.finishedList), it->second.row);
      w.rows.erase(it);
      it = w.rows.end();
    }
    if (it == w.rows.end()) {
      if (!active) {
        newFinished.push_back(&job);
        continue;
      }
      JobRow r = makeRow(w, job, true);
      gtk_list_box_append(GTK_LIST_BOX(w.activeList), r.row);
      it = w.rows.emplace(id, r).first;
    }
    updateRow(it->second, job);
  }
  // The list gives ended jobs newest first; each new one goes on top, oldest first.
  for (auto job = newFinished.rbegin(); job != newFinished.rend(); ++job) {
    JobRow r = makeRow(w, **job, false);
    gtk_list_box_prepend(GTK_LIST_BOX(w.finishedList), r.row);
    w.rows.emplace((*job)->value("id", ""), r);
  }
  for (auto it = w.rows.begin(); it != w.rows.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    gtk_list_box_remove(GTK_LIST_BOX(it->second.active ? w.activeList : w.finishedList), it->second.row);
    it = w.rows.erase(it);
  }
  ++w.refreshes;
  showState(w);
}

void read(Window& w);

void sessionRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->reading = false;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply != nullptr) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    const auto jobs = nlohmann::json::parse(text, nullptr, false);
    g_variant_unref(reply);
    if (jobs.is_array()) apply(*w, jobs);
  }
  if (w->readAgain) {
    w->readAgain = false;
    read(*w);
  }
}

// Reads the converter's session again; one call at a time, the last request always served.
void read(Window& w) {
  if (w.reading) {
    w.readAgain = true;
    return;
  }
  w.reading = true;
  g_dbus_connection_call(w.bus, appId, jobsPath, jobsInterface, "Session", nullptr,
                         G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
                         sessionRead, &w);
}

void openPreferences(Window& w) {
  if (!CorvalinWindow::preferencesAvailable()) return;
  if (w.preferences == nullptr) {
    w.preferences = CorvalinWindow::newPreferencesWindow(GTK_WINDOW(w.window));
    g_object_add_weak_pointer(G_OBJECT(w.preferences), reinterpret_cast<gpointer*>(&w.preferences));
  }
  gtk_window_present(GTK_WINDOW(w.preferences));
}

// ---- The test hook

nlohmann::json dump(Window& w) {
  nlohmann::json jobs = nlohmann::json::array();
  for (GtkWidget* list : {w.activeList, w.finishedList}) {
    for (GtkWidget* row = gtk_widget_get_first_child(list); row != nullptr; row = gtk_widget_get_next_sibling(row)) {
      const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(row), "job"));
      if (id == nullptr || !w.rows.contains(id)) continue;
      const JobRow& r = w.rows.at(id);
      nlohmann::json job = {{"id", id},
                            {"state", r.state},
                            {"title", gtk_label_get_text(GTK_LABEL(r.title))},
                            {"detail", gtk_label_get_text(GTK_LABEL(r.detail))},
                            {"progress", r.bar != nullptr ? nlohmann::json(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(r.bar)))
                                                          : nlohmann::json(nullptr)},
                            {"cancel", r.cancel != nullptr ? nlohmann::json(accessibleName(r.cancel)) : nlohmann::json(nullptr)},
                            {"outputs", nlohmann::json::array()},
                            {"problems", nlohmann::json::array()}};
      GtkWidget* box = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(r.row));
      for (GtkWidget* child = gtk_widget_get_first_child(box); child != nullptr; child = gtk_widget_get_next_sibling(child)) {
        if (gtk_widget_has_css_class(child, "output")) {
          nlohmann::json buttons = nlohmann::json::array();
          for (GtkWidget* b = gtk_widget_get_first_child(child); b != nullptr; b = gtk_widget_get_next_sibling(b)) {
            if (GTK_IS_BUTTON(b)) buttons.push_back(accessibleName(b));
          }
          job["outputs"].push_back({{"name", static_cast<const char*>(g_object_get_data(G_OBJECT(child), "name"))},
                                    {"buttons", buttons}});
        } else if (gtk_widget_has_css_class(child, "problem")) {
          job["problems"].push_back(gtk_label_get_text(GTK_LABEL(child)));
        }
      }
      jobs.push_back(std::move(job));
    }
  }
  return {{"refreshes", w.refreshes},
          {"converter", w.converter},
          {"empty", g_strcmp0(gtk_stack_get_visible_child_name(GTK_STACK(w.stack)), "empty") == 0},
          {"jobs", jobs}};
}

nlohmann::json command(Window& w, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "dump") return dump(w);
  if (verb == "cancel") {
    const auto it = w.rows.find(rest);
    if (it == w.rows.end() || it->second.cancel == nullptr) return {{"ok", false}};
    return {{"ok", static_cast<bool>(gtk_widget_activate(it->second.cancel))}};
  }
  if (verb == "preferences") {
    openPreferences(w);
    return {{"ok", w.preferences != nullptr}};
  }
  if (verb == "set") {
    const auto gap = rest.find(' ');
    const std::string key = rest.substr(0, gap);
    const std::string value = gap == std::string::npos ? "" : rest.substr(gap + 1);
    GtkWidget* control = CorvalinWindow::findControl(w.preferences, key);
    if (control == nullptr || !CorvalinWindow::setControl(control, value)) return {{"ok", false}};
    GSettings* fresh = g_settings_new(appId);
    GVariant* stored = g_settings_get_value(fresh, key.c_str());
    gchar* printed = g_variant_print(stored, FALSE);
    nlohmann::json answer = {{"ok", true}, {"value", printed}};
    g_free(printed);
    g_variant_unref(stored);
    g_object_unref(fresh);
    return answer;
  }
  if (verb == "choices") {
    GtkWidget* control = CorvalinWindow::findControl(w.preferences, rest);
    if (control == nullptr || !ADW_IS_COMBO_ROW(control)) return {{"ok", false}};
    GListModel* model = adw_combo_row_get_model(ADW_COMBO_ROW(control));
    nlohmann::json labels = nlohmann::json::array();
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
      labels.push_back(gtk_string_list_get_string(GTK_STRING_LIST(model), i));
    }
    return {{"ok", true}, {"choices", labels}};
  }
  if (verb == "quit") {
    if (w.preferences != nullptr) gtk_window_destroy(GTK_WINDOW(w.preferences));
    gtk_window_destroy(GTK_WINDOW(w.window));
    return {{"ok", true}};
  }
  return {{"ok", false}, {"error", "unknown command"}};
}

void nextCommand(Window& w);

// The preferences' pages, in order (not the window's own untitled one for search results).
std::vector<GtkWidget*> pagesBelow(GtkWidget* widget) {
  if (ADW_IS_PREFERENCES_PAGE(widget)) {
    const char* title = adw_preferences_page_get_title(ADW_PREFERENCES_PAGE(widget));
    if (title != nullptr && *title != '\0') return {widget};
    return {};
  }
  std::vector<GtkWidget*> pages;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    for (GtkWidget* page : pagesBelow(child)) pages.push_back(page);
  }
  return pages;
}

// The answer to "page N", given once the page has been laid out (two frames after it was shown).
struct PageAnswer {
  Window* w;
  GtkWidget* page;
  int frames = 0;
};

gboolean pageShown(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto* answer = static_cast<PageAnswer*>(data);
  if (++answer->frames < 2) return G_SOURCE_CONTINUE;
  const nlohmann::json reply = {{"ok", true},
                                {"title", adw_preferences_page_get_title(ADW_PREFERENCES_PAGE(answer->page))},
                                {"cut", CorvalinWindow::shortenedTexts(answer->w->preferences)}};
  std::cout << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  nextCommand(*answer->w);
  delete answer;
  return G_SOURCE_REMOVE;
}

// Shows page N of the preferences; true when its answer comes later, from pageShown.
bool showPage(Window& w, const std::string& number) {
  if (w.preferences == nullptr) return false;
  const auto pages = pagesBelow(w.preferences);
  const std::size_t n = std::strtoul(number.c_str(), nullptr, 10);
  if (n >= pages.size()) return false;
  adw_preferences_window_set_visible_page(ADW_PREFERENCES_WINDOW(w.preferences),
                                          ADW_PREFERENCES_PAGE(pages[n]));
  gtk_widget_add_tick_callback(w.preferences, pageShown, new PageAnswer{&w, pages[n]}, nullptr);
  return true;
}

void commandRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gsize length = 0;
  gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  if (line == nullptr) return;  // stdin closed: the tests are done with the hook
  if (g_str_has_prefix(line, "page ")) {
    const bool later = showPage(*w, line + 5);
    g_free(line);
    if (later) return;
    std::cout << nlohmann::json{{"ok", false}}.dump() << std::endl;
    nextCommand(*w);
    return;
  }
  const auto answer = command(*w, line);
  g_free(line);
  std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  nextCommand(*w);
}

void nextCommand(Window& w) {
  g_data_input_stream_read_line_async(w.commands, G_PRIORITY_DEFAULT, nullptr, commandRead, &w);
}

// ---- The window

void build(Window& w) {
  w.window = adw_application_window_new(w.app);
  gtk_window_set_title(GTK_WINDOW(w.window), _("Conversions"));
  gtk_window_set_default_size(GTK_WINDOW(w.window), 640, 560);
  gtk_window_set_icon_name(GTK_WINDOW(w.window), appId);
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* header = adw_header_bar_new();
  GMenu* menu = g_menu_new();
  g_menu_append(menu, _("_Preferences"), "app.preferences");
  g_menu_append(menu, _("_Close"), "window.close");
  GtkWidget* menuButton = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(menuButton), "open-menu-symbolic");
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menuButton), G_MENU_MODEL(menu));
  gtk_widget_set_tooltip_text(menuButton, _("Main Menu"));
  name(menuButton, _("Main menu"));
  g_object_unref(menu);
  adw_header_bar_pack_end(ADW_HEADER_BAR(header), menuButton);
  gtk_box_append(GTK_BOX(content), header);

  w.stack = gtk_stack_new();
  gtk_widget_set_vexpand(w.stack, TRUE);
  w.empty = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(w.empty), appId);
  adw_status_page_set_title(ADW_STATUS_PAGE(w.empty), _("No Conversions"));
  gtk_stack_add_named(GTK_STACK(w.stack), w.empty, "empty");

  GtkWidget* lists = gtk_box_new(GTK_ORIENTATION_VERTICAL, 24);
  gtk_widget_set_margin_top(lists, 18);
  gtk_widget_set_margin_bottom(lists, 24);
  gtk_widget_set_margin_start(lists, 12);
  gtk_widget_set_margin_end(lists, 12);
  const auto section = [&](const char* title, const char* accessible, GtkWidget** group, GtkWidget** list) {
    *group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(*group), title);
    *list = gtk_list_box_new();
    gtk_widget_add_css_class(*list, "boxed-list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(*list), GTK_SELECTION_NONE);
    name(*list, accessible);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(*group), *list);
    gtk_box_append(GTK_BOX(lists), *group);
  };
  section(_("In Progress"), _("Conversions in progress"), &w.activeGroup, &w.activeList);
  section(_("Finished"), _("Finished conversions"), &w.finishedGroup, &w.finishedList);
  GtkWidget* clamp = adw_clamp_new();
  adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 720);
  adw_clamp_set_child(ADW_CLAMP(clamp), lists);
  GtkWidget* scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), clamp);
  gtk_stack_add_named(GTK_STACK(w.stack), scroller, "jobs");
  gtk_box_append(GTK_BOX(content), w.stack);
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(w.window), content);
  showState(w);
}

void signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
               GVariant*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (g_strcmp0(member, "Present") == 0) {
    gtk_window_present(GTK_WINDOW(w->window));
  } else {
    read(*w);
  }
}

void activate(GApplication*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->window != nullptr) {
    gtk_window_present(GTK_WINDOW(w->window));
    return;
  }
  build(*w);
  GSimpleAction* preferences = g_simple_action_new("preferences", nullptr);
  g_signal_connect(preferences, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     openPreferences(*static_cast<Window*>(data));
                   }),
                   w);
  g_simple_action_set_enabled(preferences, CorvalinWindow::preferencesAvailable());
  g_action_map_add_action(G_ACTION_MAP(w->app), G_ACTION(preferences));
  g_object_unref(preferences);
  const char* preferencesKeys[] = {"<Primary>comma", nullptr};
  gtk_application_set_accels_for_action(w->app, "app.preferences", preferencesKeys);
  const char* closeKeys[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(w->app, "window.close", closeKeys);

  // One window at a time: a second one asks the converter to raise the first, and ends.
  g_bus_own_name_on_connection(
      w->bus, windowName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
      [](GDBusConnection* bus, const gchar*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        // The bus went away (the session ends): there is no one to ask.
        if (bus == nullptr || g_dbus_connection_is_closed(bus)) return;
        g_dbus_connection_call(bus, appId, jobsPath, jobsInterface, "ShowWindow", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr, nullptr);
        g_application_quit(G_APPLICATION(w->app));
      },
      w, nullptr);
  g_dbus_connection_signal_subscribe(w->bus, appId, jobsInterface, nullptr, jobsPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, signalled, w, nullptr);
  g_bus_watch_name_on_connection(
      w->bus, appId, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->converter = true;
        read(*w);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->converter = false;
        showState(*w);
      },
      w, nullptr);
  gtk_window_present(GTK_WINDOW(w->window));
  if (w->openPreferences) openPreferences(*w);
  if (w->testControl) {
    GInputStream* in = g_unix_input_stream_new(0, FALSE);
    w->commands = g_data_input_stream_new(in);
    g_object_unref(in);
    nextCommand(*w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CorvalinText::setUpProgram();
  Window w;
  std::vector<char*> args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--preferences") {
      w.openPreferences = true;
    } else if (arg == "--test-control") {
      w.testControl = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << _("Usage: corvalin-conversions [--preferences]\n\n"
                     "Shows the Corvalin converter's conversions: those running, waiting and ended,\n"
                     "with their progress and outputs. --preferences opens the preferences too.\n");
      return 0;
    } else if (arg == "--version") {
      std::cout << "corvalin-conversions " << CorvalinBase::Corvalin::version << "\n";
      return 0;
    } else {
      std::cerr << "corvalin-conversions: unknown argument “" << arg << "”\n";
      return 2;
    }
  }
  args.push_back(nullptr);
  // The application's identity: the X11 WM class and the Wayland app id come from the program
  // name, the window list's title from the application name.
  g_set_prgname(appId);
  g_set_application_name("Corvalin");
  if (!gtk_init_check()) {
    std::cerr << _("There is no display to show the window on") << "\n";
    return 3;
  }
  GError* error = nullptr;
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (w.bus == nullptr) {
    std::cerr << "corvalin-conversions: no session bus: " << error->message << "\n";
    g_clear_error(&error);
    return 1;
  }
  gtk_window_set_default_icon_name(appId);
  // Not unique: the converter owns the application's bus name, and starts at most one window.
  AdwApplication* app = adw_application_new(appId, G_APPLICATION_NON_UNIQUE);
  w.app = GTK_APPLICATION(app);
  g_signal_connect(app, "activate", G_CALLBACK(activate), &w);
  const int status = g_application_run(G_APPLICATION(app), 1, args.data());
  if (w.commands != nullptr) g_object_unref(w.commands);
  g_object_unref(app);
  g_object_unref(w.bus);
  return status;
}
