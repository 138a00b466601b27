// SPDX-License-Identifier: GPL-3.0-or-later
// EngineProcess: the isolated child's limits, its descriptors, and how it is ended.
#include "CorvalinApp/Process/EngineProcess.h"

#include "CorvalinApp/Engines/Engines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/ProcessEnd.h"

namespace {

using namespace CorvalinApp::EngineProcess;

// Precondition of the tests below that run a script: findProgram must find sh, since its result is
// dereferenced directly.
std::string sh() { return *findProgram("sh"); }

TEST(EngineProcess, OutcomesOfExitSignalAndMissingProgram) {
  struct Case {
    std::vector<std::string> argv;
    End end;
    int code;
  };
  // What code holds depends on end: the exit status for exited, the signal number for signalled,
  // and an errno value for failedToStart. In the third case $$ is the shell's own pid, so the
  // process being waited for dies by the signal itself.
  const Case cases[] = {
      {{sh(), "-c", "exit 0"}, End::exited, 0},
      {{sh(), "-c", "exit 3"}, End::exited, 3},
      {{sh(), "-c", "kill -SEGV $$"}, End::signalled, SIGSEGV},
      {{"/nonexistent/program"}, End::failedToStart, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const auto outcome = run(c.argv, {});
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.code, c.code);
  }
}

TEST(EngineProcess, StdoutArrivesLineByLineAndStderrKeepsItsTail) {
  std::vector<std::string> lines;
  Options options;
  // Each line is copied into a string of its own, so the later comparison does not depend on how
  // long the viewed bytes live.
  options.onStdoutLine = [&](std::string_view line) { lines.emplace_back(line); };
  // The word three has no newline after it, so an unterminated last line must be delivered too.
  // The loop writes 2000 complaints to stderr, 42,890 bytes in all.
  const auto outcome =
      run({sh(), "-c", "printf 'one\\ntwo\\nthree'; i=0; while [ $i -lt 2000 ]; do "
                       "echo 'complaint number' $i >&2; i=$((i+1)); done"},
          options);
  EXPECT_TRUE(outcome.succeeded());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  // The size bound and the presence of the very last complaint together show that the newest bytes
  // are the ones kept.
  EXPECT_LE(outcome.stderrTail.size(), stderrTailBytes);
  EXPECT_NE(outcome.stderrTail.find("complaint number 1999\n"), std::string::npos);
}

TEST(EngineProcess, ChildInheritsNoDescriptorAndGetsItsLimits) {
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  std::vector<std::string> lines;
  Options options;
  options.limits.addressSpaceBytes = std::uint64_t{512} << 20;
  options.limits.cpuSeconds = 7;
  options.onStdoutLine = [&](std::string_view line) { lines.emplace_back(line); };
  // The script prints three lines: tr joins the descriptor numbers with spaces and the bare echo
  // ends that line, then the two ulimit calls print one line each.
  const auto outcome =
      run({sh(), "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; ulimit -v; ulimit -t"},
          options);
  ::close(leaked);
  ASSERT_TRUE(outcome.succeeded()) << outcome.stderrTail;
  ASSERT_EQ(lines.size(), 3u);
  // 0, 1, 2 and the descriptor ls itself opens to read the folder.
  EXPECT_EQ(lines[0], "0 1 2 3 ");
  // The shell is not this program: it gets the limit under AddressSanitizer too.
  EXPECT_EQ(lines[1], std::to_string(512 * 1024));
  EXPECT_EQ(lines[2], "7");
}

TEST(EngineProcess, TimeLimitAndCancelKillTheWholeGroup) {
  // The child starts a grandchild that would outlive it if only the child were ended, and names
  // it in a file of this test's own.
  const std::string named = "/tmp/corvalin-engine-process-" + std::to_string(getpid());
  const std::string script =
      "sleep 300 & echo $! > " + named + ".tmp && mv " + named + ".tmp " + named + "; sleep 30";
  const auto grandchild = [&named]() -> pid_t {
    std::ifstream in(named);
    long pid = 0;
    in >> pid;
    ::unlink(named.c_str());
    return static_cast<pid_t>(pid);
  };
  {
    Options options;
    options.limits.wallClock = std::chrono::milliseconds(200);
    EXPECT_EQ(run({sh(), "-c", script}, options).end, End::timedOut);
    // A loaded machine may end the child before it started the grandchild: then none outlives it.
    if (const pid_t pid = grandchild(); pid > 0) {
      EXPECT_TRUE(CorvalinTest::endsWithin(pid, std::chrono::seconds(10), "sleep 300"));
    }
    ::unlink((named + ".tmp").c_str());
  }
  {
    std::atomic<bool> cancel{false};
    Options options;
    options.cancel = &cancel;
    std::thread raise([&] {
      // Cancelled once the grandchild exists.
      for (int i = 0; i < 3000 && ::access(named.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      cancel = true;
    });
    EXPECT_EQ(run({sh(), "-c", script}, options).end, End::cancelled);
    raise.join();
    const pid_t pid = grandchild();
    ASSERT_GT(pid, 0) << "the child did not name its grandchild";
    EXPECT_TRUE(CorvalinTest::endsWithin(pid, std::chrono::seconds(10), "sleep 300"))
        << "a grandchild outlived its group";
  }
}

TEST(EngineProcess, SessionAnswersLinesUntilKilled) {
  Session session({sh(), "-c", "while read line; do echo \"got $line\"; done"}, {});
  // The deadline is a point in time, not a duration, so it is computed anew for each call.
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  ASSERT_TRUE(session.send("a"));
  EXPECT_EQ(session.receive(soon(), nullptr), "got a");
  ASSERT_TRUE(session.send("b"));
  EXPECT_EQ(session.receive(soon(), nullptr), "got b");
  // Nothing asked: the deadline passes, and the session ends its child.
  EXPECT_EQ(session.receive(std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                            nullptr),
            std::nullopt);
  // The child's loop would wait for input indefinitely, so its end here is the session's doing. A
  // later send reports false.
  EXPECT_EQ(session.lastEnd(), End::timedOut);
  EXPECT_FALSE(session.running());
  EXPECT_FALSE(session.send("c"));
}

}  // namespace

namespace {

TEST(Engines, MissingEnginesNameTheDebianPackages) {
  using CorvalinApp::Engines::Engine;
  using CorvalinApp::Engines::missingReason;
  // The second argument opens the sentence. An engine with several packages gets the plural word
  // and each name in its own quotes.
  EXPECT_EQ(missingReason(Engine::ffmpeg, "Videos"),
            "Videos are converted by FFmpeg, which is not installed (Debian package “ffmpeg”)");
  EXPECT_EQ(missingReason(Engine::office, "Documents"),
            "Documents are converted by LibreOffice, which is not installed (Debian packages "
            "“libreoffice-writer-nogui”, “libreoffice-calc-nogui”, “libreoffice-impress-nogui”)");
  EXPECT_EQ(missingReason(Engine::pdfJoin, "PDFs"),
            "PDFs are converted by qpdf, which is not installed (Debian package “qpdf”)");
}

}  // namespace
