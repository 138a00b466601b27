// SPDX-License-Identifier: GPL-3.0-or-later
// PreferencesWindow: the converter's preferences (GSettings schema app.corvalin.Corvalin) as an
// AdwPreferencesWindow (libadwaita 1.2: combo, entry and action rows, switches and spin buttons
// as suffixes), each control bound to its key with g_settings_bind, so a change is stored at once
// and a key locked by the administrator is shown insensitive. Pages: General (where outputs go,
// name clashes, originals, metadata), Quality, Performance, Notifications, Presets (the saved
// presets, and a form to save one).
//
// Every control has an accessible name (its row's title) and a widget name equal to its key, so
// tests find it (findControl).
//
// Thread safety: GTK's main thread only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

namespace CorvalinWindow {

// Whether the schema is installed; without it there is nothing to show.
[[nodiscard]] bool preferencesAvailable();

// Makes the window (not shown), transient for parent when one is given.
[[nodiscard]] GtkWidget* newPreferencesWindow(GtkWindow* parent);

// The control bound to this key in a window made by newPreferencesWindow, or null.
[[nodiscard]] GtkWidget* findControl(GtkWidget* window, const std::string& key);

// Sets the control's value as a person would ("subfolder" picks that choice of a combo row;
// "true"/"false" a switch; a number a spin button; any text an entry row). Returns false when the
// control cannot take that value.
bool setControl(GtkWidget* control, const std::string& value);

// The texts of the labels shown below widget that do not fit and are shortened with an ellipsis,
// as laid out in the last frame (for tests: a text a person cannot read whole).
[[nodiscard]] std::vector<std::string> shortenedTexts(GtkWidget* widget);

// The preset form: the dialog that saves a target with its own settings under a name. targets
// are the format tokens offered, with their titles; chosen is preselected. The dialog closes
// itself after saving, or shows why the preset was refused.
[[nodiscard]] GtkWidget* newPresetDialog(GtkWindow* parent,
                                         const std::vector<std::pair<std::string, std::string>>& targets,
                                         const std::string& chosen);

}  // namespace CorvalinWindow
