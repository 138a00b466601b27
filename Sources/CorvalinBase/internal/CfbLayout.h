// SPDX-License-Identifier: LGPL-2.1-or-later
// The compound file writer's layout rules that are worth checking on their own: how many FAT and
// DIFAT sectors a file of n other sectors needs, and the order of siblings in a storage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace CorvalinBase::internal {

struct CfbFATLayout {
  std::uint64_t fatSectors = 0;
  std::uint64_t difatSectors = 0;
};

// The FAT and DIFAT sector counts for n regular sectors: one FAT sector below 128, otherwise the
// smallest F from 2 up whose 128 x F entries cover the n sectors, the F FAT sectors themselves and
// the DIFAT sectors that list the FAT sectors the header's 109 slots cannot.
[[nodiscard]] CfbFATLayout cfbFATLayout(std::uint64_t n) noexcept;

// A name's sibling key: the full Unicode upper-case mapping without locale, as UTF-16.
[[nodiscard]] std::u16string cfbSiblingKey(std::u16string_view name);

// The sibling order on keys: fewer UTF-16 units first, then unit by unit.
[[nodiscard]] inline bool cfbSiblingLess(std::u16string_view a, std::u16string_view b) noexcept {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace CorvalinBase::internal
