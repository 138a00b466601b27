// SPDX-License-Identifier: GPL-3.0-or-later
// The Dolphin plugin loaded the way KIO loads it for Dolphin: found by KPluginMetaData in the
// kf5/kfileitemaction folder of QT_PLUGIN_PATH, instantiated through its factory, and asked for
// actions directly and through KFileItemActions (which applies the plugin's MIME filter), on Qt's
// offscreen platform with no display. A chosen entry sends its request on a private bus, where the
// test plays the converter.
#include <KAbstractFileItemActionPlugin>
#include <KAcceleratorManager>
#include <KFileItemActions>
#include <KFileItem>
#include <KFileItemListProperties>
#include <KPluginFactory>
#include <KPluginMetaData>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "CorvalinBase/RequestChannel.h"
#include "CorvalinBase/RequestChannelBus.h"
#include "FinderTests/HostLanguage.h"
#include "FinderTests/ModuleImports.h"
#include "FinderTests/TestConverter.h"

namespace {

using namespace CorvalinBase;

// Checks the QAction trees that the plugin returns for made-up selections. item() builds
// KFileItems, plugin()->actions() turns them into a menu, and walk() copies that menu into a Node
// tree whose texts and flags the tests compare. The tests share one bus, one QApplication, one
// window and one plugin instance, so process-wide settings made in one test carry over to later
// ones. Asking the plugin for a new menu deletes the previous one's actions, so a Node's action
// pointer may be used only until the next actions() call.
struct Node {
  std::string text;
  bool enabled;
  bool separator;
  std::vector<Node> children;
  QAction* action;
};

// Recurses into each action that has a menu and leaves children empty for the others. Texts and
// flags are copied, so they can be compared after the menu is gone, but the action pointer is
// borrowed.
std::vector<Node> walk(const QList<QAction*>& actions) {
  std::vector<Node> nodes;
  for (QAction* action : actions) {
    // toStdString() gives UTF-8, which is what lets labels with "…" and "—" be compared with the
    // literals in the tests.
    Node node{action->text().toStdString(), action->isEnabled(), action->isSeparator(), {}, action};
    if (action->menu() != nullptr) node.children = walk(action->menu()->actions());
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// A file item that needs no stat and no content sniffing.
KFileItem item(const QString& url, const QString& mimeType, bool directory) {
  // The MIME type and the mode are supplied here, so the paths need not exist. They are
  // independent arguments: a caller passing directory as true must also pass inode/directory.
  return KFileItem(QUrl(url), mimeType, directory ? S_IFDIR : S_IFREG);
}

// The members are static because Qt allows one application object per process; SetUpTestSuite
// fills them once and TearDownTestSuite deletes them. The plugin itself is made later, by the
// first test that calls plugin().
class DolphinPlugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first because the temporary home lies inside the bus's directory.
    bus_ = new FinderTests::PrivateBus();
    // KSycoca and Qt keep caches under HOME and the XDG folders: give them a temporary home.
    home_ = bus_->directory() + "/home";
    // The same folder serves as XDG_RUNTIME_DIR, which must be accessible to its owner alone,
    // hence mode 0700.
    g_mkdir_with_parents(home_.c_str(), 0700);
    // TRUE overwrites values inherited from the session, so the developer's own settings and
    // caches stay out of the test.
    for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      g_setenv(name, home_.c_str(), TRUE);
    }
    // The platform and the plugin path have to be set before the QApplication is constructed
    // below; setting them afterwards would be too late to choose the platform.
    g_setenv("QT_QPA_PLATFORM", "offscreen", TRUE);
    g_setenv("QT_PLUGIN_PATH", CORVALIN_QT_PLUGINS, TRUE);
    g_setenv("QT_LOGGING_RULES", "kf.service.*=false;kf.kio.*=false", TRUE);
    // QApplication keeps a reference to argc and the argv pointer for its whole life, so these are
    // static: plain locals would dangle once this function returns.
    static int argc = 1;
    static char name[] = "DolphinPluginTest";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    window_ = new QWidget();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: a widget must not outlive the QApplication, and the bus goes last
    // because the home folder used by Qt lies in its directory.
    delete window_;
    delete app_;
    delete bus_;
  }

  // The lambda runs once, on the first call, and its result is kept even when it is null, so a
  // plugin that cannot be loaded fails the ASSERT_NE in each test that uses it. The first call
  // must come after SetUpTestSuite, which makes window_.
  static KAbstractFileItemActionPlugin* plugin() {
    static KAbstractFileItemActionPlugin* instance = [] {
      // Dolphin's own gettext domain is the process's default before any plugin is made.
      textdomain("dolphin");
      KAbstractFileItemActionPlugin* found = nullptr;
      for (const auto& data : KPluginMetaData::findPlugins(QStringLiteral("kf5/kfileitemaction"))) {
        if (data.pluginId() != QLatin1String("corvalin_dolphin")) continue;
        // The result's plugin member is null when loading or creation fails; that null is what
        // plugin() then returns.
        found = KPluginFactory::instantiatePlugin<KAbstractFileItemActionPlugin>(data, window_).plugin;
      }
      return found;
    }();
    return instance;
  }

  static inline FinderTests::PrivateBus* bus_ = nullptr;
  static inline std::string home_;
  static inline QApplication* app_ = nullptr;
  static inline QWidget* window_ = nullptr;
};

// The plugin reads no settings, so a missing schema can never abort Dolphin.
TEST_F(DolphinPlugin, ReadsNoSettings) {
  // Inspects the built module's imports instead of running it, so a g_settings_ call on a path
  // that no test reaches would still be noticed.
  EXPECT_EQ(FinderTests::importedSymbols(CORVALIN_QT_PLUGINS "/kf5/kfileitemaction/corvalin_dolphin.so", "g_settings_"),
            std::vector<std::string>{});
}

TEST_F(DolphinPlugin, MenusForTheSelectionKinds) {
  ASSERT_NE(plugin(), nullptr) << "found in kf5/kfileitemaction and instantiated";
  struct Entry {
    std::string text;
    bool enabled;
  };
  // These two entries close each expected menu, after the separator, whatever targets come before
  // them.
  const Entry other{"Other Format…", true}, explain{"Explain First…", true};
  // In the folder case the URL part Tom%20&%20Jerry decodes to "Tom & Jerry". A lone "&" in an
  // action's text marks the next character as its mnemonic, so the label has to carry "&&" for one
  // "&" to be seen.
  struct Case {
    const char* name;
    KFileItemList selection;
    std::vector<Entry> expected;  // the separator's place is marked with an empty text
  } cases[] = {
      {"three PNG pictures",
       {item("file:///tmp/My%20Photos/a.png", "image/png", false),
        item("file:///tmp/My%20Photos/b.png", "image/png", false),
        item("file:///tmp/My%20Photos/c.png", "image/png", false)},
       {{"3 PNG pictures", false}, {"jpg — JPEG", true}, {"webp — WebP", true},
        {"jpg+web — JPEG for the web", true}, {"pdf — One PDF", true}, {"", false}, other, explain}},
      {"two ZIP files: no target",
       {item("file:///tmp/a.zip", "application/zip", false), item("file:///tmp/b.zip", "application/zip", false)},
       {{"2 ZIP files", false}, {"", false}, other, explain}},
      {"one folder whose name has the mnemonic character: shown as itself",
       {item("file:///tmp/Tom%20&%20Jerry/", "inode/directory", true)},
       {{"Tom && Jerry", false}, {"zip — ZIP archive", true}, {"pdf — One PDF", true},
        {"gif — Animation", true}, {"", false}, other, explain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = walk(plugin()->actions(KFileItemListProperties(c.selection), window_));
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].text, "Convert with Corvalin");
    EXPECT_TRUE(tree[0].enabled);
    // Stops the test on a wrong count, since the loop below indexes both lists with the same i.
    // For the three pictures both hold 8: header, four targets, separator and two closing entries.
    ASSERT_EQ(tree[0].children.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE(i);
      const Node& node = tree[0].children[i];
      EXPECT_EQ(node.separator, c.expected[i].text.empty()) << "a real separator";
      // For a separator just its place matters, so the enabled value written beside the empty text
      // in the expected list is not compared.
      if (node.separator) continue;
      EXPECT_EQ(node.text, c.expected[i].text);
      EXPECT_EQ(node.enabled, c.expected[i].enabled);
    }
  }
}

// The top entry shows the application's icon from the icon theme, where corvalin-app installs it.
TEST_F(DolphinPlugin, TopEntryHasTheApplicationsIcon) {
  ASSERT_NE(plugin(), nullptr);
  const QString apps = QString::fromStdString(home_) + "/icons/hicolor/scalable/apps";
  ASSERT_TRUE(QDir().mkpath(apps));
  // The index file is what makes the folder a theme that Qt can load; the icon's own folder,
  // scalable/apps, must be one that it lists.
  QFile::copy(QStringLiteral("/usr/share/icons/hicolor/index.theme"),
              QString::fromStdString(home_) + "/icons/hicolor/index.theme");
  QFile::copy(QStringLiteral(CORVALIN_APP_ICON), apps + "/app.corvalin.Corvalin.svg");
  // Replaces the whole list of search paths, so a hicolor theme installed elsewhere on the machine
  // does not supply the icon. The paths and the theme name are process-wide and are not put back.
  QIcon::setThemeSearchPaths({QString::fromStdString(home_) + "/icons"});
  QIcon::setThemeName(QStringLiteral("hicolor"));
  const QList<QAction*> actions = plugin()->actions(
      KFileItemListProperties(KFileItemList{item("file:///tmp/a.png", "image/png", false)}), window_);
  ASSERT_EQ(actions.size(), 1);
  EXPECT_FALSE(actions[0]->icon().isNull());
  EXPECT_EQ(actions[0]->icon().name(), QStringLiteral("app.corvalin.Corvalin"));
  // The icon belongs to the top entry alone; the submenu's entries stay plain.
  for (QAction* child : actions[0]->menu()->actions()) EXPECT_TRUE(child->icon().isNull());
}

// KDE's accelerator manager gives every entry of a menu it manages an accelerator of its choosing
// as the menu is about to show; our submenu is left out of it, so its labels, the disabled header
// first, are shown as they are ("&&" still shows one "&").
TEST_F(DolphinPlugin, SubmenuGetsNoAutomaticAccelerators) {
  ASSERT_NE(plugin(), nullptr);
  // Reads the live menu at the moment of the call, so the same menu can be read before and after
  // the manager has handled it.
  const auto texts = [](QMenu* menu) {
    std::vector<std::string> list;
    for (QAction* action : menu->actions()) list.push_back(action->text().toStdString());
    return list;
  };
  // A menu of the same texts that the manager is free to handle: it does add accelerators.
  QMenu managed;
  managed.addAction(QStringLiteral("3 PNG pictures"))->setEnabled(false);
  managed.addAction(QStringLiteral("jpg — JPEG"));
  KAcceleratorManager::manage(&managed);
  // Emits the signal by name, which sets the manager to work without a menu being shown.
  QMetaObject::invokeMethod(&managed, "aboutToShow");
  // This is the control: "3 PNG pictures" must have become "&3 PNG pictures", with the "&" at
  // position 0. If the manager did nothing here, unchanged texts in the plugin's submenu would
  // prove nothing.
  ASSERT_EQ(texts(&managed)[0].find('&'), 0u) << "the manager is at work here";

  for (const auto& selection : {KFileItemList{item("file:///tmp/a.png", "image/png", false),
                                              item("file:///tmp/b.png", "image/png", false),
                                              item("file:///tmp/c.png", "image/png", false)},
                                KFileItemList{item("file:///tmp/Tom%20&%20Jerry/", "inode/directory", true)}}) {
    const QList<QAction*> actions = plugin()->actions(KFileItemListProperties(selection), window_);
    ASSERT_EQ(actions.size(), 1);
    QMenu* submenu = actions[0]->menu();
    // Taken before the manager is given the submenu, so a change made by either of the next two
    // calls shows up in the comparison.
    const std::vector<std::string> before = texts(submenu);
    KAcceleratorManager::manage(submenu);
    QMetaObject::invokeMethod(submenu, "aboutToShow");
    EXPECT_EQ(texts(submenu), before);
    // Confirms that the unchanged texts are the expected headers, one of which already holds "&&".
    EXPECT_TRUE(before[0] == "3 PNG pictures" || before[0] == "Tom && Jerry") << before[0];
  }
}

TEST_F(DolphinPlugin, BindsOurDomainKeepsDolphinsAndSpeaksThePersonsLanguage) {
  ASSERT_NE(plugin(), nullptr);
  // plugin() set the domain to "dolphin" before loading the plugin, so this shows that loading
  // left the process's default as it was.
  EXPECT_EQ(FinderTests::currentTextDomain(), "dolphin");
  EXPECT_EQ(FinderTests::corvalinBinding(), CORVALIN_INSTALLED_LOCALEDIR);
  struct Case {
    const char* locale;
    std::vector<std::string> texts;  // the top entry, then the submenu; "" for the separator
  } cases[] = {
      {"de_DE.UTF-8",
       {"Mit Corvalin umwandeln", "22 PNG-Bilder", "jpg — JPEG", "webp — WebP",
        "jpg+web — JPEG fürs Web", "pdf — Ein PDF", "", "Anderes Format…", "Zuerst erklären…"}},
      {"pl_PL.UTF-8",
       {"Konwertuj w programie Corvalin", "22 obrazy PNG", "jpg — JPEG", "webp — WebP",
        "jpg+web — JPEG do internetu", "pdf — Jeden plik PDF", "", "Inny format…",
        "Najpierw wyjaśnij…"}},
      {"ru_RU.UTF-8",
       {"Преобразовать с помощью Corvalin", "22 изображения PNG", "jpg — JPEG", "webp — WebP",
        "jpg+web — JPEG для интернета", "pdf — Один файл PDF", "", "Другой формат…",
        "Сначала объяснить…"}},
  };
  KFileItemList pictures;
  // The count 22 tests the plural rules: it ends in 2 but is not 12, so Polish and Russian need
  // their "few" form ("22 obrazy", "22 изображения"), which differs from the form for 1 and from
  // the one for 5.
  for (int i = 0; i < 22; ++i) {
    pictures.append(item(QStringLiteral("file:///tmp/p%1.png").arg(i), "image/png", false));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // Must stay in scope while the menu is built and read, because the texts are translated for
    // the language in force then.
    FinderTests::InLanguage language(c.locale);
    ASSERT_TRUE(language.ok()) << "locale not generated (scripts/setup.sh)";
    const auto tree = walk(plugin()->actions(KFileItemListProperties(pictures), window_));
    ASSERT_EQ(tree.size(), 1u);
    std::vector<std::string> texts{tree[0].text};
    for (const auto& node : tree[0].children) texts.push_back(node.separator ? "" : node.text);
    EXPECT_EQ(texts, c.texts);
  }
  // Checked again because building the translated menus must not have changed the default domain
  // either.
  EXPECT_EQ(FinderTests::currentTextDomain(), "dolphin");
}

TEST_F(DolphinPlugin, NoMenuUnlessEveryItemIsALocalFile) {
  ASSERT_NE(plugin(), nullptr);
  const KFileItemList selections[] = {
      {item("trash:/c.png", "image/png", false)},
      {item("file:///tmp/a.png", "image/png", false), item("trash:/c.png", "image/png", false)},
      {},
  };
  // One item outside the local file system withdraws the whole menu instead of being left out of
  // it. The plugin is asked directly, so the refusal is its own and not that of KFileItemActions.
  for (const auto& selection : selections) {
    SCOPED_TRACE(selection.size());
    EXPECT_TRUE(plugin()->actions(KFileItemListProperties(selection), window_).isEmpty());
  }
}

TEST_F(DolphinPlugin, ActionsOfTheLastMenuGoWhenTheNextOneIsBuilt) {
  ASSERT_NE(plugin(), nullptr);
  const KFileItemListProperties pictures(KFileItemList{item("file:///tmp/a.png", "image/png", false)});
  const QList<QAction*> first = plugin()->actions(pictures, window_);
  ASSERT_EQ(first.size(), 1);
  // A QPointer turns null when its object is destroyed, so the deletion can be observed without
  // touching freed memory. The raw pointers in first must not be used after the second actions()
  // call.
  QPointer<QAction> top = first[0];
  QPointer<QMenu> submenu = first[0]->menu();
  ASSERT_FALSE(submenu.isNull());
  const QList<QAction*> second = plugin()->actions(pictures, window_);
  ASSERT_EQ(second.size(), 1);
  EXPECT_TRUE(top.isNull()) << "the previous menu's actions are deleted";
  // Deletions requested with deleteLater() wait for an event loop, and none is running here, so
  // they are carried out by hand before the submenu is checked. The top action is checked earlier,
  // as it must go at once.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(submenu.isNull()) << "and its submenu with them";
}

TEST_F(DolphinPlugin, ReachedThroughKFileItemActionsForFilesFoldersAndMixedSelections) {
  ASSERT_NE(plugin(), nullptr);
  const KFileItemList selections[] = {
      {item("file:///tmp/a.png", "image/png", false)},
      {item("file:///tmp/folder/", "inode/directory", true)},
      {item("file:///tmp/a.png", "image/png", false), item("file:///tmp/folder/", "inode/directory", true)},
  };
  for (const auto& selection : selections) {
    SCOPED_TRACE(selection.size() == 1 ? selection[0].url().toString().toStdString() : "mixed");
    // A fresh object and a fresh menu for each selection, so an entry found in one round cannot
    // come from the round before.
    KFileItemActions actions;
    actions.setParentWidget(window_);
    actions.setItemListProperties(KFileItemListProperties(selection));
    QMenu menu;
    actions.addActionsTo(&menu, KFileItemActions::MenuActionSource::Plugins);
    bool found = false;
    // Looks for the entry by its text, since other installed plugins may add entries of their own
    // to the same menu.
    for (QAction* action : menu.actions()) found |= action->text() == QStringLiteral("Convert with Corvalin");
    EXPECT_TRUE(found);
  }
}

TEST_F(DolphinPlugin, ChosenEntrySendsItsRequest) {
  ASSERT_NE(plugin(), nullptr);
  FinderTests::AnsweringConverter converter;
  // The converter has to be listening before the entry is triggered, or the first post would go
  // unheard.
  ASSERT_TRUE(converter.observing());
  auto& texts = converter.texts;
  const KFileItemListProperties pictures(KFileItemList{item("file:///tmp/My%20Photos/a.png", "image/png", false),
                                                       item("file:///tmp/My%20Photos/b.png", "image/png", false),
                                                       item("file:///tmp/My%20Photos/c.png", "image/png", false)});
  const auto tree = walk(plugin()->actions(pictures, window_));
  ASSERT_EQ(tree.size(), 1u);
  ASSERT_EQ(tree[0].children.size(), 8u);
  // Index 4 follows the header and the jpg, webp and jpg+web entries. Checking the text first
  // keeps a reordered menu from triggering a different entry.
  ASSERT_EQ(tree[0].children[4].text, "pdf — One PDF");
  tree[0].children[4].action->trigger();
  ASSERT_TRUE(FinderTests::runUntil([&] { return !texts.empty(); }, 30));
  const auto request = RequestChannel::decode<RequestChannel::Request>(texts[0]);
  ASSERT_TRUE(request.has_value());
  // Three pictures going into one PDF make the action combine, and the paths arrive decoded, with
  // "My%20Photos" as "My Photos".
  EXPECT_EQ(request->action, RequestChannel::Action::combine);
  EXPECT_EQ(request->suffix, "pdf");
  EXPECT_EQ(request->paths, (std::vector<std::string>{"/tmp/My Photos/a.png", "/tmp/My Photos/b.png",
                                                      "/tmp/My Photos/c.png"}));
  // The dispatcher's timers are GLib timers: Qt's own event loop runs them.
  bool glibTimerRan = false;
  g_timeout_add(100, [](gpointer ran) { *static_cast<bool*>(ran) = true; return G_SOURCE_REMOVE; },
                &glibTimerRan);
  // Keeps the loop running for 1300 ms, well past the 100 ms GLib timer, so that a second post
  // made in that time would raise the count checked below.
  QTimer::singleShot(1300, app_, &QCoreApplication::quit);
  QCoreApplication::exec();
  EXPECT_TRUE(glibTimerRan);
  EXPECT_EQ(texts.size(), 1u) << "answered at once: no re-post";
}

}  // namespace
