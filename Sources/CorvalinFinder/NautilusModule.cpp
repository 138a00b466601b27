// The GNOME Files (Nautilus 43 and later, extension API 4) adapter: a menu provider that shows
// CorvalinFinderSync's menu for selected local files and calls its actions.
//
// Nautilus asks for the items on every selection change, not when the menu opens, so building
// them must stay cheap and touch no file. The selection that an entry acts on is the one captured
// when its menu was built, which Nautilus keeps equal to the current one by rebuilding the menu on
// each change. Only the three nautilus_module_* entry points leave this module (see the version
// script), since every extension shares the file manager's process; no C++ exception crosses a
// GLib callback.
#include <gio/gio.h>
#include <gmodule.h>

// The entry points are declared outside G_BEGIN_DECLS, and GLib's headers cannot sit inside
// extern "C" (they use templates in C++): include GLib first, then the header within extern "C".
extern "C" {
#include <nautilus-extension.h>
}

#include <memory>
#include <string>
#include <vector>

#include "CorvalinFinder/FinderSync.h"

namespace {

using CorvalinFinder::CorvalinFinderSync;
using CorvalinFinder::FixedSelection;
using CorvalinFinder::Menu;
using CorvalinFinder::MenuItem;
using CorvalinFinder::MenuKind;

// Nautilus 43 has no separator item: an insensitive line stands in for it.
constexpr const char* separatorLabel = "──────";

struct Extension {
  std::shared_ptr<FixedSelection> controller = std::make_shared<FixedSelection>();
  CorvalinFinderSync sync{controller};
};

// What an activated entry needs: the extension, the selection captured with the menu, and the
// entry itself (its tag and action).
struct Activation {
  std::shared_ptr<Extension> extension;
  std::shared_ptr<const std::vector<std::string>> selection;
  MenuItem item;
};

// The file URLs of the selection, or nothing when any item is not a local file (trash, recent,
// network locations without a local path).
std::optional<std::vector<std::string>> localURLs(GList* files) {
  std::vector<std::string> urls;
  for (GList* node = files; node != nullptr; node = node->next) {
    auto* file = NAUTILUS_FILE_INFO(node->data);
    GFile* location = nautilus_file_info_get_location(file);
    if (location == nullptr) return std::nullopt;
    gchar* path = g_file_get_path(location);
    g_object_unref(location);
    if (path == nullptr) return std::nullopt;
    urls.push_back(CorvalinBase::FinderMenu::fileURL(path, nautilus_file_info_is_directory(file)));
    g_free(path);
  }
  return urls;
}

void activate(NautilusMenuItem*, gpointer data) {
  try {
    const auto& activation = *static_cast<Activation*>(data);
    Extension& extension = *activation.extension;
    extension.controller->selection = *activation.selection;
    switch (activation.item.action) {
      case MenuItem::Action::convert: extension.sync.convert(activation.item); break;
      case MenuItem::Action::quickConvert: extension.sync.quickConvert(activation.item); break;
      case MenuItem::Action::explainFirst: extension.sync.explainFirst(activation.item); break;
      case MenuItem::Action::none: break;
    }
  } catch (...) {
    // A failed action must not unwind into the file manager.
  }
}

NautilusMenuItem* hostItem(const MenuItem& item, const std::string& name,
                           const std::shared_ptr<Extension>& extension,
                           const std::shared_ptr<const std::vector<std::string>>& selection) {
  const char* label = item.isSeparator ? separatorLabel : item.title.c_str();
  NautilusMenuItem* result = nautilus_menu_item_new(name.c_str(), label, nullptr, nullptr);
  if (item.isSeparator || !item.enabled) g_object_set(result, "sensitive", FALSE, nullptr);
  if (item.submenu) {
    NautilusMenu* submenu = nautilus_menu_new();
    int index = 0;
    for (const auto& child : item.submenu->items) {
      NautilusMenuItem* childItem =
          hostItem(child, name + "-" + std::to_string(index++), extension, selection);
      nautilus_menu_append_item(submenu, childItem);
      g_object_unref(childItem);
    }
    nautilus_menu_item_set_submenu(result, submenu);
    g_object_unref(submenu);
  }
  if (item.action != MenuItem::Action::none) {
    g_signal_connect_data(
        result, "activate", G_CALLBACK(activate), new Activation{extension, selection, item},
        [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
        static_cast<GConnectFlags>(0));
  }
  return result;
}

}  // namespace

struct CorvalinProvider {
  GObject parent;
  std::shared_ptr<Extension>* extension;
};

struct CorvalinProviderClass {
  GObjectClass parent;
};

static void corvalin_provider_iface_init(NautilusMenuProviderInterface* iface);

G_DEFINE_DYNAMIC_TYPE_EXTENDED(CorvalinProvider, corvalin_provider, G_TYPE_OBJECT, 0,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(NAUTILUS_TYPE_MENU_PROVIDER,
                                                             corvalin_provider_iface_init))

static GList* corvalin_provider_get_file_items(NautilusMenuProvider* provider, GList* files) {
  try {
    auto* self = reinterpret_cast<CorvalinProvider*>(provider);
    if (self->extension == nullptr) return nullptr;
    auto urls = localURLs(files);
    if (!urls || urls->empty()) return nullptr;
    const std::shared_ptr<Extension>& extension = *self->extension;
    auto selection = std::make_shared<const std::vector<std::string>>(std::move(*urls));
    extension->controller->selection = *selection;
    const std::optional<Menu> menu = extension->sync.menu(MenuKind::contextualMenuForItems);
    if (!menu) return nullptr;
    GList* items = nullptr;
    int index = 0;
    for (const auto& item : menu->items) {
      items = g_list_append(items, hostItem(item, "CorvalinProvider::" + std::to_string(index++),
                                            extension, selection));
    }
    return items;
  } catch (...) {
    return nullptr;
  }
}

static GList* corvalin_provider_get_background_items(NautilusMenuProvider*, NautilusFileInfo*) {
  return nullptr;
}

static void corvalin_provider_iface_init(NautilusMenuProviderInterface* iface) {
  iface->get_file_items = corvalin_provider_get_file_items;
  iface->get_background_items = corvalin_provider_get_background_items;
}

static void corvalin_provider_init(CorvalinProvider* self) {
  try {
    self->extension = new std::shared_ptr<Extension>(std::make_shared<Extension>());
  } catch (...) {
    self->extension = nullptr;  // the provider then offers nothing
  }
}

static void corvalin_provider_finalize(GObject* object) {
  auto* self = reinterpret_cast<CorvalinProvider*>(object);
  delete self->extension;
  self->extension = nullptr;
  G_OBJECT_CLASS(corvalin_provider_parent_class)->finalize(object);
}

static void corvalin_provider_class_init(CorvalinProviderClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = corvalin_provider_finalize;
}

static void corvalin_provider_class_finalize(CorvalinProviderClass*) {}

static GType providerTypes[1];

extern "C" {

G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* module) {
  corvalin_provider_register_type(module);
  providerTypes[0] = corvalin_provider_get_type();
}

G_MODULE_EXPORT void nautilus_module_shutdown(void) {}

G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* num_types) {
  *types = providerTypes;
  *num_types = 1;
}

}  // extern "C"
