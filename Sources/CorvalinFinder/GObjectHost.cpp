// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinFinder/GObjectHost.h"

namespace CorvalinFinder::GObjectHost {

std::shared_ptr<CorvalinFinderSync> extension() {
  // The static is built on the first call, and C++ makes that initialization thread-safe. Later
  // calls copy the pointer, so all callers share one object.
  static const auto sync = std::make_shared<CorvalinFinderSync>();
  return sync;
}

GType registerProvider(GTypeModule* module, const char* typeName, GType providerInterface,
                       GInterfaceInitFunc init) {
  return registerProvider<GTypeModule>(module, g_type_module_register_type,
                                       g_type_module_add_interface, typeName, providerInterface,
                                       init);
}

GType& providerType() {
  // Zero means not registered yet, which listTypes reports as a count of 0.
  static GType type = 0;
  return type;
}

// The host gets the address of the caller's variable, not a copy, so it must outlive this call, as
// the static in providerType() does.
void listTypes(const GType& providerType, const GType** types, int* count) {
  *types = &providerType;
  *count = providerType != 0 ? 1 : 0;  // none when initialize registered nothing
}

SelectedItem selectedItem(GFile* location, bool isDirectory) {
  SelectedItem item;
  item.isDirectory = isDirectory;
  if (location == nullptr) return item;
  // No local path for trash:, recent: and remote locations without a local mount.
  gchar* path = g_file_get_path(location);
  // The path is a separate string owned here, so the location can be released first.
  g_object_unref(location);
  if (path != nullptr) {
    item.localPath = path;
    g_free(path);
  }
  return item;
}

void onActivate(gpointer item, std::shared_ptr<const Choice> choice) {
  if (!choice) return;
  // The heap-allocated shared_ptr is the handler's data; GObject runs the deleter when the closure
  // goes away with the item.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GObject*, gpointer data) {
        (*static_cast<std::shared_ptr<const Choice>*>(data))->choose();
      }),
      new std::shared_ptr<const Choice>(std::move(choice)),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<const Choice>*>(data); },
      GConnectFlags(0));
}

}  // namespace CorvalinFinder::GObjectHost
