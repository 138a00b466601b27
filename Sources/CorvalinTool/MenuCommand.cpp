// SPDX-License-Identifier: GPL-3.0-or-later
#include <iostream>

#include "CorvalinFinder/CommandLineHost.h"
#include "CorvalinFinder/FinderSync.h"
#include "CorvalinText/Translation.h"
#include "CorvalinTool/Command.h"

namespace CorvalinTool {
namespace {

using CorvalinFinder::MenuItem;

// These strings appear as the "action" values in the JSON output, so changing one changes what
// scripts read.
std::string_view actionName(MenuItem::Action action) {
  switch (action) {
    case MenuItem::Action::none: return "none";
    case MenuItem::Action::convert: return "convert";
    case MenuItem::Action::quickConvert: return "quickConvert";
    case MenuItem::Action::explainFirst: return "explainFirst";
  }
  return "none";
}

// Translators: "corvalin menu --help". Keep the option and the command in quotes as they are;
// “Convert with Corvalin”, “Other Format…” and “Explain First…” are the menu's entries as your
// translation names them.
constexpr const char* usage = N_(
    "usage: corvalin menu [--json] PATH…\n\n"
    "Shows the “Convert with Corvalin” submenu that the file manager would show for the selected\n"
    "PATHs: the header, each target entry with its tag (the N of 'corvalin convert --tag N') and\n"
    "whether it combines the selection into one output, the separator, “Other Format…” and\n"
    "“Explain First…”. A PATH that is a directory is a folder. Nothing is read or sent.\n");

}  // namespace

int runMenu(Arguments args) {
  if (wantsHelp(args)) {
    std::cout << _(usage);
    return 0;
  }
  const bool json = takeFlag(args, "--json");
  rejectUnknownOptions(args);
  if (!args.empty() && args.front() == "--") args.erase(args.begin());
  if (args.empty()) {
    throw UsageError(_("menu needs at least one PATH (see 'corvalin menu --help')"));
  }

  const CorvalinFinder::Selection selection = CorvalinFinder::urlsOfPaths(args);
  const CorvalinFinder::CorvalinFinderSync sync;
  // JSON is for programs: its titles are the English ones whatever the locale.
  const auto menu =
      sync.menu(CorvalinFinder::MenuKind::contextualMenuForItems, selection,
                json ? CorvalinFinder::Wording::english : CorvalinFinder::Wording::translated);
  if (!menu || menu->items.empty() || !menu->items.front().submenu) {
    throw std::runtime_error(_("no menu for this selection"));
  }
  const MenuItem& top = menu->items.front();
  const auto count = static_cast<std::int64_t>(selection.size());

  if (json) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& item : top.submenu->items) {
      nlohmann::ordered_json entry;
      if (item.isSeparator) {
        entry["separator"] = true;
      } else {
        entry["title"] = item.title;
        entry["action"] = actionName(item.action);
        entry["tag"] = item.tag;
        entry["enabled"] = item.enabled;
        if (item.action == MenuItem::Action::convert) {
          const auto& target = item.target.value();
          entry["suffix"] = target.suffix;
          const auto merged = CorvalinBase::FinderMenu::combined(target, count);
          entry["combined"] = merged ? nlohmann::ordered_json(*merged) : nlohmann::ordered_json();
        }
      }
      items.push_back(std::move(entry));
    }
    printJSON({{"title", top.title}, {"items", std::move(items)}});
    return 0;
  }

  std::cout << top.title << "\n";
  for (const auto& item : top.submenu->items) {
    if (item.isSeparator) {
      std::cout << "  ──────\n";
    } else if (item.action == MenuItem::Action::convert) {
      const auto& target = item.target.value();
      std::cout << "  [" << item.tag << "] " << item.title;
      if (const auto merged = CorvalinBase::FinderMenu::combined(target, count)) {
        // Translators: after a menu entry that merges the selection; %s is the format, "zip" or
        // "pdf".
        std::cout << "   "
                  << CorvalinText::format(_("(combines the selection into one %s)"), {*merged});
      }
      std::cout << "\n";
    } else {
      std::cout << "  " << item.title;
      // Translators: after the menu's first entry, which describes the selection and does nothing.
      if (!item.enabled) std::cout << "   " << _("(header, disabled)");
      std::cout << "\n";
    }
  }
  return 0;
}

}  // namespace CorvalinTool
