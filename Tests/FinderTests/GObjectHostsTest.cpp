// SPDX-License-Identifier: GPL-3.0-or-later
// The Nemo, Caja and Thunar modules loaded the way each host loads them, one table over the three:
// Nemo and Caja through a GTypeModule that opens the file with LAZY|LOCAL and calls the three
// entry points, as their module loaders do; Thunar through libthunarx's own provider module.
// The selection is a test implementation of all three hosts' file-info interfaces. No file
// manager, display or GTK initialisation is involved; a chosen entry sends its request on a
// private bus, where the test plays the converter.
#include <gio/gio.h>
#include <gmodule.h>
#include <libcaja-extension/caja-menu-provider.h>
#include <libnemo-extension/nemo-menu-provider.h>

extern "C" {
#include <thunarx/thunarx.h>
#define THUNARX_INSIDE_THUNARX_H
#include <thunarx/thunarx-provider-module.h>
#undef THUNARX_INSIDE_THUNARX_H
}

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CorvalinBase/RequestChannel.h"
#include "CorvalinBase/RequestChannelBus.h"
#include "FinderTests/FakeFiles.h"
#include "FinderTests/HostLanguage.h"
#include "FinderTests/MenuTree.h"
#include "FinderTests/ModuleImports.h"
#include "FinderTests/TestConverter.h"

namespace {

using namespace CorvalinBase;

// --- The selection: fake files answering all three hosts' file-info interfaces.

void fillNemo(NemoFileInfoInterface* iface) { FinderTests::fillFileInfo(iface); }
void fillCaja(CajaFileInfoIface* iface) { FinderTests::fillFileInfo(iface); }
void fillThunar(ThunarxFileInfoIface* iface) { FinderTests::fillFileInfo(iface); }

using FinderTests::FakeFile;
using FinderTests::FakeFileClass;
// One GObject type carries all three hosts' interfaces, so the same kind of fake file can be
// passed to any row of the hosts table. The interfaces are attached while fake_file_get_type
// registers the type.
G_DEFINE_TYPE_WITH_CODE(FakeFile, fake_file, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NEMO_TYPE_FILE_INFO, fillNemo)
                        G_IMPLEMENT_INTERFACE(CAJA_TYPE_FILE_INFO, fillCaja)
                        G_IMPLEMENT_INTERFACE(THUNARX_TYPE_FILE_INFO, fillThunar))
FINDER_TESTS_FAKE_FILE_FUNCTIONS()

// --- Nemo's and Caja's module loader: a GTypeModule over one file and its entry points.

struct HostModule {
  // Must stay the first field: load and unload receive a GTypeModule pointer and cast it straight
  // back to HostModule.
  GTypeModule parent;
  // Borrowed like prefix: loadTypeModule stores the caller's pointer and load reads it later, so
  // the string has to outlive the module object.
  const char* path;
  const char* prefix;  // "nemo_module_" or "caja_module_"
  GModule* library;
  // These three point into library and are filled by load, so they may be called only between a
  // successful load and the g_module_close in unload.
  void (*initialize)(GTypeModule*);
  void (*shutdown)();
  void (*listTypes)(const GType**, int*);
};
struct HostModuleClass {
  GTypeModuleClass parent;
};

// The macro declares host_module_init and host_module_class_init and registers the type on the
// first host_module_get_type call, which is why both functions must keep these exact names.
G_DEFINE_TYPE(HostModule, host_module, G_TYPE_TYPE_MODULE)

bool symbol(HostModule* module, const char* name, gpointer target) {
  // The prefix turns one lookup into either host's symbol: "nemo_module_" and "list_types" give
  // "nemo_module_list_types".
  const std::string full = std::string(module->prefix) + name;
  // The target is the address of one of the function pointer fields; g_module_symbol writes the
  // symbol's address through it.
  return g_module_symbol(module->library, full.c_str(), static_cast<gpointer*>(target)) != FALSE;
}

// Nothing to set here, as GObject hands out zeroed instances and loadTypeModule fills in path and
// prefix before the first use.
void host_module_init(HostModule*) {}
// GTypeModule calls load when its use count rises from zero and unload when it falls back to zero,
// so both are reached through g_type_module_use and g_type_module_unuse and not called directly.
void host_module_class_init(HostModuleClass* klass) {
  auto* moduleClass = G_TYPE_MODULE_CLASS(klass);
  moduleClass->load = [](GTypeModule* gmodule) -> gboolean {
    auto* module = reinterpret_cast<HostModule*>(gmodule);
    // LOCAL keeps each module's symbols out of the global lookup scope, which matters because this
    // process holds several host modules at once.
    module->library =
        g_module_open(module->path, static_cast<GModuleFlags>(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
    if (module->library == nullptr) return FALSE;
    // All three entry points are required. If one is missing the library is closed again and FALSE
    // makes g_type_module_use fail, so loadTypeModule returns nullptr.
    if (!symbol(module, "initialize", &module->initialize) ||
        !symbol(module, "shutdown", &module->shutdown) ||
        !symbol(module, "list_types", &module->listTypes)) {
      g_module_close(module->library);
      return FALSE;
    }
    // Runs before anyone asks for the type list, and receives the GTypeModule so that types can be
    // registered as belonging to it.
    module->initialize(gmodule);
    return TRUE;
  };
  moduleClass->unload = [](GTypeModule* gmodule) {
    auto* module = reinterpret_cast<HostModule*>(gmodule);
    // The shutdown code lives inside the library, so it has to run before the library is closed.
    module->shutdown();
    g_module_close(module->library);
  };
}

// The provider objects of a loaded module, one per listed type.
std::vector<GObject*> instantiate(const GType* types, int count) {
  std::vector<GObject*> providers;
  // The list ends at count or at the first zero type, whichever comes first.
  for (int i = 0; i < count && types[i] != 0; ++i) {
    // An instance of a dynamic type holds a use of its type module through the type system, which
    // is what lets the loaders below drop their own use.
    providers.push_back(static_cast<GObject*>(g_object_new(types[i], nullptr)));
  }
  return providers;
}

GObject* loadTypeModule(const char* path, const char* prefix) {
  // This object is deliberately not unreferenced: a GTypeModule has to exist for as long as the
  // types registered with it, which is the rest of the process.
  auto* module = static_cast<HostModule*>(g_object_new(host_module_get_type(), nullptr));
  // Both strings must be in place before g_type_module_use, because that call runs load, which
  // reads them.
  module->path = path;
  module->prefix = prefix;
  if (!g_type_module_use(G_TYPE_MODULE(module))) return nullptr;
  const GType* types = nullptr;
  int count = 0;
  module->listTypes(&types, &count);
  const auto providers = instantiate(types, count);
  // Gives back only the use taken above. The provider instances hold theirs, so the library stays
  // open while they live.
  g_type_module_unuse(G_TYPE_MODULE(module));
  // A module that lists no type or several also yields nullptr, so the tests' check for a provider
  // covers the number of listed types too.
  return providers.size() == 1 ? providers[0] : nullptr;
}

// Thunar joins the module name to its search folder: climb out of it to the built module.
ThunarxProviderModule* thunarModule() {
  // No slash is added between the climb and the module's path, so that path has to begin with one.
  // Going up from the root stays at the root, so surplus steps do no harm. The static makes
  // loadThunar and the resident check work on the same module object.
  static ThunarxProviderModule* module =
      thunarx_provider_module_new((std::string("../../../../../../..") + CORVALIN_THUNAR_MODULE).c_str());
  return module;
}

GObject* loadThunar() {
  // Follows the same order as loadTypeModule (use, list, instantiate, unuse), but libthunarx opens
  // the file and finds the entry points.
  if (!g_type_module_use(G_TYPE_MODULE(thunarModule()))) return nullptr;
  const GType* types = nullptr;
  gint count = 0;
  thunarx_provider_module_list_types(thunarModule(), &types, &count);
  const auto providers = instantiate(types, count);
  g_type_module_unuse(G_TYPE_MODULE(thunarModule()));
  return providers.size() == 1 ? providers[0] : nullptr;
}

// --- The three hosts, as rows.

struct Host {
  const char* name;
  const char* path;
  // Full symbol names, compared as an exact set with what the module exports; loading does not
  // read them.
  std::vector<std::string> entryPoints;
  // Called through provider(), which keeps the result; nullptr means the module could not be
  // loaded or did not list exactly one type.
  GObject* (*load)();
  // An empty menu is a null GList, which is what the tests for unsupported selections compare
  // with.
  GList* (*fileItems)(GObject* provider, GList* files);
  GList* (*backgroundItems)(GObject* provider, GObject* folder);
  GList* (*submenuItems)(GObject* menu);
  void (*freeItems)(GList* items);
  // True where menu items have a "separator" property. Where false, walkMenu must not ask for it,
  // and the tests expect a disabled entry with a drawn line as its label.
  bool realSeparator;

  GObject* provider() const;
};

// The order counts: the export test picks Thunar as hosts[2].
const Host hosts[] = {
    {"Nemo", CORVALIN_NEMO_MODULE,
     {"nemo_module_initialize", "nemo_module_list_types", "nemo_module_shutdown"},
     [] { return loadTypeModule(CORVALIN_NEMO_MODULE, "nemo_module_"); },
     [](GObject* p, GList* f) { return nemo_menu_provider_get_file_items(NEMO_MENU_PROVIDER(p), nullptr, f); },
     [](GObject* p, GObject* folder) {
       return nemo_menu_provider_get_background_items(NEMO_MENU_PROVIDER(p), nullptr,
                                                      NEMO_FILE_INFO(folder));
     },
     [](GObject* menu) { return nemo_menu_get_items(NEMO_MENU(menu)); }, nemo_menu_item_list_free,
     true},
    {"Caja", CORVALIN_CAJA_MODULE,
     {"caja_module_initialize", "caja_module_list_types", "caja_module_shutdown"},
     [] { return loadTypeModule(CORVALIN_CAJA_MODULE, "caja_module_"); },
     [](GObject* p, GList* f) { return caja_menu_provider_get_file_items(CAJA_MENU_PROVIDER(p), nullptr, f); },
     [](GObject* p, GObject* folder) {
       return caja_menu_provider_get_background_items(CAJA_MENU_PROVIDER(p), nullptr,
                                                      CAJA_FILE_INFO(folder));
     },
     [](GObject* menu) { return caja_menu_get_items(CAJA_MENU(menu)); }, caja_menu_item_list_free,
     false},
    // Thunar's public wrappers insist on a realized GtkWindow, which needs a display: the test calls
    // the interface's functions, as the wrappers do after their checks.
    {"Thunar", CORVALIN_THUNAR_MODULE,
     {"thunar_extension_initialize", "thunar_extension_list_types", "thunar_extension_shutdown"},
     loadThunar,
     [](GObject* p, GList* f) {
       auto* provider = THUNARX_MENU_PROVIDER(p);
       // Calls the interface slot directly with a null window, so the provider has to build its
       // menu without one.
       return THUNARX_MENU_PROVIDER_GET_IFACE(provider)->get_file_menu_items(provider, nullptr, f);
     },
     [](GObject* p, GObject* folder) -> GList* {
       auto* provider = THUNARX_MENU_PROVIDER(p);
       auto folderItems = THUNARX_MENU_PROVIDER_GET_IFACE(provider)->get_folder_menu_items;
       // The folder slot is optional in the interface; a provider that leaves it empty counts as
       // offering no background menu.
       return folderItems ? folderItems(provider, nullptr, THUNARX_FILE_INFO(folder)) : nullptr;
     },
     [](GObject* menu) { return thunarx_menu_get_items(THUNARX_MENU(menu)); },
     thunarx_menu_item_list_free, false},
};

// Each host's own text domain ("nemo"), and what the default domain was once its module had loaded.
std::string hostDomain(const Host& host) {
  gchar* lower = g_ascii_strdown(host.name, -1);
  std::string domain = lower;
  g_free(lower);
  return domain;
}
std::map<std::string, std::string>& domainAfterLoad() {
  static std::map<std::string, std::string> domains;
  return domains;
}

GObject* Host::provider() const {
  // Loaded once per host, as the host does at start; the provider lives to the end.
  static std::map<std::string, GObject*> loaded;
  auto found = loaded.find(name);
  if (found == loaded.end()) {
    // The file manager has made its own domain the default before it loads modules.
    const std::string domain = hostDomain(*this);
    textdomain(domain.c_str());
    GObject* provider = load();
    domainAfterLoad()[name] = FinderTests::currentTextDomain();
    found = loaded.emplace(name, provider).first;
  }
  return found->second;
}

::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new FinderTests::BusEnvironment);

using Node = FinderTests::MenuNode;

std::vector<Node> walk(const Host& host, GList* items) {
  // g_list_free releases the submenu's list cells and leaves the items' reference counts alone, so
  // the item pointers in the child nodes remain usable while the caller holds the menu.
  return FinderTests::walkMenu({host.submenuItems, g_list_free, host.realSeparator}, items);
}

// The built module's exported symbols, as the dynamic linker sees them.
std::set<std::string> exportedSymbols(const char* path) {
  // Without --defined-only, nm would also print undefined symbols, which have no address column
  // and would throw off the three-word parsing below.
  const std::string command = std::string("nm -D --defined-only ") + path;
  gchar* output = nullptr;
  gint status = 0;
  std::set<std::string> symbols;
  // If nm cannot be started the set stays empty, which then fails the comparison with the entry
  // points.
  if (!g_spawn_command_line_sync(command.c_str(), &output, nullptr, &status, nullptr)) return symbols;
  std::istringstream lines(output);
  std::string address, kind, name;
  while (lines >> address >> kind >> name) {
    // T marks global functions in the code section; a line such as "0000000000001139 T
    // nemo_module_shutdown" adds nemo_module_shutdown. Other kinds, weak symbols among them, are
    // left out of the comparison.
    if (kind == "T") symbols.insert(name);
  }
  g_free(output);
  return symbols;
}

TEST(GObjectHosts, LoadAndExportOnlyTheirEntryPoints) {
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.name);
    ASSERT_NE(host.provider(), nullptr) << "the module lists one menu-provider type";
    const auto exported = exportedSymbols(host.path);
    EXPECT_EQ(exported, std::set<std::string>(host.entryPoints.begin(), host.entryPoints.end()));
    // The module reads no settings, so a missing schema can never abort its host.
    EXPECT_EQ(FinderTests::importedSymbols(host.path, "g_settings_"), std::vector<std::string>{});
  }
  ASSERT_NE(hosts[2].provider(), nullptr);
  EXPECT_TRUE(thunarx_provider_plugin_get_resident(THUNARX_PROVIDER_PLUGIN(thunarModule())))
      << "Thunar keeps the module loaded";
}

TEST(GObjectHosts, MenusForTheSelectionKinds) {
  struct Entry {
    std::string label;
    bool sensitive;
  };
  // Every case ends with these two entries after the separator, whether or not a target precedes
  // them.
  const Entry other{"Other Format…", true}, explain{"Explain First…", true};
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    std::vector<Entry> expected;  // the separator's place is marked with an empty label
  } cases[] = {
      {"three PNG pictures",
       {"file:///tmp/My%20Photos/a.png", "file:///tmp/My%20Photos/b.png", "file:///tmp/My%20Photos/c.png"},
       {{"3 PNG pictures", false}, {"jpg — JPEG", true}, {"webp — WebP", true},
        {"jpg+web — JPEG for the web", true}, {"pdf — One PDF", true}, {"", false}, other, explain}},
      {"two ZIP files: no target",
       {"file:///tmp/a.zip", "file:///tmp/b.zip"}, {{"2 ZIP files", false}, {"", false}, other, explain}},
      {"one folder whose name has the mnemonic character: shown as itself",
       {"file:///tmp/holiday_2024/"},
       {{"holiday__2024", false}, {"zip — ZIP archive", true}, {"pdf — One PDF", true},
        {"gif — Animation", true}, {"", false}, other, explain}},
  };
  for (const auto& host : hosts) {
    ASSERT_NE(host.provider(), nullptr) << host.name;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(host.name) + ": " + c.name);
      GList* selection = files(c.selection);
      GList* items = host.fileItems(host.provider(), selection);
      const auto tree = walk(host, items);
      ASSERT_EQ(tree.size(), 1u);
      EXPECT_EQ(tree[0].label, "Convert with Corvalin");
      EXPECT_TRUE(tree[0].sensitive);
      // Has to stop the test on a mismatch, because the loop uses one index for both lists. The
      // PNG case expects eight children: a header, four targets, the separator and two closing
      // entries.
      ASSERT_EQ(tree[0].children.size(), c.expected.size());
      // Starts with the top item's name and gains one per child, so eight children must give nine
      // distinct names; a duplicate would leave the set smaller.
      std::set<std::string> names{tree[0].name};
      for (std::size_t i = 0; i < c.expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Node& node = tree[0].children[i];
        names.insert(node.name);
        EXPECT_EQ(node.name.find('/'), std::string::npos) << node.name;
        // The separator looks different per host: a true separator property with an empty label,
        // or a plain entry with a line of dashes. It must be insensitive in both forms.
        if (c.expected[i].label.empty()) {
          EXPECT_EQ(node.separator, host.realSeparator);
          EXPECT_EQ(node.label, host.realSeparator ? "" : "──────");
          EXPECT_FALSE(node.sensitive);
          continue;
        }
        EXPECT_EQ(node.label, c.expected[i].label);
        EXPECT_EQ(node.sensitive, c.expected[i].sensitive);
      }
      EXPECT_EQ(names.size(), c.expected.size() + 1) << "every name in the tree is unique";

      // Nemo and Caja find the chosen entry again by name in a fresh build for the same selection.
      GList* again = host.fileItems(host.provider(), selection);
      const auto rebuilt = walk(host, again);
      ASSERT_EQ(rebuilt.size(), 1u);
      for (std::size_t i = 0; i < rebuilt[0].children.size(); ++i) {
        EXPECT_EQ(rebuilt[0].children[i].name, tree[0].children[i].name);
      }
      host.freeItems(again);
      host.freeItems(items);
      g_list_free_full(selection, g_object_unref);
    }
  }
}

TEST(GObjectHosts, BindOurDomainKeepTheHostsAndSpeakThePersonsLanguage) {
  // The separator's place is marked with an empty label.
  struct Case {
    const char* locale;
    std::vector<std::string> labels;  // the top entry, then the submenu
  } cases[] = {
      {"de_DE.UTF-8",
       {"Mit Corvalin umwandeln", "3 PNG-Bilder", "jpg — JPEG", "webp — WebP",
        "jpg+web — JPEG fürs Web", "pdf — Ein PDF", "", "Anderes Format…", "Zuerst erklären…"}},
      {"pl_PL.UTF-8",
       {"Konwertuj w programie Corvalin", "3 obrazy PNG", "jpg — JPEG", "webp — WebP",
        "jpg+web — JPEG do internetu", "pdf — Jeden plik PDF", "", "Inny format…",
        "Najpierw wyjaśnij…"}},
      {"ru_RU.UTF-8",
       {"Преобразовать с помощью Corvalin", "3 изображения PNG", "jpg — JPEG", "webp — WebP",
        "jpg+web — JPEG для интернета", "pdf — Один файл PDF", "", "Другой формат…",
        "Сначала объяснить…"}},
      {"C",
       {"Convert with Corvalin", "3 PNG pictures", "jpg — JPEG", "webp — WebP",
        "jpg+web — JPEG for the web", "pdf — One PDF", "", "Other Format…", "Explain First…"}},
  };
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.name);
    ASSERT_NE(host.provider(), nullptr);
    EXPECT_EQ(domainAfterLoad()[host.name], hostDomain(host))
        << "loading the module left the host's default text domain alone";
    EXPECT_EQ(FinderTests::corvalinBinding(), CORVALIN_INSTALLED_LOCALEDIR)
        << "the module bound our domain to the installed catalogues";
    const std::string before = FinderTests::currentTextDomain();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.locale);
      FinderTests::InLanguage language(c.locale);
      ASSERT_TRUE(language.ok()) << "locale not generated (scripts/setup.sh)";
      GList* selection = files({"file:///tmp/a.png", "file:///tmp/b.png", "file:///tmp/c.png"});
      GList* items = host.fileItems(host.provider(), selection);
      const auto tree = walk(host, items);
      ASSERT_EQ(tree.size(), 1u);
      std::vector<std::string> labels{tree[0].label};
      for (const auto& node : tree[0].children) {
        labels.push_back(node.label == "──────" ? "" : node.label);
      }
      EXPECT_EQ(labels, c.labels);
      host.freeItems(items);
      g_list_free_full(selection, g_object_unref);
    }
    EXPECT_EQ(FinderTests::currentTextDomain(), before) << "building menus left it alone too";
  }
}

TEST(GObjectHosts, NoMenuUnlessEveryItemIsALocalFileNorForTheBackground) {
  // The second selection mixes a local file with one that is not, so a single foreign item has to
  // suppress the whole menu.
  const std::vector<std::vector<std::string>> selections = {
      {"trash:///a.png"},
      {"file:///tmp/a.png", "trash:///b.png"},
  };
  for (const auto& host : hosts) {
    ASSERT_NE(host.provider(), nullptr) << host.name;
    for (const auto& uris : selections) {
      SCOPED_TRACE(std::string(host.name) + ": " + uris.back());
      GList* selection = files(uris);
      EXPECT_EQ(host.fileItems(host.provider(), selection), nullptr);
      g_list_free_full(selection, g_object_unref);
    }
    GList* folder = files({"file:///tmp/"});
    EXPECT_EQ(host.backgroundItems(host.provider(), G_OBJECT(folder->data)), nullptr) << host.name;
    g_list_free_full(folder, g_object_unref);
  }
}

TEST(GObjectHosts, ChosenEntrySendsItsRequest) {
  FinderTests::AnsweringConverter converter;
  ASSERT_TRUE(converter.observing());
  auto& texts = converter.texts;
  // The requests received for this host, each once: a dispatch whose answer a loaded machine
  // delivers after the first check posts its request again, under the same id, even once the next
  // host's turn has come.
  std::set<std::string> earlier;
  const auto requests = [&texts, &earlier] {
    std::vector<RequestChannel::Request> distinct;
    for (const auto& text : texts) {
      auto request = RequestChannel::decode<RequestChannel::Request>(text);
      if (!request || earlier.contains(request->id)) continue;
      const bool seen = std::any_of(distinct.begin(), distinct.end(),
                                    [&](const auto& r) { return r.id == request->id; });
      if (!seen) distinct.push_back(std::move(*request));
    }
    return distinct;
  };
  const std::vector<std::string> paths = {"/tmp/My Photos/a.png", "/tmp/My Photos/b.png",
                                          "/tmp/My Photos/c.png"};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.name);
    ASSERT_NE(host.provider(), nullptr);
    texts.clear();
    GList* selection = files({"file:///tmp/My%20Photos/a.png", "file:///tmp/My%20Photos/b.png",
                              "file:///tmp/My%20Photos/c.png"});
    GList* items = host.fileItems(host.provider(), selection);
    // The host drops its file list after building the menu; the entries must not depend on it.
    g_list_free_full(selection, g_object_unref);
    const auto tree = walk(host, items);
    ASSERT_EQ(tree.size(), 1u);
    ASSERT_EQ(tree[0].children.size(), 8u);
    ASSERT_EQ(tree[0].children[4].label, "pdf — One PDF");
    g_signal_emit_by_name(tree[0].children[4].item, "activate");
    ASSERT_TRUE(FinderTests::runUntil([&] { return !requests().empty(); }, 30));
    const auto request = requests()[0];
    EXPECT_EQ(request.action, RequestChannel::Action::combine);
    EXPECT_EQ(request.suffix, "pdf");
    EXPECT_EQ(request.paths, paths);

    // Choosing the header or the separator does nothing (Thunar 4.18 lets them be clicked).
    g_signal_emit_by_name(tree[0].children[0].item, "activate");
    g_signal_emit_by_name(tree[0].children[5].item, "activate");
    g_signal_emit_by_name(tree[0].children[7].item, "activate");  // Explain First…
    ASSERT_TRUE(FinderTests::runUntil([&] { return requests().size() >= 2; }, 30));
    FinderTests::runFor(0.2);
    ASSERT_EQ(requests().size(), 2u);
    const auto explain = requests()[1];
    EXPECT_EQ(explain.action, RequestChannel::Action::palette);
    EXPECT_EQ(explain.suffix, "?");
    EXPECT_EQ(explain.paths, paths);
    for (const auto& request : requests()) earlier.insert(request.id);
    host.freeItems(items);
  }
  FinderTests::runFor(1.1);  // every dispatch was answered and stops at its first check
}

}  // namespace
