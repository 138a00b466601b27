// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Engines/EngineFiles.h"

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace CorvalinApp::EngineFiles {

// Three helpers for running an outside program. lastLine() cuts the final complaint out of its
// output, ScratchFolder owns a folder, and RemoveUnlessKept owns an output file; the two owners
// clean up in their destructors, so an exception cleans up as well.
std::string lastLine(std::string_view text, std::string_view whenEmpty) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto newline = text.rfind('\n');
  const std::string_view line = newline == std::string_view::npos ? text : text.substr(newline + 1);
  return std::string(line.empty() ? whenEmpty : line);
}

bool ScratchFolder::make(std::string_view parent, std::string_view prefix) {
  const std::string base = parent.empty() ? std::string(g_get_tmp_dir()) : std::string(parent);
  std::string pattern = base + "/" + std::string(prefix) + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    // The constructor throws on false, so the destructor, which deletes path_ recursively, does
    // not run on the parent.
    path_ = base;
    return false;
  }
  path_ = std::move(pattern);
  return true;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RemoveUnlessKept::~RemoveUnlessKept() {
  if (!kept_) ::unlink(path_.c_str());
}

}  // namespace CorvalinApp::EngineFiles
