// SPDX-License-Identifier: GPL-3.0-or-later
// The extension's menu and actions: what the menu shows for a selection, which request each
// entry sends (read off a real private bus by a test observer that plays the converter), the two
// log messages, and requests that cannot travel.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "CorvalinBase/RequestChannel.h"
#include "CorvalinBase/RequestChannelBus.h"
#include "CorvalinFinder/FinderSync.h"
#include "FinderTests/PrivateBus.h"
#include "support/LogCapture.h"

namespace {

using namespace CorvalinFinder;
using namespace CorvalinBase;
using Action = MenuItem::Action;

using CorvalinTests::journalRuns;
using Record = CorvalinTests::LogRecord;
// Drives CorvalinFinderSync directly, with no file manager, from selection to menu and from menu
// entry to request. A test passes URLs to menu() and compares the items, or calls perform() or
// convert() and reads what reached the Converter. The bus and the captured log records are shared
// by the whole process, so tests clear records before the call whose logging they check. Posts and
// replies travel through the main loop, so a test has to run it before judging what arrived, while
// refusals and log records are checked straight after the call.
auto& records = CorvalinTests::capturedLogs();

// Set up once before the first test and torn down after the last, so the tests share one bus.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    bus = std::make_unique<FinderTests::PrivateBus>();
    CorvalinTests::captureLogs();
    // Without a journal, info records are kept only where G_MESSAGES_DEBUG names the domain, and
    // the extension formats nothing it would not keep.
    g_setenv("G_MESSAGES_DEBUG", "app.corvalin.Corvalin", TRUE);
  }
  // Ends the bus at a fixed point after the tests instead of leaving it to the destruction of this
  // object, which googletest owns.
  void TearDown() override { bus.reset(); }
  std::unique_ptr<FinderTests::PrivateBus> bus;
};
// The initialiser runs before main, so the environment is registered by the time the tests start.
// googletest takes ownership of the object, so it must not be deleted here.
const auto* environment = ::testing::AddGlobalTestEnvironment(new Environment);

// A stand-in for the converter on the private bus: records each request's text and answers it,
// so every dispatch stops at its first check.
class Converter {
 public:
  // The callback holds this, so the object must stay at its address for as long as it observes.
  Converter() {
    token_ = RequestChannel::addObserver(RequestChannel::requestName(), [this](std::string_view text) {
      // Stored before decoding, so a text that is not a valid request is still counted by the
      // tests; it just gets no reply.
      texts.emplace_back(text);
      if (auto request = RequestChannel::decode<RequestChannel::Request>(text)) {
        // Repeats the request's own id, so that the answer can be told from answers to other
        // requests in flight.
        RequestChannel::post(RequestChannel::Reply(request->id, RequestChannel::Reply::State::accepted, 1, {}));
      }
    });
  }
  // Without this a later post would call into a destroyed object. The token is empty when
  // observing could not be started, and then there is nothing to remove.
  ~Converter() {
    if (token_) RequestChannel::removeObserver(*token_);
  }
  std::vector<std::string> texts;

 private:
  std::optional<RequestChannel::ObserverToken> token_;
};

// Runs the main loop until the sync has nothing in flight. A failed ASSERT here returns from this
// helper alone: the failure is recorded, but the calling test goes on.
void runDispatches(const CorvalinFinderSync& sync) {
  ASSERT_TRUE(FinderTests::runUntil([&] { return sync.dispatchesInFlight() == 0; }, 30));
}

// --- Menu building.

struct Entry {
  std::string title;
  Action action;
  // The position among the conversion targets, counted from 0. Entries that are not targets also
  // have 0, so a tag means something only together with the action convert.
  std::int64_t tag;
  bool enabled;
};

// Flattens the submenu for comparison. The submenu must be present, which callers assert first.
std::vector<Entry> entriesOf(const MenuItem& top) {
  std::vector<Entry> entries;
  for (const auto& item : top.submenu->items) {
    // A separator is given a fixed title and counts as disabled whatever its own fields say, so
    // the expected lists can use one value for it.
    entries.push_back({item.isSeparator ? "<separator>" : item.title, item.action, item.tag,
                       item.enabled && !item.isSeparator});
  }
  return entries;
}

TEST(FinderSync, InitialiserWatchesTheWholeFileSystem) {
  const CorvalinFinderSync sync;
  // The root folder's URL covers every local path, so no folder has to be added for the menu to be
  // offered there.
  EXPECT_EQ(sync.directoryURLs(), std::vector<std::string>{"file:///"});
  EXPECT_EQ(sync.log.category(), "finder");
  EXPECT_EQ(sync.log.subsystem(), "app.corvalin.Corvalin");
}

TEST(FinderSync, MenuForTheExampleSelections) {
  const Entry separator{"<separator>", Action::none, 0, false};
  const Entry other{"Other Format…", Action::quickConvert, 0, true};
  const Entry explain{"Explain First…", Action::explainFirst, 0, true};
  // Tags restart at 0 in each menu and follow the order of the targets: three pictures give jpg 0,
  // webp 1, jpg+web 2 and pdf 3, while for a folder 0 is zip. A tag therefore has no meaning
  // without its selection.
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    std::vector<Entry> expected;
  } cases[] = {
      {"three PNG pictures",
       {"file:///p/beach.png", "file:///p/dunes.png", "file:///p/harbour.png"},
       {{"3 PNG pictures", Action::none, 0, false},
        {"jpg — JPEG", Action::convert, 0, true},
        {"webp — WebP", Action::convert, 1, true},
        {"jpg+web — JPEG for the web", Action::convert, 2, true},
        {"pdf — One PDF", Action::convert, 3, true},
        separator, other, explain}},
      {"two ZIP files: no target, the separator follows the header",
       {"file:///p/a.zip", "file:///p/b.zip"},
       {{"2 ZIP files", Action::none, 0, false}, separator, other, explain}},
      {"one folder, its name percent-decoded",
       {"file:///home/a/My%20Photos/"},
       {{"My Photos", Action::none, 0, false},
        {"zip — ZIP archive", Action::convert, 0, true},
        {"pdf — One PDF", Action::convert, 1, true},
        {"gif — Animation", Action::convert, 2, true},
        separator, other, explain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CorvalinFinderSync sync;
    const auto menu = sync.menu(MenuKind::contextualMenuForItems, c.selection);
    ASSERT_TRUE(menu.has_value());
    EXPECT_EQ(menu->title, "");
    ASSERT_EQ(menu->items.size(), 1u);
    const MenuItem& top = menu->items[0];
    EXPECT_EQ(top.title, "Convert with Corvalin");
    // The top entry just opens the submenu; choosing it sends nothing.
    EXPECT_EQ(top.action, Action::none);
    EXPECT_TRUE(top.enabled);
    ASSERT_TRUE(top.submenu.has_value());
    EXPECT_EQ(top.submenu->title, "Convert with Corvalin");
    const auto entries = entriesOf(top);
    // The loop below indexes both lists, so a wrong count has to stop the test here.
    ASSERT_EQ(entries.size(), c.expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE("entry " + std::to_string(i));
      EXPECT_EQ(entries[i].title, c.expected[i].title);
      EXPECT_EQ(entries[i].action, c.expected[i].action);
      EXPECT_EQ(entries[i].tag, c.expected[i].tag);
      EXPECT_EQ(entries[i].enabled, c.expected[i].enabled);
      const MenuItem& item = top.submenu->items[i];
      // A target entry carries the target its tag names; no other entry has one.
      EXPECT_EQ(item.target.has_value(), item.action == Action::convert);
      if (item.target) {
        // Ties the stored target to the label on show: an item titled "pdf — One PDF" must hold
        // the target that yields this very title.
        EXPECT_EQ(FinderMenu::itemTitle(*item.target), item.title);
      }
    }
  }
}

TEST(FinderSync, NoMenuForOtherKindsOrAnEmptySelection) {
  const CorvalinFinderSync sync;
  // A selection that does get a menu for contextualMenuForItems, so in the loop it is the kind
  // that causes the refusal. The last check turns this round: the right kind with nothing
  // selected.
  const Selection pictures{"file:///p/a.png"};
  for (auto kind : {MenuKind::contextualMenuForContainer, MenuKind::contextualMenuForSidebar,
                    MenuKind::toolbarItemMenu}) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_FALSE(sync.menu(kind, pictures).has_value());
  }
  EXPECT_FALSE(sync.menu(MenuKind::contextualMenuForItems, {}).has_value());
}

// The one place where host items become a selection: any item without a local path (trash,
// recent files, a network location) turns the whole selection away.
TEST(FinderSync, SelectionOfHostItems) {
  struct Case {
    const char* name;
    std::vector<SelectedItem> items;
    Selection expected;
  } cases[] = {
      {"files and a folder, percent-encoded, folder with a trailing slash",
       {{"/home/a/My Photos/x.png", false}, {"/home/a/My Photos", true}},
       {"file:///home/a/My%20Photos/x.png", "file:///home/a/My%20Photos/"}},
      {"one item that is not local", {{std::nullopt, false}}, {}},
      {"a local file beside one that is not", {{"/tmp/a.png", false}, {std::nullopt, false}}, {}},
      {"nothing", {}, {}},
  };
  const CorvalinFinderSync sync;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Selection selection = selectionOf(c.items);
    EXPECT_EQ(selection, c.expected);
    // A selection that was turned away is simply empty, and menu() answers an empty one with no
    // menu, so hosts need no separate error path.
    EXPECT_EQ(sync.menu(MenuKind::contextualMenuForItems, selection).has_value(), !c.expected.empty());
  }
}

// --- Actions: the requests on the bus and the log messages.

TEST(FinderSync, EachEntrySendsItsRequest) {
  if (journalRuns()) GTEST_SKIP() << "a journal runs here: log records go to it";
  // Whether an entry converts or combines depends on the selection as well as the tag: tag 3 gives
  // convert to pdf for one picture and combine into one pdf for three. The two palette entries
  // expect no log message.
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    Action entry;
    std::int64_t tag;
    std::string action;
    std::optional<std::string> suffix;
    std::vector<std::string> paths;
    std::optional<std::string> log;
  } cases[] = {
      {"three pictures, pdf — One PDF: combine",
       {"file:///p/a.png", "file:///p/b.png", "file:///p/c.png"}, Action::convert, 3, "combine",
       "pdf", {"/p/a.png", "/p/b.png", "/p/c.png"}, "Combine 3 item(s) into one pdf"},
      {"one picture, pdf — PDF: convert", {"file:///p/a.png"}, Action::convert, 3, "convert", "pdf",
       {"/p/a.png"}, "Convert 1 item(s) to pdf"},
      {"one folder, zip: convert; no trailing slash, space kept",
       {"file:///Users/a/My%20Photos/"}, Action::convert, 0, "convert", "zip",
       {"/Users/a/My Photos"}, "Convert 1 item(s) to zip"},
      {"two folders, zip: combine", {"file:///f/one/", "file:///f/two/"}, Action::convert, 0,
       "combine", "zip", {"/f/one", "/f/two"}, "Combine 2 item(s) into one zip"},
      {"a video, mp4+720p", {"file:///v/clip.mov"}, Action::convert, 1, "convert", "mp4+720p",
       {"/v/clip.mov"}, "Convert 1 item(s) to mp4+720p"},
      {"Other Format…: palette without suffix", {"file:///p/a.png", "file:///p/b%20c.png"},
       Action::quickConvert, 0, "palette", std::nullopt, {"/p/a.png", "/p/b c.png"}, std::nullopt},
      {"Explain First…: palette with ?", {"file:///p/a.png"}, Action::explainFirst, 0, "palette",
       "?", {"/p/a.png"}, std::nullopt},
  };
  // All dispatches run at once; each is answered at once and so stops at its first check. Posts
  // reach the converter in the order they were made, one per case.
  Converter converter;
  // Held by pointer so that each object stays alive and in place while its dispatch is in flight,
  // even as the vector grows.
  std::vector<std::unique_ptr<CorvalinFinderSync>> syncs;
  std::vector<std::vector<Record>> logs;
  for (const auto& c : cases) {
    auto& sync = *syncs.emplace_back(std::make_unique<CorvalinFinderSync>());
    // Just the action and the tag are filled in, so the target has to be worked out again from the
    // tag and the selection.
    MenuItem sender;
    sender.action = c.entry;
    sender.tag = c.tag;
    records.clear();
    sync.perform(sender, c.selection);
    // Copied straight after perform(), before the main loop runs, so this holds what the call
    // itself logged and nothing from the later course of the dispatch.
    logs.push_back(records);
  }
  for (const auto& sync : syncs) runDispatches(*sync);
  // One text for each case is what allows texts[i] to be matched with cases[i] below; a single
  // re-post would shift the pairs.
  ASSERT_EQ(converter.texts.size(), std::size(cases)) << "answered at once: one post each";

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string& text = converter.texts[i];
    const auto request = RequestChannel::decode<RequestChannel::Request>(text);
    ASSERT_TRUE(request.has_value()) << text;
    EXPECT_EQ(request->version, 1);
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(request->id.size(), 36u);
    EXPECT_EQ(request->id.find_first_of("abcdef"), std::string::npos) << "upper-case UUID";
    EXPECT_EQ(RequestChannel::jsonValue(request->action), c.action);
    EXPECT_EQ(request->paths, c.paths);
    EXPECT_EQ(request->suffix, c.suffix);
    EXPECT_FALSE(request->quiet);
    EXPECT_EQ(text.find("\"suffix\"") != std::string::npos, c.suffix.has_value())
        << "an absent suffix leaves the key out: " << text;

    // Records of other categories may be captured as well, so the count below is taken over
    // "finder" alone.
    std::vector<Record> finder;
    for (const auto& record : logs[i]) {
      if (record.fields.at("CORVALIN_CATEGORY") == "finder") finder.push_back(record);
    }
    if (!c.log) {
      EXPECT_TRUE(finder.empty());
      continue;
    }
    ASSERT_EQ(finder.size(), 1u);
    EXPECT_EQ(finder[0].level, G_LOG_LEVEL_INFO);
    EXPECT_EQ(finder[0].fields.at("MESSAGE"), *c.log);
    // Priority 6 is syslog's number for an informational message, matching G_LOG_LEVEL_INFO above.
    EXPECT_EQ(finder[0].fields.at("PRIORITY"), "6");
    EXPECT_EQ(finder[0].fields.at("CORVALIN_SUBSYSTEM"), "app.corvalin.Corvalin");
  }
}

TEST(FinderSync, TagOutsideTheRecomputedTargetsSendsNothing) {
  Converter converter;
  // The menu had four targets for three pictures; by the time the entry is chosen the selection
  // holds two ZIP files, which have none.
  const Selection zips{"file:///p/a.zip", "file:///p/b.zip"};
  CorvalinFinderSync sync;
  records.clear();
  // With no targets even tag 0 is out of range. The value -1 covers the signed type, where a check
  // against the upper end alone would let it through.
  for (std::int64_t tag : {0, 3, -1, 1000}) {
    SCOPED_TRACE(tag);
    MenuItem sender;
    sender.action = Action::convert;
    sender.tag = tag;
    sync.convert(sender, zips);
    EXPECT_EQ(sync.dispatchesInFlight(), 0u);
  }
  MenuItem last;  // four targets for one picture: tags 0 to 3
  // The first value past the end: one picture has tags 0 to 3, so 4 catches a bound that is off by
  // one.
  last.tag = 4;
  sync.convert(last, {"file:///p/a.png"});
  EXPECT_EQ(sync.dispatchesInFlight(), 0u);
  // A post would arrive through the main loop, so the loop is run for a moment before the empty
  // list is taken as proof that nothing was sent.
  FinderTests::runFor(0.2);
  EXPECT_TRUE(converter.texts.empty());
  EXPECT_TRUE(records.empty()) << "nothing logged";
}

// --- Requests that cannot travel are refused: logged, nothing posted, the process lives on.

TEST(FinderSync, UntravellableRequestsAreRefused) {
  if (journalRuns()) GTEST_SKIP() << "a journal runs here: log records go to it";
  // 20,000 paths of about 900 bytes: over 16 MiB of request text.
  std::string folder = "file:///home/someone/Pictures";
  while (folder.size() < 880) folder += "/a-rather-long-folder-name-for-the-holidays";
  std::vector<std::string> huge;
  for (int i = 0; i < 20000; ++i) huge.push_back(folder + "/picture-" + std::to_string(i) + ".png");
  // In the first case %E9 decodes to a byte that opens a three-byte UTF-8 sequence, but a "."
  // follows it, so the path cannot be written as valid text.
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    RequestChannel::PostResult refusal;
  } cases[] = {
      {"a path that is not valid UTF-8", {"file:///p/caf%E9.png"},
       RequestChannel::PostResult::notEncodable},
      {"a selection whose text is over the limit", huge, RequestChannel::PostResult::tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Converter converter;
    CorvalinFinderSync sync;
    std::vector<DispatchEvent> events;
    // Set before convert(), because a refusal is reported during that call; the events are checked
    // below without the main loop having run.
    sync.setDispatchObserver([&](const DispatchEvent& event) { events.push_back(event); });
    records.clear();
    // Left at its defaults. Its tag has to name a target of a PNG selection, or convert() would
    // send nothing and there would be no refusal to observe.
    MenuItem sender;
    sync.convert(sender, c.selection);
    EXPECT_EQ(sync.dispatchesInFlight(), 0u) << "stopped at once: no re-posts, no launch";
    // Two events in this order: the refusal with its cause, then the end of the dispatch with the
    // outcome refused.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, DispatchEvent::Kind::refused);
    EXPECT_EQ(events[0].refusal, c.refusal);
    EXPECT_EQ(events[1].kind, DispatchEvent::Kind::stopped);
    EXPECT_EQ(events[1].outcome, DispatchOutcome::refused);
    bool loggedError = false;
    for (const auto& record : records) {
      // Searches all the records, since the call may log other messages too. Priority 3 is
      // syslog's number for an error, and the message must name the channel of the request.
      loggedError |= record.fields.at("PRIORITY") == "3" &&
                     record.fields.at("CORVALIN_CATEGORY") == "channel" &&
                     record.fields.at("MESSAGE").find(RequestChannel::requestName()) != std::string::npos;
    }
    EXPECT_TRUE(loggedError);
    FinderTests::runFor(0.2);
    EXPECT_TRUE(converter.texts.empty());
  }
  // Still connected: an ordinary request goes through afterwards.
  Converter converter;
  // The converters of the loop are gone by now, so the new one starts with an empty list and a
  // count of 1 can come from this post alone.
  EXPECT_EQ(RequestChannel::post(RequestChannel::Request("AFTER", RequestChannel::Action::palette,
                                                         {"/p/a.png"}, std::nullopt, false)),
            RequestChannel::PostResult::posted);
  EXPECT_TRUE(FinderTests::runUntil([&] { return converter.texts.size() == 1; }, 30));
}

}  // namespace
