// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinText/Translation.h"

#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <string>

namespace {

// Checks the gettext layer from both ends: filling arguments into a translated pattern, and
// choosing the catalogue, locale and plural form that pattern comes from. The formatting cases
// need no locale. The other tests change the process-wide text domain, catalogue binding and
// locale, so the plural test puts locale and binding back at its end.
TEST(Translation, FormatFillsOnlyTheConversionsItKnows) {
  struct Case {
    const char* pattern;
    // Arguments arrive as text, so %lu and %d insert "3" and "40" verbatim. In "%s %s %3$s" with
    // one argument, the first %s takes "a" and the other two stay as written.
    std::initializer_list<std::string> arguments;
    std::string expected;
  } cases[] = {
      {"option %s needs a value", {"--tag"}, "option --tag needs a value"},
      {"%1$s of %2$s", {"2", "5"}, "2 of 5"},
      {"%2$s, dann %1$s", {"a", "b"}, "b, dann a"},  // a translation may reorder
      {"%s and %s", {"a", "b"}, "a and b"},
      {"%lu files, %d%%", {"3", "40"}, "3 files, 40%"},
      // A damaged translation: a conversion past the arguments, an unknown one, a lone "%".
      {"%s %s %3$s", {"a"}, "a %s %3$s"},
      {"%n%x %", {"a"}, "%n%x %"},
      {"%0$s %99999999999999999999$s", {"a"}, "%0$s %99999999999999999999$s"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(CorvalinText::format(c.pattern, c.arguments), c.expected);
  }
}

TEST(Translation, BindingLeavesTheDefaultDomainAlone) {
  // Stands in for a host program's own domain; if bindDomain called textdomain itself, the later
  // query would return another name.
  textdomain("some-host");
  CorvalinText::bindDomain();
  EXPECT_STREQ(textdomain(nullptr), "some-host");
  // A null directory only queries the binding, so this reads what bindDomain set.
  EXPECT_STREQ(bindtextdomain(CorvalinText::domain, nullptr), CORVALIN_INSTALLED_LOCALEDIR);
  EXPECT_STREQ(CorvalinText::installedLocaleDir(), CORVALIN_INSTALLED_LOCALEDIR);
}

// The count forms of the build's catalogues, in real locales: the forms are those each language's
// grammar gives (Polish 21 takes the form of 5, Russian 21 the form of 1).
TEST(Translation, PluralFormsPerLanguage) {
  bindtextdomain(CorvalinText::domain, CORVALIN_BINARY_DIR "/locale");
  struct Case {
    const char* locale;
    // Selects the form but is not inserted: the expected strings keep their %lu. Polish 12 goes
    // with 5 although 22 goes with 2, and French 0 is singular.
    unsigned long count;
    const char* expected;
  } cases[] = {
      {"pl_PL.UTF-8", 1, "%lu katalog"},   {"pl_PL.UTF-8", 2, "%lu katalogi"},
      {"pl_PL.UTF-8", 5, "%lu katalogów"}, {"pl_PL.UTF-8", 12, "%lu katalogów"},
      {"pl_PL.UTF-8", 21, "%lu katalogów"}, {"pl_PL.UTF-8", 22, "%lu katalogi"},
      {"ru_RU.UTF-8", 1, "%lu папка"},     {"ru_RU.UTF-8", 2, "%lu папки"},
      {"ru_RU.UTF-8", 5, "%lu папок"},     {"ru_RU.UTF-8", 11, "%lu папок"},
      {"ru_RU.UTF-8", 21, "%lu папка"},    {"ru_RU.UTF-8", 22, "%lu папки"},
      {"fr_FR.UTF-8", 0, "%lu dossier"},   {"fr_FR.UTF-8", 2, "%lu dossiers"},
      {"de_DE.UTF-8", 1, "%lu Ordner"},    {"C", 1, "%lu folder"},
      {"C", 0, "%lu folders"},             {"C", 22, "%lu folders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.count));
    // A failed setlocale keeps the previous locale, so going on would compare against the wrong
    // language.
    ASSERT_NE(std::setlocale(LC_ALL, c.locale), nullptr) << "locale not generated (scripts/setup.sh)";
    EXPECT_STREQ(CorvalinText::plural("%lu folder", "%lu folders", c.count), c.expected);
  }
  std::setlocale(LC_ALL, "C");
  // In the C locale gettext returns the message itself, even with the build's catalogues still
  // bound.
  EXPECT_STREQ(CorvalinText::translate("Other Format…"), "Other Format…");
  bindtextdomain(CorvalinText::domain, CorvalinText::installedLocaleDir());
}

}  // namespace
