// SPDX-License-Identifier: GPL-3.0-or-later
// What the GObject file-manager modules (Nautilus, Nemo, Caja, Thunar) share, so that each module
// only names its host's functions.
//
// Each host loads its module with g_module_open, calls the module's initialize entry point with a
// type module (GTypeModule, or Thunar's ThunarxProviderPlugin), lists its types and makes one
// provider object per type. Registering a type and making a provider must have no side effects
// (Nemo's plugin dialog instantiates every module's types in a helper process), so the extension
// itself is made on the first menu request. The host asks for items on every selection change (and
// Thunar on every key press), so building them touches no file and no bus.
//
// Only GLib and GObject are used here: the hosts' own toolkits differ (Nautilus 43 is GTK 4, the
// others GTK 3). No C++ exception crosses into the host.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "CorvalinFinder/HostMenu.h"
#include "CorvalinText/Translation.h"

namespace CorvalinFinder::GObjectHost {

// The module's extension object, made on first use and kept for the life of the process.
[[nodiscard]] std::shared_ptr<CorvalinFinderSync> extension();

// Registers a provider type: a plain GObject that implements the host's menu-provider interface,
// its vtable filled by init. registerType and addInterface are the type module's (GTypeModule's
// or ThunarxProviderPlugin's, which have the same shape).
template <class Plugin>
GType registerProvider(Plugin* plugin,
                       GType (*registerType)(Plugin*, GType, const gchar*, const GTypeInfo*,
                                             GTypeFlags),
                       void (*addInterface)(Plugin*, GType, GType, const GInterfaceInfo*),
                       const char* typeName, GType providerInterface, GInterfaceInitFunc init) {
  const GTypeInfo info = {sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                          sizeof(GObject),      0,       nullptr, nullptr};
  const GType type = registerType(plugin, G_TYPE_OBJECT, typeName, &info, GTypeFlags(0));
  const GInterfaceInfo implementation = {init, nullptr, nullptr};
  addInterface(plugin, type, providerInterface, &implementation);
  return type;
}

// registerProvider for hosts that hand over a GTypeModule.
GType registerProvider(GTypeModule* module, const char* typeName, GType providerInterface,
                       GInterfaceInitFunc init);

// What a module's list-types entry point answers: its one provider type.
void listTypes(const GType& providerType, const GType** types, int* count);

// One selected item from its location (transfer full; may be null) and directory flag.
[[nodiscard]] SelectedItem selectedItem(GFile* location, bool isDirectory);

// Runs choice->choose() each time item emits "activate"; the choice lives as long as the item.
// Does nothing for a null choice.
void onActivate(gpointer item, std::shared_ptr<const Choice> choice);

// A factory for buildHostMenu over a host's item and menu functions, all of which follow the same
// shape: new item (name, label, tip, icon), new menu, append an item to a menu, set an item's
// submenu, and the host's separator item where it has one. Items made are owned by the caller (a
// new reference each); attach takes the children's.
template <auto newItem, auto newMenu, auto append, auto setSubmenu, auto newSeparator = nullptr>
struct Items {
  using Item = decltype(newItem("", "", "", ""));

  Item make(const HostEntry& entry) const {
    Item item = nullptr;
    // By type: comparing a function's address with null is no constant expression in every build.
    if constexpr (!std::is_same_v<decltype(newSeparator), std::nullptr_t>) {
      if (entry.separator) item = newSeparator(entry.name.c_str());
    }
    // Nemo and Caja refuse a null tip: give every host an empty one.
    if (item == nullptr) {
      item = newItem(entry.name.c_str(), entry.label.c_str(), "",
                     entry.icon.empty() ? nullptr : entry.icon.c_str());
    }
    if (!entry.sensitive) g_object_set(item, "sensitive", FALSE, nullptr);
    onActivate(item, entry.choice);
    return item;
  }

  void attach(Item parent, const std::vector<Item>& children) const {
    auto* menu = newMenu();
    for (Item child : children) {
      append(menu, child);
      g_object_unref(child);
    }
    setSubmenu(parent, menu);
    g_object_unref(menu);
  }
};

// The GList (transfer full) of a factory's top-level items for the selected items, or null.
template <class Factory>
GList* fileItems(const std::vector<SelectedItem>& items, const HostStyle& style,
                 const char* prefix) noexcept {
  try {
    Factory factory;
    GList* list = nullptr;
    for (auto item : buildHostMenu(factory, hostEntries(extension(), items, style, prefix))) {
      list = g_list_append(list, item);
    }
    return list;
  } catch (...) {
    return nullptr;
  }
}

template <class Function>
struct FirstParameter;
template <class Result, class First, class... Rest>
struct FirstParameter<Result (*)(First, Rest...)> {
  using Type = First;
};

// The selected items of a host's list of file-info objects, read through the host's accessors
// (location: transfer full).
template <auto location, auto isDirectory>
std::vector<SelectedItem> selectedItems(GList* files) {
  using Info = typename FirstParameter<decltype(location)>::Type;
  std::vector<SelectedItem> items;
  for (GList* node = files; node != nullptr; node = node->next) {
    auto info = static_cast<Info>(node->data);
    items.push_back(selectedItem(location(info), isDirectory(info) != FALSE));
  }
  return items;
}

// A host's menu provider: its type name (also the prefix of its item names), how its menus look,
// its item factory (Items) and its file-info accessors (location: transfer full).
template <const char* typeName, HostStyle style, class Factory, auto location, auto isDirectory>
struct Provider {
  static constexpr const char* name = typeName;

  // The provider's file-items function, in the host's signature: with or without the window
  // argument, which is never touched (Thunar's is not even a realized window in every call).
  template <class Host>
  static GList* fileItems(Host*, GList* files) {
    return GObjectHost::fileItems<Factory>(selectedItems<location, isDirectory>(files), style,
                                           typeName);
  }
  template <class Host, class Window>
  static GList* fileItems(Host* provider, Window*, GList* files) {
    return fileItems(provider, files);
  }

  // Fills the host's menu-provider vtable: only the file-items function; hosts skip a null one
  // (the folder background and toolbars get no menu).
  template <class Vtable, auto fileItemsMember>
  static void implement(gpointer vtable, gpointer) {
    static_cast<Vtable*>(vtable)->*fileItemsMember = fileItems;
  }
};

// The module's one provider type, once registered.
GType& providerType();

}  // namespace CorvalinFinder::GObjectHost

// Defines the three entry points of a module for a host that loads modules through a GTypeModule
// and names them <host>_module_initialize/shutdown/list_types (Nautilus, Nemo, Caja). Initialize
// binds our text domain; the host's own default domain is left alone.
// ProviderType is a Provider; vtable the host's menu-provider interface struct.
#define CORVALIN_GTYPE_MODULE(host, providerInterface, vtable, ProviderType)                     \
  extern "C" G_MODULE_EXPORT void host##_module_initialize(GTypeModule* module) {                \
    CorvalinText::bindDomain();                                                                  \
    CorvalinFinder::GObjectHost::providerType() = CorvalinFinder::GObjectHost::registerProvider( \
        module, ProviderType::name, providerInterface,                                           \
        ProviderType::implement<vtable, &vtable::get_file_items>);                               \
  }                                                                                              \
  extern "C" G_MODULE_EXPORT void host##_module_shutdown(void) {}                                \
  extern "C" G_MODULE_EXPORT void host##_module_list_types(const GType** types, int* count) {    \
    CorvalinFinder::GObjectHost::listTypes(CorvalinFinder::GObjectHost::providerType(), types,   \
                                           count);                                               \
  }
