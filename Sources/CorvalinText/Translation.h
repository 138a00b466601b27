// SPDX-License-Identifier: GPL-3.0-or-later
// The person's language: every text a person reads is looked up in one gettext domain,
// "corvalin", shared by the file-manager modules, the converter, its windows and the tool.
//
// The English text in the source is the message id. Where no catalogue holds a text, and always in
// the C locale or an English one, the lookup returns the English text unchanged, byte for byte.
//
// Two kinds of callers:
//   - a module loaded into a file manager calls bindDomain() from its init and looks texts up with
//     _() and plural() (dgettext and dngettext on our domain). It never calls textdomain() or
//     setlocale(): the process, its locale and its default domain belong to the host;
//   - a program (corvalin, corvalin-app, corvalin-palette) calls setUpProgram() first thing in
//     main(): the locale from the environment, our domain bound and made the default.
// Texts that machines read (JSON output, request and reply texts on the bus, journal lines) are
// never looked up.
//
// Marking, read by xgettext (po/CMakeLists.txt lists the keywords):
//   _("text")                      the text in the person's language;
//   N_("text")                     marks a text that is looked up later with _();
//   NP_("%lu file", "%lu files")   marks a pair that is looked up later with plural();
//   plural("%lu file", "%lu files", n)   the form for the count n (Polish and Russian have three).
// A comment starting "Translators:" just above a marked text goes into the template for them.
// Format texts use printf's numbered forms ("%1$lu %2$s") where a language may reorder them.
//
// Thread safety: bindDomain() and setUpProgram() may be called from any thread, any number of
// times; lookups may run on any thread. The returned texts live as long as the process.
#pragma once

#include <string>

namespace CorvalinText {

inline constexpr const char* domain = "corvalin";

// The folder holding <language>/LC_MESSAGES/corvalin.mo: the installed one, fixed at build time.
[[nodiscard]] const char* installedLocaleDir() noexcept;

// Binds the domain to the installed catalogues (UTF-8 output), once; the default domain is left
// alone. For modules inside a host.
void bindDomain() noexcept;

// For a program's main(): setlocale(LC_ALL, "") (C.UTF-8 where no locale is set at all but
// LANGUAGE names a language, which gettext would otherwise ignore), the domain bound and made the
// default. The
// catalogue folder is the installed one unless CORVALIN_LOCALEDIR names another (the build tree's
// catalogues, for tests and for running uninstalled).
void setUpProgram() noexcept;

// The text in the person's language (dgettext on our domain).
[[nodiscard]] const char* translate(const char* english) noexcept;

// The form of a count's text in the person's language (dngettext on our domain); in English the
// singular for 1 and the plural otherwise. Its signature is FinderMenu::PluralForm.
[[nodiscard]] const char* plural(const char* singular, const char* pluralForm,
                                 unsigned long count) noexcept;

// Fills a format text's conversions with the arguments given as texts: "%s", "%lu", "%d" and their
// numbered forms "%1$s" take the next or the numbered argument, "%%" is "%". Any other conversion,
// or a number past the arguments, is copied as it stands: a damaged translation shows as text,
// never reads memory it should not.
[[nodiscard]] std::string format(const char* pattern, std::initializer_list<std::string> arguments);

}  // namespace CorvalinText

#ifndef _
#define _(text) ::CorvalinText::translate(text)
#endif
#ifndef N_
#define N_(text) text
#endif
#ifndef NP_
#define NP_(singular, plural) singular, plural
#endif
