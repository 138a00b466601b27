// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinFinder/HostMenu.h"

namespace CorvalinFinder {
namespace {

// Walks the menu depth first, appending an item before its submenu, so a parent's index is lower
// than its children's. With prefix "P", a first item holding two children gives P::0, P::0::0 and
// P::0::1 at indexes 0, 1 and 2, with parents -1, 0 and 0.
void layOut(const std::shared_ptr<CorvalinFinderSync>& sync,
            const std::shared_ptr<const Selection>& selection, const Menu& menu,
            const HostStyle& style, const std::string& prefix, std::ptrdiff_t parent,
            std::vector<HostEntry>& entries) {
  // Restarts at each level and counts separators too.
  std::size_t index = 0;
  for (const auto& item : menu.items) {
    HostEntry entry;
    entry.name = prefix + "::" + std::to_string(index++);
    entry.parent = parent;
    if (item.isSeparator) {
      entry.separator = style.realSeparator;
      entry.sensitive = false;
      if (!style.realSeparator) entry.label = separatorStandIn;
    } else {
      entry.label = escapeMnemonic(item.title, style.mnemonic);
      entry.sensitive = item.enabled;
      if (parent < 0 && item.submenu) entry.icon = applicationIcon;
      if (item.action != MenuItem::Action::none) {
        entry.choice = std::make_shared<const Choice>(sync, item, selection);
      }
    }
    // Taken before the push, so it is the index this entry is about to get.
    const auto self = static_cast<std::ptrdiff_t>(entries.size());
    // Copied because the entry is moved from next, and a reference into entries could dangle as
    // the recursion grows the vector.
    const std::string name = entry.name;
    entries.push_back(std::move(entry));
    if (item.submenu) layOut(sync, selection, *item.submenu, style, name, self, entries);
  }
}

}  // namespace

void Choice::choose() const noexcept {
  try {
    sync_->perform(item_, *selection_);
  } catch (...) {
    // A failed action must not unwind into the file manager.
  }
}

std::string escapeMnemonic(std::string_view label, char mnemonic) {
  std::string escaped;
  escaped.reserve(label.size());
  for (char c : label) {
    escaped += c;
    // With '_', "a_b" becomes "a__b"; a mnemonic of 0 leaves the label unchanged.
    if (mnemonic != 0 && c == mnemonic) escaped += c;
  }
  return escaped;
}

std::vector<HostEntry> hostEntries(const std::shared_ptr<CorvalinFinderSync>& sync,
                                   const std::vector<SelectedItem>& items, const HostStyle& style,
                                   std::string_view prefix) {
  // Shared by every Choice of this menu, so each acts on the same captured items.
  auto selection = std::make_shared<const Selection>(selectionOf(items));
  const auto menu = sync->menu(MenuKind::contextualMenuForItems, *selection);
  std::vector<HostEntry> entries;
  if (menu) layOut(sync, selection, *menu, style, std::string(prefix), -1, entries);
  return entries;
}

}  // namespace CorvalinFinder
