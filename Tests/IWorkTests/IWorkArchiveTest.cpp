// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinBase/IWorkArchive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>
#include <string>

#include "CorvalinBase/Snappy.h"
#include "IWorkTests/IWorkFixtures.h"

namespace CorvalinBase::IWorkPackage {
// Tests the reading of iWork documents from the inside out: record streams in Snappy chunks, the
// index of objects over all .iwa entries of a ZIP container, the choice of app and content, and
// finally the corvalin command-line tool. Inputs are built in memory by the fixtures, and expected
// failures are compared as Problem values through problemOf. The tool tests write the same kind of
// containers to a temporary folder and compare exit status and output. PrintTo sits in Problem's
// own namespace because GoogleTest finds it by argument-dependent lookup and then prints the
// message in failed comparisons.
void PrintTo(const Problem& problem, std::ostream* out) { *out << problem.what(); }
}  // namespace CorvalinBase::IWorkPackage

namespace {

using CorvalinBase::ByteBuffer;
using CorvalinBase::IWorkObjects;
using CorvalinBase::ZipReader;
using CorvalinBase::IWorkPackage::App;
using CorvalinBase::IWorkPackage::Problem;
using IWorkFixtures::bytesOf;
using IWorkFixtures::documentMessage;
using IWorkFixtures::iwaFile;
using IWorkFixtures::Payload;
using IWorkFixtures::record;
using IWorkFixtures::zipOf;
namespace IWorkPackage = CorvalinBase::IWorkPackage;

// Joins the parts in the given order, so that a test can put hand-written chunk bytes next to
// generated ones.
ByteBuffer concat(std::initializer_list<ByteBuffer> parts) {
  ByteBuffer out;
  for (const ByteBuffer& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The stream bytes of one chunk, compressed by the snappy library.
ByteBuffer chunkOf(std::string_view stream) {
  return IWorkFixtures::chunk(IWorkFixtures::snappyCompress(stream));
}

// Runs the operation and returns the Problem it threw, or nullopt if it finished. An exception of
// another type is not caught here, so it fails the test instead of passing for an expected
// problem.
std::optional<Problem> problemOf(auto&& operation) {
  try {
    operation();
  } catch (const Problem& problem) {
    return problem;
  }
  return std::nullopt;
}

// Stream damage laid out by hand: each row is a record stream that must fail as damaged.
TEST(IWorkObjects, DamagedFilesFail) {
  // A sound record from which several rows derive their damage, so that such a row fails for its
  // one change only.
  const std::string good = record(1, 5, documentMessage("one"));
  struct Case {
    const char* name;
    ByteBuffer file;
  };
  // Strings holding a NUL byte are given an explicit length, because the literal alone would end
  // at that byte. In the row "header runs past the stream" the length byte says 5 while only two
  // bytes follow. The hand-written Snappy chunk states a length of 2, and its block promises 5
  // bytes but ends after a literal tag that has no data.
  const std::vector<Case> cases = {
      {"chunk type 1", IWorkFixtures::chunk(IWorkFixtures::snappyCompress(good), 1)},
      {"chunk length one past the file",
       [&] {
         // The chunk still states its old length, which now reaches one byte beyond the end of the
         // file.
         ByteBuffer file = chunkOf(good);
         file.pop_back();
         return file;
       }()},
      {"damaged Snappy block", concat({{0x00, 0x02, 0x00, 0x00}, {0x05, 0x00}})},
      {"header length 0", chunkOf(std::string("\x00\x08\x01", 3))},
      {"header length varint of six bytes", chunkOf(std::string("\x81\x80\x80\x80\x80\x00", 6))},
      {"header length varint cut off by the stream", chunkOf("\x81")},
      {"header runs past the stream", chunkOf("\x05\x08\x01")},
      {"header does not parse", chunkOf(std::string("\x02\x00\x00", 3))},
      {"payload runs past the stream",
       chunkOf(good.substr(0, good.size() - 1))},
      // Header {2: {1: 5, 3: 2^63}}.
      {"payload length 2^63",
       chunkOf("\x0f\x12\x0d\x08\x05\x18\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01")},
      {"good chunk then a damaged one", concat({chunkOf(good), {0x01, 0x00, 0x00, 0x00}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A parse that succeeds yields nullopt, which is not equal to the problem, so damage that goes
    // unnoticed also fails the row.
    EXPECT_EQ(problemOf([&] { (void)IWorkObjects::parse(c.file); }), Problem::damaged());
  }
}

// Separates what is skipped from what is damage. Of the seven records only 7, 8 and 13 yield
// objects; the others lack an identifier, a type, a descriptor or a payload that parses, and are
// passed over without an error. The last record is a good one on purpose: it is found only if each
// skipped record was stepped over by its exact length.
TEST(IWorkObjects, RecordsAndChunks) {
  const std::string stream =
      record(7, 100, documentMessage("first", 9)) +
      // Two descriptors: the object is the first payload; the second is stepped over.
      record(8, {Payload{200, documentMessage("eight")}, Payload{201, documentMessage("skip")}}) +
      record(std::nullopt, {Payload{300, documentMessage("no identifier")}}) +
      record(10, {Payload{std::nullopt, documentMessage("no type")}}) +
      record(11, {Payload{400, std::string("\x00\x00", 2)}}) +  // payload does not parse
      record(12, {}) +                                          // no descriptor at all
      record(13, 500, documentMessage("last"));
  // Small chunks split records across chunk boundaries; three stray bytes at the end are ignored.
  ByteBuffer file = iwaFile(stream, 7);
  // Three bytes are too few for the four-byte chunk header. A fourth byte would make this a chunk
  // to be judged, as in the damaged row "good chunk then a damaged one".
  file.insert(file.end(), {0x00, 0x01, 0x00});
  const auto objects = IWorkObjects::parse(file);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0].id, 7u);
  EXPECT_EQ(objects[0].type, 100);
  EXPECT_EQ(objects[0].message.string(1), "first");
  // documentMessage("first", 9) stores the 9 as a reference in field 2, next to the title in field
  // 1.
  EXPECT_EQ(objects[0].message.reference(2), 9u);
  EXPECT_EQ(objects[1].id, 8u);
  EXPECT_EQ(objects[1].type, 200);
  EXPECT_EQ(objects[1].message.string(1), "eight");
  EXPECT_EQ(objects[2].id, 13u);
  EXPECT_EQ(objects[2].message.string(1), "last");

  // No bytes, a tail shorter than a chunk header, and a chunk with an empty stream all mean "no
  // objects", not damage.
  for (const ByteBuffer& empty : {ByteBuffer{}, ByteBuffer{0x00, 0x00, 0x00}, chunkOf("")}) {
    // The rows have no names, so the size identifies the failing one.
    SCOPED_TRACE(empty.size());
    EXPECT_TRUE(IWorkObjects::parse(empty).empty());
  }
}

// Two archives share identifiers to pin down which object the index keeps and how lookups behave.
TEST(IWorkObjects, IndexAcrossEntries) {
  const ByteBuffer document = iwaFile(record(1, 1, documentMessage("root", 30)) +
                                      record(30, 7, documentMessage("thirty")) +
                                      record(4, 7, documentMessage("four")) +
                                      // Yields no object, so it shadows nothing.
                                      record(50, {Payload{7, std::string("\x00\x00", 2)}}));
  const ByteBuffer later = iwaFile(record(1, 99, documentMessage("shadowed")) +
                                   record(2, 7, documentMessage("two")) +
                                   record(30, 7, documentMessage("shadowed too")) +
                                   record(50, 7, documentMessage("fifty")));
  // The .plist entry holds bytes that are no chunk, so the index could not be built if entries
  // without the .iwa suffix were parsed too.
  const ZipReader zip(zipOf({{"Index/Document.iwa", document},
                             {"Index/Metadata.plist", bytesOf("not an archive")},
                             {"Index/Later.iwa", later}},
                            true));
  const IWorkObjects index(zip);
  // Objects 1, 30 and 4 come from the first archive, 2 and 50 from the second; its 1 and 30 are
  // shadowed.
  EXPECT_EQ(index.byID().size(), 5u);
  EXPECT_EQ(index[1]->type, 1);  // the first entry wins
  EXPECT_EQ(index[1]->message.string(1), "root");
  EXPECT_EQ(index[30]->message.string(1), "thirty");
  // The first object with an identifier wins, not the first record: a payload that does not
  // parse is judged when the index is built, never later.
  EXPECT_EQ(index[50]->message.string(1), "fifty");
  // Follows a reference as a caller would: object 1 refers to 30, and 30 is looked up in the same
  // index.
  EXPECT_EQ(index[index[1]->message.reference(2)]->message.string(1), "thirty");
  // An absent reference can be looked up directly and gives an absent object, so chains of
  // references need no check at each step.
  EXPECT_EQ(index[std::nullopt], std::nullopt);
  EXPECT_EQ(index[5], std::nullopt);
  std::vector<std::uint64_t> ids;
  for (const auto& object : index.all(7)) ids.push_back(object.id);
  // Ascending by identifier, not in file order, which would be 30, 4, 2, 50. Object 1 is missing
  // because the one that was kept has type 1.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 4, 30, 50}));
  EXPECT_TRUE(index.all(12345).empty());
}

// Draws the line between two failures: a container whose archives are readable but give no object
// is not an iWork document, while a single unreadable archive makes the whole container damaged,
// even next to a good one.
TEST(IWorkObjects, ContainerProblems) {
  const ByteBuffer good = iwaFile(record(1, 1, documentMessage("root")));
  struct Case {
    const char* name;
    ByteBuffer container;
    Problem expected;
  };
  // "FINDME" is the title inside the second archive and tells damageEntry which bytes to spoil. In
  // the last row the first byte, 'P', is not the chunk type 0 that a chunk must start with.
  const std::vector<Case> cases = {
      {"no .iwa entry", zipOf({{"Index/Document.txt", good}}), Problem::notIWork()},
      {".iwa entries without objects",
       zipOf({{"Index/Document.iwa", {}}, {"Index/Other.iwa", iwaFile(record(std::nullopt, {Payload{5, documentMessage("x")}}))}}),
       Problem::notIWork()},
      // Identified, typed records whose payloads do not parse are no objects: the container
      // fails when the index is built.
      {".iwa entries whose payloads do not parse",
       zipOf({{"Index/Document.iwa",
               iwaFile(record(1, {Payload{1, std::string("\x00\x00", 2)}}) +
                       record(2, {Payload{1, std::string("\x0b", 1)}}))}}),
       Problem::notIWork()},
      {"an .iwa entry fails its checksum",
       IWorkFixtures::damageEntry(
           zipOf({{"Index/Document.iwa", good},
                  {"Index/Broken.iwa", iwaFile(record(2, 2, documentMessage("FINDME")))}}),
           "FINDME"),
       Problem::damaged()},
      {"an .iwa entry is not chunked", zipOf({{"A.iwa", good}, {"B.iwa", bytesOf("PK..")}}),
       Problem::damaged()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZipReader zip(c.container);
    // The cast to void is needed: IWorkObjects(zip); on its own would declare a new variable named
    // zip and never read the container.
    EXPECT_EQ(problemOf([&] { (void)IWorkObjects(zip); }), c.expected);
  }
}

// The decompressed stream of a file exists once: every object of the file views the same buffer.
TEST(IWorkObjects, MessagesViewOneSharedStream) {
  // Chunks of 9 bytes split the records, so the messages can share a buffer only if the chunks
  // were joined into one stream first.
  const auto objects = IWorkObjects::parse(
      iwaFile(record(1, 1, documentMessage("a")) + record(2, 1, documentMessage("b")), 9));
  ASSERT_EQ(objects.size(), 2u);
  const auto* first = objects[0].message.encoded().data();
  const auto* second = objects[1].message.encoded().data();
  // In one buffer the second message follows the first, and two records this short lie less than
  // 64 bytes apart. Separate copies would have unrelated addresses.
  EXPECT_GT(second, first);
  EXPECT_LT(second - first, 64);
}

// An archive with two objects whose root has the given type. The root is deliberately the second
// record, so code that takes the first object instead of the one with identifier 1 sees type 77
// and fails.
ByteBuffer iwaWithRoot(std::int64_t type) {
  return iwaFile(record(3, 77, documentMessage("not the root")) +
                 record(1, static_cast<std::uint32_t>(type), documentMessage("root")));
}

// One container with the expected results of app and of open. They are kept apart because they can
// disagree: a document may be recognised and still fail to open, or open without being recognised,
// which is nullopt in app.
struct PackageCase {
  const char* name;
  ByteBuffer container;
  std::optional<App> app;
  // What open does: an xml payload, objects, or a problem.
  std::variant<std::string, std::size_t, Problem> opened;
};

std::vector<PackageCase> packageCases() {
  const std::string pagesXML = "<?xml version=\"1.0\"?>\n<sl:document xmlns:sl=\"x\"/>";
  const std::string numbersXML = "<?xml version=\"1.0\"?>\n<ls:document xmlns:ls=\"x\"/>";
  // The XML declaration takes 21 bytes and the spaces 600, so the element starts at offset 621,
  // beyond the part that is searched.
  const std::string latePagesXML = "<?xml version=\"1.0\"?>" + std::string(600, ' ') + "<sl:document/>";
  const ByteBuffer pages = iwaWithRoot(10000);
  // Root type 1 is shared by Numbers and Keynote; only a Slide entry tells them apart in the rows
  // below.
  const ByteBuffer sheet = iwaWithRoot(1);
  // Where several kinds of content are present, the rows fix the precedence: index.xml is taken
  // before the archives and even before the lock. The count stays at 2 with a second archive from
  // iwaWithRoot, since both use identifiers 1 and 3 and the later ones are shadowed. The row with
  // the lower-case folder opens normally although app does not find it, because open collects .iwa
  // entries whatever their folder.
  return {
      {"index.apxl in a folder is keynote without being extracted",
       IWorkFixtures::damageEntry(zipOf({{"Contents/index.apxl", bytesOf("<key:presentation/>")}}),
                                  "<key:presentation"),
       App::keynote, Problem::damaged()},
      {"index.xml with <sl:document is pages", zipOf({{"index.xml", bytesOf(pagesXML)}}),
       App::pages, pagesXML},
      {"index.xml with <ls:document is numbers", zipOf({{"index.xml", bytesOf(numbersXML)}}, true),
       App::numbers, numbersXML},
      {"<sl:document after the first 600 bytes is not recognised",
       zipOf({{"index.xml", bytesOf(latePagesXML)}}), std::nullopt, latePagesXML},
      {"index.xml wins over .iwa archives and the lock",
       zipOf({{"Index/Document.iwa", pages}, {"x.iwpv2", {}}, {"index.xml", bytesOf(numbersXML)}}),
       App::numbers, numbersXML},
      {"Index/Document.iwa root type 10000 is pages", zipOf({{"Index/Document.iwa", pages}}),
       App::pages, std::size_t{2}},
      {"root type 1 with a Slide entry is keynote",
       zipOf({{"Index/Document.iwa", sheet}, {"Index/Slide-12.iwa", iwaWithRoot(5)}}),
       App::keynote, std::size_t{2}},
      {"root type 1 without a Slide entry is numbers",
       zipOf({{"Index/Document.iwa", sheet}, {"Data/slide.png", {}}}), App::numbers, std::size_t{2}},
      {"root type 2 is not recognised", zipOf({{"Index/Document.iwa", iwaWithRoot(2)}}),
       std::nullopt, std::size_t{2}},
      {"Document.iwa at the top is found", zipOf({{"Document.iwa", pages}}), App::pages,
       std::size_t{2}},
      {"the first object is the root when none has identifier 1",
       zipOf({{"Index/Document.iwa", iwaFile(record(5, 10000, documentMessage("r")) +
                                             record(6, 1, documentMessage("s")))}}),
       App::pages, std::size_t{2}},
      {"lower-case index folder is not found by app",
       zipOf({{"index/Document.iwa", pages}}), std::nullopt, std::size_t{2}},
      {"archives inside Index.zip",
       zipOf({{"Index.zip", zipOf({{"Index/Document.iwa", pages}})}, {"preview.jpg", {}}}),
       App::pages, std::size_t{2}},
      {"damaged Index.zip",
       zipOf({{"Index.zip", bytesOf("this is not a ZIP container at all, not even close")}}),
       std::nullopt, Problem::notIWork()},
      {"locked document", zipOf({{"Index/Document.iwa", pages}, {".iwph/key.iwpv2", {}}}),
       std::nullopt, Problem::locked()},
      {"nothing iWork", zipOf({{"readme.txt", bytesOf("hello")}}), std::nullopt,
       Problem::notIWork()},
      {"Document.iwa that is damaged",
       zipOf({{"Index/Document.iwa", ByteBuffer{0x01, 0x00, 0x00, 0x00}}}), std::nullopt,
       Problem::damaged()},
  };
}

TEST(IWorkPackage, AppAndOpen) {
  for (const PackageCase& c : packageCases()) {
    SCOPED_TRACE(c.name);
    const ZipReader zip(c.container);
    // Outside problemOf on purpose: app must answer with a value for damaged and locked containers
    // too, so an exception here fails the test.
    EXPECT_EQ(IWorkPackage::app(zip), c.app);
    // The alternative held by opened selects the check: a problem, the unchanged XML bytes, or the
    // number of indexed objects.
    if (const auto* problem = std::get_if<Problem>(&c.opened)) {
      EXPECT_EQ(problemOf([&] { (void)IWorkPackage::open(zip); }), *problem);
    } else if (const auto* xml = std::get_if<std::string>(&c.opened)) {
      const auto content = IWorkPackage::open(zip);
      ASSERT_TRUE(std::holds_alternative<ByteBuffer>(content));
      EXPECT_EQ(std::get<ByteBuffer>(content), bytesOf(*xml));
    } else {
      const auto content = IWorkPackage::open(zip);
      ASSERT_TRUE(std::holds_alternative<IWorkObjects>(content));
      EXPECT_EQ(std::get<IWorkObjects>(content).byID().size(), std::get<std::size_t>(c.opened));
    }
  }
}

// The names are matched exactly, so "Pages" is no app. The tool prints these names and the
// messages below, and its tests further down repeat them; a change here has to be made there as
// well.
TEST(IWorkPackage, AppRawValues) {
  EXPECT_EQ(IWorkPackage::rawValue(App::pages), "pages");
  EXPECT_EQ(IWorkPackage::rawValue(App::numbers), "numbers");
  EXPECT_EQ(IWorkPackage::rawValue(App::keynote), "keynote");
  EXPECT_EQ(IWorkPackage::appFromRawValue("keynote"), App::keynote);
  EXPECT_EQ(IWorkPackage::appFromRawValue("Pages"), std::nullopt);
  EXPECT_EQ(IWorkPackage::appFromRawValue(""), std::nullopt);
  // what() returns a C string, so EXPECT_STREQ is needed to compare the text and not the pointers.
  EXPECT_STREQ(Problem::notIWork().what(), "not an iWork document");
  EXPECT_STREQ(Problem::locked().what(), "the document is locked");
  EXPECT_STREQ(Problem::damaged().what(), "the document is damaged");
}

// A container written by Info-ZIP zip, with the archives deflated by it.
TEST(IWorkPackage, ReadsAContainerMadeByInfoZip) {
  // The process id keeps test programs running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("iwork-infozip-" + std::to_string(::getpid()));
  // An earlier run with the same process id may have left files behind, and zip would pack them or
  // update the old container.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "Index");
  {
    const ByteBuffer archive = iwaWithRoot(10000);
    // Both streams are temporaries, closed at the end of their statements, so zip finds complete
    // files.
    std::ofstream(dir / "Index" / "Document.iwa", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), archive.size());
    std::ofstream(dir / "Index" / "Slide.iwa", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), archive.size());
  }
  // Changing into the folder first makes the entry names relative, "Index/Document.iwa" and not a
  // path from the root, which is the name app looks for.
  const std::string command = "cd '" + dir.string() + "' && zip -q -r doc.pages Index";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const ZipReader zip(dir / "doc.pages");
  // The Slide entry does not turn this into Keynote, because the root type is 10000 and not 1.
  EXPECT_EQ(IWorkPackage::app(zip), App::pages);
  EXPECT_EQ(std::get<IWorkObjects>(IWorkPackage::open(zip)).byID().size(), 2u);
  std::filesystem::remove_all(dir);
}

}  // namespace

// The corvalin tool on documents built here; ctest passes the binary's path in CORVALIN_TOOL.
class IWorkTool : public ::testing::Test {
 protected:
  // Skips the test when there is no tool to run. GoogleTest still calls TearDown then, with dir_
  // empty, which is why the removal there is guarded.
  void SetUp() override {
    const char* tool = std::getenv("CORVALIN_TOOL");
    if (!tool || !std::filesystem::exists(tool)) GTEST_SKIP() << "CORVALIN_TOOL not set";
    tool_ = tool;
    dir_ = std::filesystem::temp_directory_path() / ("iwork-tool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Stores the bytes in the test's folder, replacing a file of that name, and returns the path.
  // Names may contain spaces, so callers put the path in single quotes for the shell.
  std::string write(const std::string& name, const ByteBuffer& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // The status is the exit code, or -1 if the program did not exit normally, for example when a
  // signal ended it.
  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  // Runs a shell command and collects its output and exit code. Without a program it runs the
  // tool, quoted because its path may contain spaces; a given program is left to the shell to
  // find. The arguments pass through the shell unchanged, so they may hold a redirection, as the
  // protoc call below does.
  Result run(const std::string& arguments, const std::string& program = "") {
    const auto errPath = dir_ / "stderr.txt";
    // popen offers one pipe, which carries standard output; standard error therefore goes to a
    // file.
    const std::string command = (program.empty() ? "'" + tool_ + "'" : program) + " " + arguments +
                                " 2>'" + errPath.string() + "'";
    Result result{0, {}, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, count);
    // Reached only after the output has been read to its end. pclose waits for the command, so the
    // error file is complete when it is read next.
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errPath);
    result.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return result;
  }

  std::string tool_;
  std::filesystem::path dir_;
};

// Covers three apps, each stored as object archives and as XML, by the exact JSON of the tool. The
// XML documents have no objects, so their count and root type are null, not 0.
TEST_F(IWorkTool, InfoRecognisesEveryAppInBothGenerations) {
  const ByteBuffer pages = iwaWithRoot(10000);
  const ByteBuffer sheet = iwaWithRoot(1);
  struct Case {
    const char* name;
    ByteBuffer container;
    const char* json;
  };
  // The Tile and Slide archives are empty: they add no object and cause no failure, yet the name
  // of the Slide entry still decides for Keynote.
  const std::vector<Case> cases = {
      {"pages.pages", zipOf({{"Index/Document.iwa", pages}}),
       R"({"app":"pages","content":"objects","locked":false,"objects":2,"rootType":10000})"},
      {"numbers.numbers", zipOf({{"Index/Document.iwa", sheet}, {"Index/Tables/Tile.iwa", {}}}),
       R"({"app":"numbers","content":"objects","locked":false,"objects":2,"rootType":1})"},
      {"keynote.key",
       zipOf({{"Index.zip", zipOf({{"Index/Document.iwa", sheet}, {"Index/Slide.iwa", {}}})}}),
       R"({"app":"keynote","content":"objects","locked":false,"objects":2,"rootType":1})"},
      {"old.pages", zipOf({{"index.xml", bytesOf("<?xml?><sl:document/>")}}),
       R"({"app":"pages","content":"xml","locked":false,"objects":null,"rootType":null})"},
      {"old.numbers", zipOf({{"index.xml", bytesOf("<?xml?><ls:document/>")}}, true),
       R"({"app":"numbers","content":"xml","locked":false,"objects":null,"rootType":null})"},
      {"old.key", zipOf({{"Presentation/index.apxl", bytesOf("<key:presentation/>")}}),
       R"({"app":"keynote","content":"xml","locked":false,"objects":null,"rootType":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run("iwork info --json '" + write(c.name, c.container) + "'");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string(c.json) + "\n");
  }
  // Reads the file that the first row of the loop has written, this time in the plain text form.
  const auto text = run("iwork info '" + (dir_ / "pages.pages").string() + "'");
  EXPECT_EQ(text.out, "app: pages\ncontent: objects\nlocked: no\nobjects: 2\nroot type: 10000\n");
}

// A problem must give exit status 1 and a single line on standard error. The files have no
// extension, so the result rests on their content, and a file that is no ZIP gets the same message
// as a ZIP without iWork content.
TEST_F(IWorkTool, ProblemsAreReported) {
  struct Case {
    const char* name;
    ByteBuffer file;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"locked", zipOf({{"Index/Document.iwa", iwaWithRoot(1)}, {"k.iwpv2", {}}}),
       "corvalin: the document is locked\n"},
      {"nothing", zipOf({{"readme.txt", bytesOf("hi")}}), "corvalin: not an iWork document\n"},
      {"not a zip", bytesOf("plain text"), "corvalin: not an iWork document\n"},
      {"damaged", zipOf({{"Index/Document.iwa", ByteBuffer{0x01, 0x00, 0x00, 0x00}}}),
       "corvalin: the document is damaged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run("iwork info '" + write(c.name, c.file) + "'");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(IWorkTool, ObjectsOfContainersAndBareArchives) {
  // The identifiers are out of order so that the two listings below can be told apart.
  const std::string stream = record(9, 7, documentMessage("nine")) +
                             record(2, 7, documentMessage("two")) +
                             record(5, 8, documentMessage("five"));
  const ByteBuffer archive = iwaFile(stream);
  const auto container = run("iwork objects --type 7 '" +
                             write("doc.pages", zipOf({{"Index/Document.iwa", archive}})) + "'");
  // From a container the objects come sorted by identifier, 2 before 9, and the type filter leaves
  // out 5. The columns are identifier, type and size.
  EXPECT_EQ(container.out, "2\t7\t5\n9\t7\t6\n");  // a title of n bytes is n + 2 message bytes
  const auto bare = run("iwork objects --json '" + write("Document.iwa", archive) + "'");
  // A bare archive is listed in stream order, 9, 2, 5, without an index in between.
  EXPECT_EQ(bare.out,
            R"([{"id":9,"type":7,"size":6},{"id":2,"type":7,"size":5},{"id":5,"type":8,"size":6}])"
            "\n");
}

// protoc --decode_raw is the independent reading of the same message bytes.
TEST_F(IWorkTool, DumpMatchesProtocDecodeRaw) {
  if (std::system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc missing";
  // Fills fields of many kinds, so that the dump has to handle varints, fixed-size numbers, nested
  // messages and text as protoc does.
  corvalin::iworktest::Document document;
  // The quote, the tab and the non-ASCII letter each test the escaping of text.
  document.set_title("Quote \" and tab \t and é");
  document.mutable_root()->set_identifier(42);
  document.add_children()->set_identifier(300);
  document.set_zoom(1.5);
  document.set_scale(0.5f);
  document.set_stamp(0xFFFFFFFFFFFFFFFFull);
  document.set_negative(-1);
  document.mutable_size()->set_width(2.0f);
  document.add_counts(1);
  document.add_counts(1000);
  // The explicit length keeps the leading NUL byte; without it the blob would be empty.
  document.set_blob(std::string("\x00\xFF\x01", 3));
  // An empty string in a repeated field is still written, so it must appear in the dump.
  document.add_names("");
  const std::string message = IWorkFixtures::encode(document);
  const std::string doc = write("dump.pages", zipOf({{"Index/Document.iwa",
                                                      iwaFile(record(77, 3, message))}}));
  const auto ours = run("iwork dump '" + doc + "' 77");
  const auto theirs =
      run("--decode_raw < '" + write("message.bin", bytesOf(message)) + "'", "protoc");
  EXPECT_EQ(ours.status, 0);
  // Compared as whole text, so field order, indentation and number format must all agree with
  // protoc.
  EXPECT_EQ(ours.out, theirs.out);
}

TEST_F(IWorkTool, Snappy) {
  // The repeated phrase lets the compressor use back references, so the decoder has to do more
  // than copy literals.
  const std::string text = "a snappy block, a snappy block, a snappy block!";
  const auto good = run("snappy '" + write("good.sz", IWorkFixtures::snappyCompress(text)) + "'");
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out, text);
  // The block promises 5 bytes. Its tag 0x10 is a literal of (0x10 >> 2) + 1 = 5 bytes, but only
  // 'h' follows.
  const auto bad = run("snappy '" + write("bad.sz", ByteBuffer{0x05, 0x10, 'h'}) + "'");
  EXPECT_EQ(bad.status, 1);
  // Nothing is written before the whole block has been decoded, so a damaged one leaves no partial
  // output.
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "corvalin: damaged Snappy block\n");
}
