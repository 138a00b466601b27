#include "CorvalinBase/Corvalin.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

using namespace CorvalinBase;

namespace {

struct Record {
  GLogLevelFlags level;
  std::map<std::string, std::string> fields;
};
std::vector<Record> records;

// This test program is its own host, so it may install the process's writer to see the fields.
GLogWriterOutput capture(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  Record record{level, {}};
  for (gsize i = 0; i < count; ++i) {
    const auto* value = static_cast<const char*>(fields[i].value);
    record.fields[fields[i].key] =
        fields[i].length < 0 ? std::string(value) : std::string(value, fields[i].length);
  }
  records.push_back(record);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

TEST(Corvalin, Constants) {
  EXPECT_EQ(Corvalin::version, "1.0.0");
  EXPECT_EQ(Corvalin::logSubsystem, "app.corvalin.Corvalin");
  EXPECT_EQ(Corvalin::bundleIdentifier, Corvalin::logSubsystem);
}

TEST(Corvalin, LoggerKeepsLevelSubsystemAndCategory) {
  if (access("/run/systemd/journal/socket", F_OK) == 0) {
    GTEST_SKIP() << "a journal runs here: records go to it, not to the process's writer";
  }
  g_log_set_writer_func(capture, nullptr, nullptr);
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
