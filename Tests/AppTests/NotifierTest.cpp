// SPDX-License-Identifier: GPL-3.0-or-later
// The text of the notification that ends a job: what was made, what failed and why, and the notes
// converters leave on what they made.
#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <string>
#include <vector>

#include "CorvalinApp/Service/Notifier.h"

namespace {

using namespace CorvalinApp;
using namespace CorvalinBase::RequestChannel;

// Builds finished jobs by hand and checks the sentences made from them, with no engine, bus or
// converter involved. This helper turns a list of items into a job result: each item's path goes
// into the request, and the outputs are gathered in order without repeats, so two sources combined
// into one Trip.zip count as one output. The tests pass such results, or a hand-filled job status,
// to the notifier's static functions and compare title and body literally. Most expect the
// untranslated English, so the one that switches locale has to switch back.
JobResult ended(std::vector<Item> items, bool combine = false) {
  JobResult result;
  std::vector<std::string> paths;
  for (const auto& item : items) {
    paths.push_back(item.path);
    for (const auto& output : item.outputs) {
      if (std::find(result.outputs.begin(), result.outputs.end(), output) == result.outputs.end()) {
        result.outputs.push_back(output);
      }
    }
  }
  result.request = Request("J", combine ? Action::combine : Action::convert, paths, "txt", false);
  result.reply = Reply("J", Reply::State::done, 1, std::move(items), std::nullopt);
  return result;
}

// The rows fix the order of the body: problems come first, then notes, then the names of the
// outputs. A single output is named in the title and not repeated below; with two, the title gives
// the count and the body the names. In the combined row both items carry the same note, and it is
// expected once, under the first item.
TEST(Notifier, NotesOfConvertedItemsAreSaidWithTheirFile) {
  const std::string note = "Transcribed as US English speech";
  struct Case {
    const char* name;
    JobResult result;
    Notifier::Text expected;
  } cases[] = {
      {"one item with a note",
       ended({{"/m/talk.wav", Status::converted, note, {"/m/talk.txt"}}}),
       {"Made “talk.txt”", "“talk.wav”: " + note}},
      {"a note among plain items, then the outputs",
       ended({{"/m/a.wav", Status::converted, "", {"/m/a.txt"}},
              {"/m/b.wav", Status::converted, note, {"/m/b.txt"}}}),
       {"Made 2 files", "“b.wav”: " + note + "\na.txt\nb.txt"}},
      {"one combined output's note, said once",
       ended({{"/m/Trip", Status::converted, "1 link or special file was left out", {"/m/Trip.zip"}},
              {"/m/map.png", Status::converted, "1 link or special file was left out", {"/m/Trip.zip"}}},
             true),
       {"Made “Trip.zip”", "“Trip”: 1 link or special file was left out"}},
      {"a failure first, then the note",
       ended({{"/m/b.wav", Status::converted, note, {"/m/b.txt"}},
              {"/m/c.wav", Status::failed, "FFmpeg cannot read this file: no streams", {}}}),
       {"1 of 2 items converted",
        "“c.wav”: FFmpeg cannot read this file: no streams\n“b.wav”: " + note}},
      {"no notes: the outputs only",
       ended({{"/m/a.png", Status::converted, "", {"/m/a.jpg"}},
              {"/m/b.png", Status::converted, "", {"/m/b.jpg"}}}),
       {"Made 2 files", "a.jpg\nb.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = Notifier::describe(c.result);
    EXPECT_EQ(text.title, c.expected.title);
    EXPECT_EQ(text.body, c.expected.body);
  }
}

// A palette request is answered at once with its items waiting for a pick: it made nothing, and
// a notification "Made 0 files" before anything is picked would be false. Nor does an undo (its
// notification is withdrawn), nor a job that made nothing and had no problem.
TEST(Notifier, OnlyJobsThatMadeOrFailedSomethingAreSpokenOf) {
  // ended() makes a convert request here, so the action and the flags are overwritten afterwards.
  // Both flags default to false, which lets a row mention only what it varies.
  const auto of = [](Action action, std::vector<Item> items, bool quiet = false,
                     bool cancelled = false) {
    JobResult result = ended(std::move(items));
    result.request.action = action;
    result.request.quiet = quiet;
    result.cancelled = cancelled;
    return result;
  };
  // Quiet silences even a conversion that made a file, while a cancelled one is still spoken of.
  struct Case {
    const char* name;
    JobResult result;
    bool speaks;
  } cases[] = {
      {"a palette request waiting for its pick",
       of(Action::palette, {{"/m/clip.mov", Status::waiting, "Waiting for a format to be picked", {}}}),
       false},
      {"an undo", of(Action::undo, {{"/m/a.jpg", Status::undone, "moved to the Trash", {}}}), false},
      {"a conversion that made a file", of(Action::convert, {{"/m/a.png", Status::converted, "", {"/m/a.jpg"}}}),
       true},
      {"a conversion that failed", of(Action::convert, {{"/m/a.png", Status::failed, "broken", {}}}), true},
      {"a quiet conversion", of(Action::convert, {{"/m/a.png", Status::converted, "", {"/m/a.jpg"}}}, true),
       false},
      {"a cancelled conversion", of(Action::convert, {{"/m/a.png", Status::failed, "cancelled", {}}}, false, true),
       true},
      {"a conversion that made nothing and had no problem",
       of(Action::convert, {{"/m/a.png", Status::nothingToDo, "", {}}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Notifier::speaksFor(c.result), c.speaks);
  }
}

// An engine that says nothing before it ends (the office engine's first start takes seconds) is
// shown as starting, never as done.
TEST(Notifier, ProgressIsSaidFromTheStart) {
  JobStatus status;
  status.id = "J";
  status.paths = {"/m/report.docx"};
  status.tasks = 1;
  // The middle row is above zero but would read as 0% in whole percent, so it must still say that
  // the job is starting.
  struct Case {
    double progress;
    const char* body;
  } cases[] = {{0.0, "Starting"}, {0.004, "Starting"}, {0.42, "42% done"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    status.progress = c.progress;
    const auto text = Notifier::describeProgress(status);
    EXPECT_EQ(text.title, "Converting “report.docx”…");
    EXPECT_EQ(text.body, c.body);
  }
}

TEST(Notifier, AnInterruptedJobIsNamedByItsSources) {
  // Each inner list holds the sources of one job. The title counts jobs, 2 here; a job with one
  // source is named by it, and one with three by its first and the 3 - 1 = 2 others.
  const auto text = Notifier::describeInterrupted({{"/m/clip.mov"}, {"/m/a.png", "/m/b.png", "/m/c.png"}});
  EXPECT_EQ(text.title, "2 conversions were interrupted");
  EXPECT_EQ(text.body,
            "“clip.mov”\n“a.png” and 2 other items\n"
            "The converter ended before they were done; nothing half-made was left behind.");
}

// In the person's language, from the build's catalogues: the counts take each language's plural
// forms (Polish: 2 and 22 one form, 5 and 12 another); the reasons converters give are looked up too.
TEST(Notifier, SpeaksThePersonsLanguage) {
  bindtextdomain("corvalin", CORVALIN_BINARY_DIR "/locale");
  // Makes gettext return UTF-8 whatever character set the locale names, so the results can be
  // compared with the literals in this file.
  bind_textdomain_codeset("corvalin", "UTF-8");
  // Every item gets an output name of its own, because ended() drops repeats: made(12) must yield
  // twelve outputs for the title to count 12.
  const auto made = [](std::size_t n) {
    std::vector<Item> items;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string stem = "/m/p" + std::to_string(i);
      items.push_back({stem + ".png", Status::converted, "", {stem + ".jpg"}});
    }
    return ended(std::move(items));
  };
  // The percentage and the count come from separate fields: 0.4 gives the 40%, and tasksEnded with
  // tasks gives the 2 of 5.
  JobStatus five;
  five.paths = {"/m/a", "/m/b", "/m/c", "/m/d", "/m/e"};
  five.tasks = 5;
  five.tasksEnded = 2;
  five.progress = 0.4;
  // The counts are picked for their plural forms: Polish has "pliki" for 2 but "plików" for 12,
  // and Russian 21 takes the singular, as numbers ending in 1 do except those ending in 11.
  struct Case {
    const char* locale;
    std::size_t outputs;
    std::string title, progressTitle, progressBody;
  } cases[] = {
      {"de_DE.UTF-8", 3, "3 Dateien erstellt", "5 Elemente werden umgewandelt…",
       "40 % erledigt, 2 von 5 fertig"},
      {"pl_PL.UTF-8", 2, "Utworzono 2 pliki", "Konwertowanie 5 elementów…",
       "Ukończono 40%, zakończono 2 z 5"},
      {"pl_PL.UTF-8", 12, "Utworzono 12 plików", "Konwertowanie 5 elementów…",
       "Ukończono 40%, zakończono 2 z 5"},
      {"ru_RU.UTF-8", 21, "Создан 21 файл", "Преобразование 5 элементов…",
       "Выполнено 40%, завершено 2 из 5"},
      {"C", 2, "Made 2 files", "Converting 5 items…", "40% done, 2 of 5 finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.outputs));
    // setlocale returns null for a locale the system lacks and leaves the old one in force;
    // without this check the texts below would fail in the wrong language and hide the cause.
    ASSERT_NE(std::setlocale(LC_ALL, c.locale), nullptr) << "locale not generated (scripts/setup.sh)";
    EXPECT_EQ(Notifier::describe(made(c.outputs)).title, c.title);
    const auto progress = Notifier::describeProgress(five);
    EXPECT_EQ(progress.title, c.progressTitle);
    EXPECT_EQ(progress.body, c.progressBody);
  }
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  // The first reason has a German entry; the second has none, and gettext then hands back the text
  // it was given, so it appears in English inside the German quotation marks.
  const auto failed =
      Notifier::describe(ended({{"/m/a.mp3", Status::failed, "MP3 is lossy", {}},
                                {"/m/b.png", Status::notConverted, "a reason no catalogue has", {}}}));
  EXPECT_EQ(failed.title, "Es wurde nichts umgewandelt");
  EXPECT_EQ(failed.body, "„a.mp3“: MP3 ist verlustbehaftet\n„b.png“: a reason no catalogue has");
  // The locale belongs to the whole process, and the other tests here expect English.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
