// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/FinderMenu.h"

#include "CorvalinBase/internal/CaseMapping.h"

#include <gio/gio.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <unordered_map>

// Marks the texts a host shows through the translation catalogue (po/ in the source tree): the
// library itself only ever returns the English texts.
#define N_(text) text
#define NP_(singular, plural) singular, plural

namespace CorvalinBase::FinderMenu {
namespace {

// The seven answers the model asks of the content-type database for one extension.
struct Answers {
  bool known = false;  // a content type exists for the extension
  bool image = false;
  bool movie = false;
  bool audio = false;
  bool pdf = false;
  bool text = false;
  bool composite = false;
};

// Composite documents (packages of parts: office documents, iWork documents, e-books) have no
// family of their own in shared-mime-info, which files most of them under application/zip.
constexpr std::array<std::string_view, 22> compositeExtensions = {
    "doc", "docx", "docm", "dot", "dotx", "xls", "xlsx", "xlsm", "ppt", "pptx", "pps",
    "ppsx", "odt", "ods", "odp", "odg", "ott", "pages", "numbers", "key", "epub", "rtfd",
};

struct Override {
  std::string_view extension;
  Answers answers;
};

// Extensions on which the database's answer differs from what users of a converter expect:
// "mpeg4" is unknown to shared-mime-info.
constexpr Answers kMovie{.known = true, .movie = true};
constexpr std::array<Override, 1> overrides{{
    {"mpeg4", kMovie},
}};

Answers lookUp(const std::string& extension) {
  Answers answers;
  if (extension.empty()) return answers;
  for (const auto& entry : overrides) {
    if (entry.extension == extension) return entry.answers;
  }
  if (std::find(compositeExtensions.begin(), compositeExtensions.end(), extension) !=
      compositeExtensions.end()) {
    answers.known = true;
    answers.composite = true;
    return answers;
  }
  const std::string name = "file." + extension;
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  if (type == nullptr) return answers;
  if (!g_content_type_is_unknown(type)) {
    const std::string_view text(type);
    answers.known = true;
    answers.image = text.starts_with("image/");
    answers.movie = text.starts_with("video/");
    answers.audio = text.starts_with("audio/");
    answers.pdf = g_content_type_is_a(type, "application/pdf");
    answers.text = g_content_type_is_a(type, "text/plain");
  }
  g_free(type);
  return answers;
}

// Answers per extension, looked up once per call: selections hold few distinct extensions.
class Classifier {
 public:
  const Answers& answers(const std::string& lowerExtension) {
    auto it = cache_.find(lowerExtension);
    if (it == cache_.end()) it = cache_.emplace(lowerExtension, lookUp(lowerExtension)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, Answers> cache_;
};

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// Case mapping without locale; extensions are almost always ASCII, which skips ICU.
std::string caseMapped(std::string_view text, bool upper) {
  if (isASCII(text)) {
    std::string out(text);
    const char from = upper ? 'a' : 'A';
    for (char& c : out) {
      if (c >= from && c <= from + 25) c = static_cast<char>(c ^ 0x20);
    }
    return out;
  }
  return detail::caseMapped(text, upper);
}

std::string lowerCased(std::string_view text) { return caseMapped(text, false); }
std::string upperCased(std::string_view text) { return caseMapped(text, true); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.size() - i >= 3) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// What the model reads of one item, without touching the file system.
struct ItemParts {
  bool isDirectory = false;
  std::string extension;  // as written, not case-folded
  std::string lastComponent;
};

// The path part of an item: after "scheme://host" for a URL, the text itself for a plain path.
std::string_view rawPath(std::string_view item) {
  const auto scheme = item.find("://");
  if (scheme == std::string_view::npos || item.starts_with("/")) return item;
  const auto slash = item.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : item.substr(slash);
}

ItemParts partsOf(std::string_view item) {
  ItemParts parts;
  std::string_view path = rawPath(item);
  const bool isURL = path.data() != item.data() || item.find("://") != std::string_view::npos;
  parts.isDirectory = path.size() > 0 && path.back() == '/';
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view last =
      (slash == std::string_view::npos || path == "/") ? path : path.substr(slash + 1);
  parts.lastComponent = isURL ? percentDecoded(last) : std::string(last);
  const auto dot = parts.lastComponent.rfind('.');
  if (dot != std::string::npos) parts.extension = parts.lastComponent.substr(dot + 1);
  return parts;
}

enum class Noun { files, pictures, videos, soundFiles, pdfs };

Noun headerNoun(const Answers& answers) {
  if (!answers.known) return Noun::files;
  if (answers.image) return Noun::pictures;
  if (answers.movie) return Noun::videos;
  if (answers.audio) return Noun::soundFiles;
  if (answers.pdf) return Noun::pdfs;
  return Noun::files;
}

// A count's two English forms.
struct Forms {
  const char* singular;
  const char* plural;
};

// The header's count texts per noun: with the selection's one extension, and without. PDFs never
// carry their extension ("3 PDFs", not "3 PDF PDFs").
struct NounTexts {
  Forms withExtension;
  Forms plain;
};

constexpr std::array<NounTexts, 5> nounTexts{{
    // Translators: the menu's header for several files of one extension (%2$s: "DOCX", "ZIP"…).
    {{NP_("%1$lu %2$s file", "%1$lu %2$s files")},
     // Translators: the menu's header for several files of different kinds.
     {NP_("%lu file", "%lu files")}},
    // Translators: the menu's header for several pictures of one extension (%2$s: "PNG", "JPEG"…).
    {{NP_("%1$lu %2$s picture", "%1$lu %2$s pictures")},
     // Translators: the menu's header for several pictures of different extensions.
     {NP_("%lu picture", "%lu pictures")}},
    // Translators: the menu's header for several videos of one extension (%2$s: "MP4", "MOV"…).
    {{NP_("%1$lu %2$s video", "%1$lu %2$s videos")},
     // Translators: the menu's header for several videos of different extensions.
     {NP_("%lu video", "%lu videos")}},
    // Translators: the menu's header for several sound files of one extension (%2$s: "MP3"…).
    {{NP_("%1$lu %2$s sound file", "%1$lu %2$s sound files")},
     // Translators: the menu's header for several sound files of different extensions.
     {NP_("%lu sound file", "%lu sound files")}},
    // Translators: the menu's header for several PDF documents.
    {{NP_("%lu PDF", "%lu PDFs")}, {NP_("%lu PDF", "%lu PDFs")}},
}};

// Fills the count's text: "%lu" or "%1$lu" is the count, "%s" or "%2$s" the extension, "%%" a
// percent sign; anything else is copied as it stands, so a damaged catalogue text reads no
// argument that is not there.
std::string filled(std::string_view pattern, unsigned long count, std::string_view extension) {
  const std::string number = std::to_string(count);
  std::string out;
  out.reserve(pattern.size() + 16);
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      out += pattern[i++];
      continue;
    }
    const std::string_view rest = pattern.substr(i);
    struct Conversion {
      std::string_view text;
      std::string_view value;
    };
    const Conversion conversions[] = {
        {"%%", "%"}, {"%1$lu", number}, {"%lu", number}, {"%2$s", extension}, {"%s", extension},
    };
    bool done = false;
    for (const auto& conversion : conversions) {
      if (rest.starts_with(conversion.text)) {
        out += conversion.value;
        i += conversion.text.size();
        done = true;
        break;
      }
    }
    if (!done) out += pattern[i++];
  }
  return out;
}

enum class Kind { folder, image, video, audio, pdf, document, other };

Kind kindOf(const ItemParts& parts, Classifier& classifier) {
  if (parts.isDirectory) return Kind::folder;
  const Answers& answers = classifier.answers(lowerCased(parts.extension));
  if (!answers.known) return Kind::other;
  if (answers.image) return Kind::image;
  if (answers.movie) return Kind::video;
  if (answers.audio) return Kind::audio;
  if (answers.pdf) return Kind::pdf;
  if (answers.text || answers.composite) return Kind::document;
  return Kind::other;
}

// Format names (JPEG, MP4, Word…) are the same in every language and are not marked.
std::vector<Target> baseList(Kind kind, std::size_t count) {
  switch (kind) {
    case Kind::image:
      return {{"JPEG", "jpg"},
              {"PNG", "png"},
              {"WebP", "webp"},
              // Translators: a menu entry "jpg+web — JPEG for the web": smaller JPEG pictures.
              {N_("JPEG for the web"), "jpg+web"},
              // Translators: a menu entry "pdf — One PDF": the selection merged into one document.
              {count >= 2 ? N_("One PDF") : "PDF", "pdf"}};
    case Kind::video:
      return {{"MP4", "mp4"},
              {"MP4, 720p", "mp4+720p"},
              {"GIF", "gif"},
              // Translators: a menu entry "m4a — Sound only": a video's sound track.
              {N_("Sound only"), "m4a"},
              // Translators: a menu entry "srt — Subtitles": a video's subtitles as text.
              {N_("Subtitles"), "srt"}};
    case Kind::audio:
      return {{"AAC", "m4a"},
              {"MP3", "mp3"},
              {"WAV", "wav"},
              // Translators: a menu entry "txt — Transcript": the spoken words written down.
              {N_("Transcript"), "txt"}};
    case Kind::pdf:
      // Translators: menu entries "png — Pictures" (a picture per page of a PDF) and "txt — Text"
      // (its text).
      return {{N_("Pictures"), "png"}, {N_("Text"), "txt"}, {"Word", "docx"}};
    case Kind::document:
      return {{"PDF", "pdf"}, {"Word", "docx"}, {N_("Text"), "txt"}};
    case Kind::folder:
      // Translators: menu entries for folders: "zip — ZIP archive", "gif — Animation" (the
      // folder's pictures as an animated GIF).
      return {{N_("ZIP archive"), "zip"}, {N_("One PDF"), "pdf"}, {N_("Animation"), "gif"}};
    case Kind::other:
      return {{N_("ZIP archive"), "zip"}};
  }
  return {};
}

}  // namespace

std::string_view alias(std::string_view extension) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> aliases{{
      {"jpeg", "jpg"},
      {"tiff", "tif"},
      {"aif", "aiff"},
      {"htm", "html"},
      {"mpeg4", "mp4"},
  }};
  for (const auto& [from, to] : aliases) {
    if (from == extension) return to;
  }
  return extension;
}

const char* englishForm(const char* singular, const char* plural, unsigned long count) noexcept {
  return count == 1 ? singular : plural;
}

std::string_view kind(std::string_view item) {
  static constexpr std::array<std::string_view, 7> names = {
      "folder", "image", "video", "audio", "pdf", "document", "other"};
  Classifier classifier;
  return names[static_cast<std::size_t>(kindOf(partsOf(item), classifier))];
}

std::string header(std::span<const std::string> items, PluralForm form) {
  if (form == nullptr) form = englishForm;
  const std::size_t n = items.size();
  if (n == 1) return partsOf(items[0]).lastComponent;

  std::vector<ItemParts> parts;
  parts.reserve(n);
  bool allDirectories = true;
  for (const auto& item : items) {
    parts.push_back(partsOf(item));
    allDirectories = allDirectories && parts.back().isDirectory;
  }
  const auto count = static_cast<unsigned long>(n);
  if (n == 0 || allDirectories) {
    // Translators: the menu's header for several selected folders.
    return filled(form(NP_("%lu folder", "%lu folders"), count), count, {});
  }

  Classifier classifier;
  std::set<std::string> extensions;
  std::set<Noun> nouns;
  const std::string* previous = nullptr;
  for (const auto& part : parts) {
    // Selections come in runs of one extension; an item like the one before adds nothing.
    if (previous && *previous == part.extension) continue;
    previous = &part.extension;
    if (extensions.size() < 2) extensions.insert(upperCased(part.extension));
    if (nouns.size() < 2) nouns.insert(headerNoun(classifier.answers(lowerCased(part.extension))));
    if (extensions.size() >= 2 && nouns.size() >= 2) break;
  }
  const Noun noun = nouns.size() == 1 ? *nouns.begin() : Noun::files;
  const NounTexts& texts = nounTexts[static_cast<std::size_t>(noun)];
  if (extensions.size() == 1 && !extensions.begin()->empty() && noun != Noun::pdfs) {
    return filled(form(texts.withExtension.singular, texts.withExtension.plural, count), count,
                  *extensions.begin());
  }
  return filled(form(texts.plain.singular, texts.plain.plural, count), count, {});
}

std::vector<Target> targets(std::span<const std::string> items) {
  const std::size_t n = items.size();
  Classifier classifier;
  std::optional<Kind> kind;
  bool mixed = n == 0;
  std::optional<std::string> extension;  // the one aliased extension, while there is only one
  bool manyExtensions = false;
  std::optional<ItemParts> previous;
  for (const auto& item : items) {
    ItemParts parts = partsOf(item);
    // An item of the same extension and nature as the one before changes nothing.
    if (previous && previous->isDirectory == parts.isDirectory &&
        previous->extension == parts.extension) {
      continue;
    }
    const Kind itemKind = kindOf(parts, classifier);
    if (kind && *kind != itemKind) {
      mixed = true;
      break;
    }
    kind = itemKind;
    if (!manyExtensions) {
      std::string lower = lowerCased(parts.extension);
      std::string canonical(alias(lower));
      if (!extension) {
        extension = std::move(canonical);
      } else if (*extension != canonical) {
        manyExtensions = true;
      }
    }
    previous = std::move(parts);
  }
  if (mixed || !kind) return {{N_("ZIP archive"), "zip"}};

  std::vector<Target> list = baseList(*kind, n);
  if (*kind == Kind::folder || manyExtensions || !extension) return list;
  std::erase_if(list, [&](const Target& target) { return alias(target.suffix) == *extension; });
  return list;
}

std::string itemTitle(const Target& target) { return target.suffix + " \u2014 " + target.title; }

std::optional<std::string> combined(const Target& target, std::int64_t count) {
  if (count >= 2 && target.suffix == "zip") return std::string("zip");
  if (count >= 2 && target.suffix == "pdf" && target.title == "One PDF") return std::string("pdf");
  return std::nullopt;
}

std::string fileURL(std::string_view path, bool isDirectory) {
  gchar* uri = g_filename_to_uri(std::string(path).c_str(), nullptr, nullptr);
  std::string url = uri != nullptr ? uri : "file://" + std::string(path);
  g_free(uri);
  if (isDirectory && (url.empty() || url.back() != '/')) url += '/';
  return url;
}

std::optional<std::string> pathOfURL(std::string_view url) {
  std::string_view path;
  if (url.starts_with("/")) {
    path = url;
  } else if (url.starts_with("file://")) {
    const auto slash = url.find('/', 7);
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = url.substr(7, slash - 7);
    if (!host.empty() && host != "localhost") return std::nullopt;
    path = url.substr(slash);
  } else {
    return std::nullopt;
  }
  std::string decoded = url.starts_with("/") ? std::string(path) : percentDecoded(path);
  while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  return decoded;
}

}  // namespace CorvalinBase::FinderMenu

namespace CorvalinBase::detail {

namespace {

bool isSigma(UChar32 c) noexcept { return c == 0x03A3 || c == 0x03C3 || c == 0x03C2; }

void appendMapped(std::string& out, std::string_view piece, bool upper) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())));
  if (upper) {
    unicode.toUpper(icu::Locale::getRoot());
  } else {
    unicode.toLower(icu::Locale::getRoot());
  }
  unicode.toUTF8String(out);
}

// Where the piece that begins at start ends: the latest place at or before start + piece where a
// cut changes no mapping; without one, the latest character boundary. The only context a mapping
// reads is a sigma's, which passes over case-ignorable characters to the nearest other character
// on each side and asks whether it is cased. So with L and R the nearest such characters left and
// right of a place (the text's ends count as uncased characters), a cut there is harmless unless
// L is a sigma and R is cased, or R is a sigma and L is cased.
std::size_t pieceEnd(std::string_view text, std::size_t start, std::size_t piece) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t limit = start + piece;
  std::size_t cut = 0;           // the latest harmless place found
  std::size_t lastBoundary = 0;  // the latest character boundary in (start, limit]
  std::size_t runStart = start;  // places from here to i share their L
  // Places before the piece's first character that is not case-ignorable share L and R with the
  // harmless cut that began the piece, so L may count as uncased there.
  bool leftSigma = false, leftCased = false;
  std::size_t i = start;
  for (;;) {
    const bool atEnd = i == text.size();
    bool ignorable = false, sigma = false, cased = false;
    std::size_t next = i;
    if (!atEnd) {
      const std::size_t remaining = text.size() - i;
      std::int32_t offset = 0;
      UChar32 c;
      U8_NEXT(s + i, offset, static_cast<std::int32_t>(remaining < 4 ? remaining : 4), c);
      next = i + static_cast<std::size_t>(offset);
      ignorable = c >= 0 && u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
      cased = c >= 0 && u_hasBinaryProperty(c, UCHAR_CASED);
      sigma = isSigma(c);
    }
    if (i > start && i <= limit) lastBoundary = i;
    if (atEnd || !ignorable) {
      // This character is R for every place in [runStart, i].
      if ((!leftSigma || !cased) && (!sigma || !leftCased)) {
        const std::size_t latest = i <= limit ? i : lastBoundary;
        if (latest > start && latest >= runStart) cut = latest;
      }
      if (atEnd || i >= limit) break;
      leftSigma = sigma;
      leftCased = cased;
      runStart = next;
    }
    // A run of case-ignorable characters too long to see the end of: give up looking.
    if (i > limit + piece) break;
    i = next;
  }
  return cut != 0 ? cut : lastBoundary;
}

}  // namespace

std::string caseMapped(std::string_view text, bool upper, std::size_t piece) {
  // The 32-bit limit applies to the UTF-16 form (up to one unit per byte), which mapping may grow
  // threefold; a piece stays far below it.
  piece = std::clamp<std::size_t>(piece, 8, caseMappingPiece);
  std::string out;
  std::size_t start = 0;
  while (text.size() - start > piece) {
    const std::size_t end = pieceEnd(text, start, piece);
    appendMapped(out, text.substr(start, end - start), upper);
    start = end;
  }
  appendMapped(out, text.substr(start), upper);
  return out;
}

}  // namespace CorvalinBase::detail
