// SPDX-License-Identifier: GPL-3.0-or-later
// corvalin-palette: the converter's "Other Format…" and "Explain First…" window (GTK 4, libadwaita
// styling). The converter starts it with the selection's entries as JSON on stdin (see
// PaletteCatalogue::windowInput); it lists them, and when the person picks one it prints that
// target's suffix on stdout and exits 0. Closing the window without a pick exits 1 with nothing
// printed. With no display to open (no X11 or Wayland) it prints the reason on stderr and exits 3,
// so the converter can answer "not-converted". Nothing is converted here.
//
// In the explaining mode each row also says what the target produces, with which engine, the
// expected output names and what would be lost. In the other mode, "Save as Preset" (the star at
// the header's start) keeps one of the listed formats with settings of its own under a name
// (PreferencesWindow.h), when the settings schema is installed.
//
// Test hooks, for driving the real widgets under Xvfb without pixel positions:
//   --dump FILE      once the window is shown and laid out, writes what each row of the list
//                    shows, as JSON lines ({"suffix","title","subtitle","sensitive","cut"}), read
//                    from the widgets; "cut" lists the row's texts that do not fit and are
//                    shortened with an ellipsis;
//   --save-preset NAME=SUFFIX  saves a preset through the "Save as Preset…" dialog (its own
//                    button, name entry, format row and Save button), prints the dialog's message
//                    on stdout, and closes the window;
//   --choose SUFFIX  then activates that row through the list's own "row-activated" signal, and
//                    closes the window when the row did not answer;
//   --escape         then plays the window's own shortcut for the Escape key, as pressing it would.
// The environment variables CORVALIN_PALETTE_DUMP and CORVALIN_PALETTE_CHOOSE give the same hooks
// to a window that the converter starts, for tests of the whole path from request to output.
//
// Exit status: 0 picked, 1 closed, 2 bad input, 3 no display.
#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "CorvalinApp/Jobs/Presets.h"
#include "CorvalinApp/Window/PreferencesWindow.h"
#include "CorvalinBase/Corvalin.h"

#include "CorvalinText/Translation.h"

namespace {

struct Window {
  nlohmann::json input;
  std::string dumpPath;
  std::string choose;
  std::string savePreset;  // NAME=SUFFIX
  bool escape = false;
  std::string picked;
  GtkWidget* saveButton = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* list = nullptr;
  GMainLoop* loop = nullptr;
  int ticks = 0;
};

std::string joined(const nlohmann::json& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name.get<std::string>();
  }
  return text;
}

// The text with its first letter capitalised, whatever its script.
std::string capitalized(const std::string& text) {
  if (text.empty() || !g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr)) {
    return text;
  }
  const gunichar first = g_utf8_get_char(text.c_str());
  char buffer[6];
  const gint length = g_unichar_to_utf8(g_unichar_totitle(first), buffer);
  const char* rest = g_utf8_next_char(text.c_str());
  return std::string(buffer, static_cast<std::size_t>(length)) + rest;
}

// A row says what it makes ("An MP4 video (H.264 + AAC) beside each video"); the engine that
// makes it is a detail for the explaining mode.
std::string subtitleOf(const nlohmann::json& entry, bool explain) {
  if (!entry.value("available", true)) return entry.value("unavailableReason", "");
  std::string produces = capitalized(entry.value("produces", ""));
  if (!explain) return produces;
  using CorvalinText::format;
  // Translators: the first line of a format's explanation: what it makes, then the program that
  // makes it ("An MP4 video (H.264 + AAC), made by FFmpeg.").
  std::string text = format(_("%1$s, made by %2$s."), {produces, entry.value("engine", "")});
  // Translators: the names of the files it would make.
  text += "\n" + format(_("Output: %s."), {joined(entry.value("outputNames", nlohmann::json::array()))});
  const std::string loses = entry.value("loses", "");
  // Translators: what the conversion would lose; "nothing" when it loses nothing.
  text += "\n" + format(_("Lost: %s."), {loses.empty() ? std::string(_("nothing")) : loses});
  return text;
}

void rowActivated(GtkListBox*, GtkListBoxRow* row, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* suffix = static_cast<const char*>(g_object_get_data(G_OBJECT(row), "suffix"));
  if (suffix == nullptr || !gtk_widget_get_sensitive(GTK_WIDGET(row))) return;
  w->picked = suffix;
  gtk_window_close(GTK_WINDOW(w->window));
}

gboolean closed(GtkWindow*, gpointer data) {
  g_main_loop_quit(static_cast<Window*>(data)->loop);
  return FALSE;
}

// Reads the rows back from the widgets, then plays the chosen pick.
gboolean runHooks(gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkListBoxRow* chosen = nullptr;
  if (!w->dumpPath.empty()) {
    std::ofstream out(w->dumpPath);
    for (int i = 0;; ++i) {
      GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(w->list), i);
      if (row == nullptr) break;
      const char* suffix = static_cast<const char*>(g_object_get_data(G_OBJECT(row), "suffix"));
      const char* title = adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row));
      const char* subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
      const nlohmann::json cut = CorvalinWindow::shortenedTexts(GTK_WIDGET(row));
      out << nlohmann::json{{"suffix", suffix != nullptr ? suffix : ""},
                            {"title", title != nullptr ? title : ""},
                            {"subtitle", subtitle != nullptr ? subtitle : ""},
                            {"sensitive", static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(row)))},
                            {"cut", cut}}
                 .dump()
          << "\n";
    }
  }
  if (!w->savePreset.empty() && w->saveButton != nullptr) {
    const auto equals = w->savePreset.find('=');
    const std::string name = w->savePreset.substr(0, equals);
    const std::string suffix = equals == std::string::npos ? "" : w->savePreset.substr(equals + 1);
    g_signal_emit_by_name(w->saveButton, "clicked");
    auto* dialog = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w->saveButton), "dialog"));
    GtkWidget* nameRow = CorvalinWindow::findControl(dialog, "preset-name");
    GtkWidget* targetRow = CorvalinWindow::findControl(dialog, "preset-target");
    const auto* suffixes = static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(w->saveButton), "suffixes"));
    bool set = nameRow != nullptr && targetRow != nullptr && CorvalinWindow::setControl(nameRow, name);
    if (set && suffixes != nullptr) {
      const auto at = std::find(suffixes->begin(), suffixes->end(), suffix);
      set = at != suffixes->end() &&
            CorvalinWindow::setControl(targetRow, std::to_string(at - suffixes->begin()));
    }
    GtkWidget* message = CorvalinWindow::findControl(dialog, "preset-message");
    if (message != nullptr) g_object_ref(message);  // saving closes the dialog
    if (set) g_signal_emit_by_name(CorvalinWindow::findControl(dialog, "preset-save"), "clicked");
    std::cout << (set && message != nullptr ? gtk_label_get_text(GTK_LABEL(message)) : "no such format") << std::endl;
    if (message != nullptr) g_object_unref(message);
    gtk_window_close(GTK_WINDOW(w->window));
    return G_SOURCE_REMOVE;
  }
  if (w->escape) {
    // The shortcut bound to Escape among the window's controllers, and its action played.
    GtkShortcutTrigger* escape = gtk_shortcut_trigger_parse_string("Escape");
    GListModel* controllers = gtk_widget_observe_controllers(w->window);
    for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
      auto* controller = static_cast<GObject*>(g_list_model_get_item(controllers, i));
      if (GTK_IS_SHORTCUT_CONTROLLER(controller)) {
        auto* shortcuts = G_LIST_MODEL(controller);
        for (guint j = 0; j < g_list_model_get_n_items(shortcuts); ++j) {
          auto* shortcut = static_cast<GtkShortcut*>(g_list_model_get_item(shortcuts, j));
          if (gtk_shortcut_trigger_equal(gtk_shortcut_get_trigger(shortcut), escape)) {
            gtk_shortcut_action_activate(gtk_shortcut_get_action(shortcut), GTK_SHORTCUT_ACTION_EXCLUSIVE,
                                         w->window, nullptr);
          }
          g_object_unref(shortcut);
        }
      }
      g_object_unref(controller);
    }
    g_object_unref(controllers);
    g_object_unref(escape);
    return G_SOURCE_REMOVE;
  }
  if (!w->choose.empty()) {
    for (int i = 0;; ++i) {
      GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(w->list), i);
      if (row == nullptr) break;
      const char* suffix = static_cast<const char*>(g_object_get_data(G_OBJECT(row), "suffix"));
      if (suffix != nullptr && w->choose == suffix) chosen = row;
    }
    if (chosen != nullptr) g_signal_emit_by_name(w->list, "row-activated", chosen);
    // A pick the window refused (an unavailable row, an unknown suffix) ends the test run as a
    // person closing the window would.
    if (w->picked.empty()) gtk_window_close(GTK_WINDOW(w->window));
  }
  return G_SOURCE_REMOVE;
}

// The hooks run once the first frame is laid out, so that they read what the person sees.
gboolean ticked(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (++w->ticks < 2) return G_SOURCE_CONTINUE;
  g_idle_add(runHooks, data);
  return G_SOURCE_REMOVE;
}

void mapped(GtkWidget* window, gpointer data) { gtk_widget_add_tick_callback(window, ticked, data, nullptr); }

using Targets = std::vector<std::pair<std::string, std::string>>;

void openPresetDialog(GtkButton* button, gpointer data) {
  auto* targets = static_cast<Targets*>(g_object_get_data(G_OBJECT(button), "targets"));
  GtkWidget* dialog = CorvalinWindow::newPresetDialog(GTK_WINDOW(static_cast<Window*>(data)->window),
                                                      *targets, targets->front().first);
  g_object_set_data(G_OBJECT(button), "dialog", dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void build(Window& w) {
  const bool explain = w.input.value("mode", "other") == "explain";
  w.window = gtk_window_new();
  // A window's title names what it is; the ellipsis belongs to the menu entry that opens it.
  // Translators: the titles of the window the menu's "Explain First…" and "Other Format…" open.
  gtk_window_set_title(GTK_WINDOW(w.window), explain ? _("Explain First") : _("Other Format"));
  gtk_window_set_default_size(GTK_WINDOW(w.window), 560, explain ? 600 : 480);
  gtk_window_set_icon_name(GTK_WINDOW(w.window), "app.corvalin.Corvalin");
  GtkWidget* header = adw_header_bar_new();
  gtk_window_set_titlebar(GTK_WINDOW(w.window), header);
  if (!explain && CorvalinWindow::preferencesAvailable()) {
    // The formats a preset can keep, among those listed.
    auto* suffixes = new std::vector<std::string>;
    auto* targets = new Targets;
    const auto& known = CorvalinApp::knownPresetTargets();
    for (const auto& entry : w.input.value("entries", nlohmann::json::array())) {
      const std::string suffix = entry.value("suffix", "");
      if (!entry.value("available", true) || std::find(known.begin(), known.end(), suffix) == known.end()) continue;
      suffixes->push_back(suffix);
      targets->emplace_back(suffix, suffix + " — " + entry.value("title", ""));
    }
    if (!suffixes->empty()) {
      // An icon with its name as tooltip and accessible name: a label beside the title would be
      // cut short in the longer languages.
      w.saveButton = gtk_button_new_from_icon_name("starred-symbolic");
      gtk_widget_set_tooltip_text(w.saveButton, _("Save as Preset"));
      gtk_accessible_update_property(GTK_ACCESSIBLE(w.saveButton), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                     _("Save as Preset"), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                     _("Keep a format with settings of its own under a name"), -1);
      g_object_set_data_full(G_OBJECT(w.saveButton), "suffixes", suffixes,
                             [](gpointer data) { delete static_cast<std::vector<std::string>*>(data); });
      g_object_set_data_full(G_OBJECT(w.saveButton), "targets", targets,
                             [](gpointer data) { delete static_cast<Targets*>(data); });
      g_signal_connect(w.saveButton, "clicked", G_CALLBACK(openPresetDialog), &w);
      adw_header_bar_pack_start(ADW_HEADER_BAR(header), w.saveButton);
    } else {
      delete suffixes;
      delete targets;
    }
  }
  // Escape closes the window, as it closes any dialog.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_shortcut_trigger_parse_string("Escape"), gtk_named_action_new("window.close")));
  gtk_widget_add_controller(w.window, keys);

  // The list scrolls with its margins, so its last row (and the list's rounded end) is seen whole
  // when scrolled to the bottom.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 12);
  gtk_widget_set_margin_bottom(box, 18);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  GtkWidget* heading = gtk_label_new(w.input.value("header", "").c_str());
  gtk_widget_add_css_class(heading, "title-2");
  gtk_label_set_ellipsize(GTK_LABEL(heading), PANGO_ELLIPSIZE_MIDDLE);
  gtk_box_append(GTK_BOX(box), heading);
  GtkWidget* hint =
      gtk_label_new(explain ? _("Pick a format to convert to; nothing is converted before.")
                            : _("Pick the format to convert to."));
  gtk_label_set_wrap(GTK_LABEL(hint), TRUE);
  gtk_label_set_justify(GTK_LABEL(hint), GTK_JUSTIFY_CENTER);
  gtk_widget_add_css_class(hint, "dim-label");
  gtk_box_append(GTK_BOX(box), hint);

  w.list = gtk_list_box_new();
  gtk_widget_add_css_class(w.list, "boxed-list");
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(w.list), GTK_SELECTION_NONE);
  for (const auto& entry : w.input.value("entries", nlohmann::json::array())) {
    GtkWidget* row = adw_action_row_new();
    const std::string suffix = entry.value("suffix", "");
    // A format row reads as the menu's entry does ("webm — WebM"); a preset by its own name, as
    // the person saved it.
    const std::string title = entry.value("preset", false) ? entry.value("title", "")
                                                           : suffix + " — " + entry.value("title", "");
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitleOf(entry, explain).c_str());
    // Every line of the description is shown: the row grows rather than cut it short.
    adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(row), 0);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
    gtk_widget_set_sensitive(row, entry.value("available", true));
    g_object_set_data_full(G_OBJECT(row), "suffix", g_strdup(suffix.c_str()), g_free);
    gtk_list_box_append(GTK_LIST_BOX(w.list), row);
  }
  g_signal_connect(w.list, "row-activated", G_CALLBACK(rowActivated), &w);
  gtk_accessible_update_property(GTK_ACCESSIBLE(w.list), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 explain ? _("Formats, each explained") : _("Formats to convert to"),
                                 -1);
  gtk_box_append(GTK_BOX(box), w.list);
  GtkWidget* scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroller, TRUE);
  GtkWidget* clamp = adw_clamp_new();
  adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 720);
  adw_clamp_set_child(ADW_CLAMP(clamp), box);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), clamp);
  gtk_window_set_child(GTK_WINDOW(w.window), scroller);
  g_signal_connect(w.window, "close-request", G_CALLBACK(closed), &w);
  g_signal_connect(w.window, "map", G_CALLBACK(mapped), &w);
}

}  // namespace

int main(int argc, char** argv) {
  CorvalinText::setUpProgram();
  Window w;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dump" && i + 1 < argc) {
      w.dumpPath = argv[++i];
    } else if (arg == "--save-preset" && i + 1 < argc) {
      w.savePreset = argv[++i];
    } else if (arg == "--choose" && i + 1 < argc) {
      w.choose = argv[++i];
    } else if (arg == "--escape") {
      w.escape = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << _("Usage: corvalin-palette < ENTRIES.json\n\n"
                     "The Corvalin converter's “Other Format…” and “Explain First…” window. The converter\n"
                     "starts it with the formats that suit the selection as JSON on standard input; it\n"
                     "prints the format picked, or ends with status 1 when closed without a pick.\n");
      return 0;
    } else if (arg == "--version") {
      std::cout << "corvalin-palette " << CorvalinBase::Corvalin::version << "\n";
      return 0;
    } else {
      std::cerr << "corvalin-palette: unknown argument “" << arg << "”\n";
      return 2;
    }
  }
  if (const char* dump = std::getenv("CORVALIN_PALETTE_DUMP"); dump != nullptr && w.dumpPath.empty()) {
    w.dumpPath = dump;
  }
  if (const char* choose = std::getenv("CORVALIN_PALETTE_CHOOSE"); choose != nullptr && w.choose.empty()) {
    w.choose = choose;
  }
  const std::string text((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
  w.input = nlohmann::json::parse(text, nullptr, false);
  if (!w.input.is_object() || !w.input.contains("entries") || !w.input["entries"].is_array()) {
    std::cerr << "corvalin-palette: the entries on stdin are not readable\n";
    return 2;
  }
  // The application's identity, so a taskbar and the window list show "Corvalin" with its icon
  // (the X11 WM class and the Wayland app id come from the program name).
  g_set_prgname("app.corvalin.Corvalin");
  g_set_application_name("Corvalin");
  if (!gtk_init_check()) {
    std::cerr << _("There is no display to show the window on") << "\n";
    return 3;
  }
  adw_init();
  gtk_window_set_default_icon_name("app.corvalin.Corvalin");
  w.loop = g_main_loop_new(nullptr, FALSE);
  build(w);
  gtk_window_present(GTK_WINDOW(w.window));
  g_main_loop_run(w.loop);
  g_main_loop_unref(w.loop);
  if (w.picked.empty()) return 1;
  std::cout << w.picked << "\n";
  return 0;
}
