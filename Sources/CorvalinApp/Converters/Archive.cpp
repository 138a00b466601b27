// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Converters/Archive.h"

#include <algorithm>
#include <system_error>

#include "CorvalinApp/Converters/Pictures.h"
#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/FileOps.h"
#include "CorvalinBase/ZipArchive.h"
#include "CorvalinBase/ZipTree.h"

namespace CorvalinApp {
namespace {

constexpr std::uint64_t zipLimitBytes = 0xFFFF0000ull;  // below 4 GiB, with room for headers
constexpr std::size_t zipLimitEntries = 65535;

std::string relativeTo(const std::string& folder, const std::string& path) {
  if (folder == "/") return path.substr(1);
  return path.substr(folder.size() + 1);
}

class ArchiveConverter final : public Converter {
 public:
  std::string_view name() const override { return "archive"; }

  std::optional<Verdict> accepts(const TaskSpec& task) const override {
    if (task.suffix != "zip" || task.inputs.empty()) return std::nullopt;
    return Verdict::take();
  }

  std::vector<CorvalinBase::FinderMenu::Target> targets(
      std::span<const std::string> paths) const override {
    if (paths.empty()) return {};
    return {{"ZIP archive", "zip"}};
  }

  void convert(const TaskSpec& task, Workspace& workspace) const override {
    namespace ZipTree = CorvalinBase::ZipTree;
    const std::string& folder = task.destination;
    ZipTree::WalkOptions walking;
    walking.links = ZipTree::Links::store;
    walking.order = naturalLess;
    walking.itemLimit = zipLimitEntries;
    ZipTree::Listing listing;
    for (const auto& input : task.inputs) {
      std::string trimmed = input;
      while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
      try {
        ZipTree::walk(listing, trimmed, relativeTo(folder, trimmed), walking);
      } catch (const std::system_error& error) {
        throw ConversionError("“" + lastComponent(trimmed) + "” could not be read: " +
                              error.what());
      }
      if (listing.items.size() > zipLimitEntries) {
        throw ConversionError("there are more than 65,535 items, more than a ZIP archive holds");
      }
      if (listing.bytes > zipLimitBytes) {
        throw ConversionError("the items hold more than 4 GB, more than this ZIP archive can hold");
      }
    }
    // Names that are not UTF-8 are stored with U+FFFD in place of what cannot be read.
    for (auto& item : listing.items) item.name = CorvalinBase::decodeUTF8(item.name);

    const std::string outputName = task.inputs.size() == 1 && !task.combine
                                       ? lastComponent(task.inputs.front()) + ".zip"
                                       : "Archive.zip";
    ZipTree::WriteOptions writing;
    const double total = static_cast<double>(std::max<std::uint64_t>(listing.bytes, 1));
    writing.progress = [&](std::uint64_t done) {
      workspace.progress(0.95 * static_cast<double>(done) / total);
    };
    // Streamed into the durable write's temporary: memory stays bounded whatever the folder
    // holds, and no half archive ever carries the output's name.
    try {
      CorvalinBase::FileOps::durableWrite(workspace.output(outputName),
                                          [&](CorvalinBase::FileHandle& file) {
                                            CorvalinBase::ZipWriter writer(file, outputName);
                                            ZipTree::write(writer, listing.items, writing);
                                            writer.close();
                                          });
    } catch (const CorvalinBase::ZipError& error) {
      throw ConversionError("the archive could not be made: " + std::string(error.what()));
    } catch (const std::system_error& error) {
      throw ConversionError(std::string(error.what()));
    }
    workspace.progress(1);
    if (listing.leftOut > 0) {
      workspace.note(std::to_string(listing.leftOut) +
                     (listing.leftOut == 1 ? " special file was" : " special files were") +
                     " left out");
    }
  }
};

}  // namespace

std::shared_ptr<const Converter> archiveConverter() { return std::make_shared<ArchiveConverter>(); }

}  // namespace CorvalinApp
