// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinText/Translation.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#ifndef CORVALIN_LOCALEDIR
#define CORVALIN_LOCALEDIR "/usr/local/share/locale"
#endif

namespace CorvalinText {
namespace {

void bindTo(const char* folder) {
  bindtextdomain(domain, folder);
  bind_textdomain_codeset(domain, "UTF-8");
}

bool unset(const char* name) noexcept {
  const char* value = std::getenv(name);
  return value == nullptr || value[0] == '\0';
}

}  // namespace

const char* installedLocaleDir() noexcept { return CORVALIN_LOCALEDIR; }

void bindDomain() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { bindTo(installedLocaleDir()); });
}

void setUpProgram() noexcept {
  const char* picked = std::setlocale(LC_ALL, "");
  // A language named in LANGUAGE where no locale is set at all (a bare console or container,
  // POSIX): gettext would ignore it, as it does in the C locale, and the person would read English
  // they did not ask for. The C locale with UTF-8 characters honours it. A locale set to C on
  // purpose (LC_ALL=C, LANG=C) keeps every text English.
  if (picked != nullptr && std::strcmp(picked, "C") == 0 && !unset("LANGUAGE") && unset("LC_ALL") &&
      unset("LC_MESSAGES") && unset("LANG")) {
    std::setlocale(LC_ALL, "C.UTF-8");
  }
  // Numbers written for programs (engine arguments, JSON, timings) keep the C locale's decimal
  // point whatever the person's language.
  std::setlocale(LC_NUMERIC, "C");
  const char* folder = std::getenv("CORVALIN_LOCALEDIR");
  bindTo(folder != nullptr && folder[0] == '/' ? folder : installedLocaleDir());
  textdomain(domain);
}

const char* translate(const char* english) noexcept { return dgettext(domain, english); }

const char* plural(const char* singular, const char* pluralForm, unsigned long count) noexcept {
  return dngettext(domain, singular, pluralForm, count);
}

std::string format(const char* pattern, std::initializer_list<std::string> arguments) {
  const std::vector<std::string_view> args(arguments.begin(), arguments.end());
  const std::string_view text(pattern);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t next = 0;  // the argument an unnumbered conversion takes
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    // %[N$][length]conversion
    std::size_t j = i + 1;
    std::size_t number = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9' && number < 1000) {
      number = number * 10 + static_cast<std::size_t>(text[j] - '0');
      ++j;
    }
    bool numbered = false;
    if (number > 0 && j < text.size() && text[j] == '$') {
      numbered = true;
      ++j;
    } else {
      j = i + 1;
    }
    while (j < text.size() && (text[j] == 'l' || text[j] == 'z' || text[j] == 'j')) ++j;
    const bool known = j < text.size() && (text[j] == 's' || text[j] == 'u' || text[j] == 'd');
    const std::size_t index = numbered ? number - 1 : next;
    if (!known || index >= args.size()) {
      out += text[i++];
      continue;
    }
    out += args[index];
    if (!numbered) ++next;
    i = j + 1;
  }
  return out;
}

}  // namespace CorvalinText
