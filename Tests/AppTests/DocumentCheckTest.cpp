// SPDX-License-Identifier: GPL-3.0-or-later
// DocumentCheck on small containers built in memory, one fault each: what a name claims, and the
// packages, compound files and texts that do or do not hold it. The end-to-end refusals of real
// documents through the converter are in MenuCoverageTest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorvalinApp/Converters/DocumentCheck.h"
#include "CorvalinBase/CompoundFile.h"
#include "CorvalinBase/FileSource.h"
#include "CorvalinBase/ZipArchive.h"

namespace {

using namespace CorvalinApp::DocumentCheck;
using CorvalinBase::ByteBuffer;

// Copies as many characters as the view holds, zero bytes included. A plain string literal turns
// into a view that ends at its first NUL, so the UTF-16 and NUL cases below pass a std::string
// with its length spelled out (6 and 4).
ByteBuffer bytes(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }

// Takes the buffer by value: a caller handing in a const table entry gives a copy and keeps its
// own. The view has to own the bytes, because the parameter is gone once this returns.
std::shared_ptr<const CorvalinBase::FileSource> source(ByteBuffer data) {
  return CorvalinBase::FileSource::memory(CorvalinBase::ByteView::owning(std::move(data)));
}

// Builds the package in memory, adding entries in the order given. A vector of pairs keeps that
// order, which a map would not, so the OpenDocument cases can put their mimetype first.
ByteBuffer zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  CorvalinBase::ZipWriter writer;
  for (const auto& [name, text] : entries) writer.add(name, bytes(text));
  return writer.finish();
}

// Makes a compound file with one stream directly under the root. The stream's content is the same
// four bytes each time, so the cases built with it differ in the stream's name alone.
ByteBuffer compound(const std::string& streamName) {
  CorvalinBase::CompoundFileWriter writer;
  writer.root()->add(CorvalinBase::CompoundFileWriter::Node::stream(streamName, bytes("data")));
  return writer.data();
}

// The two raw literals join into one string, so the content type runs on unbroken from
// "application/" to "main+xml". The part name starts with a slash, while the matching ZIP entry,
// word/document.xml, has none.
const std::string wordTypes =
    R"(<Types><Override PartName="/word/document.xml" ContentType="application/)"
    R"(vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)";

// Only a path goes in, so the answer rests on the name. The table covers an extension in capitals,
// macro, slide show and template variants, a name with no dot, and one whose only dot comes first.
TEST(DocumentCheck, NamesClaimTheirFormat) {
  const struct {
    const char* name;
    // Empty where the name claims none of the checked formats, as for a picture or an e-book.
    std::optional<Format> format;
  } cases[] = {
      {"/a/Report.DOCX", Format::word},   {"/a/old.doc", Format::word},
      {"/a/t.xlsm", Format::excel},       {"/a/s.pps", Format::powerPoint},
      {"/a/s.ods", Format::openDocumentSpreadsheet},
      {"/a/d.otg", Format::openDocumentDrawing},
      {"/a/p.key", Format::keynote},      {"/a/l.rtf", Format::rtf},
      {"/a/f.pdf", Format::pdf},          {"/a/n.txt", Format::text},
      {"/a/page.html", Format::text},     {"/a/data.json", Format::text},
      {"/a/photo.png", std::nullopt},     {"/a/book.epub", std::nullopt},
      {"/a/README", std::nullopt},        {"/a/.bashrc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(claimed(c.name), c.format) << c.name;
}

// Each case pairs bytes with the format a name would claim, so the same bytes can appear twice
// with opposite answers: the Word package passes as word and fails as excel.
TEST(DocumentCheck, ContentsMatchOrNot) {
  // Pushes the PDF marker to offset 2000, where it must be refused; behind "junk" it sits at
  // offset 4 and is accepted.
  const std::string padding(2000, ' ');
  const struct {
    const char* what;
    Format format;
    ByteBuffer data;
    // The expected answer. It shares its name with the function under test, but as a member it is
    // reached only through c, so the call in the loop still finds the function.
    bool matches;
  } cases[] = {
      {"a Word package", Format::word,
       zip({{"[Content_Types].xml", wordTypes}, {"word/document.xml", "<w:document/>"}}), true},
      {"its main part named by the package's relationships", Format::word,
       zip({{"[Content_Types].xml",
             R"(<Types><Override ContentType="application/vnd.ms-word.document.macroEnabled.main+xml" PartName="/word/main.xml"/></Types>)"},
            {"_rels/.rels",
             R"(<Relationships><Relationship Id="r1" Target="word/main.xml" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"/></Relationships>)"},
            {"word/main.xml", "<w:document/>"}}),
       true},
      {"no content types", Format::word, zip({{"word/document.xml", "<w:document/>"}}), false},
      {"no main part", Format::word, zip({{"[Content_Types].xml", wordTypes}}), false},
      {"a Word package named as a workbook", Format::excel,
       zip({{"[Content_Types].xml", wordTypes}, {"word/document.xml", "<w:document/>"}}), false},
      {"a plain ZIP", Format::word, zip({{"notes.txt", "hello"}}), false},
      {"a legacy Word file", Format::word, compound("WordDocument"), true},
      {"RTF named as Word", Format::word, bytes("{\\rtf1\\ansi Harbour}"), true},
      {"a legacy workbook", Format::excel, compound("Workbook"), true},
      {"an Excel 5 workbook", Format::excel, compound("Book"), true},
      {"a legacy Word file named as a workbook", Format::excel, compound("WordDocument"), false},
      {"a legacy presentation", Format::powerPoint, compound("PowerPoint Document"), true},
      {"an OpenDocument text", Format::openDocumentText,
       zip({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", "<x/>"}}),
       true},
      {"an OpenDocument template", Format::openDocumentText,
       zip({{"mimetype", "application/vnd.oasis.opendocument.text-template"},
            {"content.xml", "<x/>"}}),
       true},
      {"a spreadsheet named as text", Format::openDocumentText,
       zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
            {"content.xml", "<x/>"}}),
       false},
      {"no content", Format::openDocumentText,
       zip({{"mimetype", "application/vnd.oasis.opendocument.text"}}), false},
      {"an older Pages document", Format::pages,
       zip({{"index.xml", "<?xml version=\"1.0\"?><sl:document/>"}}), true},
      {"an older Pages document named as Numbers", Format::numbers,
       zip({{"index.xml", "<?xml version=\"1.0\"?><sl:document/>"}}), false},
      {"RTF", Format::rtf, bytes("{\\rtf1 x}"), true},
      {"not RTF", Format::rtf, bytes("rtf1 x}"), false},
      {"a PDF after some junk", Format::pdf, bytes("junk%PDF-1.7\n"), true},
      {"a PDF marker too late", Format::pdf, bytes(padding + "%PDF-1.7\n"), false},
      {"text", Format::text, bytes("Harbour\r\n"), true},
      {"an empty text", Format::text, bytes(""), true},
      {"UTF-16 text", Format::text, bytes(std::string("\xFF\xFEH\0a\0", 6)), true},
      {"bytes with NUL", Format::text, bytes(std::string("H\0a\0", 4)), false},
      {"nothing", Format::word, bytes(""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.format, source(c.data)), c.matches) << c.what;
  }
  // A missing source differs from an empty one: zero bytes pass as text in the table above, but
  // null must be refused even for that format.
  EXPECT_FALSE(matches(Format::text, nullptr));
}

// EXPECT_STREQ compares the characters, not the pointers. The wording changes its article with the
// format ("a Word", "an Excel").
TEST(DocumentCheck, TheRefusalNamesTheFormatInAPersonsWord) {
  EXPECT_STREQ(refusal(Format::word), "the document is damaged or is not a Word file");
  EXPECT_STREQ(refusal(Format::excel), "the document is damaged or is not an Excel file");
  // A drawing is refused under the family's name, OpenDocument, rather than as a drawing.
  EXPECT_STREQ(refusal(Format::openDocumentDrawing),
               "the document is damaged or is not an OpenDocument file");
  EXPECT_STREQ(refusal(Format::text), "the document is damaged or is not a text file");
}

}  // namespace
