// SPDX-License-Identifier: GPL-3.0-or-later
// Against real tools: python3-olefile and libgsf's gsf read what the writer writes, and the reader
// agrees with olefile on files made by `gsf createole`. The corvalin tool's cfb subcommands too.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "CorvalinBase/CompoundFile.h"
#include "support/TempFolder.h"

#ifdef CORVALIN_HAVE_LIBGSF
#include <gsf/gsf.h>
#endif

using namespace CorvalinBase;
using Node = CompoundFileWriter::Node;
namespace fs = std::filesystem;

namespace {

// The status stays -1 when the command could not be started or did not exit normally, so a
// comparison with 0 fails in those cases too.
struct Outcome {
  int status = -1;
  std::string out;
};

// Runs a shell command line, capturing stdout.
Outcome run(const std::string& command) {
  Outcome result;
  // The line goes through the shell, so paths put into it must pass through quote() first. Only
  // stdout is captured; stderr goes wherever the test's own does unless the command redirects it.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.out.append(chunk, got);
  // The output is read to its end first, so that closing the pipe does not cut the command off
  // while it is still writing. pclose then gives a wait status, not the exit code, which has to be
  // extracted from it.
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Wraps the text in single quotes, inside which the shell leaves everything but another single
// quote alone. Such a quote closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool have(const std::string& program) {
  return run("command -v " + program + " >/dev/null 2>&1").status == 0;
}

// This asks the same interpreter that olefileDump() runs, so a module found here is also found
// there.
bool haveOlefile() { return run("/usr/bin/python3 -c 'import olefile' 2>/dev/null").status == 0; }

// Writes the high half of a byte first, in lower case, so 0x0A gives "0a". The result is compared
// as text with the "hex" values of the olefile dump, so both must keep this spelling.
std::string hex(const ByteBuffer& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Gives the same bytes for the same length and seed, so a test can call it again instead of
// keeping the content. Unsigned arithmetic wraps at 32 bits, and the byte is taken from bits 16 to
// 23 because the low bits of such a generator repeat quickly. With seed 0, x starts at 1, becomes
// 1103527590, and the first byte is 198.
ByteBuffer pattern(std::size_t length, std::uint8_t seed) {
  ByteBuffer out(length);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

void writeFile(const fs::path& path, const ByteBuffer& bytes) {
  // The stream is closed when the function returns, so the bytes have left its buffer before
  // another program opens the file.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

ByteBuffer readFile(const fs::path& path) {
  // A file that cannot be opened reads as an empty buffer, so callers notice it only through their
  // checks on size or content.
  std::ifstream in(path, std::ios::binary);
  return ByteBuffer(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A failed run is recorded as a test failure and returned as a null value. Callers must therefore
// check is_object() before they look anything up in the result.
nlohmann::json olefileDump(const fs::path& file) {
  const Outcome dump =
      run("/usr/bin/python3 " CORVALIN_SOURCE_DIR "/Tests/CompoundFileTests/olefile_dump.py " +
          quote(file.string()));
  EXPECT_EQ(dump.status, 0) << "olefile refused " << file;
  if (dump.status != 0) return nlohmann::json();
  return nlohmann::json::parse(dump.out);
}

// Every stream of a tree with its path of names from the root.
void streamsOf(const std::shared_ptr<Node>& node, const std::string& prefix,
               std::map<std::string, const ByteBuffer*>& out) {
  // The root's own name never enters a path, as its prefix is empty; a nested stream gets one like
  // "Documents/Many/Item3". Storages without data are walked but not listed. The map points into
  // the nodes' own buffers, so the tree must outlive it.
  for (const auto& child : node->children) {
    const std::string path = prefix.empty() ? child->name() : prefix + "/" + child->name();
    if (child->data) out[path] = &*child->data;
    streamsOf(child, path, out);
  }
}

// A tree with the shapes that matter: sizes around the sector and cutoff boundaries, nesting,
// many siblings, non-ASCII and case-only-different names, an empty storage.
CompoundFileWriter sampleTree() {
  CompoundFileWriter writer;
  auto root = writer.root();
  root->clsid = pattern(16, 9);
  std::uint8_t seed = 1;
  // Mini sectors have 64 bytes, regular ones 512, and streams shorter than 4096 bytes live in the
  // mini stream. Thus 4095 is the last size stored there and 4096 the first with sectors of its
  // own. The seed changes from stream to stream, so mixed-up contents show.
  for (std::size_t length : {0, 1, 63, 64, 65, 511, 512, 4095, 4096, 4097, 70000}) {
    root->add(Node::stream("Size" + std::to_string(length), pattern(length, seed++)));
  }
  auto documents = root->add(Node::storage("Documents"));
  auto inner = documents->add(Node::storage("\xC3\x84rger \xE6\x97\xA5\xE6\x9C\xAC"));
  inner->add(Node::stream("Contents", pattern(9000, seed++)));
  inner->add(Node::stream("contents2", pattern(10, seed++)));
  auto many = documents->add(Node::storage("Many"));
  // Item0 is empty and Item39 has 1443 bytes, so these streams all stay in the mini stream.
  for (int i = 0; i < 40; ++i) {
    many->add(Node::stream("Item" + std::to_string(i),
                           pattern(static_cast<std::size_t>(i) * 37, seed++)));
  }
  root->add(Node::storage("Empty"));
  root->add(Node::stream("\x05SummaryInformation", pattern(200, seed++)));
  return writer;
}

}  // namespace

TEST(CompoundFileInterop, OlefileReadsWhatWeWrite) {
  if (!haveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
  struct Case {
    const char* what;
    CompoundFileWriter writer;
  };
  std::vector<Case> cases;
  cases.push_back({"empty writer", CompoundFileWriter()});
  cases.push_back({"sample tree", sampleTree()});
  {
    CompoundFileWriter big;  // 13844 regular sectors: 110 FAT sectors and one DIFAT sector
    // The header can list 109 FAT sectors of 128 entries, enough for 13952 sectors. Big's 13843
    // sectors and those 109 already fill that, so the directory and the mini stream force a 110th
    // FAT sector, which only a DIFAT sector can list.
    big.root()->add(Node::stream("Big", pattern(512 * 13843, 77)));
    big.root()->add(Node::stream("Small", pattern(100, 78)));
    cases.push_back({"DIFAT sector", big});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    CorvalinTest::TempFolder dir("cfb-interop");
    const fs::path file = dir.path() / "out.cfb";
    writeFile(file, c.writer.data());
    const nlohmann::json dump = olefileDump(file);
    ASSERT_TRUE(dump.is_object());
    // olefile can read past some damage and merely note it, so a successful run is not enough: its
    // list of defects must be empty as well.
    EXPECT_TRUE(dump["defects"].empty()) << dump["defects"].dump();
    const CompoundFile reader(file);
    std::size_t streams = 0;
    // Entries are matched by their index in the directory, not by name, so both readers must also
    // agree on the order and on which slots are unused.
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
      const auto& entry = reader.entries()[i];
      const auto& theirs = dump["entries"][i];
      // A directory sector holds four entries, so a tree of a root and two streams leaves one slot
      // of kind 0, which the dump gives as null.
      if (entry.kind == 0) {
        EXPECT_TRUE(theirs.is_null()) << i;
        continue;
      }
      SCOPED_TRACE(entry.name);
      EXPECT_EQ(theirs["name"], entry.name);
      EXPECT_EQ(theirs["kind"], entry.kind);
      if (entry.kind == 2) {
        ++streams;
        EXPECT_EQ(theirs["size"], entry.size);
        EXPECT_EQ(theirs["hex"], hex(reader.stream(static_cast<std::int64_t>(i)).copy()));
      }
    }
    std::map<std::string, const ByteBuffer*> expected;
    streamsOf(c.writer.root(), "", expected);
    // The loop only shows that the two readers agree with each other. The count ties them to the
    // tree that was written, so a stream missing from both is noticed.
    EXPECT_EQ(streams, expected.size());
  }
}

TEST(CompoundFileInterop, GsfReadsWhatWeWrite) {
  if (!have("gsf")) GTEST_SKIP() << "libgsf-bin is not installed";
  CorvalinTest::TempFolder dir("cfb-interop");
  const fs::path file = dir.path() / "out.cfb";
  const CompoundFileWriter writer = sampleTree();
  writeFile(file, writer.data());
  std::map<std::string, const ByteBuffer*> expected;
  streamsOf(writer.root(), "", expected);

  const Outcome list = run("gsf list " + quote(file.string()));
  ASSERT_EQ(list.status, 0);
  std::size_t listed = 0;
  // The size before the path and the line feed after it make the search exact: the line for Item1
  // cannot be found inside that for Item10, nor a size of 0 in the tail of 70000.
  for (const auto& [path, content] : expected) {
    SCOPED_TRACE(path);
    // A stream line: "f  <date> <time>  <size> <path>" or without a date for zero times.
    EXPECT_NE(list.out.find(" " + std::to_string(content->size()) + " " + path + "\n"),
              std::string::npos)
        << list.out;
    const Outcome cat = run("gsf cat " + quote(file.string()) + " " + quote(path));
    EXPECT_EQ(cat.status, 0);
    EXPECT_EQ(cat.out, std::string(content->begin(), content->end()));
    ++listed;
  }
  // The 54 streams are 11 named Size, 2 in the non-ASCII storage, 40 named Item and the summary.
  // The fixed number catches a tree walk that loses some, which would otherwise just shorten the
  // loop.
  EXPECT_EQ(listed, 54u);
}

TEST(CompoundFileInterop, ReaderAgreesWithOlefileOnGsfFiles) {
  if (!have("gsf") || !haveOlefile()) GTEST_SKIP() << "gsf or olefile missing";
  CorvalinTest::TempFolder dir("cfb-interop");
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "Sub" / "Deeper");
  std::uint8_t seed = 3;
  for (std::size_t length : {0, 5, 4095, 4096, 5000, 100000}) {
    writeFile(tree / ("f" + std::to_string(length)), pattern(length, seed++));
    // The name carries the length of the matching f file, but the content is a third of it: g5000
    // holds 1666 bytes, while g100000 with 33333 is the only one here above the cutoff.
    writeFile(tree / "Sub" / ("g" + std::to_string(length)), pattern(length / 3, seed++));
  }
  // The sizes cross the 4096-byte cutoff between n13 with 3900 bytes and n14 with 4200.
  for (int i = 0; i < 30; ++i) {
    writeFile(tree / "Sub" / "Deeper" / ("n" + std::to_string(i)),
              pattern(static_cast<std::size_t>(i) * 300, seed++));
  }
  const fs::path file = dir.path() / "gsf.ole";
  ASSERT_EQ(
      run("gsf createole " + quote(file.string()) + " " + quote(tree.string()) + " >/dev/null 2>&1")
          .status,
      0);

  const nlohmann::json dump = olefileDump(file);
  ASSERT_TRUE(dump.is_object());
  const CompoundFile reader(file);
  // The loop indexes both lists with the same number, so their lengths must agree before it
  // starts.
  ASSERT_EQ(reader.entries().size(), dump["entries"].size());
  std::size_t streams = 0;
  for (std::size_t i = 0; i < reader.entries().size(); ++i) {
    const auto& entry = reader.entries()[i];
    const auto& theirs = dump["entries"][i];
    if (theirs.is_null()) continue;
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(theirs["name"], entry.name);
    EXPECT_EQ(theirs["kind"], entry.kind);
    if (entry.kind == 2) {
      ++streams;
      EXPECT_EQ(theirs["size"], entry.size);
      EXPECT_EQ(theirs["hex"], hex(reader.stream(static_cast<std::int64_t>(i)).copy()));
    }
  }
  // 6 files at the top, 6 in Sub and 30 in Deeper.
  EXPECT_EQ(streams, 42u);
  // Finding by path agrees with the folder the file was made from.
  const auto top = reader.find("tree", 0);
  ASSERT_TRUE(top);
  // "SUB" must find "Sub", since names in a compound file are compared without regard to case. The
  // second argument is the index of the storage to search in, here the one just found.
  const auto sub = reader.find("SUB", *top);
  ASSERT_TRUE(sub);
  const auto g5000 = reader.stream("g5000", *sub);
  ASSERT_TRUE(g5000);
  EXPECT_EQ(g5000->copy(), readFile(tree / "Sub" / "g5000"));
}

#ifdef CORVALIN_HAVE_LIBGSF
// libgsf writes 4096-byte sectors (major version 4) when asked, which our writer never does.
TEST(CompoundFileInterop, ReadsLibgsfFilesWithLargeSectors) {
  // The 512-byte round runs the same checks on the usual sector size, so a failure in only one
  // round points at the sector size.
  for (const unsigned sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    CorvalinTest::TempFolder dir("cfb-interop");
    const fs::path file = dir.path() / "large.ole";
    std::map<std::string, ByteBuffer> written;  // path → content
    {
      GError* error = nullptr;
      GsfOutput* sink = gsf_output_stdio_new(file.c_str(), &error);
      ASSERT_TRUE(sink);
      GsfOutfile* ole = gsf_outfile_msole_new_full(sink, sectorSize, 64);
      GsfOutput* storage = gsf_outfile_new_child(ole, "Storage", TRUE);
      std::uint8_t seed = 1;
      for (std::size_t length : {0, 10, 4095, 4096, 4097, 20000, 100000}) {
        const std::string name = "s" + std::to_string(length);
        // Odd lengths go into the storage and even ones to the top level, so 4095 and 4097 are
        // nested while 4096 is not.
        const bool nested = length % 2 == 1;
        GsfOutput* stream =
            gsf_outfile_new_child(nested ? GSF_OUTFILE(storage) : ole, name.c_str(), FALSE);
        const ByteBuffer content = pattern(length, seed++);
        // An empty stream is created and closed without a write, so it still gets its directory
        // entry.
        if (!content.empty()) gsf_output_write(stream, content.size(), content.data());
        gsf_output_close(stream);
        g_object_unref(stream);
        written[(nested ? "Storage/" : "") + name] = content;
      }
      // The storage is closed after its streams and before the file that contains it. The
      // enclosing block ends only once the file is complete, so the reader below never sees a
      // half-written one.
      gsf_output_close(storage);
      g_object_unref(storage);
      gsf_output_close(GSF_OUTPUT(ole));  // closes the sink too
      g_object_unref(ole);
      g_object_unref(sink);
    }
    const CompoundFile reader(file);
    const ByteBuffer bytes = readFile(file);
    // The sector shift is a little-endian 16-bit number at offset 30, so 32 bytes must be there.
    // Its low byte is the power of two: 12 for 4096, 9 for 512.
    ASSERT_GE(bytes.size(), 32u);
    EXPECT_EQ(bytes[30], sectorSize == 4096 ? 12 : 9);  // the sector shift
    for (const auto& [path, content] : written) {
      SCOPED_TRACE(path);
      std::int64_t parent = 0;
      std::string name = path;
      // One split is enough because the tree has a single level of storages: "Storage/s4095"
      // becomes the parent "Storage" and the name "s4095". A path without a slash keeps parent 0,
      // the root.
      if (const auto slash = path.find('/'); slash != std::string::npos) {
        const auto storage = reader.find(path.substr(0, slash), 0);
        ASSERT_TRUE(storage);
        parent = *storage;
        name = path.substr(slash + 1);
      }
      const auto read = reader.stream(name, parent);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->copy(), content);
    }
    // A missing olefile skips only this comparison, so the checks against the written content
    // still count.
    if (haveOlefile()) {
      const nlohmann::json dump = olefileDump(file);
      ASSERT_TRUE(dump.is_object());
      for (std::size_t i = 0; i < reader.entries().size(); ++i) {
        const auto& entry = reader.entries()[i];
        if (entry.kind != 2) continue;
        EXPECT_EQ(dump["entries"][i]["name"], entry.name);
        EXPECT_EQ(dump["entries"][i]["hex"], hex(reader.stream(static_cast<std::int64_t>(i)).copy()));
      }
    }
  }
}
#endif

TEST(CompoundFileInterop, ToolCreatesListsAndReads) {
  const fs::path tool = CORVALIN_BINARY_DIR "/corvalin";
  if (!fs::exists(tool)) GTEST_SKIP() << "the corvalin tool is not built";
  CorvalinTest::TempFolder dir("cfb-interop");
  const fs::path tree = dir.path() / "in";
  fs::create_directories(tree / "ObjectPool" / "_1234");
  writeFile(tree / "ObjectPool" / "_1234" / "Contents", pattern(6000, 1));
  writeFile(tree / "WordDocument", pattern(100, 2));
  const fs::path file = dir.path() / "made.cfb";
  const std::string corvalin = quote(tool.string()) + " cfb ";
  ASSERT_EQ(run(corvalin + "create " + quote(file.string()) + " " + quote(tree.string())).status,
            0);

  // The path is written with a lower-case "objectpool", so the tool must find storages without
  // regard to case as well.
  const Outcome cat = run(corvalin + "cat " + quote(file.string()) + " objectpool/_1234/Contents");
  EXPECT_EQ(cat.status, 0);
  const ByteBuffer contents = pattern(6000, 1);
  EXPECT_EQ(cat.out, std::string(contents.begin(), contents.end()));
  // "#4" names an entry by its index. The quotes are needed because the shell would take a bare
  // "#" at the start of a word for a comment. The order is root 0, ObjectPool 1, _1234 2, Contents
  // 3 and WordDocument 4.
  const Outcome byIndex = run(corvalin + "cat " + quote(file.string()) + " '#4'");
  const ByteBuffer word = pattern(100, 2);
  EXPECT_EQ(byIndex.out, std::string(word.begin(), word.end()));
  EXPECT_NE(run(corvalin + "cat " + quote(file.string()) + " Missing 2>/dev/null").status, 0);

  const Outcome list = run(corvalin + "list --json " + quote(file.string()));
  ASSERT_EQ(list.status, 0);
  const auto json = nlohmann::json::parse(list.out);
  EXPECT_EQ(json["name"], "Root Entry");
  EXPECT_EQ(json["kind"], "root");
  // The checks below index into the children, so the number must be right first.
  ASSERT_EQ(json["children"].size(), 2u);
  EXPECT_EQ(json["children"][0]["name"], "ObjectPool");
  EXPECT_EQ(json["children"][0]["children"][0]["children"][0]["size"], 6000);
  EXPECT_EQ(json["children"][1]["index"], 4);
  const Outcome text = run(corvalin + "list " + quote(file.string()));
  EXPECT_NE(text.out.find("Contents"), std::string::npos);

  const nlohmann::json dump = haveOlefile() ? olefileDump(file) : nlohmann::json();
  if (dump.is_object()) {
    // An independent reader must find Contents at index 3, just before the WordDocument that the
    // tool reported as 4.
    EXPECT_EQ(dump["entries"][3]["name"], "Contents");
  }
}
