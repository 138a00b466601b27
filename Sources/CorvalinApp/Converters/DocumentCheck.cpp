// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Converters/DocumentCheck.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "CorvalinBase/CompoundFile.h"
#include "CorvalinBase/FileSource.h"
#include "CorvalinBase/IWorkArchive.h"
#include "CorvalinBase/ZipArchive.h"
#include "CorvalinText/Translation.h"

namespace CorvalinApp::DocumentCheck {
namespace {

using CorvalinBase::CompoundFile;
using CorvalinBase::FileSource;
using CorvalinBase::ZipReader;
using Source = std::shared_ptr<const FileSource>;

constexpr std::size_t entryLimit = std::size_t{1} << 20;  // of a package's small parts
constexpr std::size_t textWindow = std::size_t{64} << 10;
constexpr std::size_t pdfWindow = 1024;

struct Name {
  std::string_view extension;
  Format format;
};

constexpr std::array<Name, 33> names{{
    {"doc", Format::word},
    {"dot", Format::word},
    {"docx", Format::word},
    {"docm", Format::word},
    {"dotx", Format::word},
    {"dotm", Format::word},
    {"xls", Format::excel},
    {"xlt", Format::excel},
    {"xlsx", Format::excel},
    {"xlsm", Format::excel},
    {"xltx", Format::excel},
    {"xltm", Format::excel},
    {"ppt", Format::powerPoint},
    {"pps", Format::powerPoint},
    {"pot", Format::powerPoint},
    {"pptx", Format::powerPoint},
    {"ppsx", Format::powerPoint},
    {"pptm", Format::powerPoint},
    {"potx", Format::powerPoint},
    {"odt", Format::openDocumentText},
    {"ott", Format::openDocumentText},
    {"odm", Format::openDocumentText},
    {"ods", Format::openDocumentSpreadsheet},
    {"ots", Format::openDocumentSpreadsheet},
    {"odp", Format::openDocumentPresentation},
    {"otp", Format::openDocumentPresentation},
    {"odg", Format::openDocumentDrawing},
    {"otg", Format::openDocumentDrawing},
    {"pages", Format::pages},
    {"numbers", Format::numbers},
    {"key", Format::keynote},
    {"rtf", Format::rtf},
    {"pdf", Format::pdf},
}};

std::string lowerExtension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string extension(last.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

bool isPlainTextName(const std::string& extension) {
  if (extension.empty()) return false;
  const std::string name = "file." + extension;
  gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
  const bool text = type != nullptr && !g_content_type_is_unknown(type) &&
                    g_content_type_is_a(type, "text/plain");
  g_free(type);
  return text;
}

// The first bytes of the source (fewer when it is shorter).
std::vector<std::uint8_t> head(const Source& source, std::size_t length) {
  std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(length, source->size()));
  bytes.resize(source->readAt(0, bytes));
  return bytes;
}

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool isText(const Source& source) {
  const auto bytes = head(source, textWindow);
  for (std::string_view mark : {std::string_view("\xFF\xFE", 2), std::string_view("\xFE\xFF", 2),
                                std::string_view("\x00\x00\xFE\xFF", 4)}) {
    if (startsWith(bytes, mark)) return true;
  }
  return std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) == bytes.end();
}

bool isRTF(const Source& source) { return startsWith(head(source, 5), "{\\rtf"); }

bool isPDF(const Source& source) {
  const auto bytes = head(source, pdfWindow);
  constexpr std::string_view marker = "%PDF-";
  return std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end(),
                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) !=
         bytes.end();
}

// ---- ZIP packages

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

// The entry of that name; part names of a package ignore ASCII case.
std::optional<ZipReader::Entry> findEntry(const ZipReader& zip, std::string_view name) {
  if (auto entry = zip.entry(name)) return entry;
  for (const auto& entry : zip.entries()) {
    if (equalsIgnoringCase(entry.path, name)) return entry;
  }
  return std::nullopt;
}

// Up to entryLimit bytes of the entry's content, decoded piece by piece (throws as
// ZipReader::Extraction). A part longer than the limit is judged by its beginning.
std::string leadingText(const ZipReader& zip, const ZipReader::Entry& entry) {
  std::string text;
  ZipReader::Extraction extraction(zip, entry, 64 * 1024);
  for (;;) {
    const auto piece = extraction.next();
    if (piece.empty()) break;
    const std::size_t room = entryLimit - text.size();
    text.append(reinterpret_cast<const char*>(piece.data()), std::min(room, piece.size()));
    if (text.size() >= entryLimit) break;
  }
  return text;
}

// Throws unless the entry's data starts where its header says and its first piece decodes.
void requireReadable(const ZipReader& zip, const ZipReader::Entry& entry) {
  ZipReader::Extraction extraction(zip, entry, 4096);
  (void)extraction.next();
}

// The value of attribute `name` inside one element's text (`name="value"` or `name='value'`).
std::optional<std::string_view> attribute(std::string_view element, std::string_view name) {
  for (std::size_t at = element.find(name); at != std::string_view::npos;
       at = element.find(name, at + 1)) {
    if (at == 0 || !g_ascii_isspace(element[at - 1])) continue;
    std::size_t i = at + name.size();
    while (i < element.size() && g_ascii_isspace(element[i])) ++i;
    if (i >= element.size() || element[i] != '=') continue;
    ++i;
    while (i < element.size() && g_ascii_isspace(element[i])) ++i;
    if (i >= element.size() || (element[i] != '"' && element[i] != '\'')) continue;
    const char quote = element[i];
    const auto end = element.find(quote, i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return element.substr(i + 1, end - i - 1);
  }
  return std::nullopt;
}

// Calls visit with the text of every element of that local name ("<Override …>").
template <class Visit>
void eachElement(std::string_view xml, std::string_view name, Visit&& visit) {
  const std::string open = "<" + std::string(name);
  for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    if (after < xml.size() && !g_ascii_isspace(xml[after]) && xml[after] != '/' &&
        xml[after] != '>') {
      continue;
    }
    const auto end = xml.find('>', after);
    if (end == std::string_view::npos) return;
    if (visit(xml.substr(after, end - after))) return;
  }
}

std::string_view withoutLeadingSlash(std::string_view part) {
  while (!part.empty() && part.front() == '/') part.remove_prefix(1);
  return part;
}

struct OpenXML {
  std::string_view usualMainPart;
  std::array<std::string_view, 2> typeMarkers;  // one of them in the main part's content type
};

bool isOpenXML(const ZipReader& zip, const OpenXML& family) {
  const auto types = findEntry(zip, "[Content_Types].xml");
  if (!types) return false;
  const std::string typesText = leadingText(zip, *types);

  // The main part: the package relationship of type officeDocument, else the usual name.
  std::string mainPart(family.usualMainPart);
  if (const auto rels = findEntry(zip, "_rels/.rels")) {
    eachElement(leadingText(zip, *rels), "Relationship", [&](std::string_view element) {
      const auto type = attribute(element, "Type");
      const auto target = attribute(element, "Target");
      if (!type || !target || !type->ends_with("/officeDocument")) return false;
      mainPart = std::string(withoutLeadingSlash(*target));
      return true;
    });
  }
  const auto main = findEntry(zip, mainPart);
  if (!main) return false;
  requireReadable(zip, *main);

  bool typed = false;
  eachElement(typesText, "Override", [&](std::string_view element) {
    const auto part = attribute(element, "PartName");
    const auto type = attribute(element, "ContentType");
    if (!part || !type || !equalsIgnoringCase(withoutLeadingSlash(*part), mainPart)) return false;
    typed = std::any_of(family.typeMarkers.begin(), family.typeMarkers.end(),
                        [&](std::string_view marker) { return type->find(marker) != type->npos; });
    return true;
  });
  return typed;
}

constexpr OpenXML wordPackage{"word/document.xml", {"wordprocessingml", "ms-word."}};
constexpr OpenXML excelPackage{"xl/workbook.xml", {"spreadsheetml", "ms-excel."}};
constexpr OpenXML powerPointPackage{"ppt/presentation.xml", {"presentationml", "ms-powerpoint."}};

bool isOpenDocument(const ZipReader& zip, std::string_view family) {
  const auto mimetype = findEntry(zip, "mimetype");
  const auto content = findEntry(zip, "content.xml");
  if (!mimetype || !content) return false;
  requireReadable(zip, *content);
  std::string text = leadingText(zip, *mimetype);
  while (!text.empty() && g_ascii_isspace(text.back())) text.pop_back();
  const std::string base = "application/vnd.oasis.opendocument." + std::string(family);
  return text == base || text == base + "-template" ||
         (family == "text" && text == "application/vnd.oasis.opendocument.text-master");
}

bool isIWork(const ZipReader& zip, CorvalinBase::IWorkPackage::App app) {
  return CorvalinBase::IWorkPackage::app(zip) == app;
}

// ---- Compound files

struct Stop {};

// Whether the root holds a stream of one of those names whose whole chain is intact.
bool hasStream(const CompoundFile& file, std::initializer_list<std::string_view> streamNames) {
  for (const auto name : streamNames) {
    const auto index = file.find(name, 0);
    if (!index) continue;
    if (file.entries().at(static_cast<std::size_t>(*index)).kind != CompoundFile::kindStream) {
      continue;
    }
    try {
      file.readStream(*index, [](std::span<const std::uint8_t>) { throw Stop{}; });
    } catch (const Stop&) {
    }
    return true;
  }
  return false;
}

bool isCompound(const Source& source) {
  return startsWith(head(source, CompoundFile::magic.size()),
                    std::string_view(reinterpret_cast<const char*>(CompoundFile::magic.data()),
                                     CompoundFile::magic.size()));
}

bool isZip(const Source& source) { return startsWith(head(source, 4), "PK\x03\x04"); }

// The Office formats: a compound file with one of the streams, or an Open XML package.
bool isOffice(const Source& source, std::initializer_list<std::string_view> streamNames,
              const OpenXML& package) {
  if (isCompound(source)) return hasStream(CompoundFile(source), streamNames);
  return isOpenXML(ZipReader(source), package);
}

bool check(Format format, const Source& source) {
  using App = CorvalinBase::IWorkPackage::App;
  switch (format) {
    case Format::word:
      return isRTF(source) || isOffice(source, {"WordDocument"}, wordPackage);
    case Format::excel:
      return isOffice(source, {"Workbook", "Book"}, excelPackage);
    case Format::powerPoint:
      return isOffice(source, {"PowerPoint Document"}, powerPointPackage);
    case Format::openDocumentText: return isOpenDocument(ZipReader(source), "text");
    case Format::openDocumentSpreadsheet: return isOpenDocument(ZipReader(source), "spreadsheet");
    case Format::openDocumentPresentation:
      return isOpenDocument(ZipReader(source), "presentation");
    case Format::openDocumentDrawing: return isOpenDocument(ZipReader(source), "graphics");
    case Format::pages: return isZip(source) && isIWork(ZipReader(source), App::pages);
    case Format::numbers: return isZip(source) && isIWork(ZipReader(source), App::numbers);
    case Format::keynote: return isZip(source) && isIWork(ZipReader(source), App::keynote);
    case Format::rtf: return isRTF(source);
    case Format::pdf: return isPDF(source);
    case Format::text: return isText(source);
  }
  return false;
}

}  // namespace

std::optional<Format> claimed(std::string_view path) {
  const std::string extension = lowerExtension(path);
  if (extension.empty()) return std::nullopt;
  for (const auto& name : names) {
    if (name.extension == extension) return name.format;
  }
  if (isPlainTextName(extension)) return Format::text;
  return std::nullopt;
}

bool matches(Format format, const Source& source) noexcept {
  if (source == nullptr) return false;
  try {
    return check(format, source);
  } catch (...) {
    // A container that does not open, a damaged entry or stream, a failed read, memory.
    return false;
  }
}

const char* refusal(Format format) noexcept {
  switch (format) {
    // Translators: why a document was not converted: its content is not what its name says.
    case Format::word: return N_("the document is damaged or is not a Word file");
    case Format::excel: return N_("the document is damaged or is not an Excel file");
    case Format::powerPoint: return N_("the document is damaged or is not a PowerPoint file");
    case Format::openDocumentText:
    case Format::openDocumentSpreadsheet:
    case Format::openDocumentPresentation:
    case Format::openDocumentDrawing:
      return N_("the document is damaged or is not an OpenDocument file");
    case Format::pages: return N_("the document is damaged or is not a Pages file");
    case Format::numbers: return N_("the document is damaged or is not a Numbers file");
    case Format::keynote: return N_("the document is damaged or is not a Keynote file");
    case Format::rtf: return N_("the document is damaged or is not an RTF file");
    case Format::pdf: return N_("the document is damaged or is not a PDF file");
    case Format::text: return N_("the document is damaged or is not a text file");
  }
  return N_("the document is damaged");
}

std::optional<std::string> problem(const std::string& path) {
  const auto format = claimed(path);
  if (!format) return std::nullopt;
  Source source;
  try {
    source = FileSource::open(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (matches(*format, source)) return std::nullopt;
  return std::string(refusal(*format));
}

}  // namespace CorvalinApp::DocumentCheck
