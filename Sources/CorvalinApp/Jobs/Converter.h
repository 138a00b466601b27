// SPDX-License-Identifier: GPL-3.0-or-later
// Converter: what one kind of conversion provides to the job engine, and the registry that picks
// the converter for a task.
//
// A request becomes a job of tasks (JobEngine.h): a `convert` request gives one task per path, a
// `combine` request one task holding every path. For each task the engine asks the registry for
// the first converter whose accepts() takes it; a converter that does not know the task answers
// nothing and the next one is asked. When none takes it, the item is answered "not-converted" with
// the registry's reason ("Sound files are converted by the media engine, which is not installed").
//
// convert() never runs in the converter application itself: it runs in a child process of its own
// (Isolation.h), with limits on memory, CPU and wall-clock time and no inherited descriptors. It
// writes its outputs into the task's workspace, a private staging folder beside the destination;
// the engine moves them next to the sources under free names (Outputs.h) only once the child has
// ended well. So a converter never chooses a final path, never overwrites anything, and a child
// that crashes or hangs leaves nothing behind.
//
// Errors: convert() reports a failure by throwing ConversionError, whose text is shown to a person
// ("the picture is damaged: …"), and a refusal found only while reading by throwing NotConverted.
// Anything else it throws is reported as a failure with its what() text.
//
// Thread safety: converters are immutable once registered; accepts() and targets() may be called
// from any thread. The registry is filled before the engine starts and read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CorvalinApp/Jobs/Settings.h"
#include "CorvalinBase/FinderMenu.h"

namespace CorvalinApp {

// What an input is, as far as choosing a converter goes; read from the file system (a folder, a
// missing entry), the rest by name exactly as the menu classifies it (FinderMenu::kind), so that
// every target the menu offers reaches the converter that makes it.
enum class InputKind { picture, movie, audio, pdf, document, folder, other, missing };

// The kind of the entry at path: missing when its status query fails, folder for a folder (not a
// link to one), else the menu's kind of its name. Never throws.
[[nodiscard]] InputKind inputKind(const std::string& path) noexcept;

// One unit of work: the sources of one output (or of one set of outputs).
struct TaskSpec {
  std::vector<std::string> inputs;  // absolute paths; one for convert, every path for combine
  std::string suffix;               // the format token: "jpg", "jpg+web", "pdf", "zip", "png", …
  bool combine = false;             // a combine request: every input into one output
  std::string destination;          // the folder the outputs will be placed in (set by the engine)
  std::string workspace;            // the staging folder convert() writes into (set by the engine)
  ConversionOptions options;        // quality and metadata, from the preferences or a preset


  [[nodiscard]] nlohmann::json json() const;
  // Throws nlohmann::json::exception when a key is missing or has the wrong type, and
  // std::invalid_argument for options out of range ("options" itself may be missing).
  [[nodiscard]] static TaskSpec fromJSON(const nlohmann::json& object);
  friend bool operator==(const TaskSpec&, const TaskSpec&) = default;
};

// A failure while converting, in words for a person: "the picture is damaged".
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A task the converter will not do after all, with the reason in words for a person.
class NotConverted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits for the child process that runs one task.
struct Limits {
  std::uint64_t addressSpaceBytes = 3ull << 30;  // RLIMIT_AS (not applied under AddressSanitizer)
  std::uint64_t cpuSeconds = 600;                // RLIMIT_CPU
  double wallSeconds = 900;                      // killed after this long
  std::uint64_t fileSizeBytes = 64ull << 30;     // RLIMIT_FSIZE: the largest file it may write
  // What the child may reach beyond reading its inputs and writing its workspace (Confinement.h):
  // folders it may write (made before it starts), and whether it may make Unix sockets.
  std::vector<std::string> writableFolders{};
  bool unixSockets = false;
};

// The child's side of a task: where outputs go and how progress is told.
class Workspace {
 public:
  using ProgressSink = std::function<void(double fraction)>;
  Workspace(std::string directory, ProgressSink progress);

  // The staging path for an output that is to be named `name` beside the sources ("b.jpg",
  // "b (web).jpg", a folder "b"). The name is recorded as an output; naming it twice returns the
  // same path once. Throws ConversionError for a name that is empty, ".", "..", or holds "/".
  [[nodiscard]] std::string output(const std::string& name);

  // The staging folder itself, for scratch files that are not outputs (removed with it).
  [[nodiscard]] const std::string& directory() const noexcept { return directory_; }

  // Tells the parent how far the task is, from 0 to 1. Cheap; call it as often as convenient.
  void progress(double fraction);

  // A remark for the person, shown with the converted item ("2 links were left out"). The last
  // one given counts.
  void note(std::string text) { note_ = std::move(text); }
  [[nodiscard]] const std::string& noteText() const noexcept { return note_; }

  // The recorded output names, in the order of their first output() call.
  [[nodiscard]] const std::vector<std::string>& outputs() const noexcept { return outputs_; }

 private:
  std::string directory_;
  ProgressSink progress_;
  std::vector<std::string> outputs_;
  std::string note_;
  double lastProgress_ = -1;
};

// The answer of accepts(): the converter takes the task, or refuses it with a reason.
struct Verdict {
  bool accepted = true;
  std::string reason;  // for a refusal, in words for a person
  static Verdict take() { return {true, {}}; }
  static Verdict refuse(std::string reason) { return {false, std::move(reason)}; }
};

class Converter {
 public:
  virtual ~Converter() = default;

  // A short name for logs: "pictures", "pdf", "archive".
  [[nodiscard]] virtual std::string_view name() const = 0;

  // Nothing when the task is not of this converter's kind (the registry asks the next one);
  // otherwise whether it takes the task. Called in the converter application, before any child is
  // started: it may look at the inputs' kinds and names, but must not decode them.
  [[nodiscard]] virtual std::optional<Verdict> accepts(const TaskSpec& task) const = 0;

  // The targets this converter can make for a selection, in the menu's form, for windows that
  // offer formats beyond the menu's. Empty when the selection is not of its kind.
  [[nodiscard]] virtual std::vector<CorvalinBase::FinderMenu::Target> targets(
      std::span<const std::string> paths) const = 0;

  // Limits of the child process for this task.
  [[nodiscard]] virtual Limits limits(const TaskSpec&) const { return {}; }

  // Runs in the isolated child: reads task.inputs, writes every output through
  // workspace.output(name). Throws ConversionError or NotConverted (see above).
  virtual void convert(const TaskSpec& task, Workspace& workspace) const = 0;
};

class Registry {
 public:
  // Adds a converter after those already registered (asked in registration order).
  void add(std::shared_ptr<const Converter> converter);

  // The first converter that does not answer nothing to accepts(), with its verdict; nothing when
  // none knows the task.
  struct Choice {
    const Converter* converter = nullptr;
    Verdict verdict;
  };
  [[nodiscard]] std::optional<Choice> choose(const TaskSpec& task) const;

  // The converter with this name, or nullptr.
  [[nodiscard]] const Converter* named(std::string_view name) const;

  // Every registered converter's targets for the selection, without repeated suffixes.
  [[nodiscard]] std::vector<CorvalinBase::FinderMenu::Target> targets(
      std::span<const std::string> paths) const;

  // Why a task that no converter knows is not converted, in words for a person.
  [[nodiscard]] static std::string noConverterReason(const TaskSpec& task);

 private:
  std::vector<std::shared_ptr<const Converter>> converters_;
};

// Adds the converters built into this application (pictures, PDF, archives) to a registry.
void registerBuiltInConverters(Registry& registry);

// A name for an output made from a source: the source's last path component without its
// extension ("/a/b.tar.gz" → "b.tar", "/a/Folder" → "Folder", "/a/.bashrc" → ".bashrc").
[[nodiscard]] std::string baseName(std::string_view path);

// The last path component ("/a/b.png" → "b.png"), a trailing "/" ignored.
[[nodiscard]] std::string lastComponent(std::string_view path);

}  // namespace CorvalinApp
