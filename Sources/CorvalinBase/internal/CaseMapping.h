// SPDX-License-Identifier: LGPL-2.1-or-later
// Full Unicode case mapping (root locale) of UTF-8 text of any length. Internal to the base
// library; the menu model maps extensions through it.
//
// ICU counts in 32 bits, so text is handed to it in pieces of at most `piece` bytes (16 MiB by
// default), each ending where a cut changes no mapping: the only context a root-locale mapping
// reads is the Greek final sigma's, and a piece never ends where that context would cross the
// cut. Only where a whole piece offers no such place (16 MiB of cased letters alternating with
// sigmas, or a sigma followed by more than a piece of case-ignorable characters) is it cut at a
// character boundary, and a sigma there may take the other form. Ill-formed sequences become
// U+FFFD as they would whole. Memory: the result, plus one piece in UTF-16 at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace CorvalinBase::detail {

inline constexpr std::size_t caseMappingPiece = std::size_t{1} << 24;

[[nodiscard]] std::string caseMapped(std::string_view text, bool upper,
                                     std::size_t piece = caseMappingPiece);

}  // namespace CorvalinBase::detail
