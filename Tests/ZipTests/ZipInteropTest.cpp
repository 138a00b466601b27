// SPDX-License-Identifier: GPL-3.0-or-later
// The reader against containers made by Info-ZIP zip, 7z, python3's zipfile and bsdtar; the
// writer and `corvalin zip` against unzip -t, 7z t, zipfile.testzip and unzip -p.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "CorvalinBase/ZipArchive.h"
#include "support/Command.h"

namespace {

using namespace CorvalinBase;
namespace fs = std::filesystem;

using CorvalinTest::Ran;
using CorvalinTest::quote;

// What the command printed on its standard output, and its errors too when asked.
Ran run(const std::string& command, bool withErrors = false) {
  return CorvalinTest::run(command, withErrors);
}

bool have(const char* tool) { return run(std::string("command -v ") + tool).status == 0; }

void writeAll(const fs::path& path, const ByteBuffer& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

ByteBuffer bytesOf(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }

// unzip, 7z and python3's zipfile each test the container (its path, quoted) and find it sound.
void expectToolsAccept(const std::string& quotedZip) {
  EXPECT_EQ(run("unzip -tqq " + quotedZip).status, 0);
  EXPECT_EQ(run("7z t -bd " + quotedZip).status, 0);
  EXPECT_EQ(run("/usr/bin/python3 -c 'import sys, zipfile\n"
                "sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' " +
                quotedZip)
                .status,
            0);
}

// What python3's zipfile reports for a container: name -> (method, compressed, size, crc).
struct Listed {
  int method;
  std::int64_t compressed, size;
  std::uint32_t crc;
};
std::vector<std::pair<std::string, Listed>> pythonListing(const fs::path& zip) {
  const Ran r =
      run("/usr/bin/python3 -c 'import sys, zipfile\n"
          "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
          // zipfile decodes names without the UTF-8 flag as CP437; take their bytes
          // as UTF-8, as the reader does.
          "  n = i.filename if i.flag_bits & 0x800 else "
          "i.filename.encode(\"cp437\").decode(\"utf-8\", \"replace\")\n"
          "  print(i.compress_type, i.compress_size, i.file_size, i.CRC, n)' " +
          quote(zip));
  EXPECT_EQ(r.status, 0) << zip;
  std::vector<std::pair<std::string, Listed>> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Listed l{};
    fields >> l.method >> l.compressed >> l.size >> l.crc;
    std::string name;
    std::getline(fields, name);
    out.emplace_back(name.substr(1), l);
  }
  return out;
}

class ZipInterop : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvalin-zip-interop-" + newUUIDText());
    tree_ = root_ / "tree";
    fs::create_directories(tree_ / "sub" / "deeper");
    fs::create_directories(tree_ / "empty folder");
    std::mt19937 rng(3);
    ByteBuffer random(300000);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + " of the text\n";
    files_ = {
        {"tree/text.txt", bytesOf(text)},
        {"tree/random.bin", random},
        {"tree/empty.txt", {}},
        {"tree/small.txt", bytesOf("small")},
        {"tree/sub/Caf\xC3\xA9 na\xC3\xAFve.txt", bytesOf("unicode name")},
        {"tree/sub/deeper/zeros.bin", ByteBuffer(100000, 0)},
    };
    for (const auto& [name, bytes] : files_) writeAll(root_ / name, bytes);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every file entry of a container made from tree_ has the original bytes, and the reader's
  // listing matches python3's field for field.
  void checkAgainstTools(const fs::path& zip, bool namesUnderTree = true) {
    SCOPED_TRACE(zip.filename().string());
    const ZipReader reader(zip);
    const auto listed = pythonListing(zip);
    ASSERT_EQ(reader.entries().size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const auto& e = reader.entries()[i];
      SCOPED_TRACE(e.path);
      EXPECT_EQ(e.path, listed[i].first);
      EXPECT_EQ(e.method, listed[i].second.method);
      EXPECT_EQ(e.compressedSize, listed[i].second.compressed);
      EXPECT_EQ(e.uncompressedSize, listed[i].second.size);
      EXPECT_EQ(e.crc32, listed[i].second.crc);
      const ByteBuffer contents = reader.contents(e);
      if (e.isDirectory()) {
        EXPECT_TRUE(contents.empty());
      } else if (namesUnderTree) {
        EXPECT_EQ(contents, files_.at(e.path));
      }
    }
    std::size_t files = 0;
    for (const auto& e : reader.entries()) files += e.isDirectory() ? 0 : 1;
    if (namesUnderTree) {
      EXPECT_EQ(files, files_.size());
    }
  }

  // `corvalin zip test` fails exactly when unzip -t does, and passes exactly the entries unzip
  // calls OK.
  void expectTestAgreesWithUnzip(const fs::path& zip) {
    SCOPED_TRACE(zip.filename().string());
    const fs::path corvalin = fs::path(CORVALIN_BINARY_DIR) / "corvalin";
    if (!fs::exists(corvalin)) return;
    const Ran ours = run(quote(corvalin) + " zip test " + quote(zip));
    const Ran theirs = run("unzip -t " + quote(zip));
    EXPECT_EQ(ours.status == 0, theirs.status == 0);
    std::map<std::string, bool> ourVerdicts, theirVerdicts;
    std::istringstream ourLines(ours.out);
    for (std::string line; std::getline(ourLines, line);) {
      const auto tab = line.rfind('\t');
      if (tab != std::string::npos) ourVerdicts[line.substr(tab + 1)] = line.rfind("ok\t", 0) == 0;
    }
    const ZipReader tested(zip);
    for (const auto& e : tested.entries()) {
      std::istringstream theirLines(theirs.out);
      for (std::string line; std::getline(theirLines, line);) {
        // unzip skips what it cannot extract (status 81) and tests the rest.
        if (line.find("skipping: " + e.path + " ") != std::string::npos)
          theirVerdicts[e.path] = false;
        if (line.find("testing: " + e.path + " ") == std::string::npos) continue;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        theirVerdicts[e.path] = line.size() >= 2 && line.compare(line.size() - 2, 2, "OK") == 0;
      }
    }
    EXPECT_EQ(ourVerdicts, theirVerdicts) << ours.out << theirs.out;
  }

  fs::path root_, tree_;
  std::map<std::string, ByteBuffer> files_;
};

TEST_F(ZipInterop, ReadsWhatOtherToolsWrite) {
  const std::string cd = "cd " + quote(root_) + " && ";
  struct Case {
    const char* tool;
    const char* name;
    std::string command;
  } cases[] = {
      {"zip", "infozip-deflated.zip", cd + "zip -q -r infozip-deflated.zip tree"},
      {"zip", "infozip-stored.zip", cd + "zip -q -r -0 infozip-stored.zip tree"},
      // Written to a pipe, zip cannot seek back: every entry gets a data descriptor.
      {"zip", "infozip-streamed.zip", cd + "zip -q -r - tree | cat > infozip-streamed.zip"},
      {"7z", "7z.zip", cd + "7z a -tzip -bd 7z.zip tree >/dev/null"},
      {"bsdtar", "bsdtar.zip", cd + "bsdtar --format zip -cf bsdtar.zip tree"},
      {"python3", "python.zip",
       cd + "/usr/bin/python3 -c 'import os, zipfile\n"
            "with zipfile.ZipFile(\"python.zip\", \"w\") as z:\n"
            "  for d, _, fs in sorted(os.walk(\"tree\")):\n"
            "    for f in sorted(fs):\n"
            "      p = os.path.join(d, f)\n"
            "      z.write(p, compress_type=zipfile.ZIP_DEFLATED if f.endswith(\"t\") else "
            "zipfile.ZIP_STORED)'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!have(c.tool)) {
      ADD_FAILURE() << c.tool << " is not installed (scripts/packages/zip.txt)";
      continue;
    }
    ASSERT_EQ(run(c.command).status, 0) << c.command;
    checkAgainstTools(root_ / c.name);
    expectTestAgreesWithUnzip(root_ / c.name);
  }
  // Streamed entries really carry data descriptors (flag bit 3), or the case proves nothing.
  const ZipReader streamed(root_ / "infozip-streamed.zip");
  std::size_t described = 0;
  for (const auto& e : streamed.entries()) {
    described += streamed.data()[static_cast<std::size_t>(e.localHeaderOffset) + 6] & 0x08 ? 1 : 0;
  }
  EXPECT_EQ(described, files_.size());
}

TEST_F(ZipInterop, OtherToolsReadWhatTheWriterWrites) {
  ZipWriter writer;
  writer.addDirectory("tree");
  std::int64_t align = 0;
  for (const auto& [name, bytes] : files_) {
    writer.add(name, bytes, name.find("random") == std::string::npos, align);
    align = align == 0 ? 4096 : align == 4096 ? 3 : 0;
  }
  writer.add("tree/stored-text.txt", files_.at("tree/text.txt"), false, 64);
  const fs::path zip = root_ / "ours.zip";
  writeAll(zip, writer.finish());
  const std::string z = quote(zip);

  expectToolsAccept(z);
  for (const auto& [name, bytes] : files_) {
    SCOPED_TRACE(name);
    const Ran r = run("unzip -p " + z + " " + quote(name));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ByteBuffer(r.out.begin(), r.out.end()) == bytes);
  }
  const Ran stored = run("unzip -p " + z + " tree/stored-text.txt");
  EXPECT_TRUE(ByteBuffer(stored.out.begin(), stored.out.end()) == files_.at("tree/text.txt"));
  checkAgainstTools(zip, false);
}

// `corvalin zip`: create goes through other tools' tests, and test agrees with unzip -t entry by
// entry, on sound containers and on one with a damaged entry.
// An entry longer than the first block is compressed as two streams joined into one, the first
// block's and the rest's: at the edges of the block, with text and noise on either side of it,
// unzip, 7z and python3 read back the very bytes written.
TEST_F(ZipInterop, EntriesPastTheFirstBlockReadBackWhole) {
  constexpr std::size_t block = ZipWriter::firstBlockSize;
  std::string lines;
  for (int i = 0; lines.size() < 3 * block; ++i) lines += "row " + std::to_string(i % 211) + "\n";
  const ByteBuffer text = bytesOf(lines);
  std::mt19937 rng(11);
  ByteBuffer noise(3 * block);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const auto join = [](const ByteBuffer& a, std::size_t aSize, const ByteBuffer& b,
                       std::size_t bSize) {
    ByteBuffer out(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(aSize));
    out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(bSize));
    return out;
  };
  struct Case {
    const char* name;
    ByteBuffer bytes;
    std::uint16_t method;  // by the writer's rule: the first block decides
  } const cases[] = {
      {"block-and-a-byte.txt", join(text, block + 1, text, 0), 8},
      {"block-and-a-page.txt", join(text, block + 4095, text, 0), 8},
      {"two-blocks-and-more.txt", join(text, 2 * block + 17, text, 0), 8},
      {"text-then-noise.bin", join(text, block, noise, block), 8},
      {"noise-then-text.bin", join(noise, block, text, 2 * block), 0},
  };
  ZipWriter writer;
  for (const auto& c : cases) writer.add(c.name, c.bytes);
  const fs::path zip = root_ / "blocks.zip";
  writeAll(zip, writer.finish());
  const std::string z = quote(zip);
  expectToolsAccept(z);
  const ZipReader reader(zip);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = run("unzip -p " + z + " " + quote(c.name));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ByteBuffer(r.out.begin(), r.out.end()) == c.bytes);
    EXPECT_EQ(reader.entry(c.name)->method, c.method);
    if (c.method == 8) {
      EXPECT_LT(reader.entry(c.name)->compressedSize, static_cast<std::int64_t>(c.bytes.size()));
    }
  }
}

TEST_F(ZipInterop, CommandLineAgreesWithUnzip) {
  const fs::path corvalin = fs::path(CORVALIN_BINARY_DIR) / "corvalin";
  if (!fs::exists(corvalin)) GTEST_SKIP() << "the corvalin tool is not built";
  const std::string tool = quote(corvalin) + " zip ";
  const fs::path created = root_ / "created.zip";
  // Entries keep their files' modification times, as zip -r keeps them.
  ASSERT_EQ(run("touch -d '2021-06-15 13:45:27' " + quote(tree_ / "small.txt")).status, 0);
  ASSERT_EQ(run("touch -d '2020-02-02 02:02:02' " + quote(tree_ / "empty folder")).status, 0);

  ASSERT_EQ(run(tool + "create " + quote(created) + " " + quote(tree_) + " " +
                quote(tree_ / "sub" / "deeper" / "zeros.bin"))
                .status,
            0);
  EXPECT_EQ(run("unzip -tqq " + quote(created)).status, 0);
  EXPECT_EQ(run("7z t -bd " + quote(created)).status, 0);
  const ZipReader reader(created);
  std::vector<std::string> names;
  for (const auto& e : reader.entries()) names.push_back(e.path);
  // Folder entries first, children in name order, the loose file named relative to its parent.
  const std::vector<std::string> expected = {"tree/",
                                             "tree/empty folder/",
                                             "tree/empty.txt",
                                             "tree/random.bin",
                                             "tree/small.txt",
                                             "tree/sub/",
                                             "tree/sub/Caf\xC3\xA9 na\xC3\xAFve.txt",
                                             "tree/sub/deeper/",
                                             "tree/sub/deeper/zeros.bin",
                                             "tree/text.txt",
                                             "zeros.bin"};
  EXPECT_EQ(names, expected);
  const std::string times = run("unzip -Z -T " + quote(created)).out;
  EXPECT_NE(times.find("20210615.134527 tree/small.txt\n"), std::string::npos) << times;
  EXPECT_NE(times.find("20200202.020202 tree/empty folder/\n"), std::string::npos) << times;
  for (const auto& [name, bytes] : files_) {
    SCOPED_TRACE(name);
    const Ran r = run(tool + "cat " + quote(created) + " " + quote(name));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ByteBuffer(r.out.begin(), r.out.end()) == bytes);
  }
  // list --json gives the reader's fields (the CRC-32 of "small" from python3 zlib).
  const Ran listed = run(tool + "list --json " + quote(created));
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("{\"path\":\"tree/small.txt\",\"method\":0,\"compressedSize\":5,"
                            "\"uncompressedSize\":5,\"crc32\":" +
                            std::to_string(0x7545EA13u) + ",\"isDirectory\":false}"),
            std::string::npos)
      << listed.out;
  // A target folder that does not exist: the failure names the file, and nothing is written.
  const Ran nowhere =
      run(tool + "create " + quote(root_ / "missing" / "x.zip") + " " + quote(tree_), true);
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.out.find("open failed for "), std::string::npos) << nowhere.out;
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  // No temporary file is left beside the container.
  std::size_t beside = 0;
  for (const auto& e : fs::directory_iterator(root_)) beside += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(beside, 1u);

  // A stored entry whose data is damaged after its CRC was written.
  ZipWriter writer;
  writer.add("good.txt", bytesOf("good contents"), false);
  writer.add("bad.txt", bytesOf("bad contents"), false);
  ByteBuffer damaged = writer.finish();
  const std::size_t at = 30 + 8 + 13 + 30 + 7;  // first byte of bad.txt's data
  ASSERT_EQ(damaged[at], 'b');
  damaged[at] = 'B';
  writeAll(root_ / "damaged.zip", damaged);

  // An entry whose method is LZMA (14) in both headers: neither tool can extract it.
  ZipWriter lzma;
  lzma.add("plain.txt", bytesOf("plain"), false);
  lzma.add("lzma.bin", bytesOf("not really lzma"), false);
  ByteBuffer method14 = lzma.finish();
  const std::size_t second = 30 + 9 + 5;
  const std::size_t secondCentral = second + 30 + 8 + 15 + 46 + 9;
  ASSERT_EQ(method14[second + 8], 0);
  method14[second + 8] = 14;
  ASSERT_EQ(method14[secondCentral + 10], 0);
  method14[secondCentral + 10] = 14;
  writeAll(root_ / "method14.zip", method14);

  for (const char* name : {"created.zip", "damaged.zip", "method14.zip"}) {
    expectTestAgreesWithUnzip(root_ / name);
  }
  const Ran json = run(tool + "test --json " + quote(root_ / "damaged.zip"));
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find("\"error\":\"damaged ZIP container: checksum of bad.txt\""),
            std::string::npos)
      << json.out;
  // SHA-256 of "good contents", from sha256sum.
  EXPECT_NE(json.out.find(run("printf 'good contents' | sha256sum").out.substr(0, 64)),
            std::string::npos);
}

// `corvalin zip test` checks many entries side by side: its whole report must be what python3
// (zipfile and hashlib) says of each entry, in the container's order, whichever lane checked it.
// More entries than two workers' lanes, of lengths around SHA-256's block edges and far past
// several pieces, stored and deflated, with failures between good entries: a stored entry whose
// data is damaged, and a large deflated one whose central CRC-32 is wrong (its failure comes only
// after every piece has been hashed). unzip -t must agree entry by entry.
TEST_F(ZipInterop, TestReportsEveryEntryAsPythonDoes) {
  const fs::path corvalin = fs::path(CORVALIN_BINARY_DIR) / "corvalin";
  if (!fs::exists(corvalin)) GTEST_SKIP() << "corvalin not built";
  const fs::path zip = root_ / "many.zip";
  const fs::path script = root_ / "many.py";
  std::ofstream(script) << R"(import hashlib, random, sys, zipfile
random.seed(5)
path = sys.argv[1]
entries = []
sizes = [0, 55, 56, 63, 64, 65, 119, 120, 1000, 4096, 65535, 65536, 65537, 300000]
for i in range(45):
    size = sizes[i % len(sizes)] + (i // len(sizes)) * 7
    if i % 4 == 0:
        data = bytes(random.getrandbits(8) for _ in range(size))
    else:
        data = b"".join(b"line %d of entry %d\n" % (n, i) for n in range(size // 16 + 1))[:size]
    entries.append(("entry%02d.%s" % (i, "bin" if i % 4 == 0 else "txt"), data,
                    zipfile.ZIP_STORED if i % 3 == 0 else zipfile.ZIP_DEFLATED))
big = b"".join(b"%08d some text that deflates well\n" % n for n in range(120000))
entries.insert(17, ("big.txt", big, zipfile.ZIP_DEFLATED))
entries.insert(30, ("damaged.txt", b"stored bytes that will be damaged", zipfile.ZIP_STORED))
entries.insert(31, ("badcrc.txt", big[:2500000], zipfile.ZIP_DEFLATED))
with zipfile.ZipFile(path, "w") as z:
    for name, data, method in entries:
        z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data, compress_type=method)
raw = bytearray(open(path, "rb").read())
infos = {i.filename: i for i in zipfile.ZipFile(path).infolist()}
# One byte of the stored entry's data changed after its CRC-32 was written.
at = infos["damaged.txt"].header_offset + 30 + len("damaged.txt")
raw[at] ^= 0x20
# The CRC-32 of badcrc.txt off by one, in its local header and its central record.
local = infos["badcrc.txt"].header_offset
raw[local + 14] ^= 1
central = raw.find(b"PK\x01\x02")
while raw[central + 46:central + 56] != b"badcrc.txt":
    central = raw.index(b"PK\x01\x02", central + 1)
crc = int.from_bytes(raw[central + 16:central + 20], "little") ^ 1
raw[central + 16:central + 20] = crc.to_bytes(4, "little")
open(path, "wb").write(raw)
for name, data, method in entries:
    if name in ("damaged.txt", "badcrc.txt"):
        print("failed\tdamaged ZIP container: checksum of %s\t%s" % (name, name))
    else:
        print("ok\t%s\t%s" % (hashlib.sha256(data).hexdigest(), name))
print("2 of %d entries failed" % len(entries))
)";
  const Ran expected = run("/usr/bin/python3 " + quote(script) + " " + quote(zip), true);
  ASSERT_EQ(expected.status, 0) << expected.out;
  const Ran ours = run(quote(corvalin) + " zip test " + quote(zip));
  EXPECT_EQ(ours.status, 1);
  EXPECT_EQ(ours.out, expected.out);
  expectTestAgreesWithUnzip(zip);
}

}  // namespace
