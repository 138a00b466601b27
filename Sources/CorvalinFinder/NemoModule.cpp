// SPDX-License-Identifier: GPL-3.0-or-later
// The Nemo (Cinnamon) adapter: a menu provider that shows CorvalinFinderSync's menu for selected
// local files and performs the chosen entry.
//
// Nemo has a real separator item. It turns every item into a GtkAction named after the item, so
// names are unique in the tree and free of "/"; when an entry is chosen it asks for the items
// again and activates the original only if one of the same name comes back, which the host menu's
// positional names guarantee for the same selection. The type name is what the user's
// disabled-extensions setting lists. Only the three nemo_module_* entry points leave this module.
#include <gio/gio.h>
#include <gmodule.h>
#include <libnemo-extension/nemo-menu-provider.h>

#include "CorvalinFinder/GObjectHost.h"

namespace {

using namespace CorvalinFinder::GObjectHost;
using CorvalinFinder::HostStyle;

constexpr char typeName[] = "CorvalinNemoProvider";
using NemoProvider = Provider<typeName, HostStyle{'_', true},
                              Items<nemo_menu_item_new, nemo_menu_new, nemo_menu_append_item,
                                    nemo_menu_item_set_submenu, nemo_menu_item_new_separator>,
                              nemo_file_info_get_location, nemo_file_info_is_directory>;

}  // namespace

CORVALIN_GTYPE_MODULE(nemo, NEMO_TYPE_MENU_PROVIDER, NemoMenuProviderIface, NemoProvider)
