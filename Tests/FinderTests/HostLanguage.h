// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: the test process plays a file manager that owns the process's gettext state (its
// locale and its own default text domain), and shows our modules' menus in a language.
#pragma once

#include <libintl.h>

#include <clocale>
#include <string>

namespace FinderTests {

// The process's default text domain, as a file manager sets its own before it loads modules.
inline std::string currentTextDomain() { return textdomain(nullptr); }

// Where the corvalin domain is bound now (nothing bound: gettext's default folder).
inline std::string corvalinBinding() {
  const char* folder = bindtextdomain("corvalin", nullptr);
  return folder != nullptr ? folder : "";
}

// While alive: the locale is the given one and the corvalin domain reads the build tree's
// catalogues, standing in for the installed ones. Afterwards: the C locale and the binding the
// module made.
class InLanguage {
 public:
  explicit InLanguage(const char* locale) : binding_(corvalinBinding()) {
    bindtextdomain("corvalin", CORVALIN_BINARY_DIR "/locale");
    ok_ = std::setlocale(LC_ALL, locale) != nullptr;
  }
  ~InLanguage() {
    std::setlocale(LC_ALL, "C");
    if (!binding_.empty()) bindtextdomain("corvalin", binding_.c_str());
  }
  InLanguage(const InLanguage&) = delete;
  InLanguage& operator=(const InLanguage&) = delete;

  // False when the locale is not generated on this machine (scripts/setup.sh generates it).
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string binding_;
  bool ok_ = false;
};

}  // namespace FinderTests
