// SPDX-License-Identifier: GPL-3.0-or-later
// ChildProcess: each step of a child's set-up is checked and a failed one is named; the child gets
// exactly its descriptor map and allowed environment; its group ends with it; a child dies with its
// parent, and a detached one with its lifeline. This test program is its own child executable:
// "--print-fds" and "--print-env" print what the child was given.
#include "CorvalinApp/Process/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace CorvalinApp;

// The link names the running binary even when it was started through a relative path. readlink
// writes no terminator, so the length comes from its result, and a failure gives an empty string.
std::string self() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Both ends are close-on-exec, so a started program holds one only if its descriptor map says so.
// A forgotten copy of a write end would keep the reader from seeing end of file.
struct PipeEnds {
  FileHandle read;
  FileHandle write;
  PipeEnds() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read = FileHandle(fds[0]);
    write = FileHandle(fds[1]);
  }
};

// Returns at end of file, which comes once every copy of the write end is closed. A caller
// therefore has to close its own copy first, or this blocks for good. A read error other than
// EINTR ends the text early.
std::string readAll(const FileHandle& fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Whether the process behind pidfd ends within ten seconds.
bool endsSoon(int pidfd) {
  // A pidfd becomes readable when its process terminates. A timeout gives 0 and an error -1, and
  // both count as not ended.
  pollfd watch{pidfd, POLLIN, 0};
  return poll(&watch, 1, 10'000) == 1;
}

// A snapshot: the zero timeout makes poll answer at once, and 0 means that the process has not
// terminated yet.
bool alive(int pidfd) {
  pollfd watch{pidfd, POLLIN, 0};
  return poll(&watch, 1, 0) == 0;
}

TEST(ChildProcess, AFailedStepIsNamedWithItsErrno) {
  struct Case {
    const char* name;
    ChildOptions options;
    bool lowerFileSizeFirst;  // the starter's own hard limit is lowered below the one asked
    const char* message;
    ChildError::Step step;
  };
  ChildOptions missing;
  missing.argv = {"/nonexistent/program"};
  ChildOptions nowhere;
  nowhere.argv = {"/bin/true"};
  nowhere.workingFolder = "/nonexistent/folder";
  ChildOptions tooLarge;
  tooLarge.argv = {"/bin/true"};
  // This is 2 MiB, above the hard limit of 1 MiB that the starter gives itself first. Raising a
  // hard limit needs CAP_SYS_RESOURCE, hence the expected EPERM.
  tooLarge.limits.fileSizeBytes = 2u << 20;
  const Case cases[] = {
      {"missing program", missing, false, "could not start the program (ENOENT)",
       ChildError::Step::execute},
      {"missing folder", nowhere, false, "could not enter its working folder (ENOENT)",
       ChildError::Step::workingFolder},
      {"limit above the hard one", tooLarge, true, "could not apply the file size limit (EPERM)",
       ChildError::Step::fileSizeLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started from a child of ours, so that lowering a limit leaves this process alone.
    PipeEnds said;
    ChildOptions starter;
    // Each pair is the number in the child, then our descriptor. The starter's standard output is
    // the pipe, and its standard error stays ours.
    starter.descriptors = {{1, said.write.get()}, {2, 2}};
    // The returned number becomes the starter's exit status, so 3, 4 and 5 tell a failed
    // setrlimit, a short write and a start that wrongly succeeded apart from 0.
    starter.run = [&c] {
      if (c.lowerFileSizeFirst) {
        const rlimit lower{1u << 20, 1u << 20};
        if (setrlimit(RLIMIT_FSIZE, &lower) != 0) return 3;
      }
      try {
        Child::start(c.options).wait();
      } catch (const ChildError& error) {
        // An exception cannot cross into the test's process, so the step's number and the message
        // travel as one line of text, which the test rebuilds from the case.
        const std::string text = std::to_string(static_cast<int>(error.kind())) + " " + error.what();
        return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4;
      }
      return 5;
    };
    Child child = Child::start(starter);
    said.write.close();
    const std::string text = readAll(said.read);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(text, std::to_string(static_cast<int>(c.step)) + " " + c.message);
  }
}

TEST(ChildProcess, TheChildHasExactlyItsDescriptorMap) {
  PipeEnds out;
  // Sources placed where the map's targets are, so that a naive dup2 order would overwrite one.
  PipeEnds a, b;
  // Targets 41 and 42 lie well above the descriptors that a test normally has open.
  const int high = 40;
  ASSERT_EQ(dup2(a.write.get(), high + 1), high + 1);
  ASSERT_EQ(dup2(b.write.get(), high + 2), high + 2);
  FileHandle first(high + 1), second(high + 2);
  // Nothing but the child's set-up would close this one at exec, so its absence from the printed
  // list shows that unmapped descriptors are closed.
  const int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ChildOptions options;
  options.argv = {self(), "--print-fds"};
  // The map is a swap: 42 comes from our 41 and 41 from our 42. Calling dup2(41, 42) first would
  // lose b's pipe, and the following dup2(42, 41) would then give a's pipe to both.
  options.descriptors = {{1, out.write.get()}, {high + 2, first.get()}, {high + 1, second.get()}};
  Child child = Child::start(options);
  // Each of a and b has two write ends here, the original and the dup2 copy. All must go before
  // the reads below, or those never reach end of file.
  out.write.close();
  first.close();
  second.close();
  a.write.close();
  b.write.close();
  ::close(stray);
  // The map names neither 0 nor 2, yet both must be open in the child. The comparison is exact, so
  // one extra descriptor fails it.
  EXPECT_EQ(readAll(out.read), "0 1 2 " + std::to_string(high + 1) + " " + std::to_string(high + 2) + " ");
  EXPECT_EQ(child.wait(), 0);
  // The map crossed them: the child's high+2 wrote into a, its high+1 into b.
  EXPECT_EQ(readAll(a.read), "to " + std::to_string(high + 2));
  EXPECT_EQ(readAll(b.read), "to " + std::to_string(high + 1));
}

TEST(ChildProcess, OnlyAllowedNamesOfTheEnvironmentPass) {
  // The values are set here, so that the result does not depend on the desktop or shell that runs
  // the test.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere/bus", 1);
  setenv("DISPLAY", ":99", 1);
  setenv("WAYLAND_DISPLAY", "wayland-99", 1);
  setenv("XDG_RUNTIME_DIR", "/nowhere/runtime", 1);
  setenv("LC_PAPER", "de_DE.UTF-8", 1);
  setenv("TZ", "Europe/Berlin", 1);
  PipeEnds out;
  ChildOptions options;
  options.argv = {self(), "--print-env"};
  options.descriptors = {{1, out.write.get()}};
  // TZ is also in the inherited environment with another value. The one given here has to replace
  // it, not stand beside it.
  options.environmentSet = {"TZ=UTC", "CORVALIN_EXTRA=1"};
  Child child = Child::start(options);
  out.write.close();
  const std::string env = readAll(out.read);
  EXPECT_EQ(child.wait(), 0);
  for (const char* absent : {"DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY=",
                             "XDG_RUNTIME_DIR=", "TZ=Europe"}) {
    // The newline anchors the name at the start of an entry, so a longer name that ends in the
    // same letters does not match.
    EXPECT_EQ(env.find(std::string("\n") + absent), std::string::npos) << absent;
  }
  for (const char* present : {"LC_PAPER=de_DE.UTF-8\n", "TZ=UTC\n", "CORVALIN_EXTRA=1\n"}) {
    EXPECT_NE(env.find(std::string("\n") + present), std::string::npos) << present;
  }
}

TEST(ChildProcess, FinishEndsWhatTheChildLeftInItsGroup) {
  PipeEnds out;
  ChildOptions options;
  // The sleep must not keep the pipe as its standard output, or readAll would wait for it. The
  // shell exits at once and leaves the sleep behind in its group.
  options.argv = {"/bin/sh", "-c", "sleep 299 >/dev/null & echo $!"};
  options.descriptors = {{1, out.write.get()}};
  Child child = Child::start(options);
  out.write.close();
  const pid_t grandchild = std::atoi(readAll(out.read).c_str());
  ASSERT_GT(grandchild, 0);
  // Opened while the sleep still runs: a pidfd stays bound to that process, even if its pid is
  // used again later.
  const FileHandle watch(static_cast<int>(syscall(SYS_pidfd_open, grandchild, 0)));
  ASSERT_TRUE(watch);
  EXPECT_EQ(child.finish(), 0);
  EXPECT_TRUE(endsSoon(watch.get()));
}

TEST(ChildProcess, AChildDiesWithItsParentAndADetachedOneWithItsLifeline) {
  // A lifeline process, and a starter that starts one plain and one detached child, tells their
  // pids, and is then ended.
  ChildOptions sleeper;
  sleeper.argv = {"/bin/sleep", "299"};
  // Started by the test and not by the starter, so that ending the starter leaves it running.
  Child lifeline = Child::start(sleeper);
  PipeEnds said;
  ChildOptions starter;
  starter.descriptors = {{1, said.write.get()}};
  starter.run = [&] {
    ChildOptions plain;
    plain.argv = {"/bin/sleep", "299"};
    ChildOptions detached = plain;
    detached.detached = true;
    detached.lifeline = lifeline.pid();
    // The Child objects are temporaries, and both processes have to keep running after them, so
    // only the pids are kept.
    const pid_t first = Child::start(plain).release();
    const pid_t second = Child::start(detached).release();
    const std::string text = std::to_string(first) + " " + std::to_string(second) + "\n";
    if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    ::close(1);
    // The starter has to stay the parent until the test kills it. The loop is there because pause
    // returns after a handled signal.
    for (;;) pause();
  };
  Child child = Child::start(starter);
  said.write.close();
  const std::string pids = readAll(said.read);
  const pid_t plain = std::atoi(pids.c_str());
  // For "120 121\n" the first atoi stops at the space and gives 120, and this one starts behind it
  // and gives 121.
  const pid_t detached = std::atoi(pids.c_str() + pids.find(' ') + 1);
  ASSERT_GT(plain, 0);
  ASSERT_GT(detached, 0);
  // Both are opened before the starter is killed, since afterwards a pid may be gone or belong to
  // another process.
  const FileHandle plainWatch(static_cast<int>(syscall(SYS_pidfd_open, plain, 0)));
  const FileHandle detachedWatch(static_cast<int>(syscall(SYS_pidfd_open, detached, 0)));
  ASSERT_TRUE(plainWatch);
  ASSERT_TRUE(detachedWatch);
  child.killGroup();
  child.wait();
  EXPECT_TRUE(endsSoon(plainWatch.get())) << "the plain child outlived its parent";
  // Asked after the plain child has ended, so the starter's death has already taken effect when
  // the detached one is looked at.
  EXPECT_TRUE(alive(detachedWatch.get())) << "the detached child ended with its starter";
  lifeline.killGroup();
  lifeline.wait();
  EXPECT_TRUE(endsSoon(detachedWatch.get())) << "the detached child outlived its lifeline";
}

}  // namespace

// The child modes return before GoogleTest starts, so their output holds nothing but the answer.
int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--print-fds") == 0) {
    std::string open;
    // F_GETFD fails on a closed number and changes nothing on an open one, so the list is what the
    // program was started with.
    for (int fd = 0; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) open += std::to_string(fd) + " ";
    }
    // Each descriptor above the standard three gets its own number written into it. The far end of
    // a pipe then tells which number the child knew it by.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != 1 && fcntl(fd, F_GETFD) != -1) {
        const std::string mark = "to " + std::to_string(fd);
        (void)!::write(fd, mark.data(), mark.size());
      }
    }
    return ::write(1, open.data(), open.size()) == static_cast<ssize_t>(open.size()) ? 0 : 1;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--print-env") == 0) {
    extern char** environ;
    // The leading newline lets the first variable be found by the same search as the others.
    std::string text = "\n";
    for (char** e = environ; *e != nullptr; ++e) text += std::string(*e) + "\n";
    return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
