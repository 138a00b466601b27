// SPDX-License-Identifier: GPL-3.0-or-later
// corvalin cfb: list, read and create compound files.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "CorvalinBase/CompoundFile.h"
#include "CorvalinBase/FileOps.h"
#include "CorvalinTool/Command.h"

namespace CorvalinTool {

namespace {

using CorvalinBase::CompoundFile;
using CorvalinBase::CompoundFileWriter;
namespace fs = std::filesystem;

constexpr const char* usage =
    "usage: corvalin cfb list [--json] FILE\n"
    "       corvalin cfb cat FILE PATH\n"
    "       corvalin cfb create OUT DIR\n"
    "\n"
    "list    the directory as a tree: index, name, kind and size of every entry\n"
    "cat     write a stream to stdout; PATH is names from the root joined by '/'\n"
    "        (for example ObjectPool/_1234/Contents, letter case ignored) or #INDEX\n"
    "create  write a compound file holding DIR's folders as storages and files as streams\n";

std::string kindName(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return "unallocated";
    case CompoundFile::kindStorage:
      return "storage";
    case CompoundFile::kindStream:
      return "stream";
    case CompoundFile::kindRoot:
      return "root";
    default:
      return "type " + std::to_string(kind);
  }
}

// Storages nested deeper than this are listed without their children: a crafted file can nest
// as deep as it has entries, and both this walk and the JSON writer recurse.
constexpr int maxDepth = 256;

// Entries reachable from the root, each once: a damaged file may link an entry from several
// storages or back to an ancestor.
nlohmann::ordered_json tree(const CompoundFile& file, std::int64_t index, std::vector<bool>& seen,
                            int depth = 0) {
  const auto& entry = file.entries()[static_cast<std::size_t>(index)];
  nlohmann::ordered_json node = {{"index", index},
                                 {"name", CorvalinBase::decodeUTF8(entry.name)},
                                 {"kind", kindName(entry.kind)},
                                 {"size", entry.size}};
  nlohmann::ordered_json children = nlohmann::ordered_json::array();
  for (const std::int64_t child : file.children(index)) {
    if (seen[static_cast<std::size_t>(child)]) continue;
    if (depth >= maxDepth) {
      std::cerr << "corvalin: storages nested deeper than " << maxDepth << " levels not shown\n";
      break;
    }
    seen[static_cast<std::size_t>(child)] = true;
    children.push_back(tree(file, child, seen, depth + 1));
  }
  if (entry.kind != CompoundFile::kindStream || !children.empty()) node["children"] = children;
  return node;
}

void printTree(const nlohmann::ordered_json& node, int depth) {
  std::string name = node["name"].get<std::string>();
  // Control characters (as in "\x05SummaryInformation") shown as \xNN.
  std::string shown;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  std::cout << std::string(static_cast<std::size_t>(depth) * 2, ' ')
            << node["index"].get<std::int64_t>() << "  " << shown << "  "
            << node["kind"].get<std::string>() << "  " << node["size"].get<std::int64_t>() << "\n";
  if (node.contains("children")) {
    for (const auto& child : node["children"]) printTree(child, depth + 1);
  }
}

int list(Arguments args) {
  const bool json = takeFlag(args, "--json");
  rejectUnknownOptions(args);
  if (args.size() != 1) throw UsageError("cfb list needs one FILE");
  const CompoundFile file{fs::path(args[0])};
  std::vector<bool> seen(file.entries().size());
  seen[0] = true;
  const auto root = tree(file, 0, seen);
  if (json) {
    printJSON(root);
  } else {
    printTree(root, 0);
  }
  return 0;
}

int cat(Arguments args) {
  rejectUnknownOptions(args);
  if (args.size() != 2) throw UsageError("cfb cat needs FILE and PATH");
  const CompoundFile file{fs::path(args[0])};
  const std::string& path = args[1];
  std::int64_t index = 0;
  if (!path.empty() && path[0] == '#') {
    try {
      std::size_t used = 0;
      index = std::stoll(path.substr(1), &used);
      if (used != path.size() - 1) throw std::invalid_argument(path);
    } catch (const std::logic_error&) {
      throw UsageError("not an entry index: " + path);
    }
  } else {
    std::size_t from = 0;
    while (from <= path.size()) {
      const std::size_t slash = std::min(path.find('/', from), path.size());
      const std::string name = path.substr(from, slash - from);
      from = slash + 1;
      if (name.empty()) continue;
      const auto found = file.find(name, index);
      if (!found) throw std::runtime_error("no entry “" + name + "” in " + args[0]);
      index = *found;
    }
  }
  // Written as it is read, so memory does not grow with the stream.
  file.readStream(index, [](std::span<const std::uint8_t> piece) {
    std::cout.write(reinterpret_cast<const char*>(piece.data()),
                    static_cast<std::streamsize>(piece.size()));
    if (!std::cout) throw std::runtime_error("write failed for standard output");
  });
  std::cout.flush();
  return 0;
}

// Folders become storages and regular files streams, in name order so the output is the same
// whatever order the file system lists them in. Symbolic links are not followed.
void addFolder(const std::shared_ptr<CompoundFileWriter::Node>& storage, const fs::path& folder) {
  std::vector<fs::directory_entry> items{fs::directory_iterator(folder), fs::directory_iterator()};
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& item : items) {
    const std::string name = item.path().filename().string();
    if (item.is_symlink()) continue;
    if (item.is_directory()) {
      addFolder(storage->add(CompoundFileWriter::Node::storage(name)), item.path());
    } else if (item.is_regular_file()) {
      storage->add(CompoundFileWriter::Node::stream(name, CorvalinBase::readWholeFile(item.path())));
    }
  }
}

int create(Arguments args) {
  rejectUnknownOptions(args);
  if (args.size() != 2) throw UsageError("cfb create needs OUT and DIR");
  if (!fs::is_directory(args[1])) throw std::runtime_error("not a folder: " + args[1]);
  CompoundFileWriter writer;
  addFolder(writer.root(), args[1]);
  // Through a temporary beside OUT, renamed over it: a failure never leaves half a file.
  CorvalinBase::FileOps::durableWrite(writer.data(), fs::absolute(args[0]).string());
  return 0;
}

}  // namespace

int runCfb(Arguments args) {
  if (args.empty() || wantsHelp(args)) {
    std::cout << usage;
    return args.empty() ? 1 : 0;
  }
  const std::string verb = args[0];
  args.erase(args.begin());
  if (verb == "list") return list(std::move(args));
  if (verb == "cat") return cat(std::move(args));
  if (verb == "create") return create(std::move(args));
  throw UsageError("unknown cfb subcommand “" + verb + "”");
}

}  // namespace CorvalinTool
