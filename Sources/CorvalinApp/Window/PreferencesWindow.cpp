// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Window/PreferencesWindow.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "CorvalinApp/Engines/MediaEngine.h"
#include "CorvalinApp/Engines/OfficeEngine.h"
#include "CorvalinApp/Jobs/Presets.h"
#include "CorvalinApp/Jobs/Settings.h"

#include "CorvalinBase/FinderMenu.h"
#include "CorvalinText/Translation.h"

namespace CorvalinWindow {
namespace {

using CorvalinApp::Preset;
using CorvalinApp::PresetStore;

// One option of a combo row: the nick is the text stored under the settings key, the label is the
// translated text shown for it.
struct Choice {
  const char* nick;
  const char* label;
};

// The nicks of one combo row, in the order of its shown labels, so that an index into the row is
// also an index here. It is allocated per row and lives as long as the row's settings binding.
struct Nicks {
  std::vector<std::string> nicks;
};

// Returns a new reference that the caller must release, or null when the schema is not installed.
// The lookup comes first because GSettings ends the whole process when asked for a schema it
// cannot find.
GSettings* openSettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(
      source, std::string(CorvalinApp::settingsSchemaId).c_str(), TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  // The settings object holds its own reference to the schema, so the one from the lookup is given
  // back here.
  g_settings_schema_unref(schema);
  return settings;
}

// Gives a control its name for screen readers. It is needed where the visible title belongs to the
// surrounding row, or where the control shows just an icon. The -1 ends the property list.
void label(GtkWidget* control, const char* title) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(control), GTK_ACCESSIBLE_PROPERTY_LABEL, title, -1);
}

// Settings to widget: turns the stored nick into the row's position. With the nicks "rename",
// "skip" and "replace", a stored "skip" gives 1.
gboolean nickToIndex(GValue* value, GVariant* variant, gpointer data) {
  const auto* nicks = static_cast<Nicks*>(data);
  const char* nick = g_variant_get_string(variant, nullptr);
  for (guint i = 0; i < nicks->nicks.size(); ++i) {
    if (nicks->nicks[i] == nick) {
      g_value_set_uint(value, i);
      return TRUE;
    }
  }
  // A refused value makes GSettings try the key's default from the schema instead. That default
  // must therefore be among the row's choices, since GSettings treats a refused default as a fatal
  // error.
  return FALSE;
}

// Widget to settings, the inverse of nickToIndex.
GVariant* indexToNick(const GValue* value, const GVariantType*, gpointer data) {
  const auto* nicks = static_cast<Nicks*>(data);
  const guint index = g_value_get_uint(value);
  // With nothing selected the row reports the largest guint, which falls outside the list.
  // Returning null leaves the stored value as it was.
  if (index >= nicks->nicks.size()) return nullptr;
  return g_variant_new_string(nicks->nicks[index].c_str());
}

// The key holds a 32-bit integer while a spin button's value is a double, so spinRow binds the two
// through this function and doubleToInt.
gboolean intToDouble(GValue* value, GVariant* variant, gpointer) {
  g_value_set_double(value, g_variant_get_int32(variant));
  return TRUE;
}

// Rounds to the nearest integer, because a cast would cut downwards: 84.9999 is stored as 85, not
// 84.
GVariant* doubleToInt(const GValue* value, const GVariantType*, gpointer) {
  return g_variant_new_int32(static_cast<gint32>(std::lround(g_value_get_double(value))));
}

// The chosen value is shown under the row's title, where it wraps, rather than beside it, where a
// long value in a long language would be cut short.
GtkWidget* comboRow(GSettings* settings, const char* key, const char* title,
                    std::initializer_list<Choice> choices) {
  // Kept on the heap because the mapping functions use it long after this function has returned.
  // The binding's destroy callback below deletes it.
  auto* nicks = new Nicks;
  std::vector<const char*> labels;
  for (const auto& choice : choices) {
    nicks->nicks.emplace_back(choice.nick);
    labels.push_back(choice.label);
  }
  // GtkStringList reads up to a null pointer. It copies the strings, so the vector need not
  // outlive the call.
  labels.push_back(nullptr);
  GtkStringList* model = gtk_string_list_new(labels.data());
  GtkWidget* row = adw_combo_row_new();
  adw_combo_row_set_model(ADW_COMBO_ROW(row), G_LIST_MODEL(model));
  g_object_unref(model);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  adw_combo_row_set_use_subtitle(ADW_COMBO_ROW(row), TRUE);
  // The settings key doubles as the widget name, which is how findControl reaches the control
  // later.
  gtk_widget_set_name(row, key);
  // Bound after the model is set: binding applies the stored value at once, and a position means
  // nothing until the row has its items. The default flags work in both directions and also make
  // the row insensitive when the key is not writable.
  g_settings_bind_with_mapping(settings, key, row, "selected", G_SETTINGS_BIND_DEFAULT, nickToIndex,
                               indexToNick, nicks, [](gpointer data) { delete static_cast<Nicks*>(data); });
  return row;
}

// A row with a switch bound straight to a boolean key; the subtitle may be null.
GtkWidget* switchRow(GSettings* settings, const char* key, const char* title, const char* subtitle) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  if (subtitle != nullptr) adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
  GtkWidget* toggle = gtk_switch_new();
  gtk_widget_set_valign(toggle, GTK_ALIGN_CENTER);
  // The name goes on the switch and not on the row, so that findControl returns something
  // setControl can operate.
  gtk_widget_set_name(toggle, key);
  label(toggle, title);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), toggle);
  // Makes a click anywhere on the row work the switch, not just one on the switch itself.
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), toggle);
  g_settings_bind(settings, key, toggle, "active", G_SETTINGS_BIND_DEFAULT);
  return row;
}

// A number row, its range taken from the schema.
GtkWidget* spinRow(GSettings* settings, const char* key, const char* title, const char* subtitle) {
  // These bounds stay in force when the schema gives no range for the key.
  double low = 0;
  double high = 100;
  GSettingsSchema* schema = nullptr;
  // Hands out a new reference to the schema, released at the end of the block.
  g_object_get(settings, "settings-schema", &schema, nullptr);
  if (schema != nullptr) {
    GSettingsSchemaKey* schemaKey = g_settings_schema_get_key(schema, key);
    GVariant* range = g_settings_schema_key_get_range(schemaKey);
    const gchar* kind = nullptr;
    GVariant* detail = nullptr;
    // The range comes as a kind and a boxed detail. The kind is borrowed from the range variant
    // and must not be used once that is released, while the detail is a reference of its own.
    g_variant_get(range, "(&sv)", &kind, &detail);
    if (g_strcmp0(kind, "range") == 0) {
      gint32 a = 0;
      gint32 b = 0;
      // The detail is read as a pair of 32-bit integers, so this row suits int32 keys, as do the
      // mapping functions it is bound with.
      g_variant_get(detail, "(ii)", &a, &b);
      low = a;
      high = b;
    }
    g_variant_unref(detail);
    g_variant_unref(range);
    g_settings_schema_key_unref(schemaKey);
    g_settings_schema_unref(schema);
  }
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  if (subtitle != nullptr) adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
  // The bounds have to be known before the binding applies the stored value, because a spin button
  // clamps what it is given: with a limit of 100, a stored 2048 would be shown as 100.
  GtkWidget* spin = gtk_spin_button_new_with_range(low, high, 1);
  gtk_widget_set_valign(spin, GTK_ALIGN_CENTER);
  gtk_widget_set_name(spin, key);
  label(spin, title);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), spin);
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), spin);
  g_settings_bind_with_mapping(settings, key, spin, "value", G_SETTINGS_BIND_DEFAULT, intToDouble,
                               doubleToInt, nullptr, nullptr);
  return row;
}

// A text row bound straight to a string key. The row itself is the editable control, so it carries
// the key as its name.
GtkWidget* entryRow(GSettings* settings, const char* key, const char* title) {
  GtkWidget* row = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  gtk_widget_set_name(row, key);
  g_settings_bind(settings, key, row, "text", G_SETTINGS_BIND_DEFAULT);
  return row;
}

// Makes a titled group and hands it to the page, which owns it from then on. The returned pointer
// is borrowed and serves for adding rows.
GtkWidget* group(GtkWidget* page, const char* title, const char* description = nullptr) {
  GtkWidget* g = adw_preferences_group_new();
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(g), title);
  if (description != nullptr) adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(g), description);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(g));
  return g;
}

// Makes a page and hands it to the window, which owns it; callers use the returned pointer to add
// groups.
GtkWidget* page(GtkWidget* window, const char* title, const char* icon) {
  GtkWidget* p = adw_preferences_page_new();
  adw_preferences_page_set_title(ADW_PREFERENCES_PAGE(p), title);
  adw_preferences_page_set_icon_name(ADW_PREFERENCES_PAGE(p), icon);
  adw_preferences_window_add(ADW_PREFERENCES_WINDOW(window), ADW_PREFERENCES_PAGE(p));
  return p;
}

void add(GtkWidget* g, GtkWidget* row) { adw_preferences_group_add(ADW_PREFERENCES_GROUP(g), row); }

// The folder chooser beside the output folder's entry.
void chooseFolder(GtkButton* button, gpointer data) {
  auto* settings = static_cast<GSettings*>(data);
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(button));
  // A native chooser belongs to no widget, so the reference made here is the one that keeps it
  // alive until the response handler drops it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      _("Folder for Converted Files"), GTK_WINDOW(root), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, _("_Select"),
      _("_Cancel"));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GFile* folder = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                       if (folder != nullptr) {
                         gchar* path = g_file_get_path(folder);
                         // The path is null for a folder that has no local path, and the setting
                         // then stays unchanged. Writing the key is enough to update the entry,
                         // which is bound to it.
                         if (path != nullptr) g_settings_set_string(static_cast<GSettings*>(data), "output-folder", path);
                         g_free(path);
                         g_object_unref(folder);
                       }
                     }
                     // Reached for every response, cancelling included, to release the reference
                     // taken when the chooser was made.
                     g_object_unref(dialog);
                   }),
                   settings);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---- Presets

struct PresetForm {
  GtkWidget* box = nullptr;
  GtkWidget* name = nullptr;
  GtkWidget* target = nullptr;
  GtkWidget* video = nullptr;
  GtkWidget* metadata = nullptr;
  GtkWidget* jpeg = nullptr;
  // Shows the outcome of the last save, success as well as failure; the "error" style class tells
  // the two apart.
  GtkWidget* error = nullptr;
  // The target suffixes in the order of the format row's items, so the selected position finds the
  // suffix.
  std::vector<std::string> targets;
  // Called after a successful save, if set: the preferences window refills its list, the dialog
  // closes itself.
  std::function<void()> saved;
};

// Marked for translation here and translated where it is shown, since a static initialiser runs
// before the language is known to be set up.
const char* const followChoices[] = {N_("As in the preferences"), nullptr};

// Like comboRow but bound to no setting: the choice lives in the widget until savePreset reads it.
GtkWidget* choiceRow(const char* key, const char* title, std::vector<const char*> labels) {
  labels.push_back(nullptr);
  GtkStringList* model = gtk_string_list_new(labels.data());
  GtkWidget* row = adw_combo_row_new();
  adw_combo_row_set_model(ADW_COMBO_ROW(row), G_LIST_MODEL(model));
  g_object_unref(model);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  adw_combo_row_set_use_subtitle(ADW_COMBO_ROW(row), TRUE);
  gtk_widget_set_name(row, key);
  return row;
}

// Reads the form's widgets into a preset and has the store create it. A field left at its first
// choice, or at 0 for the JPEG quality, is not set on the preset, which is how it follows the
// preferences.
void savePreset(GtkButton*, gpointer data) {
  auto* form = static_cast<PresetForm*>(data);
  Preset preset;
  preset.name = gtk_editable_get_text(GTK_EDITABLE(form->name));
  const guint target = adw_combo_row_get_selected(ADW_COMBO_ROW(form->target));
  // The check covers a row with nothing selected, whose position lies beyond the list.
  if (target < form->targets.size()) preset.target = form->targets[target];
  const guint video = adw_combo_row_get_selected(ADW_COMBO_ROW(form->video));
  // Position 0 means as in the preferences, so the enum value is one less than the position:
  // "Balanced" is at 2 and becomes 1. The order of the labels in newPresetForm must match the
  // order of the enum.
  if (video >= 1 && video <= 3) preset.videoQuality = static_cast<CorvalinApp::VideoQuality>(video - 1);
  const guint metadata = adw_combo_row_get_selected(ADW_COMBO_ROW(form->metadata));
  // The same shift as for the video quality: "Keep all" is at 1 and becomes 0.
  if (metadata >= 1 && metadata <= 3) preset.metadata = static_cast<CorvalinApp::Metadata>(metadata - 1);
  const int jpeg = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(form->jpeg));
  if (jpeg > 0) preset.jpegQuality = jpeg;
  try {
    PresetStore store;
    const auto made = store.create(preset);
    // Shows the name as the store returned it, not as it was typed.
    gtk_label_set_text(GTK_LABEL(form->error), CorvalinText::format(_("Saved “%s”."), {made.name}).c_str());
    // Clears the mark that an earlier failed attempt may have left on the label.
    gtk_widget_remove_css_class(form->error, "error");
    gtk_widget_set_visible(form->error, TRUE);
    gtk_editable_set_text(GTK_EDITABLE(form->name), "");
    // Last: it may close the window that holds the form.
    if (form->saved) form->saved();
  } catch (const std::exception& error) {
    // The exception must end here, because this function is called from GTK's C code, which cannot
    // pass one on. The name stays in its field so that it can be corrected and saved again.
    gtk_label_set_text(GTK_LABEL(form->error), error.what());
    gtk_widget_add_css_class(form->error, "error");
    gtk_widget_set_visible(form->error, TRUE);
  }
}

// The form that saves a preset: a group of rows and a button.
PresetForm* newPresetForm(const std::vector<std::pair<std::string, std::string>>& targets,
                          const std::string& chosen) {
  auto* form = new PresetForm;
  form->box = adw_preferences_group_new();
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(form->box), _("New Preset"));
  adw_preferences_group_set_description(
      ADW_PREFERENCES_GROUP(form->box),
      _("A format with settings of its own, kept under a name and listed first in Other Format."));
  // Ties the form's lifetime to the box. The caller has to put the box into a window and must not
  // delete the form itself.
  g_object_set_data_full(G_OBJECT(form->box), "form", form,
                         [](gpointer data) { delete static_cast<PresetForm*>(data); });
  form->name = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(form->name), _("Name"));
  gtk_widget_set_name(form->name, "preset-name");
  add(form->box, form->name);
  std::vector<const char*> titles;
  guint selected = 0;
  for (const auto& [suffix, title] : targets) {
    // Taken before the suffix is appended, so the current size is the index it is about to get:
    // the third target finds a size of 2. A suffix that matches nothing leaves the first format
    // selected.
    if (suffix == chosen) selected = static_cast<guint>(form->targets.size());
    form->targets.push_back(suffix);
    titles.push_back(title.c_str());
  }
  form->target = choiceRow("preset-target", _("Format"), titles);
  adw_combo_row_set_selected(ADW_COMBO_ROW(form->target), selected);
  add(form->box, form->target);
  form->video = choiceRow("preset-video-quality", _("Video quality"),
                          {_(followChoices[0]), _("Small file"), _("Balanced"), _("High quality")});
  add(form->box, form->video);
  form->metadata = choiceRow("preset-metadata", _("Picture metadata"),
                             {_(followChoices[0]), _("Keep all"), _("Remove the location"), _("Remove all")});
  add(form->box, form->metadata);
  GtkWidget* jpegRow = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(jpegRow), _("JPEG quality"));
  adw_action_row_set_subtitle(ADW_ACTION_ROW(jpegRow), _("0 keeps the quality of the preferences"));
  // Starts at 0, unlike a real quality, so that 0 can stand for no choice; savePreset stores just
  // values above it.
  form->jpeg = gtk_spin_button_new_with_range(0, 100, 1);
  gtk_widget_set_valign(form->jpeg, GTK_ALIGN_CENTER);
  gtk_widget_set_name(form->jpeg, "preset-jpeg-quality");
  label(form->jpeg, _("JPEG quality"));
  adw_action_row_add_suffix(ADW_ACTION_ROW(jpegRow), form->jpeg);
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(jpegRow), form->jpeg);
  add(form->box, jpegRow);
  form->error = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(form->error), TRUE);
  gtk_label_set_xalign(GTK_LABEL(form->error), 0);
  gtk_widget_set_margin_top(form->error, 6);
  // Hidden until savePreset has something to report, so it takes no room before then.
  gtk_widget_set_visible(form->error, FALSE);
  gtk_widget_set_name(form->error, "preset-message");
  add(form->box, form->error);
  GtkWidget* save = gtk_button_new_with_mnemonic(_("_Save Preset"));
  gtk_widget_add_css_class(save, "suggested-action");
  gtk_widget_set_halign(save, GTK_ALIGN_END);
  gtk_widget_set_margin_top(save, 12);
  gtk_widget_set_name(save, "preset-save");
  // The form is passed without ownership. That holds because the button sits inside the box that
  // owns the form.
  g_signal_connect(save, "clicked", G_CALLBACK(savePreset), form);
  add(form->box, save);
  return form;
}

// Every format a preset can keep, each shown as the menu shows it ("mp4+720p — MP4, 720p"): the
// title the menu gives a picture's targets, else the one the engines list, else the token's own
// letters ("png — PNG").
std::vector<std::pair<std::string, std::string>> allTargets() {
  std::map<std::string, std::string> titles;
  const std::vector<std::string> picture = {"picture.png"};
  // Inserting with emplace keeps an entry that is already there, so the order of these steps
  // decides which title wins: the menu's first, then the engines', then the one for "zip".
  for (const auto& target : CorvalinBase::FinderMenu::targets(picture)) titles.emplace(target.suffix, target.title);
  for (const auto* list : {&CorvalinApp::MediaEngine::videoTargets(), &CorvalinApp::MediaEngine::soundTargets(),
                           &CorvalinApp::OfficeEngine::documentTargets(), &CorvalinApp::OfficeEngine::pdfTargets()}) {
    for (const auto& [suffix, title] : *list) titles.emplace(suffix, CorvalinText::translate(title.c_str()));
  }
  titles.emplace("zip", _("ZIP archive"));
  std::vector<std::pair<std::string, std::string>> targets;
  // This list decides which formats appear and in what order; titles collected above for other
  // suffixes are dropped.
  for (const auto& suffix : CorvalinApp::knownPresetTargets()) {
    std::string title;
    if (const auto found = titles.find(suffix); found != titles.end()) {
      title = found->second;
    } else {
      // Drops everything from the plus sign on. An untitled "mp4+720p" would become "mp4" and then
      // "MP4", while a suffix without a plus sign is kept whole.
      title = suffix.substr(0, suffix.find('+'));
      // The cast to unsigned char is required, as toupper is undefined for negative values of a
      // plain char.
      for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    targets.emplace_back(suffix, suffix + " — " + title);
  }
  return targets;
}

struct PresetList {
  GtkWidget* list = nullptr;
};

// Declared ahead because deletePreset refills the list and fillPresets connects deletePreset to
// its buttons.
void fillPresets(GtkWidget* list);

// Removes the preset whose id hangs on the clicked button, then rebuilds the list.
void deletePreset(GtkButton* button, gpointer data) {
  auto* list = static_cast<GtkWidget*>(data);
  // The string belongs to the button, so it has to be used before fillPresets removes the button's
  // row.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "preset-id"));
  try {
    PresetStore store;
    store.remove(id != nullptr ? id : "");
  } catch (const std::exception&) {
  }
  // Runs whether or not the removal worked, so the rows show what the store holds now.
  fillPresets(list);
}

// Empties the list and builds it anew from the store, so it can be called repeatedly on the same
// list. A store that cannot be read gives the same placeholder row as one without presets.
void fillPresets(GtkWidget* list) {
  while (GtkWidget* child = gtk_widget_get_first_child(list)) gtk_list_box_remove(GTK_LIST_BOX(list), child);
  std::vector<Preset> presets;
  try {
    PresetStore store;
    presets = store.list();
  } catch (const std::exception&) {
  }
  if (presets.empty()) {
    GtkWidget* row = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), _("No presets yet"));
    gtk_list_box_append(GTK_LIST_BOX(list), row);
    return;
  }
  for (const auto& preset : presets) {
    GtkWidget* row = adw_action_row_new();
    // A preset's name is free text. Read as markup, a name such as "R&D" would be invalid and fail
    // to show.
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), preset.name.c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row),
                                CorvalinText::format(_("Makes %s"), {preset.target}).c_str());
    GtkWidget* remove = gtk_button_new_from_icon_name("user-trash-symbolic");
    gtk_widget_set_valign(remove, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(remove, "flat");
    gtk_widget_set_tooltip_text(remove, _("Delete"));
    label(remove, CorvalinText::format(_("Delete the preset “%s”"), {preset.name}).c_str());
    // The button gets its own copy of the id, because the presets read here are gone by the time
    // it is clicked.
    g_object_set_data_full(G_OBJECT(remove), "preset-id", g_strdup(preset.id.c_str()), g_free);
    g_signal_connect(remove, "clicked", G_CALLBACK(deletePreset), list);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), remove);
    gtk_list_box_append(GTK_LIST_BOX(list), row);
  }
}

}  // namespace

// Tells whether the settings schema can be opened; without it newPreferencesWindow returns a
// window that has no pages.
bool preferencesAvailable() {
  GSettings* settings = openSettings();
  if (settings == nullptr) return false;
  g_object_unref(settings);
  return true;
}

// Collects the texts of labels that are cut short with an ellipsis, a widget before its children.
// The window must be on screen first: labels that are not mapped, such as those on a hidden page,
// are skipped.
std::vector<std::string> shortenedTexts(GtkWidget* widget) {
  std::vector<std::string> texts;
  if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget) &&
      pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(widget)))) {
    texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    for (auto& text : shortenedTexts(child)) texts.push_back(std::move(text));
  }
  return texts;
}

// Builds the window without presenting it, which is left to the caller. The rows write their
// settings as they are changed, so there is no step to apply or cancel.
GtkWidget* newPreferencesWindow(GtkWindow* parent) {
  GSettings* settings = openSettings();
  GtkWidget* window = adw_preferences_window_new();
  gtk_window_set_title(GTK_WINDOW(window), _("Preferences"));
  gtk_window_set_default_size(GTK_WINDOW(window), 860, 700);
  if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(window), parent);
  if (settings == nullptr) return window;
  // The window takes over the reference from openSettings and releases it when it goes away. The
  // folder button below relies on this, as it borrows the same pointer.
  g_object_set_data_full(G_OBJECT(window), "settings", settings, g_object_unref);

  GtkWidget* general = page(window, _("General"), "preferences-system-symbolic");
  GtkWidget* output = group(general, _("Converted Files"),
                            _("Nothing is ever deleted: a replaced file goes to the Trash"));
  // In this and the other combo rows the first text of each pair is what gets stored and must be a
  // value the schema allows; the second can be reworded freely.
  add(output, comboRow(settings, "output-location", _("Save converted files"),
                       {{"beside-source", _("Beside the original")},
                        {"subfolder", _("In a subfolder")},
                        {"folder", _("In one folder")}}));
  add(output, entryRow(settings, "output-subfolder", _("Subfolder name")));
  GtkWidget* folder = entryRow(settings, "output-folder", _("Folder"));
  GtkWidget* choose = gtk_button_new_from_icon_name("folder-open-symbolic");
  gtk_widget_set_valign(choose, GTK_ALIGN_CENTER);
  gtk_widget_add_css_class(choose, "flat");
  gtk_widget_set_tooltip_text(choose, _("Choose Folder"));
  label(choose, _("Choose the folder for converted files"));
  g_signal_connect(choose, "clicked", G_CALLBACK(chooseFolder), settings);
  adw_entry_row_add_suffix(ADW_ENTRY_ROW(folder), choose);
  add(output, folder);
  add(output, comboRow(settings, "collision-policy", _("When the name is taken"),
                       {{"rename", _("Keep both, with a new name")},
                        {"skip", _("Skip, make nothing")},
                        {"replace", _("Replace, old file to the Trash")}}));
  GtkWidget* originals = group(general, _("Originals"));
  add(originals, comboRow(settings, "after-success", _("After converting"),
                          {{"keep", _("Keep the original")},
                           {"trash-source", _("Move the original to the Trash")}}));
  GtkWidget* metadata = group(general, _("Metadata"), _("Pictures for the web always lose theirs"));
  add(metadata, comboRow(settings, "metadata", _("Picture metadata"),
                         {{"keep", _("Keep all")},
                          {"strip-location", _("Remove the location")},
                          {"strip-all", _("Remove all")}}));
  add(metadata, switchRow(settings, "keep-dates", _("Keep modification dates"),
                          _("Converted files get the date of their original")));

  GtkWidget* quality = page(window, _("Quality"), "applications-graphics-symbolic");
  GtkWidget* pictures = group(quality, _("Pictures"));
  add(pictures, spinRow(settings, "jpeg-quality", _("JPEG quality"), _("From 1, smallest, to 100, best")));
  add(pictures, spinRow(settings, "webp-quality", _("WebP quality"), _("From 1, smallest, to 100, best")));
  add(pictures, spinRow(settings, "web-max-size", _("Longest side for the web"),
                        _("In pixels, for “JPEG for the web”")));
  GtkWidget* media = group(quality, _("Video and Sound"));
  add(media, comboRow(settings, "video-quality", _("Video quality"),
                      {{"small", _("Small file")}, {"balanced", _("Balanced")}, {"high", _("High quality")}}));
  add(media, spinRow(settings, "audio-bitrate", _("Sound bit rate"), _("In kbit/s, for AAC sound")));

  GtkWidget* performance = page(window, _("Performance"), "power-profile-performance-symbolic");
  GtkWidget* work = group(performance, _("Work"));
  add(work, spinRow(settings, "parallel-conversions", _("Conversions at once"),
                    _("0 runs one per processor core")));

  GtkWidget* notices = page(window, _("Notifications"), "preferences-system-notifications-symbolic");
  GtkWidget* progress = group(notices, _("Progress"));
  add(progress, comboRow(settings, "progress-window", _("Show the Conversions window"),
                         {{"when-slow", _("When a conversion takes a while")},
                          {"always", _("Whenever a conversion starts")},
                          {"never", _("Only when asked")}}));
  add(progress, switchRow(settings, "notify", _("Notifications"),
                          _("Say what was made once a conversion ends")));

  GtkWidget* presets = page(window, _("Presets"), "starred-symbolic");
  GtkWidget* saved = group(presets, _("Saved Presets"));
  GtkWidget* list = gtk_list_box_new();
  gtk_widget_add_css_class(list, "boxed-list");
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
  label(list, _("Saved presets"));
  gtk_widget_set_name(list, "preset-list");
  add(saved, list);
  // Fills the list once now; later refills come from deletePreset and from the form's saved
  // callback.
  fillPresets(list);
  PresetForm* form = newPresetForm(allTargets(), "");
  // Capturing the bare pointer works because the list and the form belong to the same window.
  form->saved = [list] { fillPresets(list); };
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(presets), ADW_PREFERENCES_GROUP(form->box));
  return window;
}

// A modal window around the same form the preferences use, offering the given targets with the
// chosen one selected. The caller presents it.
GtkWidget* newPresetDialog(GtkWindow* parent,
                           const std::vector<std::pair<std::string, std::string>>& targets,
                           const std::string& chosen) {
  GtkWidget* window = adw_window_new();
  gtk_window_set_title(GTK_WINDOW(window), _("Save as Preset"));
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 560);
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(window), parent);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // An AdwWindow brings no title bar of its own, so the header bar is placed at the top of the
  // content.
  gtk_box_append(GTK_BOX(box), adw_header_bar_new());
  GtkWidget* page = adw_preferences_page_new();
  gtk_widget_set_vexpand(page, TRUE);
  PresetForm* form = newPresetForm(targets, chosen);
  // Closes the dialog once the preset is stored; after a failed save it stays open with the
  // message.
  form->saved = [window] { gtk_window_close(GTK_WINDOW(window)); };
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(form->box));
  gtk_box_append(GTK_BOX(box), page);
  adw_window_set_content(ADW_WINDOW(window), box);
  // Lets Escape close the dialog through the window's built-in close action. The controller takes
  // over the shortcut and the window takes over the controller, so nothing is released here.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_shortcut_trigger_parse_string("Escape"), gtk_named_action_new("window.close")));
  gtk_widget_add_controller(window, keys);
  return window;
}

// Searches the widget tree depth first and returns the first widget with this name, or null. For
// settings the name is the key, so "jpeg-quality" finds the spin button inside its row. Visibility
// is not checked, so controls on other pages are found too.
GtkWidget* findControl(GtkWidget* root, const std::string& key) {
  if (root == nullptr) return nullptr;
  if (key == gtk_widget_get_name(root)) return root;
  for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = findControl(child, key)) return found;
  }
  return nullptr;
}

// Sets a control from text, as if the user had changed it, so a bound setting follows. Returns
// false when the text does not fit the control or its kind is not handled.
bool setControl(GtkWidget* control, const std::string& value) {
  if (ADW_IS_COMBO_ROW(control)) {
    GListModel* model = adw_combo_row_get_model(ADW_COMBO_ROW(control));
    // By the shown label, else by the choice's place.
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
      const char* shown = gtk_string_list_get_string(GTK_STRING_LIST(model), i);
      if (value == shown) {
        adw_combo_row_set_selected(ADW_COMBO_ROW(control), i);
        return true;
      }
    }
    if (char* end = nullptr; !value.empty()) {
      const unsigned long index = std::strtoul(value.c_str(), &end, 10);
      // The whole text must be a number within the list: with three items "2" selects the last,
      // while "3" and "2x" are refused. Labels were tried first, so one that is itself a number
      // wins over a position.
      if (*end == '\0' && index < g_list_model_get_n_items(model)) {
        adw_combo_row_set_selected(ADW_COMBO_ROW(control), static_cast<guint>(index));
        return true;
      }
    }
    return false;
  }
  if (GTK_IS_SWITCH(control)) {
    if (value != "true" && value != "false") return false;
    gtk_switch_set_active(GTK_SWITCH(control), value == "true");
    return true;
  }
  // Has to come before the check for editables, because a spin button is an editable as well and
  // would otherwise be handled as plain text.
  if (GTK_IS_SPIN_BUTTON(control)) {
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') return false;
    // The spin button clamps the number to its range, so 500 in a range up to 100 becomes 100 and
    // still counts as set.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(control), number);
    return true;
  }
  if (GTK_IS_EDITABLE(control)) {
    gtk_editable_set_text(GTK_EDITABLE(control), value.c_str());
    return true;
  }
  return false;
}

}  // namespace CorvalinWindow
