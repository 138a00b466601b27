#include <gio/gio.h>

#include <cstdio>
#include <iostream>

#include "CorvalinBase/RequestChannel.h"
#include "CorvalinFinder/CommandLineHost.h"
#include "CorvalinFinder/FinderSync.h"
#include "CorvalinTool/Command.h"

namespace CorvalinTool {
namespace {

using CorvalinFinder::DispatchEvent;
using CorvalinFinder::DispatchOutcome;
using CorvalinFinder::MenuItem;
namespace RequestChannel = CorvalinBase::RequestChannel;

constexpr const char* followText =
    "The request goes to the converter application over the D-Bus session bus, exactly as the\n"
    "menu entry sends it; the converter is started in the background when it does not answer\n"
    "within a second. Each step is printed as it happens, until the dispatch stops (at most\n"
    "17 seconds). Exit status 0 when the converter answered.\n";

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%7.3f s", value);
  return text;
}

void showReply(const std::string& text) {
  const auto reply = RequestChannel::decode<RequestChannel::Reply>(text);
  if (!reply) {
    std::cout << "an answer that is not a reply: " << text;
    return;
  }
  std::cout << RequestChannel::jsonValue(reply->state);
  if (reply->message) std::cout << " (" << *reply->message << ")";
  for (const auto& item : reply->items) {
    std::cout << "\n             " << item.path << ": " << RequestChannel::jsonValue(item.status)
              << ", " << item.message;
    for (const auto& output : item.outputs) std::cout << " → " << output;
  }
}

const char* outcomeText(DispatchOutcome outcome) {
  switch (outcome) {
    case DispatchOutcome::answered: return "answered";
    case DispatchOutcome::noAnswer: return "no answer";
    case DispatchOutcome::refused: return "refused";
  }
  return "";
}

void show(const DispatchEvent& event) {
  std::cout << seconds(event.seconds) << "  ";
  switch (event.kind) {
    case DispatchEvent::Kind::posted:
      std::cout << "posted under " << RequestChannel::requestName() << ": " << event.detail;
      break;
    case DispatchEvent::Kind::refused:
      std::cout << "refused: the request cannot travel ("
                << (event.refusal == RequestChannel::PostResult::tooLarge ? "too large" : "not UTF-8")
                << "); nothing posted";
      break;
    case DispatchEvent::Kind::noAnswerYet:
      std::cout << "no answer yet: starting the converter in the background";
      break;
    case DispatchEvent::Kind::launch: std::cout << CorvalinFinder::describe(*event.launch); break;
    case DispatchEvent::Kind::postedAgain:
      std::cout << "posted again (" << event.left << " more at most)";
      break;
    case DispatchEvent::Kind::answered:
      std::cout << "answer under " << RequestChannel::replyName(event.requestId) << ": ";
      showReply(event.detail);
      break;
    case DispatchEvent::Kind::stopped: std::cout << "stopped: " << outcomeText(*event.outcome); break;
  }
  std::cout << std::endl;
}

int perform(Arguments args, const char* usage, const std::optional<std::int64_t>& tag,
            void (CorvalinFinder::CorvalinFinderSync::*action)(const MenuItem&,
                                                               const CorvalinFinder::Selection&)) {
  rejectUnknownOptions(args);
  if (!args.empty() && args.front() == "--") args.erase(args.begin());
  if (args.empty()) throw UsageError(std::string("needs at least one PATH\n") + usage);

  // Without a bus every post would vanish for 17 seconds; say so at once instead.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    const std::string message = error->message;
    g_clear_error(&error);
    throw std::runtime_error("cannot reach the D-Bus session bus: " + message);
  }
  g_object_unref(bus);

  const CorvalinFinder::Selection selection = CorvalinFinder::urlsOfPaths(args);
  CorvalinFinder::CorvalinFinderSync sync;
  MenuItem sender;
  sender.tag = tag.value_or(0);
  const auto events = CorvalinFinder::runDispatch(
      sync, [&] { (sync.*action)(sender, selection); }, show);

  if (events.empty()) {
    const auto count = CorvalinFinder::CorvalinFinderSync::targets(selection).size();
    throw std::runtime_error("nothing sent: the menu for this selection has no target with tag " +
                             std::to_string(sender.tag) + " (tags 0 to " +
                             std::to_string(static_cast<std::int64_t>(count) - 1) + ")");
  }
  const auto& last = events.back();
  if (last.kind == DispatchEvent::Kind::stopped && last.outcome == DispatchOutcome::answered) return 0;
  if (last.kind == DispatchEvent::Kind::stopped && last.outcome == DispatchOutcome::refused) {
    throw std::runtime_error("the request was refused: it cannot travel on the request channel");
  }
  throw std::runtime_error("the converter did not answer");
}

}  // namespace

int runConvert(Arguments args) {
  static const std::string usage =
      std::string("usage: corvalin convert --tag N PATH…\n\n"
                  "Performs the target entry with tag N of the menu for PATH… (see 'corvalin "
                  "menu').\n") +
      followText;
  if (wantsHelp(args)) {
    std::cout << usage;
    return 0;
  }
  const auto tagText = takeOption(args, "--tag");
  if (!tagText) throw UsageError("convert needs --tag N (see 'corvalin menu PATH…' for the tags)");
  std::size_t used = 0;
  std::int64_t tag = 0;
  try {
    tag = std::stoll(*tagText, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != tagText->size()) {
    throw UsageError("--tag needs a whole number, not “" + *tagText + "”");
  }
  return perform(std::move(args), usage.c_str(), tag, &CorvalinFinder::CorvalinFinderSync::convert);
}

int runOther(Arguments args) {
  static const std::string usage =
      std::string("usage: corvalin other PATH…\n\nPerforms the “Other Format…” entry.\n") +
      followText;
  if (wantsHelp(args)) {
    std::cout << usage;
    return 0;
  }
  return perform(std::move(args), usage.c_str(), std::nullopt,
                 &CorvalinFinder::CorvalinFinderSync::quickConvert);
}

int runExplain(Arguments args) {
  static const std::string usage =
      std::string("usage: corvalin explain PATH…\n\nPerforms the “Explain First…” entry.\n") +
      followText;
  if (wantsHelp(args)) {
    std::cout << usage;
    return 0;
  }
  return perform(std::move(args), usage.c_str(), std::nullopt,
                 &CorvalinFinder::CorvalinFinderSync::explainFirst);
}

}  // namespace CorvalinTool
