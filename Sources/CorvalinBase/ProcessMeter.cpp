// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/ProcessMeter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <vector>

#include "CorvalinBase/FileSource.h"

namespace CorvalinBase {

namespace {

// /proc files are opened relative to the process's directory so that a process that ends mid-read
// fails the later opens instead of handing over a stranger's files.

// Owns a directory stream opened on a descriptor (closing the stream closes the descriptor).
class Directory {
 public:
  Directory(int dirfd, const char* name) {
    FileHandle folder = FileHandle::openAt(dirfd, name, O_RDONLY | O_DIRECTORY);
    if (!folder) return;
    dir_ = ::fdopendir(folder.get());
    if (dir_ != nullptr) (void)folder.release();
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  [[nodiscard]] bool valid() const { return dir_ != nullptr; }
  [[nodiscard]] int fd() const { return ::dirfd(dir_); }
  // The next entry whose name is a decimal number (a thread or descriptor), or nullptr at the end.
  [[nodiscard]] const char* nextNumbered() {
    while (dirent* entry = ::readdir(dir_)) {
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') return entry->d_name;
    }
    return nullptr;
  }

 private:
  DIR* dir_ = nullptr;
};

// Reads a whole (small, generated) /proc file. On failure returns false with errno set.
// These files are generated whole on each read, so a read that leaves room in the buffer has
// returned everything; skipping the extra read that would confirm the end saves a system call
// per file, which is a good part of a snapshot's cost.
bool readFile(int dirfd, const char* name, std::string& out) {
  const FileHandle file = FileHandle::openAt(dirfd, name, O_RDONLY);
  if (!file) return false;
  out.resize(std::max<std::size_t>(out.capacity(), 4096));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const std::size_t room = out.size() - used;
    const long got = file.readOnce({reinterpret_cast<std::uint8_t*>(out.data()) + used, room});
    if (got < 0) return false;
    used += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < room) break;
  }
  out.resize(used);
  return true;
}

template <typename Integer>
std::optional<Integer> parseNumber(std::string_view text) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// A double to unsigned 64 bits by truncation; values beyond the range saturate instead of being
// undefined behaviour.
std::uint64_t truncateToUnsigned(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// The length of one clock tick (the unit of /proc/PID/stat times) in nanoseconds.
double tickNanoseconds() {
  static const double tick = [] {
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    return 1e9 / static_cast<double>(ticksPerSecond > 0 ? ticksPerSecond : 100);
  }();
  return tick;
}

std::uint64_t ticksToNanoseconds(std::uint64_t user, std::uint64_t system) {
  return truncateToUnsigned(static_cast<double>(user + system) * tickNanoseconds());
}

bool isBackground(const ProcessText::Stat& stat) {
  return stat.policy == SCHED_BATCH || stat.policy == SCHED_IDLE || stat.nice > 0;
}

struct ThreadTotals {
  std::uint64_t background = 0;
  std::uint64_t voluntarySwitches = 0;
};

// Walks the process's threads. The leader's switches come from the status already read; the
// rest are the other threads'. A thread that ends during the walk simply drops out.
ThreadTotals threadTotals(int processDir, std::int32_t pid, std::uint64_t leaderSwitches) {
  ThreadTotals totals;
  totals.voluntarySwitches = leaderSwitches;
  Directory tasks(processDir, "task");
  if (!tasks.valid()) return totals;
  std::string text;
  std::string path;
  while (const char* tid = tasks.nextNumbered()) {
    const bool leader = parseNumber<std::int32_t>(tid) == pid;
    path.assign(tid).append("/stat");
    if (!readFile(tasks.fd(), path.c_str(), text)) continue;
    const auto stat = ProcessText::parseStat(text);
    if (!stat) continue;
    if (isBackground(*stat)) {
      // schedstat's first figure is the thread's run time in nanoseconds, finer than ticks.
      path.assign(tid).append("/schedstat");
      std::optional<std::uint64_t> runTime;
      if (readFile(tasks.fd(), path.c_str(), text)) {
        runTime = parseNumber<std::uint64_t>(std::string_view(text).substr(0, text.find(' ')));
      }
      totals.background = saturatingAdd(
          totals.background,
          runTime ? *runTime : ticksToNanoseconds(stat->userTicks, stat->systemTicks));
    }
    if (leader) continue;
    path.assign(tid).append("/status");
    if (!readFile(tasks.fd(), path.c_str(), text)) continue;
    totals.voluntarySwitches = saturatingAdd(
        totals.voluntarySwitches, ProcessText::field(text, "voluntary_ctxt_switches").value_or(0));
  }
  return totals;
}

std::uint64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// The process's CPU-time clock, absent when the kernel refuses it.
std::optional<std::uint64_t> cpuClockNanoseconds(std::int32_t pid) {
  clockid_t clock{};
  if (::clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec used{};
  if (::clock_gettime(clock, &used) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(used.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(used.tv_nsec);
}

}  // namespace

std::optional<ProcessCounters> ProcessCounters::read(std::int32_t pid) {
  // pid 0 would name the caller itself to the clock calls.
  if (pid <= 0) return std::nullopt;
  const std::string dirPath = "/proc/" + std::to_string(pid);
  const FileHandle dir = FileHandle::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir) return std::nullopt;

  std::string text;
  if (!readFile(dir.get(), "status", text)) return std::nullopt;
  // A zombie leader whose other threads still run is a live process: only the state of a
  // process down to its last (leader) thread says it has ended.
  // /proc also answers for a thread's id; a thread is not a process.
  if (ProcessText::field(text, "Tgid") != static_cast<std::uint64_t>(pid)) return std::nullopt;
  const char state = ProcessText::statusState(text);
  const auto threads = ProcessText::field(text, "Threads");
  if ((state == 'Z' || state == 'X') && threads.value_or(0) <= 1) return std::nullopt;
  ProcessCounters counters;
  counters.threads =
      threads && *threads <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? static_cast<std::int64_t>(*threads)
          : 0;
  counters.footprint =
      saturatingMultiply(saturatingAdd(ProcessText::field(text, "RssAnon").value_or(0),
                                       ProcessText::field(text, "VmSwap").value_or(0)),
                         1024);
  const std::uint64_t leaderSwitches =
      ProcessText::field(text, "voluntary_ctxt_switches").value_or(0);

  // The kernel guards io with the same check as ptrace: a refusal means "may not be inspected".
  // A kernel built without I/O accounting has no such file, which leaves the disk counters at 0.
  if (readFile(dir.get(), "io", text)) {
    counters.diskRead = ProcessText::field(text, "read_bytes").value_or(0);
    counters.diskWritten = ProcessText::field(text, "write_bytes").value_or(0);
  } else if (errno == EACCES || errno == EPERM) {
    return std::nullopt;
  }

  if (const auto cpu = cpuClockNanoseconds(pid)) {
    counters.cpu = *cpu;
  } else {
    if (!readFile(dir.get(), "stat", text)) return std::nullopt;
    const auto stat = ProcessText::parseStat(text);
    if (!stat) return std::nullopt;
    counters.cpu = ticksToNanoseconds(stat->userTicks, stat->systemTicks);
  }

  const ThreadTotals totals = threadTotals(dir.get(), pid, leaderSwitches);
  counters.cpuBackground = totals.background;
  counters.idleWakeups = totals.voluntarySwitches;

  counters.time = monotonicNanoseconds();
  counters.gpu = gpuTime(pid);
  return counters;
}

std::uint64_t ProcessCounters::gpuTime(std::int32_t pid) {
  return ProcessText::gpuTime("/proc", pid);
}

ProcessRates::ProcessRates(const ProcessCounters& from, const ProcessCounters& to) {
  const auto growth = [](std::uint64_t earlier, std::uint64_t later) {
    return later >= earlier ? static_cast<double>(later - earlier) : 0.0;
  };
  seconds = static_cast<double>(to.time - from.time) / 1e9;
  if (seconds <= 0.001) seconds = 0.001;
  const double cpuSeconds = growth(from.cpu, to.cpu) / 1e9;
  const double backgroundSeconds =
      to.cpuBackground < from.cpuBackground
          ? 0.0
          : std::min(growth(from.cpuBackground, to.cpuBackground) / 1e9, cpuSeconds);
  const double idleWakeups = growth(from.idleWakeups, to.idleWakeups);
  const double bytesRead = growth(from.diskRead, to.diskRead);
  const double bytesWritten = growth(from.diskWritten, to.diskWritten);

  cpuPercent = cpuSeconds * 100 / seconds;
  gpuPercent = (growth(from.gpu, to.gpu) * 100 / 1e9) / seconds;
  memoryMB = static_cast<double>(to.footprint) * 0x1p-20;
  idleWakeupsPerSecond = idleWakeups / seconds;
  interruptWakeupsPerSecond = growth(from.interruptWakeups, to.interruptWakeups) / seconds;
  double weighted = (cpuSeconds - backgroundSeconds) + backgroundSeconds * 0.8;
  weighted += idleWakeups * 0.0002;
  weighted += bytesRead * 4.5e-10;
  weighted += bytesWritten * 2.4e-10;
  energyImpact = weighted * 100 / seconds;
  milliwatts = (growth(from.energy, to.energy) / 1e6) / seconds;
  threads = to.threads;
  diskReadPerSecond = bytesRead / seconds;
  diskWrittenPerSecond = bytesWritten / seconds;
}

void RunningStat::add(double value) {
  if (!std::isfinite(value)) return;
  if (value < min) min = value;
  if (max <= value) max = value;
  sum += value;
  ++count;
}

double RunningStat::mean() const { return count == 0 ? 0.0 : sum / static_cast<double>(count); }

namespace ProcessText {

namespace {

std::string_view skipBlanks(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// The text after "key:" on the line that starts with it, up to the end of that line.
std::optional<std::string_view> valueOf(std::string_view text, std::string_view key) {
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return skipBlanks(line.substr(key.size() + 1));
    }
    lineStart = lineEnd + 1;
  }
  return std::nullopt;
}

std::string_view leadingDigits(std::string_view text) {
  std::size_t count = 0;
  while (count < text.size() && text[count] >= '0' && text[count] <= '9') ++count;
  return text.substr(0, count);
}

}  // namespace

std::optional<Stat> parseStat(std::string_view text) {
  // The command name may itself hold spaces and parentheses; only the last ")" closes it.
  const auto close = text.rfind(')');
  const auto open = text.find('(');
  if (close == std::string_view::npos || open == std::string_view::npos || open > close) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(close + 1);
  // Field 3 (state) is token 0 after the name; utime is 11, stime 12, nice 16, policy 38.
  std::string_view tokens[39];
  std::size_t count = 0;
  while (count < std::size(tokens)) {
    rest = skipBlanks(rest);
    const auto end = rest.find_first_of(" \t\n");
    const std::string_view token = rest.substr(0, end);
    if (token.empty()) break;
    tokens[count++] = token;
    if (end == std::string_view::npos) break;
    rest = rest.substr(end);
  }
  if (count < 17 || tokens[0].size() != 1) return std::nullopt;
  const auto user = parseNumber<std::uint64_t>(tokens[11]);
  const auto system = parseNumber<std::uint64_t>(tokens[12]);
  const auto nice = parseNumber<std::int64_t>(tokens[16]);
  if (!user || !system || !nice) return std::nullopt;
  Stat stat;
  stat.state = tokens[0][0];
  stat.userTicks = *user;
  stat.systemTicks = *system;
  stat.nice = *nice;
  if (count > 38) stat.policy = parseNumber<std::uint64_t>(tokens[38]).value_or(0);
  return stat;
}

std::optional<std::uint64_t> field(std::string_view text, std::string_view key) {
  const auto value = valueOf(text, key);
  if (!value) return std::nullopt;
  const std::string_view digits = leadingDigits(*value);
  if (digits.empty()) return std::nullopt;
  return parseNumber<std::uint64_t>(digits);
}

char statusState(std::string_view text) {
  const auto value = valueOf(text, "State");
  return value && !value->empty() ? value->front() : 0;
}

std::optional<DrmClient> parseDrmFdinfo(std::string_view text) {
  const auto id = field(text, "drm-client-id");
  if (!id) return std::nullopt;
  DrmClient client;
  client.id = *id;
  if (const auto device = valueOf(text, "drm-pdev")) {
    client.device = std::string(device->substr(0, device->find_first_of(" \t\r")));
  }
  constexpr std::string_view engine = "drm-engine-";
  constexpr std::string_view capacity = "drm-engine-capacity-";
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    if (!line.starts_with(engine) || line.starts_with(capacity)) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == engine.size()) continue;
    const std::string_view value = skipBlanks(line.substr(colon + 1));
    const std::string_view digits = leadingDigits(value);
    // Only figures in nanoseconds are time; a key without the unit is some other measure.
    if (digits.empty() || skipBlanks(value.substr(digits.size())).substr(0, 2) != "ns") continue;
    const auto nanoseconds = parseNumber<std::uint64_t>(digits);
    if (!nanoseconds) continue;
    client.engineNanoseconds = saturatingAdd(client.engineNanoseconds, *nanoseconds);
  }
  return client;
}

std::uint64_t sumDrmClients(std::span<const DrmClient> clients) {
  std::vector<const DrmClient*> counted;
  for (const DrmClient& client : clients) {
    const auto same = std::find_if(counted.begin(), counted.end(), [&](const DrmClient* other) {
      return other->id == client.id && other->device == client.device;
    });
    if (same == counted.end()) {
      counted.push_back(&client);
    } else if ((*same)->engineNanoseconds < client.engineNanoseconds) {
      *same = &client;
    }
  }
  std::uint64_t total = 0;
  for (const DrmClient* client : counted) total = saturatingAdd(total, client->engineNanoseconds);
  return total;
}

std::uint64_t gpuTime(const std::filesystem::path& procRoot, std::int32_t pid) {
  const std::filesystem::path dirPath = procRoot / std::to_string(pid);
  const FileHandle dir = FileHandle::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir) return 0;
  Directory descriptors(dir.get(), "fd");
  if (!descriptors.valid()) return 0;
  const FileHandle fdinfo = FileHandle::openAt(dir.get(), "fdinfo", O_RDONLY | O_DIRECTORY);
  if (!fdinfo) return 0;
  constexpr std::string_view drmPrefix = "/dev/dri/";
  std::vector<DrmClient> clients;
  std::string text;
  char target[64];
  while (const char* name = descriptors.nextNumbered()) {
    const ssize_t length = ::readlinkat(descriptors.fd(), name, target, sizeof target);
    if (length < 0) continue;
    if (!std::string_view(target, static_cast<std::size_t>(length)).starts_with(drmPrefix)) {
      continue;
    }
    if (!readFile(fdinfo.get(), name, text)) continue;
    if (auto client = parseDrmFdinfo(text)) clients.push_back(std::move(*client));
  }
  return sumDrmClients(clients);
}

}  // namespace ProcessText

}  // namespace CorvalinBase
