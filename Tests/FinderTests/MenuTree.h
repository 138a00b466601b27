// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: the menu items a GObject file-manager extension returns (Nautilus, Nemo, Caja,
// Thunar), read back as a tree through their GObject properties, which the four hosts name alike.
#pragma once

#include <glib-object.h>

#include <string>
#include <utility>
#include <vector>

namespace FinderTests {

struct MenuNode {
  std::string name, label;
  bool sensitive = false;
  bool separator = false;  // only where the host's items have a "separator" property
  std::vector<MenuNode> children;
  GObject* item = nullptr;  // borrowed from the list the caller keeps
};

// How a host hands out a submenu's items and how that list is let go afterwards.
struct MenuHost {
  GList* (*submenuItems)(GObject* menu);
  void (*freeSubmenuItems)(GList* items);
  bool separatorProperty;
};

inline std::vector<MenuNode> walkMenu(const MenuHost& host, GList* items) {
  std::vector<MenuNode> nodes;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = G_OBJECT(l->data);
    gchar *name = nullptr, *label = nullptr;
    gboolean sensitive = FALSE, separator = FALSE;
    GObject* menu = nullptr;
    g_object_get(item, "name", &name, "label", &label, "sensitive", &sensitive, "menu", &menu,
                 nullptr);
    if (host.separatorProperty) g_object_get(item, "separator", &separator, nullptr);
    MenuNode node{name != nullptr ? name : "", label != nullptr ? label : "", sensitive != FALSE,
                  separator != FALSE, {}, item};
    g_free(name);
    g_free(label);
    if (menu != nullptr) {
      GList* children = host.submenuItems(menu);
      node.children = walkMenu(host, children);
      host.freeSubmenuItems(children);
      g_object_unref(menu);
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace FinderTests
