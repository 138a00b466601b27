// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Converters/MediaConverters.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "CorvalinApp/Converters/DocumentCheck.h"
#include "CorvalinApp/Process/EngineProcess.h"
#include "CorvalinApp/Engines/Engines.h"
#include "CorvalinApp/Process/Isolation.h"
#include "CorvalinApp/Engines/MediaEngine.h"
#include "CorvalinApp/Engines/OfficeEngine.h"
#include "CorvalinApp/Palette/PaletteCatalogue.h"
#include "CorvalinApp/Engines/TranscriptEngine.h"
#include "CorvalinBase/FileOps.h"
#include "CorvalinBase/Corvalin.h"
#include "CorvalinText/Translation.h"

namespace CorvalinApp {
namespace {

using CorvalinBase::FinderMenu::Target;
using CorvalinBase::RequestChannel::Action;
using CorvalinBase::RequestChannel::Item;
using CorvalinBase::RequestChannel::Request;
using CorvalinBase::RequestChannel::Status;

bool contains(const std::vector<std::pair<std::string, std::string>>& list,
              std::string_view suffix) {
  return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.first == suffix; });
}

std::vector<Target> asTargets(const std::vector<std::pair<std::string, std::string>>& list) {
  std::vector<Target> targets;
  for (const auto& [suffix, title] : list) targets.push_back({title, suffix});
  return targets;
}

// Every path of one kind.
bool allOf(std::span<const std::string> paths, InputKind kind) {
  return !paths.empty() && std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return inputKind(p) == kind;
  });
}

std::uint64_t sizeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

[[noreturn]] void rethrow(const MediaError& error) {
  if (error.isNotConvertible()) throw NotConverted(error.what());
  throw ConversionError(error.what());
}

// Limits of a child that decodes one file with FFmpeg: each conversion is bounded by the
// source's duration (MediaEngine::timeLimit), which only a decode can tell; the child's own bound
// follows the file's size.
Limits decodingLimits(const TaskSpec& task, std::uint64_t addressSpaceBytes,
                      double secondsPerMegabyte, double cpuPerWallSecond) {
  Limits limits;
  limits.addressSpaceBytes = addressSpaceBytes;
  const double megabytes = static_cast<double>(sizeOf(task.inputs.front())) / 1e6;
  limits.wallSeconds = 900 + secondsPerMegabyte * megabytes;
  limits.cpuSeconds = static_cast<std::uint64_t>(limits.wallSeconds * cpuPerWallSecond);
  return limits;
}

// Runs an FFmpeg-based engine into the staged output of that name, its progress and scratch
// files in the workspace, its errors as the converter's.
template <class Work>
void decode(Workspace& workspace, const std::string& outputName, const ConversionOptions& options,
            const Work& work) {
  const std::string output = workspace.output(outputName);
  MediaControl control;
  control.options = options;
  control.scratchRoot = workspace.directory();
  control.progress = [&workspace](double fraction) { workspace.progress(fraction); };
  try {
    work(output, control);
  } catch (const MediaError& error) {
    rethrow(error);
  }
}

[[noreturn]] void rethrow(const OfficeError& error) {
  if (error.kind() == OfficeError::Kind::notConvertible) throw NotConverted(error.what());
  throw ConversionError(error.what());
}

// ---- FFmpeg

class MediaConverter final : public Converter {
 public:
  std::string_view name() const override { return "media"; }

  std::optional<Verdict> accepts(const TaskSpec& task) const override {
    if (task.combine || task.inputs.size() != 1) return std::nullopt;
    const InputKind kind = inputKind(task.inputs.front());
    const bool video = kind == InputKind::movie && contains(MediaEngine::videoTargets(), task.suffix);
    const bool sound = kind == InputKind::audio && contains(MediaEngine::soundTargets(), task.suffix);
    if (!video && !sound) return std::nullopt;
    if (!Engines::detect().has(Engines::Engine::ffmpeg)) {
      return Verdict::refuse(
          Engines::missingReason(Engines::Engine::ffmpeg, video ? "Videos" : "Sound files"));
    }
    return Verdict::take();
  }

  std::vector<Target> targets(std::span<const std::string> paths) const override {
    if (allOf(paths, InputKind::movie)) return asTargets(MediaEngine::videoTargets());
    if (allOf(paths, InputKind::audio)) return asTargets(MediaEngine::soundTargets());
    return {};
  }

  Limits limits(const TaskSpec& task) const override {
    return decodingLimits(task, std::uint64_t{6} << 30, 20, 4);
  }

  void convert(const TaskSpec& task, Workspace& workspace) const override {
    const auto engine = MediaEngine::find();
    if (!engine) throw NotConverted(Engines::missingReason(Engines::Engine::ffmpeg, "Videos"));
    const std::string& source = task.inputs.front();
    // Named by what is made: a video kept at its smaller height is no "720p" one.
    MediaInfo info;
    try {
      info = engine->probe(source);
    } catch (const MediaError& error) {
      rethrow(error);
    }
    decode(workspace,
           PaletteCatalogue::outputName(source, MediaEngine::madeTarget(info, task.suffix)),
           task.options, [&](const std::string& output, const MediaControl& control) {
             engine->convert(info, source, task.suffix, output, control);
           });
  }
};

// ---- PocketSphinx

class TranscriptConverter final : public Converter {
 public:
  std::string_view name() const override { return "transcript"; }

  std::optional<Verdict> accepts(const TaskSpec& task) const override {
    if (task.combine || task.inputs.size() != 1 || task.suffix != "txt") return std::nullopt;
    if (inputKind(task.inputs.front()) != InputKind::audio) return std::nullopt;
    if (!TranscriptEngine::find()) {
      return Verdict::refuse(Engines::missingReason(Engines::Engine::transcript, "Sound files"));
    }
    return Verdict::take();
  }

  std::vector<Target> targets(std::span<const std::string> paths) const override {
    if (allOf(paths, InputKind::audio)) return {{"Transcript", "txt"}};
    return {};
  }

  Limits limits(const TaskSpec& task) const override {
    return decodingLimits(task, std::uint64_t{4} << 30, 60, 2);
  }

  void convert(const TaskSpec& task, Workspace& workspace) const override {
    const auto engine = TranscriptEngine::find();
    if (!engine) {
      throw NotConverted(Engines::missingReason(Engines::Engine::transcript, "Sound files"));
    }
    const std::string& source = task.inputs.front();
    decode(workspace, baseName(source) + ".txt", task.options,
           [&](const std::string& output, const MediaControl& control) {
             engine->transcribe(source, output, control);
           });
    // The model hears one language; the person learns which, with the transcript.
    workspace.note("Transcribed as " + std::string(TranscriptEngine::language) + " speech");
  }
};

// ---- LibreOffice

bool isPlainText(const std::string& path) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  const bool plain = type != nullptr && g_content_type_is_a(type, "text/plain") &&
                     !g_content_type_is_a(type, "text/rtf") &&
                     !g_content_type_is_a(type, "text/html") &&
                     !g_content_type_is_a(type, "text/csv");
  g_free(type);
  return plain;
}

// Documents the menu offers as such that LibreOffice does not open: why, for the person.
std::optional<std::string> unopenable(const std::string& path) {
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return std::nullopt;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(g_ascii_tolower(c));
  // Translators: why an e-book was not converted.
  if (extension == "epub") return std::string(N_("LibreOffice cannot open e-books (EPUB)"));
  return std::nullopt;
}

std::size_t processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

class OfficeConverter final : public Converter {
 public:
  std::string_view name() const override { return "office"; }

  std::optional<Verdict> accepts(const TaskSpec& task) const override {
    if (task.inputs.empty()) return std::nullopt;
    if (task.combine) {
      // "One PDF" of documents (PDFs among them are taken as they are).
      if (task.suffix != "pdf") return std::nullopt;
      bool anyDocument = false;
      for (const auto& input : task.inputs) {
        const InputKind kind = inputKind(input);
        if (kind != InputKind::document && kind != InputKind::pdf) return std::nullopt;
        if (auto reason = unopenable(input)) return Verdict::refuse(std::move(*reason));
        anyDocument = anyDocument || kind == InputKind::document;
      }
      if (!anyDocument) return std::nullopt;
      return available(true);
    }
    if (task.inputs.size() != 1) return std::nullopt;
    const InputKind kind = inputKind(task.inputs.front());
    if (kind == InputKind::pdf && task.suffix == "docx") return available(false);
    if (kind != InputKind::document || !contains(OfficeEngine::documentTargets(), task.suffix)) {
      return std::nullopt;
    }
    if (auto reason = unopenable(task.inputs.front())) return Verdict::refuse(std::move(*reason));
    // Text from plain text needs no office.
    if (task.suffix == "txt" && isPlainText(task.inputs.front())) return Verdict::take();
    return available(false);
  }

  std::vector<Target> targets(std::span<const std::string> paths) const override {
    if (allOf(paths, InputKind::document)) return asTargets(OfficeEngine::documentTargets());
    if (allOf(paths, InputKind::pdf)) return asTargets(OfficeEngine::pdfTargets());
    return {};
  }

  Limits limits(const TaskSpec& task) const override {
    Limits limits;
    limits.addressSpaceBytes = std::uint64_t{8} << 30;
    // Start, one time limit per document, and the join.
    limits.wallSeconds = 120 + 200.0 * static_cast<double>(task.inputs.size());
    limits.cpuSeconds = static_cast<std::uint64_t>(limits.wallSeconds * 2);
    // The office's slots (their locks, inboxes and outboxes) and its keeper's socket.
    limits.writableFolders = {std::string(g_get_user_cache_dir()) + "/corvalin/office"};
    limits.unixSockets = true;
    return limits;
  }

  void convert(const TaskSpec& task, Workspace& workspace) const override {
    const std::string& first = task.inputs.front();
    // A document that is not what its name says never reaches the office, which would open it as
    // something (random bytes as plain text) and call that a conversion.
    for (const auto& input : task.inputs) {
      if (auto problem = DocumentCheck::problem(input)) throw ConversionError(*problem);
    }
    if (!task.combine && task.suffix == "txt" && isPlainText(first)) {
      // A copy keeps the bytes, line endings included, exactly.
      const std::string output = workspace.output(baseName(first) + ".txt");
      try {
        CorvalinBase::FileOps::cloneOrCopy(first, output);
      } catch (const std::exception& error) {
        throw ConversionError(error.what());
      }
      return;
    }
    const auto engine = OfficeEngine::find(processors());
    if (!engine) throw NotConverted(Engines::missingReason(Engines::Engine::office, "Documents"));
    try {
      if (task.combine) {
        engine->combineToPDF(task.inputs, workspace.output(baseName(first) + ".pdf"));
      } else {
        engine->convert(first, task.suffix,
                        workspace.output(PaletteCatalogue::outputName(first, task.suffix)));
      }
    } catch (const OfficeError& error) {
      rethrow(error);
    }
    workspace.progress(1.0);
  }

 private:
  static Verdict available(bool joining) {
    const auto found = Engines::detect();
    if (!found.has(Engines::Engine::office)) {
      return Verdict::refuse(Engines::missingReason(Engines::Engine::office, "Documents"));
    }
    if (joining && !found.has(Engines::Engine::pdfJoin)) {
      return Verdict::refuse(Engines::missingReason(Engines::Engine::pdfJoin, "Documents"));
    }
    return Verdict::take();
  }
};

// ---- The palette

std::string paletteProgram() {
  const std::string self = selfExecutable();
  const auto slash = self.rfind('/');
  if (slash != std::string::npos) {
    const std::string beside = self.substr(0, slash + 1) + "corvalin-palette";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return EngineProcess::findProgram("corvalin-palette").value_or("");
}

bool hasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

std::vector<Item> answerAll(const Request& request, Status status, const std::string& message) {
  std::vector<Item> items;
  for (const auto& path : request.paths) items.emplace_back(path, status, message, std::vector<std::string>{});
  return items;
}

// Lists what the selection can be made into, shows the window and waits for the pick; then
// submits the conversion as a request of its own. The list names each output as it would be
// named now (which may probe videos), so it is made here, off the thread that answers requests.
void showAndSubmit(JobEngine& engine, Request request, std::shared_ptr<Registry> registry,
                   std::string program) {
  const bool explain = request.suffix && *request.suffix == "?";
  std::string input;
  try {
    const auto extra = registry->targets(request.paths);
    std::vector<Preset> presets;
    try {
      presets = PresetStore().list();
    } catch (const PresetError&) {
      // No schema: no presets to offer; the formats are offered all the same.
    }
    const auto entries = PaletteCatalogue::entries(request.paths, extra, presets, Settings::read());
    input = PaletteCatalogue::windowInput(request.paths, explain, entries).dump();
  } catch (const std::exception& error) {
    CorvalinBase::Corvalin::logger("palette").info("the formats could not be listed: " +
                                                    std::string(error.what()));
    return;
  }
  const std::string scratch = std::string(g_get_tmp_dir()) + "/corvalin-palette-" +
                              std::to_string(getpid()) + "-" + request.id + ".json";
  try {
    CorvalinBase::FileOps::durableWrite(input, scratch);
  } catch (const std::exception&) {
    return;
  }
  std::string picked;
  EngineProcess::Options options;
  options.stdinPath = scratch;
  options.limits.wallClock = std::chrono::hours(12);
  // A window of the person's session, opening no file of theirs: it needs the display and the
  // session's settings, so it is given the whole environment.
  options.environmentPassed = {"*"};
  options.onStdoutLine = [&picked](std::string_view line) { picked = std::string(line); };
  const auto outcome = EngineProcess::run({program}, options);
  ::unlink(scratch.c_str());
  const auto log = CorvalinBase::Corvalin::logger("palette");
  if (!outcome.succeeded() || picked.empty()) {
    log.info("palette closed without a pick: " + outcome.describe());
    return;
  }
  const Target target{"", picked};
  std::vector<std::string> items;
  for (const auto& p : request.paths) items.push_back(p);
  // A pick converts exactly as the menu entry would, combining where the menu would.
  std::string title;
  for (const auto& t : CorvalinBase::FinderMenu::targets(items)) {
    if (t.suffix == picked) title = t.title;
  }
  const auto merged = CorvalinBase::FinderMenu::combined({title, picked},
                                                         static_cast<std::int64_t>(items.size()));
  Request next(request.id + "-" + picked, merged ? Action::combine : Action::convert,
               request.paths, merged ? *merged : picked, request.quiet);
  log.info("palette picked " + picked);
  engine.submit(next);
}

}  // namespace

std::shared_ptr<const Converter> mediaConverter() { return std::make_shared<MediaConverter>(); }
std::shared_ptr<const Converter> transcriptConverter() {
  return std::make_shared<TranscriptConverter>();
}
std::shared_ptr<const Converter> officeConverter() { return std::make_shared<OfficeConverter>(); }

JobEngine::PaletteHandler paletteHandler(JobEngine& engine) {
  auto registry = std::make_shared<Registry>();
  registerBuiltInConverters(*registry);
  return [&engine, registry](const Request& request) {
    const std::string program = paletteProgram();
    if (program.empty()) {
      return answerAll(request, Status::notConverted,
                       "The format window is not installed (corvalin-palette)");
    }
    if (!hasDisplay()) {
      return answerAll(request, Status::notConverted,
                       "There is no display to show the window on");
    }
    const bool explain = request.suffix && *request.suffix == "?";
    std::thread(showAndSubmit, std::ref(engine), request, registry, program).detach();
    return answerAll(request, Status::waiting,
                     explain ? "Explaining the formats; nothing is converted before a pick"
                             : "Waiting for a format to be picked");
  };
}

}  // namespace CorvalinApp
