// SPDX-License-Identifier: GPL-3.0-or-later
// OfficeEngine on documents made by python3-docx and by hand, each output read back by poppler's
// pdfinfo/pdftotext or unzip; a document that keeps the office busy past its time limit, and a
// cancelled one, fail alone and leave nothing behind. LibreOffice is slow to start: the suite
// keeps to a handful of conversions on one warm office.
#include "CorvalinApp/Engines/OfficeEngine.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CorvalinApp/Engines/Engines.h"
#include "MediaTests/MediaFixtures.h"
#include "support/ProcessEnd.h"

namespace {

using namespace CorvalinApp;
using namespace MediaTests;

// The page count pdfinfo reports.
int pages(const std::string& pdf) {
  // Takes the number after the six characters of "Pages:"; atoi skips the padding, so "Pages:   2"
  // gives 2. If pdfinfo printed no such line, the answer is -1, which matches no expected count.
  const auto info = runTool({"pdfinfo", pdf});
  const auto at = info.out.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(info.out.c_str() + at + 6);
}

// Reads the process id kept in the first worker's profile folder. The result is empty when the
// file is missing, and extraction with >> drops any line end.
std::string keeperPid(const std::string& profiles) {
  std::ifstream in(profiles + "/worker-1/keeper.pid");
  std::string pid;
  in >> pid;
  return pid;
}

// Shares one engine and its folders among all tests of the suite, so the office is not started
// anew for each. The members are static because the suite-wide set-up and tear-down are static
// functions. Tests write into the same folder_, so their file names must not clash.
class OfficeEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    profiles_ = new TempFolder();
    const auto found = Engines::detect();
    ASSERT_TRUE(found.soffice) << "LibreOffice is not installed";
    OfficeEngine::Settings settings;
    settings.soffice = *found.soffice;
    settings.python = found.python;
    settings.qpdf = found.qpdf;
    // Profiles get a folder of their own, apart from the documents, and keeperPid looks for the
    // pid file under this root.
    settings.profileRoot = profiles_->path();
    settings.timeLimit = std::chrono::seconds(60);
    engine_ = new OfficeEngine(settings);
  }
  static void TearDownTestSuite() {
    // The engine is stopped and deleted before the folders, since its profiles live in one of
    // them.
    engine_->stopAll();
    delete engine_;
    delete profiles_;
    delete folder_;
  }
  static TempFolder* folder_;
  static TempFolder* profiles_;
  static OfficeEngine* engine_;
};

TempFolder* OfficeEngineTest::folder_ = nullptr;
TempFolder* OfficeEngineTest::profiles_ = nullptr;
OfficeEngine* OfficeEngineTest::engine_ = nullptr;

TEST_F(OfficeEngineTest, DocumentsConvertAndReadBackInIndependentReaders) {
  ASSERT_TRUE(engine_->keepsWarm()) << "python3-uno is not installed";
  const auto& f = *folder_;
  makeDocx(f / "report.docx", "Harbour report",
           {"The dunes move north by three metres a year.", "Gulls nest on the breakwater."});
  writeFile(f / "letter.rtf",
            "{\\rtf1\\ansi{\\fonttbl{\\f0 Helvetica;}}\\f0\\fs24 Dear keeper of the lighthouse,"
            "\\par the lamp needs a new wick.\\par}");
  struct Case {
    std::string source;
    std::string target;
    std::string output;
    std::vector<std::string> words;  // found in the output's text, in order
  };
  // The order matters: the last case reads report.pdf, which the first case makes.
  const Case cases[] = {
      {"report.docx", "pdf", "report.pdf", {"Harbour report", "three metres", "breakwater"}},
      {"report.docx", "txt", "report.txt", {"Harbour report", "three metres", "breakwater"}},
      {"letter.rtf", "docx", "letter.docx", {"Dear keeper of the lighthouse", "new wick"}},
      // LibreOffice's PDF import: text boxes in a Word document.
      {"report.pdf", "docx", "report-from-pdf.docx", {"Harbour", "breakwater"}},
  };
  std::string firstKeeper;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " → " + c.target);
    ASSERT_NO_THROW(engine_->convert(f / c.source, c.target, f / c.output));
    // Noted after the first conversion, and compared at the end to show that the same keeper
    // process is still in place.
    if (firstKeeper.empty()) firstKeeper = keeperPid(profiles_->path());
    std::string text;
    if (c.target == "pdf") {
      EXPECT_EQ(pages(f / c.output), 1);
      text = runTool({"pdftotext", "-layout", f / c.output, "-"}).out;
    } else if (c.target == "docx") {
      // unzip -t checks every entry against its stored checksum, so a damaged DOCX archive fails
      // here before its text is looked at.
      const auto test = runTool({"unzip", "-t", f / c.output});
      EXPECT_EQ(test.status, 0) << test.out;
      // This is raw XML, tags included, so a phrase is found just when no tag splits it.
      text = runTool({"unzip", "-p", f / c.output, "word/document.xml"}).out;
    } else {
      std::ifstream in(f / c.output, std::ios::binary);
      // Stream-buffer iterators copy each byte, white space included, so the checks on line ends
      // and the byte-order mark see the file as written.
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // One line per paragraph, LF line ends, UTF-8 without a byte-order mark.
      EXPECT_EQ(text.find('\r'), std::string::npos);
      EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    }
    // Each search starts where the previous word was found, which enforces the order: if
    // "breakwater" stood before "three metres", it would not be found. A missing word leaves the
    // position alone, so the later words are still checked.
    std::size_t at = 0;
    for (const auto& word : c.words) {
      const auto found = text.find(word, at);
      EXPECT_NE(found, std::string::npos) << word << " in " << text.substr(0, 2000);
      if (found != std::string::npos) at = found;
    }
  }
  // One office served every document.
  EXPECT_EQ(keeperPid(profiles_->path()), firstKeeper);
}

TEST_F(OfficeEngineTest, DocumentsJoinIntoOnePDFInOrder) {
  const auto& f = *folder_;
  makeDocx(f / "first.docx", "Chapter one", {"Low tide."});
  writeFile(f / "second.txt", "Chapter two\nHigh tide.\n");
  engine_->combineToPDF({f / "first.docx", f / "second.txt"}, f / "both.pdf");
  // Each source is short enough for one page and starts on its own, so two documents make two
  // pages.
  EXPECT_EQ(pages(f / "both.pdf"), 2);
  const auto text = runTool({"pdftotext", f / "both.pdf", "-"}).out;
  const auto one = text.find("Chapter one"), two = text.find("Chapter two");
  ASSERT_NE(one, std::string::npos);
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // second chapter would otherwise pass as coming later.
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(one, two);
}

// No filter saves a spreadsheet as Word: its printed pages go through a PDF made first, read by
// the PDF import as a PDF is; with the warm office and with one soffice run per document.
TEST_F(OfficeEngineTest, ASpreadsheetBecomesAWordDocumentOfItsPages) {
  const TempFolder coldProfiles;
  OfficeEngine::Settings cold = engine_->settings();
  cold.python.reset();
  cold.profileRoot = coldProfiles.path();
  OfficeEngine coldEngine(cold);
  for (OfficeEngine* engine : {engine_, &coldEngine}) {
    SCOPED_TRACE(engine->keepsWarm() ? "warm" : "cold");
    const TempFolder f;
    writeFile(f / "tides.csv", "day,height\nMonday,3.1\nTuesday,2.9\n");
    engine->convert(f / "tides.csv", "docx", f / "tides.docx");
    EXPECT_EQ(runTool({"unzip", "-tq", f / "tides.docx"}).status, 0);
    const auto body = runTool({"unzip", "-p", f / "tides.docx", "word/document.xml"}).out;
    EXPECT_NE(body.find("Monday"), std::string::npos);
    EXPECT_NE(body.find("2.9"), std::string::npos);
    // Nothing of the way through is left beside the output.
    EXPECT_EQ(f.names(), (std::vector<std::string>{"tides.csv", "tides.docx"}));
  }
}

TEST_F(OfficeEngineTest, HangingAndCancelledDocumentsFailAloneAndTheOfficeServesOn) {
  TempFolder here;
  // A flat ODF text of 200 000 paragraphs: laying it out as PDF keeps the office busy far longer
  // than the limits below.
  {
    std::ofstream out(here / "endless.fodt");
    out << "<?xml version=\"1.0\"?>\n<office:document "
           "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
           "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
           "office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.text\">"
           "<office:body><office:text>\n";
    for (int i = 0; i < 200000; ++i) {
      out << "<text:p>Paragraph " << i << " of a document that never seems to end.</text:p>\n";
    }
    out << "</office:text></office:body></office:document>\n";
  }
  makeDocx(here / "short.docx", "Short", {"A short note."});
  const auto found = Engines::detect();
  OfficeEngine::Settings settings = engine_->settings();
  settings.timeLimit = std::chrono::seconds(3);
  OfficeEngine strict(settings);
  // Warm the office first, so the limit meets the document and not LibreOffice's start.
  strict.convert(here / "short.docx", "pdf", here / "warm.pdf");
  const std::string before = keeperPid(profiles_->path());
  try {
    strict.convert(here / "endless.fodt", "pdf", here / "endless.pdf");
    ADD_FAILURE() << "converted";
  } catch (const OfficeError& error) {
    EXPECT_EQ(error, OfficeError::timedOut("3"));
  }
  // The hung office and its keeper are gone.
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(CorvalinTest::endsWithin(std::stoi(before), std::chrono::seconds(10)));
  {
    std::atomic<bool> cancel{false};
    std::thread raise([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      cancel = true;
    });
    OfficeEngine::Control control;
    control.cancel = &cancel;
    try {
      engine_->convert(here / "endless.fodt", "pdf", here / "cancelled.pdf", control);
      ADD_FAILURE() << "converted";
    } catch (const OfficeError& error) {
      EXPECT_EQ(error, OfficeError::cancelled());
    }
    raise.join();
  }
  engine_->convert(here / "short.docx", "pdf", here / "short.pdf");
  EXPECT_EQ(here.names(),
            (std::vector<std::string>{"endless.fodt", "short.docx", "short.pdf", "warm.pdf"}));
}

}  // namespace
