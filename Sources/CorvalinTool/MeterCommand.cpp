// SPDX-License-Identifier: GPL-3.0-or-later
// corvalin meter: follows one process, printing the rates of each interval and, at the end, the
// minimum, mean and maximum of every figure.
#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "CorvalinBase/ProcessMeter.h"
#include "CorvalinTool/Command.h"

namespace CorvalinTool {

namespace {

using CorvalinBase::ProcessCounters;
using CorvalinBase::ProcessRates;
using CorvalinBase::RunningStat;

// Samples one process at fixed intervals, prints the rates between neighbouring readings and
// closes with a summary. runMeter blocks the ending signals, takes a first reading as the
// baseline, then repeats: waitUntil, read the counters, build ProcessRates from the previous and
// current reading, print, and feed the statistics. The figures table drives the headings, interval
// lines, JSON keys and summary, and stats[i] belongs to figures[i] throughout.
constexpr const char* usage =
    "usage: corvalin meter [--json] [--interval S] [--count N] PID\n"
    "\n"
    "Follows process PID: every S seconds (default 1) prints one line of its rates over the\n"
    "interval: CPU %, GPU %, memory in MiB, idle and interrupt wake-ups per second, disk read and\n"
    "written per second, energy impact, milliwatts and threads. After N lines, when the process\n"
    "ends, or on Ctrl-C, prints the minimum, mean and maximum of each figure.\n"
    "\n"
    "  --json        one JSON object per line, then one with the summary\n"
    "  --interval S  seconds between readings, 0.01 to 86400 (default 1)\n"
    "  --count N     stop after N intervals (default: until the process ends)\n";

// One column of output: its name in JSON (the ProcessRates field), its heading, and its value.
struct Figure {
  const char* key;
  const char* heading;
  // A plain function pointer, which lambdas without captures convert to, so the table can be
  // constexpr.
  double (*value)(const ProcessRates&);
  bool bytes;    // printed with a binary unit
  int decimals;  // of a figure of one interval (means always get one)
};

// The order sets the columns and the summary rows. A new entry shows up in all outputs without
// further code; only the key "threads" is treated specially, in the JSON lines of runMeter.
constexpr std::array<Figure, 10> figures = {{
    {"cpuPercent", "CPU %", [](const ProcessRates& r) { return r.cpuPercent; }, false, 1},
    {"gpuPercent", "GPU %", [](const ProcessRates& r) { return r.gpuPercent; }, false, 1},
    {"memoryMB", "memory MiB", [](const ProcessRates& r) { return r.memoryMB; }, false, 1},
    {"idleWakeupsPerSecond", "idle wake/s",
     [](const ProcessRates& r) { return r.idleWakeupsPerSecond; }, false, 1},
    {"interruptWakeupsPerSecond", "intr wake/s",
     [](const ProcessRates& r) { return r.interruptWakeupsPerSecond; }, false, 1},
    {"diskReadPerSecond", "read/s", [](const ProcessRates& r) { return r.diskReadPerSecond; }, true,
     1},
    {"diskWrittenPerSecond", "written/s",
     [](const ProcessRates& r) { return r.diskWrittenPerSecond; }, true, 1},
    {"energyImpact", "energy", [](const ProcessRates& r) { return r.energyImpact; }, false, 1},
    {"milliwatts", "mW", [](const ProcessRates& r) { return r.milliwatts; }, false, 1},
    {"threads", "threads", [](const ProcessRates& r) { return static_cast<double>(r.threads); },
     false, 0},
}};

// The longest heading has 11 characters, so at least one space separates the headings.
constexpr int columnWidth = 12;

// Turns one figure into text. NaN and infinity become a dash, which covers the extremes of a run
// without intervals. For byte figures the decimals argument is ignored: plain bytes get none,
// larger units get one.
std::string formatValue(double value, bool bytes, int decimals) {
  if (!std::isfinite(value)) return "–";
  char text[32];
  if (bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // 1536 is divided once and prints as "1.5 KiB". The second test stops at the last unit, so
    // still larger values stay in TiB.
    while (std::fabs(value) >= 1024 && unit + 1 < std::size(units)) {
      value /= 1024;
      ++unit;
    }
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
  }
  return text;
}

std::string padLeft(const std::string& text, int width) {
  // Width in characters, not bytes: the dash of a missing value is one character of three bytes.
  int length = 0;
  // In UTF-8 the bytes after the first of a character have the form 10xxxxxx and are not counted.
  // The dash counts as 1, so a width of 12 puts 11 spaces before it.
  for (const unsigned char c : text) length += (c & 0xC0) != 0x80;
  // Text wider than the column is kept whole; without the max, a negative difference would become
  // a huge size_t.
  return std::string(static_cast<std::size_t>(std::max(0, width - length)), ' ') + text;
}

double parseInterval(const std::string& text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end test refuses trailing text such as "5s". The range is written as negated comparisons
  // because from_chars also accepts "nan", for which every comparison is false; the plain tests <
  // 0.01 and > 86400 would let it through.
  if (error != std::errc() || end != text.data() + text.size() || !(seconds >= 0.01) ||
      !(seconds <= 86400)) {
    throw UsageError("--interval needs a number of seconds from 0.01 to 86400, not “" + text + "”");
  }
  return seconds;
}

// Zero is refused along with negatives, which leaves runMeter free to use a count of 0 for "no
// limit". A number too large for long long comes back as an error from from_chars, not as a
// wrapped value.
long long parsePositive(const std::string& text, const char* what) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) {
    throw UsageError(std::string(what) + " needs a positive whole number, not “" + text + "”");
  }
  return value;
}

// The monotonic clock is not moved when the system time is set, so deadlines and elapsed times
// hold.
timespec monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// The nanosecond part may be negative and corrects the seconds: from 1.9 s to 2.1 s is 1 + (-0.8)
// = 0.2.
double secondsBetween(const timespec& from, const timespec& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

// Waits until the deadline (seconds after start) or a signal of the set, whichever comes first.
// Returns false when a signal came.
bool waitUntil(const timespec& start, double deadline, const sigset_t& signals) {
  for (;;) {
    // Worked out afresh on each turn, so a wait cut short by another signal resumes with only the
    // time still left.
    const double left = deadline - secondsBetween(start, monotonicNow());
    if (left <= 0) return true;
    timespec timeout{};
    // Truncation splits the time into whole seconds and a rest below one: 2.25 gives 2 s and
    // 250000000 ns, keeping tv_nsec in its valid range.
    timeout.tv_sec = static_cast<time_t>(left);
    timeout.tv_nsec = static_cast<long>((left - static_cast<double>(timeout.tv_sec)) * 1e9);
    const int signal = sigtimedwait(&signals, nullptr, &timeout);
    if (signal > 0) return false;
    // EAGAIN: the time is up (checked above on the next turn); EINTR: another signal, go on.
  }
}

}  // namespace

int runMeter(Arguments args) {
  if (wantsHelp(args)) {
    std::cout << usage;
    return 0;
  }
  const bool json = takeFlag(args, "--json");
  const auto intervalText = takeOption(args, "--interval");
  const auto countText = takeOption(args, "--count");
  rejectUnknownOptions(args);
  if (!args.empty() && args.front() == "--") args.erase(args.begin());
  if (args.size() != 1)
    throw UsageError("meter needs exactly one PID (see 'corvalin meter --help')");
  const double interval = intervalText ? parseInterval(*intervalText) : 1.0;
  const long long count = countText ? parsePositive(*countText, "--count") : 0;
  const long long pidValue = parsePositive(args.front(), "PID");
  // Checked before the cast, which would otherwise turn a larger number into a different PID.
  if (pidValue > 0x7fffffff) throw UsageError("PID " + args.front() + " is out of range");
  const auto pid = static_cast<std::int32_t>(pidValue);

  // Ctrl-C and termination end the waiting, not the program, so the summary is still printed.
  sigset_t signals;
  // These signals must be blocked before the first wait: sigtimedwait takes pending signals, and
  // an unblocked one would end the program by its default action before the summary.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  // Rates need two readings, so this one only sets the baseline. Failing here is an error, whereas
  // a failed reading in the loop is the normal end of the run.
  auto previous = ProcessCounters::read(pid);
  if (!previous) {
    throw std::runtime_error("cannot read process " + args.front() +
                             ": it does not exist or may not be inspected");
  }
  const timespec start = monotonicNow();
  std::array<RunningStat, figures.size()> stats;
  long long intervals = 0;
  // Holds when the loop runs out by its own condition; both breaks overwrite it.
  const char* ending = "count";

  if (!json) {
    std::cout << padLeft("seconds", 8);
    for (const Figure& figure : figures) std::cout << padLeft(figure.heading, columnWidth);
    // endl also flushes, so each line reaches a pipe or log as soon as it is made.
    std::cout << std::endl;
  }
  while (count == 0 || intervals < count) {
    // Deadlines count from the start, not from the last reading, so delays do not add up: with an
    // interval of 1 s the third reading is due at 3 s however long the first two took.
    if (!waitUntil(start, interval * static_cast<double>(intervals + 1), signals)) {
      ending = "interrupted";
      break;
    }
    const auto current = ProcessCounters::read(pid);
    if (!current) {
      ending = "process ended";
      break;
    }
    const ProcessRates rates(*previous, *current);
    previous = current;
    ++intervals;
    const double elapsed = secondsBetween(start, monotonicNow());
    for (std::size_t i = 0; i < figures.size(); ++i) stats[i].add(figures[i].value(rates));
    if (json) {
      nlohmann::ordered_json line;
      line["elapsed"] = elapsed;
      line["seconds"] = rates.seconds;
      for (const Figure& figure : figures) {
        // Thread counts are taken directly from the rates, because value() returns a double. The
        // string_view makes this a comparison of text; two const char* would compare addresses.
        if (figure.key == std::string_view("threads")) {
          line["threads"] = rates.threads;
        } else {
          line[figure.key] = figure.value(rates);
        }
      }
      printJSON(line);
      std::cout.flush();
    } else {
      std::cout << padLeft(formatValue(elapsed, false, 1), 8);
      for (const Figure& figure : figures) {
        std::cout << padLeft(formatValue(figure.value(rates), figure.bytes, figure.decimals),
                             columnWidth);
      }
      std::cout << std::endl;
    }
  }

  // Measured again after the loop, so it includes the time of a last interval that was broken off
  // and is in no statistic.
  const double elapsed = secondsBetween(start, monotonicNow());
  if (json) {
    nlohmann::ordered_json summary;
    summary["intervals"] = intervals;
    summary["elapsed"] = elapsed;
    summary["end"] = ending;
    for (std::size_t i = 0; i < figures.size(); ++i) {
      const RunningStat& stat = stats[i];
      // No interval: the extremes are still infinite, which JSON cannot carry.
      const auto finiteOrNull = [](double value) {
        return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
      };
      summary[figures[i].key] = {
          {"min", finiteOrNull(stat.min)}, {"mean", stat.mean()}, {"max", finiteOrNull(stat.max)}};
    }
    printJSON({{"summary", summary}});
  } else {
    char heading[128];
    std::snprintf(heading, sizeof heading, "\nsummary of %lld interval%s over %.1f s (%s):\n",
                  intervals, intervals == 1 ? "" : "s", elapsed, ending);
    std::cout << heading << padLeft("", 12) << padLeft("min", columnWidth)
              << padLeft("mean", columnWidth) << padLeft("max", columnWidth) << "\n";
    for (std::size_t i = 0; i < figures.size(); ++i) {
      const Figure& figure = figures[i];
      std::string name = figure.heading;
      // Padded to the same 12 characters as the blank cell in the heading line, so the columns
      // line up. The headings are plain ASCII and shorter than that, so none is cut.
      name.resize(12, ' ');
      std::cout << name
                << padLeft(formatValue(stats[i].min, figure.bytes, figure.decimals), columnWidth)
                << padLeft(formatValue(stats[i].mean(), figure.bytes, 1), columnWidth)
                << padLeft(formatValue(stats[i].max, figure.bytes, figure.decimals), columnWidth)
                << "\n";
    }
  }
  std::cout.flush();
  // Reaching the count, an interruption and the end of the process all count as success.
  return 0;
}

}  // namespace CorvalinTool
