// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinBase/Corvalin.h"

#include <gtest/gtest.h>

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
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, G_LOG_LEVEL_INFO);
  EXPECT_EQ(records[0].fields["MESSAGE"], "Convert 3 item(s) to pdf");
  EXPECT_EQ(records[0].fields["PRIORITY"], "6");
  EXPECT_EQ(records[0].fields["CORVALIN_SUBSYSTEM"], "app.corvalin.Corvalin");
  EXPECT_EQ(records[0].fields["CORVALIN_CATEGORY"], "finder");
  EXPECT_EQ(records[0].fields["GLIB_DOMAIN"], "app.corvalin.Corvalin");
  EXPECT_EQ(records[1].fields["PRIORITY"], "3");
}
