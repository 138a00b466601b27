// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: what a file-manager module takes from the libraries around it, read from the
// module file by nm, as the dynamic linker would resolve it in the host.
#pragma once

#include <glib.h>

#include <sstream>
#include <string>
#include <vector>

namespace FinderTests {

// The module's undefined dynamic symbols whose names start with prefix ("g_settings_").
inline std::vector<std::string> importedSymbols(const std::string& modulePath, const std::string& prefix) {
  const std::string command = "nm -D --undefined-only '" + modulePath + "'";
  gchar* output = nullptr;
  gint status = 0;
  std::vector<std::string> found;
  if (!g_spawn_command_line_sync(command.c_str(), &output, nullptr, &status, nullptr) || status != 0) {
    g_free(output);
    return {"(nm could not read " + modulePath + ")"};
  }
  std::istringstream lines(output);
  std::string kind, name;
  while (lines >> kind >> name) {
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  g_free(output);
  return found;
}

}  // namespace FinderTests
