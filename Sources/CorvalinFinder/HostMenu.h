// SPDX-License-Identifier: GPL-3.0-or-later
// Turning the host-neutral menu into a host's own items: one walk that serves every host.
//
// An adapter hands over the selected items as its host reports them; hostEntries() reads them
// (turning away selections that hold anything but local files), asks CorvalinFinderSync for the
// menu and lays it out as a flat list of HostEntry values, parents before children.
// buildHostMenu() then asks the adapter's small item factory for each entry:
//
//   struct Factory {
//     using Item = ...;                                  // the host's item handle
//     Item make(const HostEntry& entry);                 // one item, chosen → entry.choice
//     void attach(Item parent, const std::vector<Item>& children);  // children as its submenu
//   };
//
// Entry names are the entry's position in the tree under the adapter's prefix ("CorvalinNemo::0",
// "CorvalinNemo::0::5"): unique within the tree, the same whenever the menu is built for the same
// selection (Nemo and Caja find the chosen entry again by its name), and free of "/". Labels have
// the host's mnemonic character doubled, so that a "_" in a file name is shown, not underlined.
// The top entry, "Convert with Corvalin", carries the application's icon.
//
// Thread safety: build and choose on the host's main thread, like everything in the extension.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CorvalinFinder/FinderSync.h"

namespace CorvalinFinder {

// "This entry was chosen for this selection": what an activated host item holds and calls.
class Choice {
 public:
  Choice(std::shared_ptr<CorvalinFinderSync> sync, MenuItem item,
         std::shared_ptr<const Selection> selection)
      : sync_(std::move(sync)), item_(std::move(item)), selection_(std::move(selection)) {}

  // Performs the entry for the selection its menu was built for. Never throws into the host.
  void choose() const noexcept;

 private:
  std::shared_ptr<CorvalinFinderSync> sync_;
  MenuItem item_;
  std::shared_ptr<const Selection> selection_;
};

// What differs between hosts in how a menu looks.
struct HostStyle {
  char mnemonic = 0;           // '_' in GTK hosts, '&' in Qt ones; 0 where labels have none
  bool realSeparator = false;  // otherwise an insensitive separatorStandIn item takes its place
};

// The application's icon, by its theme name (the one its desktop entry names).
inline constexpr std::string_view applicationIcon = "app.corvalin.Corvalin";

// The label that stands in for a separator on hosts without one.
inline constexpr std::string_view separatorStandIn = "──────";

// One item for the host to make.
struct HostEntry {
  std::string name;
  std::string label;  // mnemonic characters doubled; empty for a real separator
  std::string icon;   // a theme icon name (applicationIcon on the top entry), or empty
  bool sensitive = true;
  bool separator = false;                // a real separator (only with HostStyle::realSeparator)
  std::shared_ptr<const Choice> choice;  // null for entries that do nothing when chosen
  std::ptrdiff_t parent = -1;            // index of the entry whose submenu holds this one
};

// Doubles every mnemonic character of label, so that it is shown as itself.
[[nodiscard]] std::string escapeMnemonic(std::string_view label, char mnemonic);

// The entries of the context menu for the selected items, or none when there is no menu (an empty
// selection, or any item that is not a local file).
[[nodiscard]] std::vector<HostEntry> hostEntries(const std::shared_ptr<CorvalinFinderSync>& sync,
                                                 const std::vector<SelectedItem>& items,
                                                 const HostStyle& style, std::string_view prefix);

// Makes every entry with the factory and attaches submenus; returns the top-level items.
template <class Factory>
std::vector<typename Factory::Item> buildHostMenu(Factory& factory,
                                                  const std::vector<HostEntry>& entries) {
  using Item = typename Factory::Item;
  std::vector<Item> made;
  std::vector<std::vector<Item>> children(entries.size());
  std::vector<Item> top;
  made.reserve(entries.size());
  for (const auto& entry : entries) {
    made.push_back(factory.make(entry));
    (entry.parent < 0 ? top : children[static_cast<std::size_t>(entry.parent)])
        .push_back(made.back());
  }
  // Deepest first: a submenu is complete before it is attached.
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (!children[i].empty()) factory.attach(made[i], children[i]);
  }
  return top;
}

}  // namespace CorvalinFinder
