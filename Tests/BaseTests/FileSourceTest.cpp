// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "CorvalinBase/FileSource.h"

namespace CorvalinBase {
namespace {

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests within one process
    // share the name, so TearDown must remove the folder: mkfifo and O_EXCL below fail on
    // leftovers.
    dir_ = std::filesystem::temp_directory_path() /
           ("corvalin-filesource-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the content is in the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

// Every kind of non-regular file is refused at once; a FIFO with no writer must not block.
TEST_F(FileSourceTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto socketPath = dir_ / "socket";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // bind() is what creates the socket's entry in the folder; nothing has to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::filesystem::path path;
    int code;
  } cases[] = {
      // A socket cannot be opened at all; it is still named for what it is.
      {fifo, EINVAL}, {"/dev/zero", EINVAL},      {socketPath, EINVAL},
      {dir_, EINVAL}, {dir_ / "missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      (void)FileSource::open(c.path);
      ADD_FAILURE() << "opened";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.code);
      // rfind with position 0 tests for a prefix; std::system_error appends the system's own text
      // after it.
      EXPECT_EQ(std::string(error.what()).rfind("open failed for " + c.path.string(), 0), 0u)
          << error.what();
    }
  }
  ::close(sock);
}

TEST_F(FileSourceTest, ReadsAtPositionsAndViewsFromFileAndMemory) {
  const std::string content = "0123456789abcdef";
  const auto file = FileSource::open(write("f", content));
  const auto memory =
      FileSource::memory(ByteView::owning(ByteBuffer(content.begin(), content.end())));
  // Both kinds of source must meet the same expectations, so callers need not know which one they
  // hold.
  for (const auto& source : {file, memory}) {
    SCOPED_TRACE(source->path());
    EXPECT_EQ(source->size(), content.size());
    std::uint8_t out[4];
    EXPECT_EQ(source->readAt(3, out), 4u);
    EXPECT_EQ(std::string(out, out + 4), "3456");
    // Four bytes from 14 would end at 18, but the content has 16, so two are read. Starting past
    // the end reads none and is no error.
    EXPECT_EQ(source->readAt(14, out), 2u);  // short only at the end
    EXPECT_EQ(source->readAt(99, out), 0u);
    ASSERT_TRUE(source->view(10, 6));
    EXPECT_EQ(source->view(10, 6)->text(), "abcdef");
    EXPECT_FALSE(source->view(10, 7));  // one past the end
    // Even an empty view must start within the content: 17 lies past the end at 16.
    EXPECT_FALSE(source->view(17, 0));
  }
  // Only the memory source can offer its content as bytes already held.
  EXPECT_TRUE(memory->bytes());
  EXPECT_FALSE(file->bytes());
}

// Another process truncating the file while it is held gives short reads, never a signal.
TEST_F(FileSourceTest, FileTruncatedUnderneathGivesShortReads) {
  const auto path = write("big", std::string(1 << 20, 'x'));
  const auto source = FileSource::open(path);
  std::filesystem::resize_file(path, 100);
  // The size is the one seen at opening, 1048576, and does not follow the file. Callers must
  // therefore go by what readAt() returns.
  EXPECT_EQ(source->size(), 1u << 20);
  // A view is whole or absent: 4096 bytes are asked for and 100 are left, so there is none, while
  // readAt() below gives those 100.
  EXPECT_FALSE(source->view(0, 4096));
  std::uint8_t out[4096];
  EXPECT_EQ(source->readAt(0, out), 100u);
}

TEST_F(FileSourceTest, HandleWritesAndReadsBack) {
  const auto path = dir_ / "w";
  // O_EXCL makes this fail if the file already exists, so the test writes to a new one.
  FileHandle out = FileHandle::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(out);
  const std::string text = "hello";
  out.writeAll({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, "w");
  EXPECT_EQ(out.close(), 0);
  EXPECT_FALSE(out.valid());
  FileHandle in = FileHandle::openRegular(path);
  std::uint8_t buffer[16];
  // The buffer holds 16 bytes and the file 5; the count returned says how much of the buffer is
  // filled.
  EXPECT_EQ(in.read(buffer, "w"), 5u);
  EXPECT_EQ(std::string(buffer, buffer + 5), text);
  // The descriptor has one owner: moving hands it over and leaves the source handle invalid.
  FileHandle moved = std::move(in);
  EXPECT_FALSE(in.valid());
  EXPECT_TRUE(moved.valid());
}

}  // namespace
}  // namespace CorvalinBase
