// SPDX-License-Identifier: GPL-3.0-or-later
// The extension's principal class, independent of any particular file manager.
//
// A host adapter (the Nautilus, Nemo, Caja and Thunar modules, the Dolphin plugin, the corvalin
// command-line tool) pushes everything the class needs: it says "here is the selection, give me
// the menu" (menu) and "this entry was chosen for this selection" (perform). The selection is the
// selected items' file URLs in the host's order (a folder's URL ends in "/"); selectionOf() makes
// it from the host's items and is the one place where items that are not local files are turned
// away. HostMenu.h turns the host-neutral menu into the host's own items.
//
// Each action turns the choice into one Request and hands it to send(), which delivers it to the
// converter application over the request channel:
//
//   t = 0      a listener for the request's reply name is registered and the request is posted;
//   t = 1 s    if any reply came, the dispatch stops; otherwise the converter is started in the
//              background (once) and the request is re-posted once a second, at most 15 more
//              times, until a reply comes; the step after the last post stops the dispatch.
//
// A request whose text can never travel (a path that is not valid UTF-8, a selection whose text
// exceeds RequestChannel::maxTextBytes) is refused: an error is logged, nothing is posted, nothing
// is started, and the dispatch stops at once.
//
// The dispatcher's clock and timers, its transport and its launcher are injected (Dispatcher).
// The system ones run on the GLib main context that is the thread-default context of the thread
// calling the actions (the host's main loop): timers, reply listeners and launch results are
// delivered there, so no locks are used. Several dispatches may run at once, each independent.
// No member throws into the host except through allocation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvalinBase/Corvalin.h"
#include "CorvalinBase/FinderMenu.h"
#include "CorvalinBase/RequestChannel.h"
#include "CorvalinBase/RequestChannelBus.h"

namespace CorvalinFinder {

// Which menu the host is about to show (raw values as the host numbers them).
enum class MenuKind : int {
  contextualMenuForItems = 0,
  contextualMenuForContainer = 1,
  contextualMenuForSidebar = 2,
  toolbarItemMenu = 3,
};

// The language of the menu's texts: the person's (through the corvalin catalogue, see
// CorvalinText/Translation.h), or the English source texts, for output that machines read.
enum class Wording { translated, english };

// One selected item as the host reports it.
struct SelectedItem {
  std::optional<std::string> localPath;  // absent when the item is not a local file
  bool isDirectory = false;
};

// The selection: file URLs in the host's order, a folder's ending in "/".
using Selection = std::vector<std::string>;

// The selection of the host's items. Empty when any item has no local path (trash, recent files,
// network locations without a local mount): such a selection gets no menu and no action.
[[nodiscard]] Selection selectionOf(const std::vector<SelectedItem>& items);

struct MenuItem;

// A host-neutral menu: the adapter turns it into the host's own menu types (HostMenu.h).
struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

struct MenuItem {
  enum class Action { none, convert, quickConvert, explainFirst };

  std::string title;
  Action action = Action::none;
  std::int64_t tag = 0;  // for convert: the index of the target in targets(for:)
  bool enabled = true;
  bool isSeparator = false;
  std::optional<Menu> submenu;
  // For convert: the target at index tag of the selection the menu was built for. The action
  // itself computes the targets afresh from the selection it is given and reads the tag.
  std::optional<CorvalinBase::FinderMenu::Target> target;

  static MenuItem separator() {
    MenuItem item;
    item.isSeparator = true;
    return item;
  }
};

// How one dispatch ended.
enum class DispatchOutcome {
  answered,  // a notification arrived under the reply name
  noAnswer,  // the last re-post went unanswered
  refused,   // the request cannot travel; nothing was posted
};

// What starting the converter in the background came to.
struct LaunchResult {
  enum class Kind {
    activated,       // the bus started it (D-Bus activation)
    alreadyRunning,  // the bus reports it running
    spawned,         // the bus knows no such service: the installed executable was spawned
    failed,          // neither worked; detail says why
  };
  Kind kind = Kind::failed;
  std::string detail;  // spawned: the executable; failed: the reason
};

// One line of text for a launch result, as the command-line host prints it.
[[nodiscard]] std::string describe(const LaunchResult& result);

// What happened to one dispatch, for hosts that show it (the command-line tool) and for tests.
struct DispatchEvent {
  enum class Kind {
    posted,       // the first post; detail is the posted text
    refused,      // the request cannot travel (refusal says why); the dispatch stops unposted
    noAnswerYet,  // the first check found no reply; the converter is being started
    launch,       // the outcome of starting the converter (launch)
    postedAgain,  // a re-post; left is the number of re-posts still allowed after it
    answered,     // a notification arrived under the reply name; detail is its text
    stopped,      // the listener is gone (outcome)
  };
  Kind kind = Kind::posted;
  std::string requestId;
  double seconds = 0;  // since send(), on the dispatcher's clock
  std::int64_t left = 0;
  std::string detail;
  std::optional<DispatchOutcome> outcome;
  std::optional<CorvalinBase::RequestChannel::PostResult> refusal;
  std::optional<LaunchResult> launch;
};

using DispatchObserver = std::function<void(const DispatchEvent&)>;

// The dispatcher's time: a monotonic clock and one-shot timers on the host's main loop.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::int64_t nowMicroseconds() const = 0;
  // Runs step once, milliseconds from now; never from inside this call.
  virtual void after(std::int64_t milliseconds, std::function<void()> step) = 0;
};

// The request channel as the dispatcher uses it.
class Transport {
 public:
  using PostResult = CorvalinBase::RequestChannel::PostResult;
  using Token = CorvalinBase::RequestChannel::ObserverToken;
  virtual ~Transport() = default;
  virtual PostResult post(const CorvalinBase::RequestChannel::Request& request) = 0;
  [[nodiscard]] virtual std::optional<Token> addObserver(
      std::string_view name, CorvalinBase::RequestChannel::ObserverBlock block) = 0;
  virtual void removeObserver(Token token) = 0;
};

// Starts the converter application in the background, without a window or the focus.
class Launcher {
 public:
  using Report = std::function<void(const LaunchResult&)>;
  virtual ~Launcher() = default;
  // Returns at once; report runs later on the host's main loop (or never, when the host quits).
  virtual void openInBackground(Report report) = 0;
};

// The real ones: GLib timers on the calling thread's thread-default main context, measured by
// g_get_monotonic_time; the session bus (RequestChannelBus.h).
class MainContextClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t nowMicroseconds() const override;
  void after(std::int64_t milliseconds, std::function<void()> step) override;
};

class BusTransport final : public Transport {
 public:
  PostResult post(const CorvalinBase::RequestChannel::Request& request) override;
  [[nodiscard]] std::optional<Token> addObserver(
      std::string_view name, CorvalinBase::RequestChannel::ObserverBlock block) override;
  void removeObserver(Token token) override;
};

// D-Bus activation of the application identifier (StartServiceByName); only when the bus knows no
// such service, the executable at fallbackPath is spawned detached (new session, standard streams
// on /dev/null).
class BusLauncher final : public Launcher {
 public:
  explicit BusLauncher(std::string fallbackPath) : fallbackPath_(std::move(fallbackPath)) {}
  void openInBackground(Report report) override;

 private:
  std::string fallbackPath_;
};

// The installed converter executable, used when activation cannot start it.
[[nodiscard]] std::string installedConverterPath();

// Everything a dispatch reaches outside itself.
struct Dispatcher {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Launcher> launcher;

  // The GLib main context, the session bus, D-Bus activation of the installed converter.
  [[nodiscard]] static Dispatcher system();
};

// The state shared by one dispatch's reply listener and its timed steps.
class Flag {
 public:
  // A flag whose listener lives on this transport (the session bus when none is given).
  explicit Flag(std::shared_ptr<Transport> transport = nullptr);

  bool value = false;
  std::optional<CorvalinBase::RequestChannel::ObserverToken> observer;

  // Removes the reply listener if there is one, then forgets it; value is left alone. The first
  // call ends the dispatch; later calls change nothing.
  void stop();

  // Bookkeeping for hosts that follow dispatches: not part of the dispatch's logic.
  struct Watch {
    std::string requestId;
    std::int64_t startedMicros = 0;
    std::shared_ptr<Clock> clock;
    DispatchObserver observer;
    std::shared_ptr<std::size_t> inFlight;
    bool refused = false;
    bool ended = false;
    void emit(DispatchEvent event) const;
  };
  std::shared_ptr<Watch> watch;

 private:
  std::shared_ptr<Transport> transport_;
};

class CorvalinFinderSync {
 public:
  explicit CorvalinFinderSync(Dispatcher dispatcher = Dispatcher::system());

  const CorvalinBase::Corvalin::Logger log;

  // The folders below which the menu is offered, as file URLs: the whole file system.
  [[nodiscard]] const std::vector<std::string>& directoryURLs() const noexcept {
    return directoryURLs_;
  }

  // The menu for this kind and selection: none for anything but the contextual menu of selected
  // items, and none for an empty selection. Titles are in the person's language unless wording
  // asks for English; the targets (MenuItem::target) always hold the English titles.
  [[nodiscard]] std::optional<Menu> menu(MenuKind kind, const Selection& selection,
                                         Wording wording = Wording::translated) const;

  // The entry was chosen for this selection: calls the entry's action (nothing for entries
  // without one).
  void perform(const MenuItem& item, const Selection& selection);

  // The three actions of the menu's entries.
  void convert(const MenuItem& sender, const Selection& selection);
  void quickConvert(const MenuItem& sender, const Selection& selection);
  void explainFirst(const MenuItem& sender, const Selection& selection);

  // Follows every dispatch that starts from now on.
  void setDispatchObserver(DispatchObserver observer) { dispatchObserver_ = std::move(observer); }
  // Dispatches started and not yet stopped.
  [[nodiscard]] std::size_t dispatchesInFlight() const noexcept { return *inFlight_; }

  // The selection as file-system paths: absolute, percent-decoded, no trailing "/".
  [[nodiscard]] static std::vector<std::string> paths(const Selection& selection);
  [[nodiscard]] static std::vector<CorvalinBase::FinderMenu::Target> targets(
      const Selection& items);

  // Delivers a request (see the top of this file). Returns at once.
  void send(CorvalinBase::RequestChannel::Request request);
  // The step of a dispatch due at dueMicros on the dispatcher's clock: each step is due a fixed
  // time after the dispatch began, so a step a busy main loop ran late does not delay the next
  // (unless it ran more than a step late: then the next is a step later).
  static void retry(const Dispatcher& via, CorvalinBase::RequestChannel::Request request,
                    std::shared_ptr<Flag> accepted, std::int64_t left, std::int64_t dueMicros);

 private:
  void sendPalette(std::optional<std::string> suffix, const Selection& selection);

  Dispatcher dispatcher_;
  std::vector<std::string> directoryURLs_;
  DispatchObserver dispatchObserver_;
  std::shared_ptr<std::size_t> inFlight_ = std::make_shared<std::size_t>(0);
};

}  // namespace CorvalinFinder
