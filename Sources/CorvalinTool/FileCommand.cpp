// SPDX-License-Identifier: GPL-3.0-or-later
// corvalin hash, identity and unique: the file operations of the base library from the shell.
#include <iostream>
#include <string>

#include "CorvalinBase/FileOps.h"
#include "CorvalinTool/Command.h"

namespace CorvalinTool {

namespace {

namespace FileOps = CorvalinBase::FileOps;

constexpr const char* hashUsage =
    "usage: corvalin hash PATH…\n"
    "\n"
    "Prints the SHA-256 of each file in the form of sha256sum (digest, two spaces, path). For a\n"
    "folder it prints the canonical hash of the whole tree below it: every entry's relative path\n"
    "and kind, each file's size and content, and each link's target, in a fixed order. A FIFO,\n"
    "socket or device node is refused on its own and counts as an empty file inside a tree.\n";

constexpr const char* identityUsage =
    "usage: corvalin identity PATH…\n"
    "\n"
    "Prints the identity snapshot of each path (a link describes itself) as one JSON object per\n"
    "line: device, inode, size, mtimeSeconds, mtimeNanoseconds, isRegularFile, isDataless.\n";

constexpr const char* uniqueUsage =
    "usage: corvalin unique PATH…\n"
    "\n"
    "Prints PATH itself when nothing is there, else the first free name beside it of the form\n"
    "\"name 2.ext\", \"name 3.ext\", … The name is not reserved.\n";

// The operands left after the options: at least one is needed.
Arguments operands(Arguments args, const char* command) {
  rejectUnknownOptions(args);
  if (!args.empty() && args.front() == "--") args.erase(args.begin());
  if (args.empty()) {
    throw UsageError(std::string(command) + " needs a PATH (see 'corvalin " + command +
                     " --help')");
  }
  return args;
}

// Runs body for each path, reporting a failure on stderr and going on with the next one.
template <typename Body>
int forEachPath(const Arguments& paths, Body&& body) {
  int status = 0;
  for (const std::string& path : paths) {
    try {
      body(path);
    } catch (const std::exception& error) {
      std::cout.flush();
      std::cerr << "corvalin: " << error.what() << "\n";
      status = 1;
    }
  }
  return status;
}

// sha256sum's escaping: a line whose name holds a backslash, a newline or a carriage return starts
// with a backslash, and those characters are written as \\, \n and \r.
std::string hashLine(const std::string& digest, const std::string& path) {
  std::string name;
  bool escaped = false;
  for (char c : path) {
    switch (c) {
      case '\\':
        name += "\\\\";
        escaped = true;
        break;
      case '\n':
        name += "\\n";
        escaped = true;
        break;
      case '\r':
        name += "\\r";
        escaped = true;
        break;
      default:
        name += c;
    }
  }
  return (escaped ? "\\" : "") + digest + "  " + name + "\n";
}

}  // namespace

int runHash(Arguments args) {
  if (wantsHelp(args)) {
    std::cout << hashUsage;
    return 0;
  }
  return forEachPath(operands(std::move(args), "hash"), [](const std::string& path) {
    std::cout << hashLine(FileOps::sha256(path), path);
  });
}

int runIdentity(Arguments args) {
  if (wantsHelp(args)) {
    std::cout << identityUsage;
    return 0;
  }
  return forEachPath(operands(std::move(args), "identity"), [](const std::string& path) {
    printJSON(nlohmann::ordered_json::parse(FileOps::identity(path).jsonText()));
  });
}

int runUnique(Arguments args) {
  if (wantsHelp(args)) {
    std::cout << uniqueUsage;
    return 0;
  }
  return forEachPath(operands(std::move(args), "unique"), [](const std::string& path) {
    std::cout << FileOps::uniquePath(path) << "\n";
  });
}

}  // namespace CorvalinTool
