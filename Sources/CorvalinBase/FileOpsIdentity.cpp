// SPDX-License-Identifier: LGPL-2.1-or-later
// The error record, identity snapshots and existence tests, and the metadata carried from a source
// to its output (attribute names, dates, permissions).
#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "CorvalinBase/FileOps.h"
#include "CorvalinBase/internal/FileOpsShared.h"

namespace CorvalinBase::FileOps {

using namespace detail;

// Takes snapshots that identify a file, compares them and carries them through JSON text, and
// reads or sets the metadata that goes from a source to its output. A snapshot from identity can
// be stored with jsonText, restored with fromJSONText and tested against a fresh one with
// isUnchanged. The text is checked for types and ranges on the way in, so a restored snapshot
// never holds a wrapped number. Error builds its message from the operation and path before they
// are moved into its fields, which works because a base class is initialised before the members.
Error::Error(std::string operation, std::string path, int code)
    : std::runtime_error(operation + " failed for " + path + ": " +
                         std::generic_category().message(code)),
      operation_(std::move(operation)),
      path_(std::move(path)),
      code_(code) {}

// The two flags take no part in the comparison. A rewrite in place that keeps both size and
// modification time counts as unchanged, while a replacement with equal bytes but another inode
// does not.
bool Identity::isUnchanged(const Identity& comparedTo) const noexcept {
  return device == comparedTo.device && inode == comparedTo.inode && size == comparedTo.size &&
         mtimeSeconds == comparedTo.mtimeSeconds && mtimeNanoseconds == comparedTo.mtimeNanoseconds;
}

namespace {

// An ordered object keeps insertion order, so the order of these assignments is the order of the
// keys in the text.
nlohmann::ordered_json identityJSON(const Identity& identity) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["device"] = identity.device;
  object["inode"] = identity.inode;
  object["size"] = identity.size;
  object["mtimeSeconds"] = identity.mtimeSeconds;
  object["mtimeNanoseconds"] = identity.mtimeNanoseconds;
  object["isRegularFile"] = identity.isRegularFile;
  object["isDataless"] = identity.isDataless;
  return object;
}

// All seven keys are required: at() throws for a missing one. Unknown extra keys are ignored.
Identity identityFromJSON(const nlohmann::json& object) {
  using nlohmann::json;
  // Without this test get() would convert a fraction silently, reading 1.5 as 1.
  auto integer = [&](const char* key) -> const json& {
    const json& value = object.at(key);
    if (!value.is_number_integer()) {
      throw json::type_error::create(
          302, std::string("type must be an integer, but is ") + value.type_name() + " for " + key,
          nullptr);
    }
    return value;
  };
  auto unsignedField = [&](const char* key) {
    const json& value = integer(key);
    // The parser stores -1 as a signed number, and get<uint64_t> would turn it into
    // 18446744073709551615.
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
      throw json::type_error::create(302, std::string("negative value for ") + key, nullptr);
    }
    return value.get<std::uint64_t>();
  };
  auto signedField = [&](const char* key) {
    const json& value = integer(key);
    // The parser stores non-negative numbers as unsigned, so 9223372036854775808 arrives here
    // intact and would wrap to a negative value if converted.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      throw json::type_error::create(302, std::string("value out of range for ") + key, nullptr);
    }
    return value.get<std::int64_t>();
  };
  auto flag = [&](const char* key) {
    const json& value = object.at(key);
    if (!value.is_boolean()) {
      throw json::type_error::create(
          302, std::string("type must be boolean, but is ") + value.type_name() + " for " + key,
          nullptr);
    }
    return value.get<bool>();
  };
  // The lambdas above run only after this test, so a text such as [] is reported as a wrong type
  // for the whole value, not for one key.
  if (!object.is_object()) {
    throw json::type_error::create(
        302, std::string("type must be object, but is ") + object.type_name(), nullptr);
  }
  Identity identity;
  identity.device = unsignedField("device");
  identity.inode = unsignedField("inode");
  identity.size = signedField("size");
  identity.mtimeSeconds = signedField("mtimeSeconds");
  identity.mtimeNanoseconds = signedField("mtimeNanoseconds");
  identity.isRegularFile = flag("isRegularFile");
  identity.isDataless = flag("isDataless");
  return identity;
}

}  // namespace

std::string Identity::jsonText() const { return identityJSON(*this).dump(); }

// Malformed text throws parse_error from parse; well-formed text with wrong fields throws from
// identityFromJSON.
Identity Identity::fromJSONText(std::string_view text) {
  return identityFromJSON(nlohmann::json::parse(text));
}

Identity identity(const std::string& path) {
  const struct stat status = lstatOrThrow(path);
  Identity result;
  result.device = static_cast<std::uint64_t>(status.st_dev);
  result.inode = static_cast<std::uint64_t>(status.st_ino);
  result.size = static_cast<std::int64_t>(status.st_size);
  result.mtimeSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  result.mtimeNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  result.isRegularFile = S_ISREG(status.st_mode);
  // No stat field is consulted for this flag: a snapshot taken here has it false, while one
  // restored from text keeps what the text says.
  result.isDataless = false;
  return result;
}

// A link to a folder is not a folder here, since lstat looks at the link itself.
bool isDirectory(const std::string& path) noexcept {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A dangling link exists, because its name is taken. Any lstat failure reads as absent, including
// a parent folder that may not be searched.
bool exists(const std::string& path) noexcept {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

const std::vector<std::string>& carriedXattrs() {
  static const std::vector<std::string> names = {
      "user.xdg.tags",
      "user.xdg.comment",
      "user.xdg.origin.url",
      "user.xdg.referrer.url",
      "user.com.apple.metadata:_kMDItemUserTags",
      "user.com.apple.metadata:kMDItemFinderComment",
      "user.com.apple.metadata:kMDItemWhereFroms",
      "user.com.apple.quarantine",
  };
  return names;
}

// Reports the dates of a link itself. On failure it returns a default Dates and does not say why.
Dates dates(const std::string& path) noexcept {
  struct statx status;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &status) !=
      0) {
    return {};
  }
  auto date = [](const statx_timestamp& stamp) {
    return Date(std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
  };
  Dates result;
  // The mask says which fields the file system really filled in; one that keeps no birth time
  // leaves created unset instead of giving a meaningless date.
  if (status.stx_mask & STATX_BTIME) result.created = date(status.stx_btime);
  if (status.stx_mask & STATX_MTIME) result.modified = date(status.stx_mtime);
  return result;
}

// Best effort: the result of utimensat is dropped, so a caller that must know has to read the date
// back.
void setDates(const std::string& path, std::optional<Date> created,
              std::optional<Date> modified) noexcept {
  (void)created;  // Linux offers no way to set a birth time.
  if (!modified) return;
  // floor keeps the remainder non-negative for dates before 1970, as tv_nsec requires: -0.5 s
  // becomes second -1 plus half a second, where truncation would give second 0 minus half.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*modified);
  // The first element is the access time, which UTIME_OMIT leaves as it is.
  const timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(seconds.time_since_epoch().count()),
       static_cast<long>((*modified - seconds).count())},
  };
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::optional<int> posixPermissions(const std::string& path) noexcept {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  // The mask drops the file type and keeps the setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  return static_cast<int>(status.st_mode & 07777);
}

}  // namespace CorvalinBase::FileOps
