// SPDX-License-Identifier: GPL-3.0-or-later
// OfficeEngine: document conversions through headless LibreOffice.
//
// There are `workers` slots, each with its own profile folder (<profileRoot>/worker-N) and at most
// one office process; a conversion holds its slot's lock file (flock) while it runs, so threads
// and processes (the converter's isolated children) share the slots safely and never two offices
// share a profile. Where Debian's python3 with the UNO bridge is installed, a slot's office is
// kept warm between documents, also between the short-lived children that convert one document
// each: the office keeper (OfficeWorkerScript.h) runs in a session of its own, serves requests on
// a Unix socket in the slot's folder, and ends itself after keeperIdle without a request. Without
// the bridge every document is one `soffice --convert-to` run.
//
// The office never sees the person's folders: each document is hard-linked (copied where that
// cannot be) into its slot's inbox under a fixed name, converted into the slot's outbox, and the
// result moved out to the output path; inbox and outbox are emptied before and after every
// document. So an office confined once, when it starts, to its slot's folders (confinedFolders())
// serves every document of the session. Its profile, as a second line, refuses macros (highest
// security level, macros disabled), never updates links of a document (Writer and Calc), and
// follows no link a document makes to another file or address (linked pictures, HTML images,
// external relationships): links of a document from an untrusted place are blocked, and the
// profile trusts no place.
//
// Every conversion has a time limit: when it passes, or the conversion is cancelled, the slot's
// keeper and office are killed, the output is removed, and the next document starts a fresh
// office.
//
// Targets: "pdf" from every document; "docx", "odt", "rtf", "txt" from text documents (a web page
// is opened as one); "xlsx", "ods", "csv", "txt" from spreadsheets; "pptx", "odp" from
// presentations, and "txt" (each slide's text) from presentations and drawings; "docx" from a PDF
// (LibreOffice's PDF import), and so from spreadsheets, presentations and drawings too (their
// printed pages, through a PDF made first). combineToPDF joins documents converted one by one,
// with qpdf.
//
// Errors: OfficeError (see the factories). Thread safety: convert() may be called from several
// threads and processes; each call takes a free slot and waits for one when all are busy.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CorvalinApp {

class OfficeError final : public std::runtime_error {
 public:
  enum class Kind { notConvertible, unreadable, failed, cancelled, timedOut };
  // the office worker's own sentence, e.g. "LibreOffice cannot save a spreadsheet as “docx”"
  static OfficeError notConvertible(std::string text) {
    return {Kind::notConvertible, std::move(text)};
  }
  // "LibreOffice cannot open this file"
  static OfficeError unreadable() { return {Kind::unreadable, {}}; }
  // "LibreOffice failed: <detail>"
  static OfficeError failed(std::string detail) { return {Kind::failed, std::move(detail)}; }
  // "The conversion was cancelled"
  static OfficeError cancelled() { return {Kind::cancelled, {}}; }
  // "LibreOffice took longer than <n> s on this document"
  static OfficeError timedOut(std::string seconds) { return {Kind::timedOut, std::move(seconds)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  friend bool operator==(const OfficeError& a, const OfficeError& b) noexcept {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  OfficeError(Kind kind, std::string payload)
      : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}
  static std::string describe(Kind kind, const std::string& payload);
  Kind kind_;
  std::string payload_;
};

struct OfficeControl {
  const std::atomic<bool>* cancel = nullptr;
};

class OfficeEngine {
 public:
  struct Settings {
    std::string soffice;
    std::optional<std::string> python;  // with the UNO bridge: keeps offices warm
    std::optional<std::string> qpdf;
    std::string profileRoot;            // empty: $XDG_CACHE_HOME/corvalin/office
    std::size_t workers = 1;
    std::chrono::milliseconds timeLimit{std::chrono::minutes(3)};
    // The first start of an office with a new profile writes the profile: it gets this long.
    std::chrono::milliseconds startLimit{std::chrono::minutes(2)};
    std::uint64_t addressSpaceBytes = std::uint64_t{8} << 30;
    std::chrono::seconds keeperIdle{120};
  };
  using Control = OfficeControl;

  explicit OfficeEngine(Settings settings);
  OfficeEngine(const OfficeEngine&) = delete;
  OfficeEngine& operator=(const OfficeEngine&) = delete;

  // The engine of the programs in PATH with that many slots, or nothing when LibreOffice is not
  // installed.
  [[nodiscard]] static std::unique_ptr<OfficeEngine> find(std::size_t workers,
                                                          std::string profileRoot = {});

  // Converts source into output (which must not exist yet). A PDF source is read through the PDF
  // import. Throws OfficeError; on failure output is gone.
  void convert(const std::string& source, std::string_view target, const std::string& output,
               const Control& control = {});

  // Converts each source to PDF (PDF sources taken as they are) and joins them in order into
  // output. Throws OfficeError, or OfficeError::failed("qpdf is not installed").
  void combineToPDF(const std::vector<std::string>& sources, const std::string& output,
                    const Control& control = {});

  // The formats a document can be converted to, as (suffix, title), and those of a PDF.
  [[nodiscard]] static const std::vector<std::pair<std::string, std::string>>& documentTargets();
  [[nodiscard]] static const std::vector<std::pair<std::string, std::string>>& pdfTargets();

  // Whether slots keep their office running between documents.
  [[nodiscard]] bool keepsWarm() const noexcept { return settings_.python.has_value(); }
  // Ends every slot's warm office now (the engine starts them again when needed).
  void stopAll();

  [[nodiscard]] const Settings& settings() const noexcept { return settings_; }

  // What one slot's office (its keeper, or its one-shot office) needs of the person's file system,
  // for its confinement: it reads documents in the inbox and writes in the rest; nothing else of
  // the home folder. Plain paths; slot counts from 0.
  struct Folders {
    std::vector<std::string> read;       // the inbox
    std::vector<std::string> readWrite;  // the outbox, the profile, the office's home and
                                         // temporary folder (the keeper's socket lives there)
  };
  [[nodiscard]] Folders confinedFolders(std::size_t slot) const;

  // The settings written into every slot's profile before its office starts, as the lines of
  // LibreOffice's registrymodifications.xcu.
  [[nodiscard]] static std::vector<std::string> profileSettings();

  class Slot;  // a slot held for one conversion (defined in the source)

 private:
  static Folders foldersOf(const std::string& slotFolder);
  void convertWarm(Slot& slot, const std::string& document, std::string_view target,
                   const std::string& result, const Control& control);
  void startKeeper(Slot& slot, const Control& control);
  void convertCold(Slot& slot, const std::string& document, std::string_view target,
                   const std::string& result, const Control& control);

  Settings settings_;
};

}  // namespace CorvalinApp
