// SPDX-License-Identifier: GPL-3.0-or-later
// The Caja (MATE) adapter: a menu provider that shows CorvalinFinderSync's menu for selected local
// files and performs the chosen entry.
//
// Caja rebuilds the items on every selection change and file change, so building them stays
// cheap and touches no file. It has no separator item: an insensitive line stands in for it. As in
// Nemo, each item becomes a GtkAction of its name, found again by name when chosen. Caja also
// reads modules from CAJA_EXTENSION_DIRS, and disables one whose file name (without ".so") is in
// its disabled-extensions setting. Only the three caja_module_* entry points leave this module.
#include <gio/gio.h>
#include <gmodule.h>
#include <libcaja-extension/caja-menu-provider.h>

#include "CorvalinFinder/GObjectHost.h"

namespace {

using namespace CorvalinFinder::GObjectHost;

constexpr char typeName[] = "CorvalinCajaProvider";
// Caja has no separator item.
using CajaProvider = Provider<
    typeName, CorvalinFinder::HostStyle{'_', false},
    Items<caja_menu_item_new, caja_menu_new, caja_menu_append_item, caja_menu_item_set_submenu>,
    caja_file_info_get_location, caja_file_info_is_directory>;

}  // namespace

CORVALIN_GTYPE_MODULE(caja, CAJA_TYPE_MENU_PROVIDER, CajaMenuProviderIface, CajaProvider)
