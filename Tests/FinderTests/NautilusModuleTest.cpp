// SPDX-License-Identifier: GPL-3.0-or-later
// The Nautilus module loaded the way Nautilus 43 loads it: g_module_open with LAZY|LOCAL, the
// three entry points, one provider instance per listed type. The selection is given as test
// implementations of NautilusFileInfo; no Nautilus, GTK or display is involved. An activated entry
// sends its request on a private bus, where this test plays the converter.
#include <gio/gio.h>
#include <gmodule.h>

extern "C" {
#include <nautilus-extension.h>
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorvalinBase/RequestChannel.h"
#include "CorvalinBase/RequestChannelBus.h"
#include "FinderTests/FakeFiles.h"
#include "FinderTests/HostLanguage.h"
#include "FinderTests/MenuTree.h"
#include "FinderTests/ModuleImports.h"
#include "FinderTests/PrivateBus.h"

namespace {

using namespace CorvalinBase;

// --- The selection: fake files answering NautilusFileInfo.

void fillNautilus(NautilusFileInfoInterface* iface) { FinderTests::fillFileInfo(iface); }

using FinderTests::FakeFile;
using FinderTests::FakeFileClass;
// Defines fake_file_get_type(), and GObject calls fillNautilus to fill the interface table. The
// macro also declares an instance init and a class init function, which have to be defined in this
// file.
G_DEFINE_TYPE_WITH_CODE(FakeFile, fake_file, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NAUTILUS_TYPE_FILE_INFO, fillNautilus))
FINDER_TESTS_FAKE_FILE_FUNCTIONS()

// --- The module loader, after Nautilus's own.

struct TestModule {
  // Has to stay the first member: GObject treats the start of the instance as its parent, and the
  // callbacks below cast GTypeModule* straight to TestModule*.
  GTypeModule parent;
  // Set by each load and closed by unload. The three function pointers below point into this
  // library, so they may be called only while it is open.
  GModule* library;
  void (*initialize)(GTypeModule*);
  void (*shutdown)();
  void (*listTypes)(const GType**, int*);
};
struct TestModuleClass {
  GTypeModuleClass parent;
};
// Counts runs of the unload callback, so a test can tell whether the module was dropped after its
// provider was made.
int unloads = 0;

// GTypeModule is abstract, so a loader needs a subclass of its own that supplies load and unload.
G_DEFINE_TYPE(TestModule, test_module, G_TYPE_TYPE_MODULE)

// The build's module, or the one CORVALIN_NAUTILUS_MODULE names (the installed one, when the
// package check runs this suite).
const char* modulePath() {
  // A variable that is set but empty counts as unset, so the path from the build is used then too.
  const char* installed = g_getenv("CORVALIN_NAUTILUS_MODULE");
  return installed != nullptr && *installed != '\0' ? installed : CORVALIN_NAUTILUS_MODULE;
}

// Nothing to set up: GObject hands out zeroed instances, so the handle and the function pointers
// start as null.
void test_module_init(TestModule*) {}
// GTypeModule counts its users: g_type_module_use() calls load when the count leaves zero, and
// g_type_module_unuse() calls unload when it returns to zero. The lambdas capture nothing, which
// is what lets them convert to the plain function pointers of the class.
void test_module_class_init(TestModuleClass* klass) {
  auto* moduleClass = G_TYPE_MODULE_CLASS(klass);
  moduleClass->load = [](GTypeModule* gmodule) -> gboolean {
    auto* module = reinterpret_cast<TestModule*>(gmodule);
    // LAZY puts off resolving functions until they are first called, and LOCAL keeps the module's
    // symbols from being used to resolve those of libraries opened later.
    module->library = g_module_open(modulePath(),
                                    static_cast<GModuleFlags>(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
    if (module->library == nullptr) return FALSE;
    // The entry points are looked up in turn and the first missing one ends the chain, so none is
    // called unless all three were found.
    if (!g_module_symbol(module->library, "nautilus_module_initialize",
                         reinterpret_cast<gpointer*>(&module->initialize)) ||
        !g_module_symbol(module->library, "nautilus_module_shutdown",
                         reinterpret_cast<gpointer*>(&module->shutdown)) ||
        !g_module_symbol(module->library, "nautilus_module_list_types",
                         reinterpret_cast<gpointer*>(&module->listTypes))) {
      // After a failed load GTypeModule does not call unload, so the handle has to be closed here.
      g_module_close(module->library);
      return FALSE;
    }
    // Runs before anyone can ask for the types: the module gets the GTypeModule here, which
    // GObject needs for registering dynamic types.
    module->initialize(gmodule);
    return TRUE;
  };
  moduleClass->unload = [](GTypeModule* gmodule) {
    auto* module = reinterpret_cast<TestModule*>(gmodule);
    ++unloads;
    // Shutdown is code inside the library, so it has to run before the library is closed.
    module->shutdown();
    g_module_close(module->library);
  };
}

// GoogleTest runs SetUp before the first test and TearDown after the last, so the bus is there
// before any test body loads the provider or posts a request.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { bus = std::make_unique<FinderTests::PrivateBus>(); }
  void TearDown() override { bus.reset(); }
  std::unique_ptr<FinderTests::PrivateBus> bus;
};
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Nautilus's default text domain, which loading the module must leave alone.
std::string domainAfterLoad;

// The provider, loaded once for all tests as Nautilus does at start, after making its own text
// domain the default.
NautilusMenuProvider* provider() {
  // The lambda runs on the first call only. A failed load is remembered as well: later calls
  // return the same null, and each test stops at its own check instead of trying again.
  static NautilusMenuProvider* instance = [] {
    textdomain("nautilus");
    auto* module = static_cast<TestModule*>(g_object_new(test_module_get_type(), nullptr));
    // The cast gives this return the same type as the one at the end; a bare nullptr would make
    // the lambda's deduced return types disagree.
    if (!g_type_module_use(G_TYPE_MODULE(module))) return static_cast<NautilusMenuProvider*>(nullptr);
    const GType* types = nullptr;
    int count = 0;
    module->listTypes(&types, &count);
    NautilusMenuProvider* found = nullptr;
    // Ends at the count or at a zero type, whichever comes first. If several types were menu
    // providers, the last one would be kept.
    for (int i = 0; i < count && types[i] != 0; ++i) {
      GObject* object = static_cast<GObject*>(g_object_new(types[i], nullptr));
      if (NAUTILUS_IS_MENU_PROVIDER(object)) found = NAUTILUS_MENU_PROVIDER(object);
    }
    // Gives up only the loader's own use. The provider has to exist by now, since a live instance
    // of a dynamic type holds a use of its module; without one the count would reach zero and
    // unload would run.
    g_type_module_unuse(G_TYPE_MODULE(module));
    // Taken after the module was initialised and its providers were built, so a change of domain
    // by either step would show.
    domainAfterLoad = FinderTests::currentTextDomain();
    return found;
  }();
  return instance;
}

using Node = FinderTests::MenuNode;

// The nodes borrow their items, so the caller must keep the list until it has finished with the
// tree. Submenu items stay alive through the menus that the top items hold.
std::vector<Node> walk(GList* items) {
  // The last field is false, so no "separator" property is read; the tests here know the separator
  // by its label, a row of dashes.
  static const FinderTests::MenuHost nautilus{
      [](GObject* menu) { return nautilus_menu_get_items(NAUTILUS_MENU(menu)); },
      nautilus_menu_item_list_free, false};
  return FinderTests::walkMenu(nautilus, items);
}

TEST(NautilusModule, LoadsAndExportsOnlyItsEntryPoints) {
  ASSERT_NE(provider(), nullptr) << "the module lists a menu provider type";
  EXPECT_EQ(unloads, 0) << "the live provider keeps the module loaded";
  // A second handle on the same file. The loader counts handles, so closing this one leaves the
  // provider's code in place.
  GModule* library = g_module_open(modulePath(), G_MODULE_BIND_LAZY);
  ASSERT_NE(library, nullptr);
  gpointer symbol = nullptr;
  // Shows that lookups through this handle work, so that a failed lookup of an internal name means
  // it is hidden.
  EXPECT_TRUE(g_module_symbol(library, "nautilus_module_list_types", &symbol));
  EXPECT_FALSE(g_module_symbol(library, "corvalin_provider_get_type", &symbol));
  EXPECT_FALSE(g_module_symbol(library, "_ZN13CorvalinFinder18CorvalinFinderSync7convertERKNS_8MenuItemE", &symbol));
  g_module_close(library);
  // It reads no settings, so a missing schema can never abort Nautilus.
  EXPECT_EQ(FinderTests::importedSymbols(modulePath(), "g_settings_"), std::vector<std::string>{});
}

TEST(NautilusModule, MenuTreeForThreePictures) {
  ASSERT_NE(provider(), nullptr);
  GList* selection = files({"file:///tmp/My%20Photos/a.png", "file:///tmp/My%20Photos/b.png",
                            "file:///tmp/My%20Photos/c.png"});
  GList* items = nautilus_menu_provider_get_file_items(provider(), selection);
  const auto tree = walk(items);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0].label, "Convert with Corvalin");
  EXPECT_TRUE(tree[0].sensitive);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"3 PNG pictures", false},  {"jpg — JPEG", true},     {"webp — WebP", true},
      {"jpg+web — JPEG for the web", true}, {"pdf — One PDF", true}, {"──────", false},
      {"Other Format…", true},    {"Explain First…", true}};
  // Stops the test on a different count, because the loop indexes both lists with the same i.
  ASSERT_EQ(tree[0].children.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tree[0].children[i].label, expected[i].first);
    EXPECT_EQ(tree[0].children[i].sensitive, expected[i].second);
  }
  nautilus_menu_item_list_free(items);
  g_list_free_full(selection, g_object_unref);
}

// Nautilus 43 shows each label in a GTK 4 popover menu, which reads "_" as a mnemonic marker and
// "__" as one "_": a name holding "_" is shown as itself only when every "_" is doubled.
TEST(NautilusModule, LabelsDoubleTheMnemonicCharacter) {
  ASSERT_NE(provider(), nullptr);
  // A single item is headed by its name, not by a count. In "__init__.txt" the four underscores
  // become eight, giving "____init____.txt", and the folder's closing slash is not shown.
  struct Case {
    const char* uri;
    const char* header;
  } cases[] = {
      {"file:///tmp/my_holiday_photo.png", "my__holiday__photo.png"},
      {"file:///tmp/holiday_2024/", "holiday__2024"},
      {"file:///tmp/__init__.txt", "____init____.txt"},
      {"file:///tmp/plain.png", "plain.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    GList* selection = files({c.uri});
    GList* items = nautilus_menu_provider_get_file_items(provider(), selection);
    const auto tree = walk(items);
    ASSERT_EQ(tree.size(), 1u);
    ASSERT_FALSE(tree[0].children.empty());
    EXPECT_EQ(tree[0].children[0].label, c.header);
    EXPECT_FALSE(tree[0].children[0].sensitive);
    nautilus_menu_item_list_free(items);
    g_list_free_full(selection, g_object_unref);
  }
}

TEST(NautilusModule, BindsOurDomainKeepsNautilussAndSpeaksThePersonsLanguage) {
  ASSERT_NE(provider(), nullptr);
  EXPECT_EQ(domainAfterLoad, "nautilus");
  // The build's module reads the catalogues where cmake --install puts them; an installed one
  // (CORVALIN_NAUTILUS_MODULE) where its package put them.
  const std::string binding = FinderTests::corvalinBinding();
  if (g_getenv("CORVALIN_NAUTILUS_MODULE") == nullptr) {
    EXPECT_EQ(binding, CORVALIN_INSTALLED_LOCALEDIR);
  } else {
    // The package's prefix is not known here, so only the end of the folder is compared.
    EXPECT_TRUE(binding.ends_with("/share/locale")) << binding;
  }
  // Five files rather than three, to reach another plural form: Polish has "3 obrazy" but "5
  // obrazów", and Russian "3 изображения" but "5 изображений".
  struct Case {
    const char* locale;
    std::vector<std::string> labels;  // the top entry, then the submenu
  } cases[] = {
      {"de_DE.UTF-8",
       {"Mit Corvalin umwandeln", "5 PNG-Bilder", "jpg — JPEG", "webp — WebP",
        "jpg+web — JPEG fürs Web", "pdf — Ein PDF", "──────", "Anderes Format…",
        "Zuerst erklären…"}},
      {"pl_PL.UTF-8",
       {"Konwertuj w programie Corvalin", "5 obrazów PNG", "jpg — JPEG", "webp — WebP",
        "jpg+web — JPEG do internetu", "pdf — Jeden plik PDF", "──────", "Inny format…",
        "Najpierw wyjaśnij…"}},
      {"ru_RU.UTF-8",
       {"Преобразовать с помощью Corvalin", "5 изображений PNG", "jpg — JPEG", "webp — WebP",
        "jpg+web — JPEG для интернета", "pdf — Один файл PDF", "──────", "Другой формат…",
        "Сначала объяснить…"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // Lives for one pass of the loop: its destructor restores the C locale and the module's
    // binding before the next language is set. The binding check has to come before this loop, as
    // this object rebinds the domain.
    FinderTests::InLanguage language(c.locale);
    ASSERT_TRUE(language.ok()) << "locale not generated (scripts/setup.sh)";
    GList* selection = files({"file:///tmp/a.png", "file:///tmp/b.png", "file:///tmp/c.png",
                              "file:///tmp/d.png", "file:///tmp/e.png"});
    GList* items = nautilus_menu_provider_get_file_items(provider(), selection);
    const auto tree = walk(items);
    ASSERT_EQ(tree.size(), 1u);
    std::vector<std::string> labels{tree[0].label};
    for (const auto& node : tree[0].children) labels.push_back(node.label);
    EXPECT_EQ(labels, c.labels);
    nautilus_menu_item_list_free(items);
    g_list_free_full(selection, g_object_unref);
  }
  EXPECT_EQ(FinderTests::currentTextDomain(), "nautilus");
}

TEST(NautilusModule, NoMenuUnlessEveryItemIsALocalFile) {
  ASSERT_NE(provider(), nullptr);
  // One item that is not local, a local one mixed with one that is not, and no items at all.
  const std::vector<std::vector<std::string>> selections = {
      {"trash:///a.png"},
      {"file:///tmp/a.png", "trash:///b.png"},
      {},
  };
  for (const auto& uris : selections) {
    // back() on an empty vector is undefined, so the empty selection gets a name of its own.
    SCOPED_TRACE(uris.empty() ? "nothing" : uris.back());
    GList* selection = files(uris);
    EXPECT_EQ(nautilus_menu_provider_get_file_items(provider(), selection), nullptr);
    g_list_free_full(selection, g_object_unref);
  }
  GList* folder = files({"file:///tmp/"});
  EXPECT_EQ(nautilus_menu_provider_get_background_items(provider(), NAUTILUS_FILE_INFO(folder->data)),
            nullptr);
  g_list_free_full(folder, g_object_unref);
}

TEST(NautilusModule, ActivatedEntrySendsItsRequest) {
  ASSERT_NE(provider(), nullptr);
  std::vector<std::string> texts;
  // The test plays the converter: it keeps each text before trying to decode it, so an unreadable
  // one would still count, and answers readable ones with the request's own id. The callback holds
  // a reference to texts, so it must be removed before this function returns.
  const auto token = RequestChannel::addObserver(RequestChannel::requestName(), [&](std::string_view text) {
    texts.emplace_back(text);
    if (auto request = RequestChannel::decode<RequestChannel::Request>(text)) {
      RequestChannel::post(RequestChannel::Reply(request->id, RequestChannel::Reply::State::accepted, 1, {}));
    }
  });
  ASSERT_TRUE(token.has_value());

  GList* selection = files({"file:///tmp/My%20Photos/a.png", "file:///tmp/My%20Photos/b.png",
                            "file:///tmp/My%20Photos/c.png"});
  GList* items = nautilus_menu_provider_get_file_items(provider(), selection);
  // Nautilus drops its file list after building the menu; the entries must not depend on it.
  g_list_free_full(selection, g_object_unref);
  auto tree = walk(items);
  ASSERT_EQ(tree.size(), 1u);
  ASSERT_GE(tree[0].children.size(), 5u);
  ASSERT_EQ(tree[0].children[4].label, "pdf — One PDF");
  nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(tree[0].children[4].item));
  ASSERT_TRUE(FinderTests::runUntil([&] { return !texts.empty(); }, 30));
  const auto request = RequestChannel::decode<RequestChannel::Request>(texts[0]);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->action, RequestChannel::Action::combine);
  EXPECT_EQ(request->suffix, "pdf");
  // The request carries plain paths, not URIs: "%20" has become a space, and the order of the
  // selection is kept.
  EXPECT_EQ(request->paths, (std::vector<std::string>{"/tmp/My Photos/a.png", "/tmp/My Photos/b.png",
                                                      "/tmp/My Photos/c.png"}));
  // Activating the header or the separator does nothing.
  nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(tree[0].children[0].item));
  nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(tree[0].children[5].item));
  // Answered at once, so the dispatch stops at its first check: no re-post at 2 s.
  FinderTests::runFor(2.3);
  // Still one text, which covers both claims: the header and the separator sent nothing, and the
  // first request was not repeated.
  EXPECT_EQ(texts.size(), 1u);

  nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(tree[0].children[7].item));  // Explain First…
  ASSERT_TRUE(FinderTests::runUntil([&] { return texts.size() == 2; }, 30));
  const auto explain = RequestChannel::decode<RequestChannel::Request>(texts[1]);
  ASSERT_TRUE(explain.has_value());
  EXPECT_EQ(explain->action, RequestChannel::Action::palette);
  EXPECT_EQ(explain->suffix, "?");
  // Freed only after the last activation, because the tree borrows its items from this list.
  nautilus_menu_item_list_free(items);
  // Lets the second dispatch reach its first check and find its answer while the observer is still
  // in place.
  FinderTests::runFor(1.1);
  RequestChannel::removeObserver(*token);
}

}  // namespace
