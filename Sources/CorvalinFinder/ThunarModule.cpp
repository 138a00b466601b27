// SPDX-License-Identifier: GPL-3.0-or-later
// The Thunar (Xfce) adapter: a menu provider that shows CorvalinFinderSync's menu for selected
// local files and performs the chosen entry.
//
// Thunar asks for the items when it builds a context or File menu, and on every key press in its
// window (to match accelerators against top-level item names), so building them stays cheap. It has
// no separator item (an insensitive line stands in), and Thunar 4.18 draws insensitive items as
// clickable: the header and the line have no handler, so choosing them does nothing. The module
// stays resident: a volatile one would be unloaded with timers and bus listeners still pending.
// The window argument is never touched. Only the three thunar_extension_* entry points leave this
// module.
#include <gio/gio.h>
#include <gmodule.h>

// This header's functions lack C linkage declarations in C++: GLib first, then the header inside
// extern "C".
extern "C" {
#include <thunarx/thunarx.h>
}

#include "CorvalinFinder/GObjectHost.h"

namespace {

using namespace CorvalinFinder::GObjectHost;

constexpr char typeName[] = "CorvalinThunarProvider";
// No separator item in Thunar; its items are named in its accelerator map, so the names stay
// stable too.
using ThunarProvider = Provider<typeName, CorvalinFinder::HostStyle{'_', false},
                                Items<thunarx_menu_item_new, thunarx_menu_new,
                                      thunarx_menu_append_item, thunarx_menu_item_set_menu>,
                                thunarx_file_info_get_location, thunarx_file_info_is_directory>;

}  // namespace

// Declared in no header: Thunar finds them by name.
extern "C" {

G_MODULE_EXPORT void thunar_extension_initialize(ThunarxProviderPlugin* plugin) {
  if (thunarx_check_version(THUNARX_MAJOR_VERSION, THUNARX_MINOR_VERSION, THUNARX_MICRO_VERSION) !=
      nullptr) {
    return;  // a libthunarx this module was not built for: register nothing
  }
  thunarx_provider_plugin_set_resident(plugin, TRUE);
  CorvalinText::bindDomain();  // never textdomain(): Thunar's default domain is its own
  providerType() =
      registerProvider(plugin, thunarx_provider_plugin_register_type,
                       thunarx_provider_plugin_add_interface, typeName, THUNARX_TYPE_MENU_PROVIDER,
                       ThunarProvider::implement<ThunarxMenuProviderIface,
                                                 &ThunarxMenuProviderIface::get_file_menu_items>);
}

G_MODULE_EXPORT void thunar_extension_shutdown(void) {}

G_MODULE_EXPORT void thunar_extension_list_types(const GType** types, gint* n_types) {
  listTypes(providerType(), types, n_types);
}

}  // extern "C"
