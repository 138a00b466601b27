/*
 * Packs the given files and folders into one ZIP archive. The work runs in two passes: a walk
 * first fills a Plan with entries, a byte total and a count of skipped items, then the conversion
 * reads each planned file, feeds it to the ZIP writer and writes the finished bytes to the
 * workspace's output path. Because the size and entry limits are checked during the walk,
 * oversized input is refused before file contents are read. Failed file system calls and exceeded
 * limits surface as ConversionError.
 */
#include "CorvalinApp/Archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "CorvalinApp/Pictures.h"
#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/ZipArchive.h"

namespace CorvalinApp {
namespace {

// Compared with the sum of uncompressed file sizes, so compression does not raise the limit.
constexpr std::uint64_t zipLimitBytes = 0xFFFF0000ull;  // below 4 GiB, with room for headers
// The classic ZIP end record counts entries in 16 bits. Folders use up this count too.
constexpr std::size_t zipLimitEntries = 65535;

struct Entry {
  std::string path;  // on disk
  std::string name;  // in the archive
  bool folder = false;
  std::uint64_t size = 0;
};

struct Plan {
  std::vector<Entry> entries;
  std::uint64_t bytes = 0;
  std::size_t leftOut = 0;
};

// Walks a tree without following links, folders before their contents, names in natural order.
void collect(const std::string& path, const std::string& name, Plan& plan) {
  // lstat describes a link itself rather than its target, so a link never counts as a folder and
  // cannot lead the walk into a loop.
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    throw ConversionError("“" + name + "” could not be read: " + std::strerror(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    // The folder gets its own entry, so an empty one still appears in the archive.
    plan.entries.push_back({path, name + "/", true, 0});
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) throw ConversionError("the folder “" + name + "” could not be read: " + std::strerror(errno));
    std::vector<std::string> children;
    while (const dirent* entry = readdir(dir)) {
      const std::string child = entry->d_name;
      if (child != "." && child != "..") children.push_back(child);
    }
    // Closed before recursing, so a deep tree does not hold one open descriptor per level.
    closedir(dir);
    std::sort(children.begin(), children.end(), naturalLess);
    for (const auto& child : children) collect(path + "/" + child, name + "/" + child, plan);
  } else if (S_ISREG(status.st_mode)) {
    plan.entries.push_back({path, name, false, static_cast<std::uint64_t>(status.st_size)});
    plan.bytes += static_cast<std::uint64_t>(status.st_size);
  } else {
    ++plan.leftOut;  // links, FIFOs, sockets, devices
  }
  // Checked after every item, so the walk stops at entry 65,536 instead of listing the rest of a
  // huge tree.
  if (plan.entries.size() > zipLimitEntries) {
    throw ConversionError("there are more than 65,535 items, more than a ZIP archive holds");
  }
  if (plan.bytes > zipLimitBytes) {
    throw ConversionError("the items hold more than 4 GB, more than this ZIP archive can hold");
  }
}

// Cuts the prefix by length without comparing it, so path must lie below folder, and folder must
// not end in a slash unless it is the root. With folder "/home/a", "/home/a/b/c" loses 8
// characters and gives "b/c"; the root has no extra separator to skip.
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
    const std::string& folder = task.destination;
    Plan plan;
    for (const auto& input : task.inputs) {
      std::string trimmed = input;
      while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
      collect(trimmed, relativeTo(folder, trimmed), plan);
    }
    std::string outputName;
    if (task.inputs.size() == 1 && !task.combine) {
      outputName = lastComponent(task.inputs.front()) + ".zip";
    } else {
      outputName = "Archive.zip";
    }
    CorvalinBase::ZipWriter writer;
    std::uint64_t done = 0;
    for (const auto& entry : plan.entries) {
      const std::string name = CorvalinBase::decodeUTF8(entry.name);
      if (entry.folder) {
        writer.addDirectory(name);
        continue;
      }
      CorvalinBase::ByteBuffer data;
      try {
        data = CorvalinBase::readWholeFile(entry.path);
      } catch (const std::system_error& error) {
        throw ConversionError("“" + entry.name + "” could not be read: " + error.code().message());
      }
      writer.add(name, data, true);
      // Adds the size recorded by the walk, not the bytes just read, so the total ends exactly at
      // plan.bytes.
      done += entry.size;
      // Packing fills the first 95 percent; the rest is reported once the file is written. The
      // guard avoids dividing by zero when all files are empty.
      if (plan.bytes > 0) workspace.progress(0.95 * static_cast<double>(done) / static_cast<double>(plan.bytes));
    }
    const auto bytes = writer.finish();
    const std::string path = workspace.output(outputName);
    // O_EXCL makes the open fail if the path already exists, so nothing is overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw ConversionError("the archive could not be written: " + std::string(std::strerror(errno)));
    std::size_t written = 0;
    while (written < bytes.size()) {
      // write may take only part of the data, so the loop resumes at the offset reached, and a
      // call interrupted by a signal is retried.
      const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first because close may change errno.
        const int code = errno;
        close(fd);
        throw ConversionError("the archive could not be written: " + std::string(std::strerror(code)));
      }
      written += static_cast<std::size_t>(n);
    }
    close(fd);
    workspace.progress(1);
    if (plan.leftOut > 0) {
      workspace.note(std::to_string(plan.leftOut) +
                     (plan.leftOut == 1 ? " link or special file was" : " links or special files were") +
                     " left out");
    }
  }
};

}  // namespace

std::shared_ptr<const Converter> archiveConverter() { return std::make_shared<ArchiveConverter>(); }

}  // namespace CorvalinApp
