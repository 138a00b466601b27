// SPDX-License-Identifier: GPL-3.0-or-later
// corvalin iwork: what an iWork document is and which objects it holds.
// corvalin snappy: one raw Snappy block decompressed to stdout.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "CorvalinBase/IWorkArchive.h"
#include "CorvalinBase/Snappy.h"
#include "CorvalinTool/Command.h"

namespace CorvalinTool {
namespace {

using CorvalinBase::ByteBuffer;
using CorvalinBase::IWorkObjects;
using CorvalinBase::ProtoMessage;
using CorvalinBase::ZipError;
using CorvalinBase::ZipReader;
using CorvalinBase::IWorkPackage::Problem;
namespace IWorkPackage = CorvalinBase::IWorkPackage;

// Inspects iWork documents, printing a summary, an object list or one decoded message, and
// separately decompresses a raw Snappy block. runIWork strips the subcommand word and passes the
// rest to runInfo, runObjects or runDump. The last two load through objectsOf, which takes a ZIP
// container or a bare archive, while runInfo insists on a container. Bad arguments and unreadable
// documents leave as exceptions; runInfo alone holds a Problem back until its report is printed.
constexpr const char* iworkUsage =
    "usage: corvalin iwork info [--json] FILE\n"
    "       corvalin iwork objects [--json] [--type N] FILE\n"
    "       corvalin iwork dump FILE ID\n"
    "\n"
    "info     the application that made the document (or none), whether its content is the\n"
    "         older XML or object archives, whether it is locked, the number of objects and\n"
    "         the root object's type (identifier 1, else the smallest identifier)\n"
    "objects  identifier, message type and message size of every object, by identifier;\n"
    "         FILE is a document container or a bare .iwa archive (then in stream order)\n"
    "dump     the fields of one object's message, nested messages decoded where they parse,\n"
    "         in the layout of protoc --decode_raw\n";

constexpr const char* snappyUsage =
    "usage: corvalin snappy FILE\n"
    "\n"
    "Decompresses one raw Snappy block (no framing) from FILE (or - for stdin) to stdout.\n";

// The stream buffer iterators skip no whitespace, so binary input arrives unchanged. Stdin is used
// up by this, so a caller that needs the bytes twice must keep them.
ByteBuffer readFile(const std::string& path) {
  if (path == "-") {
    return ByteBuffer(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  return CorvalinBase::readWholeFile(path);
}

// A file that is not a ZIP container at all is not an iWork document either; any other ZIP
// failure means the document is damaged. A path is opened in place, so only the entries asked for
// are read; "-" reads stdin.
template <class Source>
std::optional<ZipReader> tryContainer(Source&& source) {
  try {
    return ZipReader(std::forward<Source>(source));
  } catch (const ZipError& error) {
    // An empty result leaves the choice to the caller: openContainer rejects the file, while
    // objectsOf goes on to parse it as a bare archive.
    if (error.kind() == ZipError::Kind::notAZip) return std::nullopt;
    throw Problem::damaged();
  }
}

std::optional<ZipReader> tryContainerAt(const std::string& path) {
  if (path == "-") return tryContainer(readFile(path));
  return tryContainer(std::filesystem::path(path));
}

ZipReader openContainer(const std::string& path) {
  auto zip = tryContainerAt(path);
  if (!zip) throw Problem::notIWork();
  return std::move(*zip);
}

struct Listing {
  std::vector<IWorkObjects::Object> objects;  // by identifier, or in stream order for a bare .iwa
};

// The objects of a container (through its index) or of a bare .iwa archive.
Listing objectsOf(const std::string& path) {
  // Filled only where a bare archive may have to be parsed. Stdin cannot be read again, so its
  // bytes are kept and the container attempt gets a copy; a path is read whole only after it has
  // proved not to be a ZIP.
  ByteBuffer bytes;
  std::optional<ZipReader> zip;
  if (path == "-") {
    bytes = readFile(path);
    zip = tryContainer(ByteBuffer(bytes));
  } else {
    zip = tryContainer(std::filesystem::path(path));
    if (!zip) bytes = readFile(path);
  }
  if (!zip) return {IWorkObjects::parse(bytes)};
  const auto content = IWorkPackage::open(*zip);
  // The content is a variant; whatever is not an object index is taken as the older XML form,
  // which has nothing to list.
  const auto* index = std::get_if<IWorkObjects>(&content);
  if (!index) throw std::runtime_error("the document is in the older XML format: it has no objects");
  Listing listing;
  listing.objects.assign(index->byID().begin(), index->byID().end());
  return listing;
}

int runInfo(Arguments args) {
  const bool json = takeFlag(args, "--json");
  rejectUnknownOptions(args);
  if (args.size() != 1) throw UsageError("iwork info needs one FILE");
  const ZipReader zip = openContainer(args[0]);
  const auto app = IWorkPackage::app(zip);
  const bool locked = IWorkPackage::isLocked(zip);
  // These stay empty when opening the content fails, and the report then shows null or "none" for
  // them.
  std::optional<Problem> problem;
  std::optional<std::string> kind;
  std::optional<std::size_t> count;
  std::optional<std::int64_t> rootType;
  // app and locked are already known here, so a Problem is stored instead of ending the command,
  // and both still get printed. A file that is no container fails earlier, in openContainer, and
  // prints nothing.
  try {
    const auto content = IWorkPackage::open(zip);
    if (const auto* index = std::get_if<IWorkObjects>(&content)) {
      kind = "objects";
      count = index->byID().size();
      // Object 1 is the document's root; without it, the smallest identifier.
      const auto root = (*index)[1];
      rootType = root ? root->type : index->byID().front().type;
    } else {
      kind = "xml";
    }
  } catch (const Problem& caught) {
    problem = caught;
  }
  if (json) {
    // All five keys are present whatever was found, with null for an unknown value. The text form
    // leaves out the object count and root type lines instead.
    nlohmann::ordered_json out;
    out["app"] = app ? nlohmann::ordered_json(IWorkPackage::rawValue(*app)) : nullptr;
    out["content"] = kind ? nlohmann::ordered_json(*kind) : nullptr;
    out["locked"] = locked;
    out["objects"] = count ? nlohmann::ordered_json(*count) : nullptr;
    out["rootType"] = rootType ? nlohmann::ordered_json(*rootType) : nullptr;
    printJSON(out);
  } else {
    std::cout << "app: " << (app ? IWorkPackage::rawValue(*app) : "none") << "\n"
              << "content: " << kind.value_or("none") << "\n"
              << "locked: " << (locked ? "yes" : "no") << "\n";
    if (count) std::cout << "objects: " << *count << "\n";
    if (rootType) std::cout << "root type: " << *rootType << "\n";
  }
  // Thrown only after the report, so the caller still sees the command fail.
  if (problem) throw *problem;
  return 0;
}

int runObjects(Arguments args) {
  const bool json = takeFlag(args, "--json");
  std::optional<std::int64_t> type;
  if (const auto text = takeOption(args, "--type")) {
    // stoll stops at the first character that is no digit, so the used length is compared with the
    // whole text: "12x" yields 12 with 2 of 3 characters used and is refused. invalid_argument and
    // out_of_range both derive from logic_error, so one catch covers malformed and overflowing
    // numbers.
    try {
      std::size_t used = 0;
      type = std::stoll(*text, &used);
      if (used != text->size()) throw std::invalid_argument(*text);
    } catch (const std::logic_error&) {
      throw UsageError("--type needs a number, not “" + *text + "”");
    }
  }
  rejectUnknownOptions(args);
  if (args.size() != 1) throw UsageError("iwork objects needs one FILE");
  const Listing listing = objectsOf(args[0]);
  // Stays an empty array when no object has the wanted type, so JSON output is then [] and the
  // status is still 0.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& object : listing.objects) {
    if (type && object.type != *type) continue;
    const std::size_t size = object.message.encoded().size();
    if (json) {
      out.push_back({{"id", object.id}, {"type", object.type}, {"size", size}});
    } else {
      std::cout << object.id << "\t" << object.type << "\t" << size << "\n";
    }
  }
  if (json) printJSON(out);
  return 0;
}

// The C escapes protoc uses for bytes that are not a message.
std::string escaped(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Bytes outside printable ASCII become a backslash and three octal digits: 0xE9 is written
        // as \351. The fixed width keeps a digit that follows from being read as part of the
        // escape, and with the terminator it exactly fills the five chars.
        if (c < 0x20 || c >= 0x7F) {
          char octal[5];
          std::snprintf(octal, sizeof octal, "\\%03o", c);
          out += octal;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Prints a walk in the layout of protoc --decode_raw: nested messages in braces, other bytes as
// escaped strings; an empty value is shown as an empty string, as protoc does.
struct DumpPrinter {
  std::vector<bool> braces;  // per entered message: whether it opened a brace

  static std::string indent(int depth) { return std::string(2 * static_cast<std::size_t>(depth), ' '); }

  // Prints one field. Scalars end their line and return inside the switch; only bytes values reach
  // the code below it. Each nested value pushes one entry on braces, which leave() pops, so the
  // two calls must pair up.
  void field(int depth, std::int64_t number, const ProtoMessage::FieldRef& value, bool nested) {
    using Kind = ProtoMessage::Value::Kind;
    std::cout << indent(depth) << number;
    char hex[24];
    switch (value.kind) {
      case Kind::varint:
        std::cout << ": " << value.number << "\n";
        return;
      case Kind::fixed64:
        std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(value.number));
        std::cout << ": " << hex << "\n";
        return;
      case Kind::fixed32:
        std::snprintf(hex, sizeof hex, "0x%08llx", static_cast<unsigned long long>(value.number));
        std::cout << ": " << hex << "\n";
        return;
      case Kind::bytes:
        break;
    }
    // A nested message of length zero prints as "" without a brace, yet its false entry is still
    // pushed. Without that entry leave() would pop the one of the enclosing message and close the
    // wrong brace.
    const bool brace = nested && !value.bytes.empty();
    if (nested) braces.push_back(brace);
    std::cout << (brace ? " {\n" : ": \"" + escaped(value.bytes) + "\"\n");
  }

  // The depth given is that of the inner fields, so the brace goes one level out: depth 2 indents
  // it by two spaces, in line with the field that opened it.
  void leave(int depth) {
    if (braces.back()) std::cout << indent(depth - 1) << "}\n";
    braces.pop_back();
  }
};

int runDump(Arguments args) {
  rejectUnknownOptions(args);
  if (args.size() != 2) throw UsageError("iwork dump needs FILE and ID");
  std::uint64_t id;
  try {
    std::size_t used = 0;
    id = std::stoull(args[1], &used);
    // stoull accepts a minus sign and wraps, turning "-1" into 18446744073709551615, hence the
    // test of the first character. An empty ID makes stoull throw before that character is looked
    // at.
    if (used != args[1].size() || args[1][0] == '-') throw std::invalid_argument(args[1]);
  } catch (const std::logic_error&) {
    throw UsageError("ID must be an object identifier, not “" + args[1] + "”");
  }
  // Binding the loop to a member of the temporary Listing keeps the whole Listing alive until the
  // loop ends. The first object with the identifier is printed and the search stops.
  for (const auto& object : objectsOf(args[0]).objects) {
    if (object.id != id) continue;
    DumpPrinter printer;
    object.message.walk(printer);
    return 0;
  }
  throw std::runtime_error("no object " + args[1] + " in " + args[0]);
}

}  // namespace

int runIWork(Arguments args) {
  if (args.empty()) throw UsageError(std::string("missing subcommand\n") + iworkUsage);
  const std::string word = args.front();
  if (word == "--help" || word == "-h" || wantsHelp(args)) {
    std::cout << iworkUsage;
    return 0;
  }
  // The subcommands check args.size() for their operands, so the word itself has to go first.
  args.erase(args.begin());
  if (word == "info") return runInfo(std::move(args));
  if (word == "objects") return runObjects(std::move(args));
  if (word == "dump") return runDump(std::move(args));
  throw UsageError("unknown iwork subcommand “" + word + "”");
}

int runSnappy(Arguments args) {
  if (wantsHelp(args)) {
    std::cout << snappyUsage;
    return 0;
  }
  rejectUnknownOptions(args);
  if (args.size() != 1) throw UsageError("snappy needs one FILE");
  // The whole block is decompressed before anything is written, so a block that makes decompress
  // throw leaves stdout empty.
  const ByteBuffer output = CorvalinBase::Snappy::decompress(readFile(args[0]));
  std::cout.write(reinterpret_cast<const char*>(output.data()),
                  static_cast<std::streamsize>(output.size()));
  std::cout.flush();
  return 0;
}

}  // namespace CorvalinTool
