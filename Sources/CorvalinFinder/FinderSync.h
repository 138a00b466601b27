// The extension's principal class, independent of any particular file manager.
//
// A host adapter (the Nautilus module, the corvalin command-line tool) supplies a Controller that
// reports the selection as file URLs (a folder's URL ends in "/"), asks menu(for:) for the
// host-neutral menu to show, and calls convert/quickConvert/explainFirst with the chosen entry.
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
// Threads: everything runs on the GLib main context that is the thread-default context of the
// thread calling the actions (the host's main loop). Timers, reply listeners and launch results
// are delivered there, so no locks are used. Several dispatches may run at once, each independent.
// No member throws into the host except through the constructor's allocation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

struct MenuItem;

// A host-neutral menu: the adapter turns it into the host's own menu types.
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

  static MenuItem separator() {
    MenuItem item;
    item.isSeparator = true;
    return item;
  }
};

// The host's side: where the menu is offered and what is selected.
class Controller {
 public:
  virtual ~Controller() = default;
  // The folders below which the host offers the menu, as file URLs.
  virtual void setDirectoryURLs(std::vector<std::string> urls) = 0;
  // The current selection as file URLs in the host's order; nothing counts as an empty list.
  virtual std::optional<std::vector<std::string>> selectedItemURLs() = 0;
};

// A controller whose selection is whatever was last set (the command-line host, and the Nautilus
// module, which captures the selection when it builds the menu).
class FixedSelection final : public Controller {
 public:
  void setDirectoryURLs(std::vector<std::string> urls) override { directories = std::move(urls); }
  std::optional<std::vector<std::string>> selectedItemURLs() override { return selection; }

  std::vector<std::string> directories;
  std::optional<std::vector<std::string>> selection;
};

// What happened to one dispatch, for hosts that show it (the command-line tool) and for tests.
struct DispatchEvent {
  enum class Kind {
    posted,       // the first post
    refused,      // the request cannot travel; the dispatch stops without posting
    noAnswerYet,  // the first check found no reply; the converter is being started
    launch,       // the outcome of starting the converter (detail says which)
    postedAgain,  // a re-post; left is the number of re-posts still allowed after it
    answered,     // a notification arrived under the reply name; detail is its text
    stopped,      // the listener is gone; detail is "answered", "no answer" or "refused"
  };
  Kind kind;
  std::string requestId;
  double seconds = 0;  // since send()
  std::int64_t left = 0;
  std::string detail;
};

using DispatchObserver = std::function<void(const DispatchEvent&)>;

// Starts the converter application in the background, without a window or the focus.
class Launcher {
 public:
  using Report = std::function<void(const std::string& outcome)>;
  virtual ~Launcher() = default;
  // Returns at once; report runs later on the caller's thread-default main context.
  virtual void openInBackground(Report report) = 0;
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

// The state shared by one dispatch's reply listener and its timed steps.
class Flag {
 public:
  bool value = false;
  std::optional<CorvalinBase::RequestChannel::ObserverToken> observer;

  // Removes the reply listener if there is one, then forgets it; value is left alone. The first
  // call ends the dispatch; later calls change nothing.
  void stop();

  // Bookkeeping for hosts that follow dispatches: not part of the dispatch's logic.
  struct Watch {
    std::string requestId;
    std::int64_t startedMicros = 0;
    DispatchObserver observer;
    std::shared_ptr<std::size_t> inFlight;
    bool refused = false;
    bool ended = false;
    void emit(DispatchEvent::Kind kind, std::int64_t left = 0, std::string detail = {}) const;
  };
  std::shared_ptr<Watch> watch;
};

class CorvalinFinderSync {
 public:
  // Asks the controller to offer the menu everywhere below "/".
  explicit CorvalinFinderSync(std::shared_ptr<Controller> controller,
                              std::shared_ptr<Launcher> launcher = nullptr);

  const CorvalinBase::Corvalin::Logger log;

  // The menu for this kind: none for anything but the contextual menu of selected items, and none
  // for an empty selection.
  [[nodiscard]] std::optional<Menu> menu(MenuKind kind) const;

  // The three actions of the menu's entries.
  void convert(const MenuItem& sender);
  void quickConvert(const MenuItem& sender);
  void explainFirst(const MenuItem& sender);

  // Follows every dispatch that starts from now on.
  void setDispatchObserver(DispatchObserver observer) { dispatchObserver_ = std::move(observer); }
  // Dispatches started and not yet stopped.
  [[nodiscard]] std::size_t dispatchesInFlight() const noexcept { return *inFlight_; }

  // The selection as file-system paths: absolute, percent-decoded, no trailing "/". Items that
  // are not local files have no path and are left out.
  [[nodiscard]] std::vector<std::string> selection() const;
  [[nodiscard]] static std::vector<CorvalinBase::FinderMenu::Target> targets(
      const std::vector<std::string>& items);

  // Delivers a request (see the top of this file). Returns at once.
  void send(CorvalinBase::RequestChannel::Request request);
  static void retry(CorvalinBase::RequestChannel::Request request, std::shared_ptr<Flag> accepted,
                    std::int64_t left);

 private:
  void sendPalette(std::optional<std::string> suffix);

  std::shared_ptr<Controller> controller_;
  std::shared_ptr<Launcher> launcher_;
  DispatchObserver dispatchObserver_;
  std::shared_ptr<std::size_t> inFlight_ = std::make_shared<std::size_t>(0);
};

}  // namespace CorvalinFinder
