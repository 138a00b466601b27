// SPDX-License-Identifier: GPL-3.0-or-later
// DocumentCheck: whether a document is the kind of file its name says, looked at before the office
// engine opens it. LibreOffice opens whatever it is given as something: random bytes named
// ".docx" come out as a PDF of garbage, imported as plain text. So a document whose content does
// not match its name is refused with "the document is damaged or is not a Word file" (the
// format's word for a person) instead.
//
// What each name must hold:
//   - Word (.doc .dot .docx .docm .dotx .dotm): a compound file with a "WordDocument" stream, an
//     Office Open XML package whose main part is a word-processing document, or (legacy names
//     only, as Word itself saves them) RTF;
//   - Excel (.xls .xlt .xlsx .xlsm .xltx .xltm): a compound file with a "Workbook" or "Book"
//     stream, or a package whose main part is a workbook;
//   - PowerPoint (.ppt .pps .pot .pptx .ppsx .pptm .potx): a compound file with a
//     "PowerPoint Document" stream, or a package whose main part is a presentation;
//   - OpenDocument (.odt .ott .ods .ots .odp .otp .odg .otg): a ZIP whose "mimetype" entry names
//     the type of that family (text, spreadsheet, presentation, graphics);
//   - Pages, Numbers, Keynote (.pages .numbers .key): a ZIP that the iWork reader recognises as
//     that application's;
//   - RTF: "{\rtf" at the start; PDF: "%PDF-" within its first 1024 bytes;
//   - plain text and markup (HTML, CSV, XML, Markdown…; every name the menu calls a text
//     document): no NUL byte in its first 64 KiB, unless it starts with a UTF-16 or UTF-32
//     byte-order mark.
// An Office Open XML package is a ZIP with "[Content_Types].xml" and a main part that its
// "_rels/.rels" names (or, where that is missing, the part's usual name), whose first bytes can
// be read; a compound file's stream is the root's child of that name, its whole chain intact.
// Other names are not checked.
//
// The check reads only what it needs: a ZIP's central directory and at most 1 MiB of each of two
// small entries, a compound file's directory and FAT; the text check 64 KiB. Every length comes
// from the containers' bounded readers (ZipReader, CompoundFile); nothing is allocated by a size
// the file states.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace CorvalinBase {
class FileSource;
}

namespace CorvalinApp::DocumentCheck {

enum class Format {
  word,
  excel,
  powerPoint,
  openDocumentText,
  openDocumentSpreadsheet,
  openDocumentPresentation,
  openDocumentDrawing,
  pages,
  numbers,
  keynote,
  rtf,
  pdf,
  text,
};

// The format a document's name claims, from its extension (case ignored); nothing for a name
// that claims none of them. Text is claimed by every name whose content type is plain text or
// a kind of it that is not one of the others.
[[nodiscard]] std::optional<Format> claimed(std::string_view path);

// Whether the bytes are a file of that format (see above). Never throws: a failed read counts
// as not matching.
[[nodiscard]] bool matches(Format format, const std::shared_ptr<const CorvalinBase::FileSource>& source) noexcept;

// The refusal a person reads: "the document is damaged or is not a Word file". The English
// text, marked for the catalogue.
[[nodiscard]] const char* refusal(Format format) noexcept;

// The refusal for the file at path when its content does not match the format its name claims,
// or nothing when it matches or its name claims nothing. A file that cannot be opened is left to
// the converter, which says so in its own words.
[[nodiscard]] std::optional<std::string> problem(const std::string& path);

}  // namespace CorvalinApp::DocumentCheck
