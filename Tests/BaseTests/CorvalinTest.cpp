// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinBase/Corvalin.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/LogCapture.h"

using namespace CorvalinBase;

namespace {
auto& records = CorvalinTests::capturedLogs();
}  // namespace

TEST(Corvalin, Constants) {
  EXPECT_EQ(Corvalin::version, "1.0.0");
  EXPECT_EQ(Corvalin::logSubsystem, "app.corvalin.Corvalin");
  EXPECT_EQ(Corvalin::bundleIdentifier, Corvalin::logSubsystem);
}

TEST(Corvalin, LoggerKeepsLevelSubsystemAndCategory) {
  if (CorvalinTests::journalRuns()) {
    GTEST_SKIP() << "a journal runs here: records go to it, not to the process's writer";
  }
  CorvalinTests::captureLogs();
  const auto log = Corvalin::logger("finder");
  EXPECT_EQ(log.subsystem(), "app.corvalin.Corvalin");
  EXPECT_EQ(log.category(), "finder");
  log.info("Convert 3 item(s) to pdf");
  log.error("refused");
  // An assertion rather than an expectation, because the lines below index both records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, G_LOG_LEVEL_INFO);
  EXPECT_EQ(records[0].fields["MESSAGE"], "Convert 3 item(s) to pdf");
  // Priorities are syslog severities written as text: 6 for info, 3 for error.
  EXPECT_EQ(records[0].fields["PRIORITY"], "6");
  EXPECT_EQ(records[0].fields["CORVALIN_SUBSYSTEM"], "app.corvalin.Corvalin");
  EXPECT_EQ(records[0].fields["CORVALIN_CATEGORY"], "finder");
  EXPECT_EQ(records[0].fields["GLIB_DOMAIN"], "app.corvalin.Corvalin");
  EXPECT_EQ(records[1].fields["PRIORITY"], "3");
}

// Without a journal, an info record still reaches standard error, with its subsystem, category and
// level, in a process whose writer is GLib's default one (which would drop it). A child process
// with standard error in a file, so the record is read as a person would read it.
TEST(Corvalin, WithoutAJournalInfoRecordsGoToStandardErrorWithTheirFields) {
  if (CorvalinTests::journalRuns()) GTEST_SKIP() << "a journal runs here: records go to it";
  char path[] = "/tmp/corvalin-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fd, STDERR_FILENO);
    g_unsetenv("G_MESSAGES_DEBUG");
    g_set_prgname("corvalin-log-test");
    Corvalin::logger("engine").info("converted “ä.png”\nsecond line");
    Corvalin::logger("engine").debug("not shown");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::string text(4096, '\0');
  const ssize_t n = pread(fd, text.data(), text.size(), 0);
  close(fd);
  unlink(path);
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  EXPECT_NE(text.find("corvalin-log-test["), std::string::npos) << text;
  EXPECT_NE(text.find(" app.corvalin.Corvalin[engine] info: converted “ä.png” second line\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not shown"), std::string::npos) << text;
}
