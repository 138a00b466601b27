// SPDX-License-Identifier: LGPL-2.1-or-later
// The menu model of the file-manager extension: what the "Convert with Corvalin" submenu shows for
// a selection, and what a chosen entry means.
//
// An item is a selected file as the host reports it: a file URL ("file:///home/a/b.png", percent-
// encoded), where a folder's URL ends in "/". A plain absolute path is accepted too, read the same
// way. Nothing here touches the file system; what an extension denotes comes from the
// shared-mime-info database through GIO, plus a list of our own for composite documents.
//
// Thread safety: every operation is a pure function of its arguments and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CorvalinBase::FinderMenu {

struct Target {
  std::string title;   // shown in the menu, e.g. "JPEG for the web"; the English text, which a
                       // host shows through its catalogue (the titles are marked for translation)
  std::string suffix;  // the format token of the request, e.g. "jpg+web"
  friend bool operator==(const Target&, const Target&) = default;
};

inline constexpr std::string_view title = "Convert with Corvalin";

// Picks a count's text from its English singular and plural forms: where the caller shows the
// menu in the person's language, the catalogue's form for that count (dngettext); the returned
// text must outlive the call. The forms are printf-style ("%1$lu %2$s pictures": the count, then
// the extension); header() fills them itself and copies any conversion it does not know as text.
using PluralForm = const char* (*)(const char* singular, const char* plural, unsigned long count);

// English: the singular for a count of 1, else the plural.
[[nodiscard]] const char* englishForm(const char* singular, const char* plural,
                                      unsigned long count) noexcept;

// A one-line description of the selection ("3 PNG pictures", "2 folders", a single item's name).
// The count texts come through form; the default gives the English texts above.
[[nodiscard]] std::string header(std::span<const std::string> items,
                                 PluralForm form = englishForm);

// The conversion targets that suit the selection, in menu order (possibly none).
[[nodiscard]] std::vector<Target> targets(std::span<const std::string> items);

// The selection kind of one item: "folder", "image", "video", "audio", "pdf", "document" or
// "other", as targets() classifies it.
[[nodiscard]] std::string_view kind(std::string_view item);

// The entry title: suffix, " — ", title ("jpg — JPEG").
[[nodiscard]] std::string itemTitle(const Target& target);

// The merged format when the target combines the whole selection into one output ("zip" or
// "pdf"), else nothing.
[[nodiscard]] std::optional<std::string> combined(const Target& target, std::int64_t count);

// The canonical form of a lower-case extension ("jpeg" → "jpg"), or the text itself.
[[nodiscard]] std::string_view alias(std::string_view extension) noexcept;

// Helpers for hosts: the file URL of a path (a trailing "/" for a folder), and the file-system
// path of a file URL (percent-decoded, without a trailing "/"; nothing when it is not a local
// file URL). Plain absolute paths pass through, trailing "/" removed.
[[nodiscard]] std::string fileURL(std::string_view path, bool isDirectory);
[[nodiscard]] std::optional<std::string> pathOfURL(std::string_view url);

}  // namespace CorvalinBase::FinderMenu
