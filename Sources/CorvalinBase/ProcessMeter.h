// SPDX-License-Identifier: LGPL-2.1-or-later
// Process metering: snapshots of one process's cumulative resource counters (ProcessCounters),
// the rates between two snapshots of the same process (ProcessRates), and running statistics of a
// series of figures (RunningStat).
//
// Where each counter comes from on Linux (units are those of the fields):
// - time: CLOCK_MONOTONIC, which, like the uptime clock it stands for, stops during suspend. It is
//   read after the process's own counters and before the graphics walk.
// - cpu: the process CPU-time clock (clock_getcpuclockid), exact to the nanosecond; where the
//   kernel refuses it, utime + stime from /proc/PID/stat in clock ticks.
// - cpuBackground: meant as the time of work the process itself marked as deferrable (maintenance
//   and background quality of service). Linux has no such levels; the nearest marks a process sets
//   on its own work are a thread's scheduling policy SCHED_IDLE or SCHED_BATCH, or a positive nice
//   value. So it is the processor time of those threads (/proc/PID/task/*) that carry such a mark
//   at the moment of reading, each thread's whole time (from its schedstat, in nanoseconds). A
//   thread that changed its priority moves all of its time with it, and the time of threads that
//   have ended drops out, so this counter can fall between snapshots; ProcessRates treats a fall
//   as no activity and never lets it exceed the processor time.
// - gpu: the engine time (drm-engine-* keys, nanoseconds) in the fdinfo of the process's open DRM
//   devices (/dev/dri/*), each client summed once however many descriptors share it; 0 when the
//   process has no DRM client or its descriptors may not be inspected. Engines are summed, so two
//   busy engines make 200 % over an interval.
// - idleWakeups: the voluntary context switches of all live threads (from their status): each one
//   is a sleep that some event ends by waking the thread. It counts every such wake-up, not only
//   those that bring an idle processor out of its sleep state, so it is an upper bound. Like
//   cpuBackground it loses the counts of threads that have ended.
// - interruptWakeups, energy: Linux keeps no per-process source for either; they stay 0.
// - diskRead, diskWritten: read_bytes and write_bytes of /proc/PID/io (storage traffic the
//   process caused, page cache hits excluded).
// - footprint: RssAnon + VmSwap of /proc/PID/status (anonymous memory, resident or swapped out).
// - threads: Threads of /proc/PID/status; 0 when it cannot be read.
//
// Thread safety: all three are plain values. ProcessCounters::read touches no shared state and may
// run on several threads at once; a RunningStat shared between threads needs the caller's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace CorvalinBase {

// One process's counters at one moment; cumulative counters count from the process's start.
struct ProcessCounters {
  std::uint64_t time = 0;              // nanoseconds, monotonic clock
  std::uint64_t cpu = 0;               // nanoseconds, user + system
  std::uint64_t cpuBackground = 0;     // nanoseconds, threads at background priority
  std::uint64_t gpu = 0;               // nanoseconds, graphics engine time
  std::uint64_t idleWakeups = 0;       // count
  std::uint64_t interruptWakeups = 0;  // count
  std::uint64_t energy = 0;            // nanojoules
  std::uint64_t diskRead = 0;          // bytes
  std::uint64_t diskWritten = 0;       // bytes
  std::uint64_t footprint = 0;         // bytes, current
  std::int64_t threads = 0;            // count, current

  friend bool operator==(const ProcessCounters&, const ProcessCounters&) = default;

  // A snapshot of process pid. Absent when the process does not exist (a thread's id names no
  // process), has ended (a zombie awaiting its parent counts as ended), or may not be inspected
  // by the caller (its /proc/PID/io is refused, as it is for another user's process). Never throws
  // for any of these reasons.
  [[nodiscard]] static std::optional<ProcessCounters> read(std::int32_t pid);

 private:
  [[nodiscard]] static std::uint64_t gpuTime(std::int32_t pid);
};

// The figures of the interval between two snapshots of one process.
struct ProcessRates {
  double seconds = 0;  // never below 0.001
  double cpuPercent = 0;
  double gpuPercent = 0;
  double memoryMB = 0;  // the later footprint in mebibytes
  double idleWakeupsPerSecond = 0;
  double interruptWakeupsPerSecond = 0;
  double energyImpact = 0;
  double milliwatts = 0;
  std::int64_t threads = 0;  // the later snapshot's
  double diskReadPerSecond = 0;
  double diskWrittenPerSecond = 0;

  // The interval from `from` to `to`, taken as the unsigned difference of their times (so a
  // reversed pair gives an interval of about 1.8e10 seconds); an interval of 1 ms or less counts
  // as 1 ms. A counter that went backwards counts as no activity. Background processor time counts
  // at most as much as the whole processor time. Energy impact weighs one second of processor time
  // as 1, at background priority as 0.8, an idle wake-up as 0.0002, a byte read as 4.5e-10 and a
  // byte written as 2.4e-10, per second of the interval, times 100.
  ProcessRates(const ProcessCounters& from, const ProcessCounters& to);

  friend bool operator==(const ProcessRates&, const ProcessRates&) = default;
};

// Minimum, maximum, sum and count of the finite values added; the rest are ignored.
struct RunningStat {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double sum = 0;
  std::int64_t count = 0;

  void add(double value);
  // 0 while nothing has been added.
  [[nodiscard]] double mean() const;

  friend bool operator==(const RunningStat&, const RunningStat&) = default;
};

// The text parsers behind ProcessCounters::read, exposed so they can be tested and fuzzed on text
// laid out by hand. Each accepts any bytes: what does not parse is left out, never guessed.
namespace ProcessText {

// The fields used from /proc/PID/stat or /proc/PID/task/TID/stat.
struct Stat {
  char state = 0;
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::int64_t nice = 0;
  std::uint64_t policy = 0;  // 0 when the line is too short to carry it
};
// Absent when the text lacks the command name in parentheses or any field up to nice.
[[nodiscard]] std::optional<Stat> parseStat(std::string_view text);

// The value of "key:" in a "key: value" listing (/proc/PID/status, /proc/PID/io, fdinfo): the
// leading decimal number after the colon. Absent when the key is missing or has no number.
// A value too large for 64 bits is absent too.
[[nodiscard]] std::optional<std::uint64_t> field(std::string_view text, std::string_view key);

// The state letter of /proc/PID/status ("State:\tS (sleeping)"), 0 when missing.
[[nodiscard]] char statusState(std::string_view text);

// One DRM client as its fdinfo describes it.
struct DrmClient {
  std::string device;  // drm-pdev, empty when not given
  std::uint64_t id = 0;
  std::uint64_t engineNanoseconds = 0;  // sum of the drm-engine-<name> values given in ns
};
// Absent when the text has no drm-client-id (the descriptor is no DRM client). The engine
// capacities (drm-engine-capacity-*) and cycle counts are not engine time and are left out.
[[nodiscard]] std::optional<DrmClient> parseDrmFdinfo(std::string_view text);

// The engine time of the clients, each client (device and id) counted once; where one client
// appears several times its largest figure, the latest, counts. Saturates at 2^64 - 1.
[[nodiscard]] std::uint64_t sumDrmClients(std::span<const DrmClient> clients);

// The engine time of process pid's DRM clients, read below procRoot ("/proc" for the live system):
// descriptors in procRoot/PID/fd that link to /dev/dri/, their fdinfo parsed. 0 when nothing is
// found or readable.
[[nodiscard]] std::uint64_t gpuTime(const std::filesystem::path& procRoot, std::int32_t pid);

}  // namespace ProcessText

}  // namespace CorvalinBase
