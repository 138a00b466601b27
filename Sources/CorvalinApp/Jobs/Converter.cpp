// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Jobs/Converter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace CorvalinApp {
namespace {

// What a person calls the items of a kind, for refusals.
std::string plural(InputKind kind) {
  // There is no default, so compilers can warn when a new kind is not handled; the return after
  // the switch serves values outside the enumeration.
  switch (kind) {
    case InputKind::picture: return "Pictures";
    case InputKind::movie: return "Videos";
    case InputKind::audio: return "Sound files";
    case InputKind::pdf: return "PDF documents";
    case InputKind::document: return "Documents";
    case InputKind::folder: return "Folders";
    case InputKind::other: return "Files of this kind";
    case InputKind::missing: return "Missing items";
  }
  return "Items";
}

}  // namespace

// lstat() does not follow links: a link to a folder is not a folder here, and a dangling link is
// not missing. When lstat() fails for whatever reason, the item counts as missing.
InputKind inputKind(const std::string& path) noexcept {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return InputKind::missing;
  if (S_ISDIR(status.st_mode)) return InputKind::folder;
  // Everything else is what the menu calls it, so that the converter takes what the menu offers.
  try {
    const std::string_view kind =
        CorvalinBase::FinderMenu::kind(CorvalinBase::FinderMenu::fileURL(path, false));
    if (kind == "image") return InputKind::picture;
    if (kind == "video") return InputKind::movie;
    if (kind == "audio") return InputKind::audio;
    if (kind == "pdf") return InputKind::pdf;
    if (kind == "document") return InputKind::document;
  } catch (const std::exception&) {
    // Out of memory while classifying: nothing known about it.
  }
  return InputKind::other;
}

// The form in which a task crosses to the child process; the keys must match those read by
// fromJSON().
nlohmann::json TaskSpec::json() const {
  return {{"inputs", inputs},
          {"suffix", suffix},
          {"combine", combine},
          {"destination", destination},
          {"workspace", workspace},
          {"options", options.json()}};
}

// at() and get() throw on a missing key or a wrong type, which runTaskChild() reports as a
// failure. Only the options may be absent and then keep their defaults.
TaskSpec TaskSpec::fromJSON(const nlohmann::json& object) {
  TaskSpec task;
  task.inputs = object.at("inputs").get<std::vector<std::string>>();
  task.suffix = object.at("suffix").get<std::string>();
  task.combine = object.at("combine").get<bool>();
  task.destination = object.at("destination").get<std::string>();
  task.workspace = object.at("workspace").get<std::string>();
  if (object.contains("options")) task.options = ConversionOptions::fromJSON(object.at("options"));
  return task;
}

Workspace::Workspace(std::string directory, ProgressSink progress)
    : directory_(std::move(directory)), progress_(std::move(progress)) {}

// Accepts a single path component only, so the result lies directly in the workspace: “b.jpg” in
// /w gives /w/b.jpg, while “a/b.jpg” is refused. The name is recorded when asked for, before a
// file exists, and asking twice lists it once.
std::string Workspace::output(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw ConversionError("an output cannot be named “" + name + "”");
  }
  if (std::find(outputs_.begin(), outputs_.end(), name) == outputs_.end()) outputs_.push_back(name);
  return directory_ + "/" + name;
}

void Workspace::progress(double fraction) {
  // A NaN would pass through clamp() and compare unequal to everything, so the filter below would
  // let it out.
  if (!std::isfinite(fraction)) return;
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Only whole percents travel: the parent has nothing to do with finer steps.
  if (std::floor(fraction * 100) == std::floor(lastProgress_ * 100)) return;
  lastProgress_ = fraction;
  if (progress_) progress_(fraction);
}

// The order of these calls is the order of preference in choose(), named() and targets(). The
// pointer must not be null, as they use it unchecked.
void Registry::add(std::shared_ptr<const Converter> converter) {
  converters_.push_back(std::move(converter));
}

std::optional<Registry::Choice> Registry::choose(const TaskSpec& task) const {
  for (const auto& converter : converters_) {
    // The first converter that accepts wins and later ones are not asked. The choice holds a plain
    // pointer, valid only while the converter stays alive, as it does in this registry.
    if (auto verdict = converter->accepts(task)) return Choice{converter.get(), std::move(*verdict)};
  }
  return std::nullopt;
}

const Converter* Registry::named(std::string_view name) const {
  for (const auto& converter : converters_) {
    if (converter->name() == name) return converter.get();
  }
  return nullptr;
}

std::vector<CorvalinBase::FinderMenu::Target> Registry::targets(
    std::span<const std::string> paths) const {
  std::vector<CorvalinBase::FinderMenu::Target> all;
  for (const auto& converter : converters_) {
    for (auto& target : converter->targets(paths)) {
      // A suffix offered by several converters appears once, as the earliest one describes it.
      const bool seen = std::any_of(all.begin(), all.end(), [&](const auto& known) {
        return known.suffix == target.suffix;
      });
      if (!seen) all.push_back(std::move(target));
    }
  }
  return all;
}

std::string Registry::noConverterReason(const TaskSpec& task) {
  if (task.inputs.empty()) return "there is nothing to convert";
  for (const auto& input : task.inputs) {
    // Every input is looked at before the kind is judged, so a vanished item is named even when it
    // is not the first. The kind then comes from the first input alone.
    if (inputKind(input) == InputKind::missing) return "“" + input + "” is not there any more";
  }
  const InputKind kind = inputKind(task.inputs.front());
  const std::string target = "“" + task.suffix + "”";
  // Videos, sound and documents have converters of their own, which refuse with the package to
  // install when their engine is missing: what reaches here is a target nobody makes.
  return plural(kind) + " cannot be converted to " + target;
}

// Trailing slashes are ignored, so “/a/b/” gives “b”. The root “/” gives an empty string.
std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string baseName(std::string_view path) {
  std::string name = lastComponent(path);
  const auto dot = name.rfind('.');
  // Only the last extension goes: “photo.tar.gz” becomes “photo.tar”. A dot at the very start is
  // part of the name, so “.profile” stays whole.
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  return name;
}

}  // namespace CorvalinApp
