// SPDX-License-Identifier: GPL-3.0-or-later
// corvalin presets: lists the converter's presets and moves them between machines as small JSON
// files (CorvalinApp/Jobs/Presets.h). An imported file is outside input: PresetFile::read checks
// every key and value, and nothing is stored unless the whole preset is sound.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include "CorvalinApp/Jobs/Presets.h"
#include "CorvalinApp/Palette/PaletteCatalogue.h"
#include "CorvalinTool/Command.h"

namespace CorvalinTool {

namespace {

using CorvalinApp::Preset;
using CorvalinApp::PresetStore;

// Lists, exports, imports and removes converter presets through a PresetStore, which the branch
// for each verb opens only after checking its operand count. runPresets first strips the options,
// then takes the first remaining word as the verb and leaves the rest as operands. Presets cross
// to and from JSON through PresetFile, with import reading its bytes through readBounded. Export
// and remove both resolve their NAME with found. Failures leave as exceptions, and the verb
// branches return 0.
constexpr const char* usage =
    "usage: corvalin presets list [--json]\n"
    "       corvalin presets export NAME [--output FILE]\n"
    "       corvalin presets import FILE [--name NAME]\n"
    "       corvalin presets remove NAME\n"
    "\n"
    "The converter's presets: named targets with settings of their own, kept in GSettings\n"
    "(app.corvalin.Corvalin.Preset at /app/corvalin/Corvalin/presets/ID/).\n"
    "\n"
    "  list            one line per preset: its id, its target, its name, and what it changes\n"
    "  export NAME     the preset with that id or name as a JSON file, on standard output\n"
    "  import FILE     stores the preset a file holds (\"-\": standard input); a file with an\n"
    "                  unknown key or a value out of range is refused with the reason\n"
    "  remove NAME     removes the preset with that id or name\n"
    "\n"
    "  --json          the list as one JSON array of preset files, each with its \"id\"\n"
    "  --output FILE   write the export to FILE instead of standard output\n"
    "  --name NAME     import under this name (when the file's name is taken here)\n";

// The bytes of a file or of standard input, at most limit + 1 of them: enough for the reader to
// refuse what is too large without holding it all.
std::string readBounded(const std::string& path, std::size_t limit) {
  // Standard input is duplicated so that the close calls below end only the copy and descriptor 0
  // stays open.
  const int fd = path == "-" ? dup(0) : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  std::string bytes;
  char chunk[16384];
  // The size is tested before each read, so the last one may pass the limit by up to a chunk. With
  // a limit of 65536, four full reads give exactly 65536 and the loop goes on; a fifth can bring
  // it to 81920, which ends it.
  while (bytes.size() <= limit) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int error = errno;
      close(fd);
      throw std::system_error(error, std::generic_category(), "cannot read " + path);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return bytes;
}

// Turns a failed lookup into an exception, so callers always hold a real preset.
Preset found(const PresetStore& store, const std::string& name) {
  const auto preset = store.find(name);
  if (!preset) throw CorvalinApp::PresetError::notFound(name);
  return *preset;
}

}  // namespace

int runPresets(Arguments args) {
  if (wantsHelp(args)) {
    std::cout << usage;
    return 0;
  }
  // Options are removed before the verb is read, so they may stand on either side of it: "--json
  // list" works like "list --json". The unknown-option check has to follow these three calls, or
  // it would refuse the very options they take.
  const bool json = takeFlag(args, "--json");
  const auto output = takeOption(args, "--output");
  const auto rename = takeOption(args, "--name");
  rejectUnknownOptions(args);
  if (args.empty()) throw UsageError("presets needs a verb: list, export, import or remove");
  const std::string verb = args.front();
  args.erase(args.begin());

  if (verb == "list") {
    if (!args.empty()) throw UsageError("presets list takes no operand");
    PresetStore store;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& preset : store.list()) {
      if (json) {
        // The export text is parsed back so that a list entry has the same fields as an exported
        // file, with the id set on top.
        auto entry = nlohmann::ordered_json::parse(CorvalinApp::PresetFile::write(preset));
        entry["id"] = preset.id;
        list.push_back(std::move(entry));
        continue;
      }
      const std::string changes = CorvalinApp::PaletteCatalogue::presetSettingsText(preset);
      // The tab before the changes belongs to the optional field, so a preset that changes nothing
      // gives three columns and no trailing tab.
      std::cout << preset.id << "\t" << preset.target << "\t" << preset.name
                << (changes.empty() ? "" : "\t" + changes) << "\n";
    }
    // Printed once after the loop, so an empty store still yields a valid "[]".
    if (json) printJSON(list);
    return 0;
  }
  if (verb == "export") {
    if (args.size() != 1) throw UsageError("presets export takes one NAME");
    PresetStore store;
    // The name is resolved and the text built before the output is opened, so an unknown preset
    // leaves no empty file behind.
    const std::string text = CorvalinApp::PresetFile::write(found(store, args.front()));
    if (!output) {
      std::cout << text;
      return 0;
    }
    // O_EXCL makes an existing path an error, so an export never overwrites a file.
    const int fd = open(output->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot create " + *output);
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Closed even when the write failed, and checked because some file systems report a write
    // error only at close.
    const bool closed = close(fd) == 0;
    if (!written || !closed) throw std::runtime_error("cannot write " + *output);
    return 0;
  }
  if (verb == "import") {
    if (args.size() != 1) throw UsageError("presets import takes one FILE");
    // Reading comes before the store is opened: a file that read refuses by throwing never reaches
    // create.
    Preset preset = CorvalinApp::PresetFile::read(readBounded(args.front(), 64 * 1024));
    if (rename) preset.name = *rename;
    PresetStore store;
    // The line printed below comes from the preset create returns, not from the file, so it shows
    // the id and name as stored.
    const Preset stored = store.create(std::move(preset));
    std::cout << "imported " << stored.id << "\t" << stored.target << "\t" << stored.name << "\n";
    return 0;
  }
  if (verb == "remove") {
    if (args.size() != 1) throw UsageError("presets remove takes one NAME");
    PresetStore store;
    store.remove(found(store, args.front()).id);
    return 0;
  }
  throw UsageError("presets has no verb “" + verb + "”: list, export, import or remove");
}

}  // namespace CorvalinTool
