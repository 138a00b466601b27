// SPDX-License-Identifier: GPL-3.0-or-later
// EngineFiles: what every outside engine (FFmpeg, LibreOffice, PocketSphinx, qpdf) needs around
// the program it runs: the last line of the program's complaint, a private scratch folder removed
// on every path, and an output removed unless the conversion got to the end.
//
// Errors: only ScratchFolder throws, the engine's own error. Thread safety: values
// owned by one conversion; the functions are safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace CorvalinApp::EngineFiles {

// The last line of text, line endings at its end ignored ("a\nb\n" → "b"); whenEmpty when that
// line is empty.
[[nodiscard]] std::string lastLine(std::string_view text, std::string_view whenEmpty = "no message");

// A new folder "<parent>/<prefix>XXXXXX", readable by its owner only, removed with everything in
// it when this ends. An empty parent is the system's temporary folder.
class ScratchFolder {
 public:
  // Throws fail("cannot make a scratch folder in <parent>"), fail being the engine's factory of
  // its own error (MediaError::failed, OfficeError::failed).
  template <class Fail>
  ScratchFolder(std::string_view parent, std::string_view prefix, Fail fail) {
    if (!make(parent, prefix)) throw fail("cannot make a scratch folder in " + path_);
  }
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  // Makes the folder; on failure leaves the parent's path in path_ and answers false.
  bool make(std::string_view parent, std::string_view prefix);
  std::string path_;
};

// Removes the file at path when it ends, unless keep() was called first: the output of a
// conversion that failed, was cancelled or ran out of time is never left behind.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(std::string path) : path_(std::move(path)) {}
  ~RemoveUnlessKept();
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() noexcept { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace CorvalinApp::EngineFiles
