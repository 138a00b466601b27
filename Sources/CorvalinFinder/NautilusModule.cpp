// SPDX-License-Identifier: GPL-3.0-or-later
// The GNOME Files (Nautilus 43 and later, extension API 4) adapter: a menu provider that shows
// CorvalinFinderSync's menu for selected local files and performs the chosen entry.
//
// Nautilus asks for the items on every selection change, not when the menu opens. The selection
// an entry acts on is the one captured when its menu was built, which Nautilus keeps equal to the
// current one by rebuilding the menu on each change. Nautilus 43 has no separator item (an
// insensitive line stands in for it). It turns each item into a GMenu item shown in a GTK 4
// popover, which reads "_" in a label as a mnemonic marker, so "_" is doubled as in the GTK 3
// hosts. Only the three nautilus_module_* entry points leave this module.
#include <gio/gio.h>
#include <gmodule.h>

// The entry points are declared outside G_BEGIN_DECLS, and GLib's headers cannot sit inside
// extern "C" (they use templates in C++): include GLib first, then the header within extern "C".
extern "C" {
#include <nautilus-extension.h>
}

#include "CorvalinFinder/GObjectHost.h"

namespace {

using namespace CorvalinFinder::GObjectHost;

// The type name Nautilus users have seen in logs since the first version of the module.
constexpr char typeName[] = "CorvalinProvider";
// "_" is the mnemonic character of GTK 4's popover menus; no separator item.
using NautilusProvider = Provider<typeName, CorvalinFinder::HostStyle{'_', false},
                                  Items<nautilus_menu_item_new, nautilus_menu_new,
                                        nautilus_menu_append_item, nautilus_menu_item_set_submenu>,
                                  nautilus_file_info_get_location, nautilus_file_info_is_directory>;

}  // namespace

CORVALIN_GTYPE_MODULE(nautilus, NAUTILUS_TYPE_MENU_PROVIDER, NautilusMenuProviderInterface,
                      NautilusProvider)
