// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CorvalinBase/ProcessMeter.h"

using namespace CorvalinBase;

namespace {

// Tests the process meter from raw text to printed summary. The live tests fork children that work
// on command, read ProcessCounters before and after, and compare the growth with clocks and kernel
// figures the test takes itself. The text tests feed ProcessText made-up stat, status and fdinfo
// content, and the rate tests give ProcessRates constructed snapshots with answers worked out by
// hand. At the end the corvalin tool is run on forked children and its JSON lines are read back.
constexpr std::uint64_t MiB = 1024 * 1024;

// A forked child that does its work when told to, reports back, then sleeps until it is killed, so
// the counters read before and after bracket exactly the work.
class Child {
 public:
  // The child blocks on go_ until start() sends a byte, runs the work, answers on ready_ and then
  // pauses. The work runs in a forked copy of the test, so it cannot change the test's variables;
  // it reports failure by calling _exit, which closes its end of ready_.
  explicit Child(std::function<void()> work) {
    // Close-on-exec keeps these pipe ends out of programs the test starts later, such as the tool
    // run through popen.
    if (::pipe2(go_, O_CLOEXEC) != 0 || ::pipe2(ready_, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      char byte = 0;
      if (::read(go_[0], &byte, 1) != 1) ::_exit(1);
      work();
      if (::write(ready_[1], "r", 1) != 1) ::_exit(1);
      // The child must stay alive after its work, because a process that has ended, even an
      // unreaped one, has no counters to read.
      for (;;) ::pause();
    }
    ::close(go_[0]);
    ::close(ready_[1]);
  }
  // A copy would kill the same pid and close the same descriptors a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(go_[1]);
    ::close(ready_[0]);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // ASSERT returns from this function, not from the calling test. A failed start therefore shows
  // again when the caller waits.
  void start() { ASSERT_EQ(::write(go_[1], "g", 1), 1); }
  [[nodiscard]] bool waitUntilDone() {
    pollfd ready{ready_[0], POLLIN, 0};
    char byte = 0;
    // Waits up to 60 seconds. poll also wakes when the child exits and its pipe end closes; read
    // then returns 0 and the result is false, so a failed child is not taken for a finished one.
    return ::poll(&ready, 1, 60'000) == 1 && ::read(ready_[0], &byte, 1) == 1;
  }

 private:
  pid_t pid_ = -1;
  int go_[2] = {-1, -1};
  int ready_[2] = {-1, -1};
};

// This clock sums the processor time of the calling process over its threads, user and system
// together.
double processCpuSeconds() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Spins until this process has used the given processor time by its own clock.
void spin(double seconds) {
  // Counting processor time and not wall time keeps the amount of work fixed: on a busy machine
  // the loop lasts longer but uses the same processor seconds.
  const double end = processCpuSeconds() + seconds;
  while (processCpuSeconds() < end) {
  }
}

// An absent process is recorded as a test failure, and zeroed counters are returned so that the
// vectors filled from here keep one entry per child. EXPECT is used because ASSERT cannot return
// from a function that has a result.
ProcessCounters mustRead(pid_t pid) {
  const auto counters = ProcessCounters::read(pid);
  EXPECT_TRUE(counters.has_value()) << "pid " << pid;
  return counters.value_or(ProcessCounters{});
}

// The counters are unsigned, so a plain subtraction would turn a small drop into a huge growth and
// satisfy the lower bounds below. From 5 to 3 this gives 0.
std::uint64_t growth(std::uint64_t before, std::uint64_t after) {
  return after >= before ? after - before : 0;
}

}  // namespace

// The workloads run side by side so the whole test takes about one second of wall time.
TEST(ProcessCounters, LiveCountersFollowTheirWorkloads) {
  // The pid in the name keeps test runs going on at the same time from sharing the file.
  const std::filesystem::path scratch =
      std::filesystem::path(CORVALIN_BINARY_DIR) / ("meter-scratch-" + std::to_string(::getpid()));
  Child spinner([] { spin(1.0); });
  // Background by a positive nice value, and by policy. Both keep a fair share of a busy machine.
  Child niceSpinner([] {
    // nice returns the new nice value, and -1 is a valid one, so an error can be told from it just
    // by errno, which has to be cleared first.
    errno = 0;
    if (::nice(1) == -1 && errno != 0) ::_exit(1);
    spin(0.2);
  });
  Child batchSpinner([] {
    // SCHED_BATCH requires a static priority of 0, which the empty initialiser gives. The pid 0 in
    // the next call means the calling process.
    const sched_param normal{};
    if (::sched_setscheduler(0, SCHED_BATCH, &normal) != 0) ::_exit(1);
    spin(0.2);
  });
  Child writer([&scratch] {
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(1);
    // Kept until the child is killed: its pages are the footprint checked below.
    static const std::string block(50 * MiB, 'x');
    // write may take less than it was given, so the loop goes on from where the last call stopped
    // until the 50 MiB are through.
    for (std::size_t done = 0; done < block.size();) {
      const ssize_t wrote = ::write(fd, block.data() + done, block.size() - done);
      if (wrote <= 0) ::_exit(1);
      done += static_cast<std::size_t>(wrote);
    }
    // The flush comes before the child reports back, so the second snapshot is taken after the
    // data has been written out.
    if (::fsync(fd) != 0) ::_exit(1);
    ::close(fd);
  });
  Child threaded([] {
    // Seven threads beside the main one make the eight expected below. They pause forever, so they
    // still exist when the second snapshot is read.
    for (int i = 0; i < 7; ++i)
      std::thread([] {
        for (;;) ::pause();
      }).detach();
  });
  // The checks below address the children by position: 0 spinner, 1 niced, 2 writer, 3 threaded, 4
  // batch. Changing this order means changing those numbers.
  std::vector<Child*> children = {&spinner, &niceSpinner, &writer, &threaded, &batchSpinner};

  // The test's own clock around each read brackets the interval the snapshots measure.
  using Clock = std::chrono::steady_clock;
  std::vector<ProcessCounters> before;
  std::vector<Clock::time_point> beforeStart, beforeEnd, afterStart, afterEnd;
  for (Child* child : children) {
    beforeStart.push_back(Clock::now());
    before.push_back(mustRead(child->pid()));
    beforeEnd.push_back(Clock::now());
  }
  for (Child* child : children) child->start();
  // If this fails the test returns here, and the Child destructors still kill and reap the
  // processes.
  for (Child* child : children) ASSERT_TRUE(child->waitUntilDone());
  std::vector<ProcessCounters> after;
  for (Child* child : children) {
    afterStart.push_back(Clock::now());
    after.push_back(mustRead(child->pid()));
    afterEnd.push_back(Clock::now());
  }
  std::filesystem::remove(scratch);

  {
    SCOPED_TRACE("one core spun for one second of its own processor time");
    // Processor time is counted in nanoseconds, so one spun second is 1,000,000,000. The upper
    // bound leaves 10 % for what the child does around the loop.
    const std::uint64_t cpu = growth(before[0].cpu, after[0].cpu);
    EXPECT_GE(cpu, 1'000'000'000u);
    EXPECT_LT(cpu, 1'100'000'000u);
    // A test run under nice (as on a shared machine) makes every child a background process.
    errno = 0;
    // A forked child inherits the nice value. Under a niced test the spinner's whole time is
    // therefore background time, and otherwise none of it is.
    const bool testIsNiced = ::getpriority(PRIO_PROCESS, 0) > 0;
    EXPECT_EQ(growth(before[0].cpuBackground, after[0].cpuBackground), testIsNiced ? cpu : 0u);
    const ProcessRates rates(before[0], after[0]);
    // About 100 % of the interval when the spinner has a core to itself; on a busy machine less, so
    // the figure is checked against the spun second over the interval as this test's clock saw it.
    const double outer = std::chrono::duration<double>(afterEnd[0] - beforeStart[0]).count();
    // The snapshots' own interval must lie between the two spans. If the reads ran from 0.000 to
    // 0.002 s and from 1.010 to 1.013 s, outer is 1.013 s and inner 1.008 s.
    const double inner = std::chrono::duration<double>(afterStart[0] - beforeEnd[0]).count();
    EXPECT_GE(rates.seconds, inner);
    EXPECT_LE(rates.seconds, outer);
    // At least the one spun second, spread over the longest possible interval. With an outer span
    // of 1.25 s the share must be 80 % or more.
    EXPECT_GE(rates.cpuPercent, 100 * 1.0 / outer);
    // The other way round, at most 1.1 s over the shortest interval: an inner span of 1.25 s
    // allows 88 %. The cap of 100.5 applies when the spinner had a core nearly to itself.
    EXPECT_LE(rates.cpuPercent, std::min(100 * 1.1 / inner, 100.5));  // one thread, one core
    EXPECT_EQ(rates.threads, 1);
    EXPECT_GE(after[0].time, before[0].time);
  }
  // The two children that made themselves background processes, one by nice value and one by
  // policy, must pass the same checks.
  for (const std::size_t i : {1, 4}) {
    SCOPED_TRACE(i == 1 ? "a niced thread's time is background time"
                        : "a SCHED_BATCH thread's time is background time");
    const std::uint64_t cpu = growth(before[i].cpu, after[i].cpu);
    const std::uint64_t background = growth(before[i].cpuBackground, after[i].cpuBackground);
    EXPECT_GE(cpu, 200'000'000u);
    // The tolerance is 10 ms against at least 200 ms of spinning, so background time has to make
    // up nearly the whole growth.
    EXPECT_NEAR(static_cast<double>(background), static_cast<double>(cpu), 1e7);
  }
  {
    SCOPED_TRACE("50 MiB written and flushed");
    // Just a lower bound, since the process may be charged for more than the file's own bytes.
    EXPECT_GE(growth(before[2].diskWritten, after[2].diskWritten), 50 * MiB);
    // The 50 MiB buffer, written to, is resident anonymous memory.
    EXPECT_GE(growth(before[2].footprint, after[2].footprint), 50 * MiB);
  }
  {
    SCOPED_TRACE("eight threads");
    // The first snapshot was taken while the child still waited for its start byte, before it made
    // any thread.
    EXPECT_EQ(before[3].threads, 1);
    EXPECT_EQ(after[3].threads, 8);
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].gpu, 0u);  // no DRM client
    // Interrupt wake-ups and energy are expected to stay at zero in live snapshots. The rate tests
    // below give them values by hand.
    EXPECT_EQ(after[i].interruptWakeups, 0u);
    EXPECT_EQ(after[i].energy, 0u);
  }
}

// The four readings are nested: getrusage, two snapshots, getrusage. Counters that do not fall
// must then come out in that order, whatever else the test process has done before.
TEST(ProcessCounters, SnapshotsOfThisProcess) {
  rusage usageBefore{};
  ::getrusage(RUSAGE_SELF, &usageBefore);
  const ProcessCounters first = mustRead(::getpid());
  const ProcessCounters second = mustRead(::getpid());
  rusage usageAfter{};
  ::getrusage(RUSAGE_SELF, &usageAfter);
  EXPECT_LE(first.time, second.time);
  EXPECT_LE(first.cpu, second.cpu);
  EXPECT_GE(second.threads, 1);
  EXPECT_GT(second.footprint, 0u);
  // The kernel's own sum over the calling process, from getrusage, brackets the snapshot's.
  const auto cpuOf = [](const rusage& usage) {
    // Brings seconds and microseconds to nanoseconds, so 1 s and 500 µs give 1,000,500,000. The ll
    // suffix keeps the multiplication in 64 bits.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000'000ll +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000ll;
  };
  // The allowance of 2e7 is 20 ms, as the two sources need not agree to the nanosecond. Comparing
  // as double also lets the lower bound below go under zero, which an unsigned type could not
  // hold.
  EXPECT_LE(static_cast<double>(first.cpu), static_cast<double>(cpuOf(usageAfter)) + 2e7);
  EXPECT_GE(static_cast<double>(second.cpu), static_cast<double>(cpuOf(usageBefore)) - 2e7);
  // ru_nvcsw adds up the voluntary context switches of the process's threads. The comparison is
  // made with a single thread, where both sides count the same one.
  if (second.threads == 1) {
    EXPECT_GE(first.idleWakeups, static_cast<std::uint64_t>(usageBefore.ru_nvcsw));
    EXPECT_LE(second.idleWakeups, static_cast<std::uint64_t>(usageAfter.ru_nvcsw));
  }
}

TEST(ProcessCounters, GoneProcessesAreAbsent) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves without running the test program's exit handlers or flushing its copied output
  // buffers a second time.
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the child's end but leaves it unreaped, which holds it in the zombie state
  // for the first read. The waitpid after that removes it for the second.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(ProcessCounters::read(child).has_value()) << "a zombie has ended";
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(ProcessCounters::read(child).has_value()) << "a reaped child";
  // A main thread that ended leaves a zombie leader, but the process lives on in its other thread.
  const pid_t headless = ::fork();
  ASSERT_GE(headless, 0);
  if (headless == 0) {
    pthread_t worker{};
    ::pthread_create(
        &worker, nullptr,
        [](void*) -> void* {
          for (;;) ::pause();
        },
        nullptr);
    // The raw exit ends only this thread, without pthread_exit's unwinding through the test.
    ::syscall(SYS_exit, 0);
  }
  // The child does not signal when it is ready, so the test polls, up to 200 times 10 ms or about
  // two seconds, until it sees two threads. The ended leader still counts as one of them.
  std::optional<ProcessCounters> counters;
  for (int tries = 0; tries < 200 && (!counters || counters->threads != 2); ++tries) {
    ::usleep(10'000);
    counters = ProcessCounters::read(headless);
  }
  // The task directory lists the process's thread ids. The main thread's id equals the pid, so the
  // other one is the worker's.
  pid_t workerId = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(headless) + "/task")) {
    const pid_t id = std::stoi(task.path().filename().string());
    if (id != headless) workerId = id;
  }
  // Read while the process is alive, but checked after it has been killed and reaped, so that a
  // failed ASSERT cannot leave it running.
  const auto worker = ProcessCounters::read(workerId);
  ::kill(headless, SIGKILL);
  ::waitpid(headless, nullptr, 0);
  ASSERT_TRUE(counters.has_value()) << "a process whose main thread ended";
  EXPECT_EQ(counters->threads, 2);
  EXPECT_NE(workerId, 0);
  EXPECT_FALSE(worker.has_value()) << "a thread's id is no process";

  // Zero and negative numbers name no single process, and the largest 32-bit value lies above the
  // highest pid Linux gives out.
  for (const std::int32_t pid : {0, -1, std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(ProcessCounters::read(pid).has_value());
  }
}

// Run in a child that gave up root, so the refusal is the kernel's own.
TEST(ProcessCounters, AnotherUsersProcessIsAbsentQuietly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  // Taken before the fork, because getpid in the child would give the child's own number.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stays 'e' when giving up root fails, so that case cannot pass for a refusal.
    char outcome = 'e';
    // The group goes first: once the user id is no longer root's, the kernel would refuse to
    // change the group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      // An exception must not leave this block, or the forked copy would go on into the test
      // framework. It becomes a letter for the parent instead.
      try {
        outcome = ProcessCounters::read(parent).has_value() ? 'p' : 'a';
      } catch (...) {
        outcome = 't';
      }
    }
    (void)!::write(result[1], &outcome, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  char outcome = 0;
  EXPECT_EQ(::read(result[0], &outcome, 1), 1);
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(outcome, 'a') << "p: present, t: threw, e: could not change user";
}

TEST(ProcessText, StatLine) {
  // Fields 1-41 of a stat line; the command name holds a space and a ")".
  const std::string line =
      "4242 (a) b) R 1 4242 4242 0 -1 4194560 100 0 0 0 "  // pid comm state ppid ... cmajflt
      "250 17 3 4 "                                        // utime stime cutime cstime
      "39 19 1 0 "                                         // priority nice threads itrealvalue
      "5000 1000 10 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 "  // ... rt_priority
      "5 0 0 0\n";                                                         // policy ...
  // The name in this line is "a) b", so the parser has to look for the last closing parenthesis.
  // Stopping at the first would read "b)" as the state.
  const auto stat = ProcessText::parseStat(line);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->state, 'R');
  EXPECT_EQ(stat->userTicks, 250u);
  EXPECT_EQ(stat->systemTicks, 17u);
  EXPECT_EQ(stat->nice, 19);
  EXPECT_EQ(stat->policy, 5u);  // SCHED_IDLE

  // Every prefix that stops before nice's digits is incomplete.
  const std::size_t niceStart = line.find(" 19 ") + 1;
  // The cut that leaves just the "1" of 19 is tested by neither check: it reads as a complete
  // number, so that prefix could not be told from a shorter valid line.
  const std::size_t niceEnd = niceStart + 2;
  for (std::size_t length = 0; length <= niceStart; ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(ProcessText::parseStat(std::string_view(line).substr(0, length)).has_value());
  }
  const auto shortLine = ProcessText::parseStat(std::string_view(line).substr(0, niceEnd));
  ASSERT_TRUE(shortLine.has_value());
  // The line now ends right after nice. The policy is optional and reads as 0 when it is absent,
  // unlike the fields before it.
  EXPECT_EQ(shortLine->policy, 0u);

  struct Case {
    const char* text;
    const char* fault;
  };
  // Each row carries one fault, named beside it, so a row that parses points at the check that is
  // missing.
  const Case broken[] = {
      {"1 a R 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0", "no command name"},
      {"1 (a) R 1 1 1 0 -1 0 0 0 0 0 x 2 0 0 20 0 1 0", "utime not a number"},
      {"1 (a) R 1 1 1 0 -1 0 0 0 0 0 1 -2 0 0 20 0 1 0", "negative stime"},
      {"1 (a) RS 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0", "state of two letters"},
      {"1 (a) R 1 1 1 0 -1 0 0 0 0 0 1 99999999999999999999 0 0 20 0 1 0", "stime past 64 bits"},
      {") 1 (a R 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0", "parentheses reversed"},
  };
  for (const Case& row : broken) {
    SCOPED_TRACE(row.fault);
    EXPECT_FALSE(ProcessText::parseStat(row.text).has_value());
  }
}

TEST(ProcessText, KeyValueListing) {
  // The listing sets traps for a careless search: XThreads stands before Threads, ThreadsX comes
  // last with no line end, and the two switch counts are the largest 64-bit value and one more
  // than it.
  const std::string status =
      "Name:\tbash\nState:\tS (sleeping)\nXThreads:\t99\nThreads:\t3\nRssAnon:\t    2048 kB\n"
      "VmSwap:\t0 kB\nvoluntary_ctxt_switches:\t18446744073709551615\n"
      "nonvoluntary_ctxt_switches:\t18446744073709551616\nEmpty:\t\nThreadsX:\t5";
  struct Case {
    const char* key;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"Threads", 3},  // not the XThreads line before it, nor ThreadsX
      {"RssAnon", 2048},
      {"VmSwap", 0},
      {"voluntary_ctxt_switches", 18446744073709551615u},
      {"nonvoluntary_ctxt_switches", std::nullopt},  // past 64 bits
      {"Empty", std::nullopt},
      {"Missing", std::nullopt},
      {"Name", std::nullopt},  // text, no number
      {"", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(ProcessText::field(status, row.key), row.expected);
  }
  EXPECT_EQ(ProcessText::statusState(status), 'S');
  EXPECT_EQ(ProcessText::statusState("State:\tZ (zombie)\n"), 'Z');
  // Without a state line, or with nothing after the colon, the result is the zero character and
  // not a letter.
  EXPECT_EQ(ProcessText::statusState("Name:\tx\n"), 0);
  EXPECT_EQ(ProcessText::statusState("State:"), 0);
}

TEST(ProcessText, DrmFdinfo) {
  // Laid out as the kernel's DRM usage statistics describe them.
  const std::string render =
      "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t1040\ndrm-driver:\ti915\n"
      "drm-client-id:\t7\ndrm-pdev:\t0000:00:02.0\ndrm-total-system0:\t4096 KiB\n"
      "drm-engine-render:\t2000000000 ns\ndrm-engine-copy:\t0 ns\n"
      "drm-engine-video:\t500000000 ns\ndrm-engine-capacity-video:\t2\n"
      "drm-cycles-render:\t12345\ndrm-engine-:\t7 ns\n";
  // The render, copy and video engines add up: 2,000,000,000 + 0 + 500,000,000 ns.
  const auto client = ProcessText::parseDrmFdinfo(render);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->id, 7u);
  EXPECT_EQ(client->device, "0000:00:02.0");
  // The capacity (an engine count), the cycle count and the nameless engine are not time.
  EXPECT_EQ(client->engineNanoseconds, 2'500'000'000u);

  // Text with no DRM keys is not a client. Neither is the next one, which has a driver and engine
  // time but no client id, by which duplicates could be recognised.
  EXPECT_FALSE(ProcessText::parseDrmFdinfo("pos:\t0\nflags:\t0\nmnt_id:\t1\n").has_value());
  EXPECT_FALSE(ProcessText::parseDrmFdinfo("drm-driver:\ti915\ndrm-engine-render:\t5 ns\n"));

  using Client = ProcessText::DrmClient;
  // Clients are identified by device and id together. For a repeated pair the highest figure
  // counts, not the last one listed: 100, 150 and 120 give 150.
  struct Case {
    const char* name;
    std::vector<Client> clients;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"several clients are summed", {{"0000:00:02.0", 1, 100}, {"0000:00:02.0", 2, 20}}, 120},
      {"a client shared by two descriptors counts once, at its latest figure",
       {{"0000:00:02.0", 3, 100}, {"0000:00:02.0", 3, 150}, {"0000:00:02.0", 3, 120}},
       150},
      {"the same id on another device is another client",
       {{"0000:00:02.0", 3, 100}, {"0000:03:00.0", 3, 40}},
       140},
      {"a sum past 64 bits stays at the maximum",
       {{"a", 1, std::numeric_limits<std::uint64_t>::max()}, {"a", 2, 1}},
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ProcessText::sumDrmClients(row.clients), row.expected);
  }
}

// A /proc tree laid out on disk: process 12 has one DRM client behind two descriptors and a
// non-DRM descriptor whose fdinfo looks like a client; process 123's client is not 12's.
TEST(ProcessText, GpuTimeWalksOnlyTheProcessesDrmDescriptors) {
  // The pid keeps runs apart; the tree is still cleared first, because pids are reused and an
  // earlier run may have left one behind.
  const std::filesystem::path root =
      std::filesystem::path(CORVALIN_BINARY_DIR) / ("meter-proc-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const auto descriptor = [&root](int pid, int fd, const std::string& target,
                                  const std::string& fdinfo) {
    const auto dir = root / std::to_string(pid);
    std::filesystem::create_directories(dir / "fd");
    std::filesystem::create_directories(dir / "fdinfo");
    // The link stands for an open descriptor. Its target need not exist, since a symbolic link can
    // be made to a missing path.
    std::filesystem::create_symlink(target, dir / "fd" / std::to_string(fd));
    std::ofstream(dir / "fdinfo" / std::to_string(fd)) << fdinfo;
  };
  // Builds the fdinfo text of a client with one engine. The device is the same each time, so
  // clients differ by id.
  const auto client = [](int id, int nanoseconds) {
    return "pos:\t0\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t" +
           std::to_string(id) + "\ndrm-engine-gfx:\t" + std::to_string(nanoseconds) + " ns\n";
  };
  // Descriptors 3 and 4 show client 40 twice and count once, 1000 ns; client 41 on card0 adds 200,
  // which makes 1200. Descriptor 6 would add 5000, but its link leads to a plain file.
  descriptor(12, 3, "/dev/dri/renderD128", client(40, 1000));
  descriptor(12, 4, "/dev/dri/renderD128", client(40, 1000));
  descriptor(12, 5, "/dev/dri/card0", client(41, 200));
  descriptor(12, 6, "/home/user/notes.txt", client(42, 5000));
  // The number 123 begins with 12, so this would show up in the first sum if directories were
  // matched by prefix.
  descriptor(123, 3, "/dev/dri/renderD128", client(43, 70000));

  EXPECT_EQ(ProcessText::gpuTime(root, 12), 1200u);
  EXPECT_EQ(ProcessText::gpuTime(root, 123), 70000u);
  // The tree has no directory for process 1, and that gives zero time and no error.
  EXPECT_EQ(ProcessText::gpuTime(root, 1), 0u);
  std::filesystem::remove_all(root);
}

TEST(ProcessRates, FromConstructedSnapshots) {
  // The counters start above zero so that a rate computed from the later value alone, and not from
  // the difference, would stand out. The footprint is exactly 100 MiB, hence the memoryMB of 100
  // expected below.
  const ProcessCounters base{.time = 5'000'000'000,
                             .cpu = 2'000'000'000,
                             .cpuBackground = 1'000'000'000,
                             .gpu = 300,
                             .idleWakeups = 10,
                             .interruptWakeups = 20,
                             .energy = 7,
                             .diskRead = 4096,
                             .diskWritten = 8192,
                             .footprint = 104'857'600,
                             .threads = 4};
  struct Case {
    const char* name;
    ProcessCounters from;
    ProcessCounters to;
    ProcessRates expected;
  };
  // Moves the copy one second on before the change is applied, so a row can shorten the interval
  // by taking time off again.
  const auto later = [&base](auto change) {
    ProcessCounters counters = base;
    counters.time += 1'000'000'000;
    change(counters);
    return counters;
  };
  const auto rates = [](auto fill) {
    // Starts from the rates of two empty snapshots, then sets what the one-second rows share.
    // Figures a row does not fill in are thus expected to show no activity.
    ProcessRates expected(ProcessCounters{}, ProcessCounters{});
    expected.seconds = 1;
    expected.memoryMB = 100;
    expected.threads = 4;
    fill(expected);
    return expected;
  };
  const Case cases[] = {
      {"equal snapshots: the smallest interval, no activity", base, base,
       rates([](ProcessRates& r) { r.seconds = 0.001; })},
      {"one core for one second", base, later([](ProcessCounters& c) { c.cpu += 1'000'000'000; }),
       rates([](ProcessRates& r) {
         r.cpuPercent = 100;
         r.energyImpact = 100;
       })},
      {"four cores for one second", base, later([](ProcessCounters& c) { c.cpu += 4'000'000'000; }),
       rates([](ProcessRates& r) {
         r.cpuPercent = 400;
         r.energyImpact = 400;
       })},
      // Half the second at background priority: 0.5 + 0.5 × 0.8 = 0.9 processor seconds.
      {"background time weighs 0.8", base, later([](ProcessCounters& c) {
         c.cpu += 1'000'000'000;
         c.cpuBackground += 500'000'000;
       }),
       rates([](ProcessRates& r) {
         r.cpuPercent = 100;
         r.energyImpact = 90;
       })},
      {"background time beyond the processor time counts only up to it", base,
       later([](ProcessCounters& c) {
         // Background grows by 3 s against 1 s of processor time and is cut to 1 s, which weighs
         // 0.8 and gives an impact of 80. Uncut, it would exceed the work done.
         c.cpu += 1'000'000'000;
         c.cpuBackground += 3'000'000'000;
       }),
       rates([](ProcessRates& r) {
         r.cpuPercent = 100;
         r.energyImpact = 80;
       })},
      {"background time that fell counts as none", base, later([](ProcessCounters& c) {
         // The base holds 1 s of background time, so zero is a drop. It counts as none, and the
         // processor second keeps its full weight.
         c.cpu += 1'000'000'000;
         c.cpuBackground = 0;
       }),
       rates([](ProcessRates& r) {
         r.cpuPercent = 100;
         r.energyImpact = 100;
       })},
      {"5e8 nJ in one second is 500 mW", base,
       later([](ProcessCounters& c) { c.energy += 500'000'000; }),
       rates([](ProcessRates& r) { r.milliwatts = 500; })},
      {"graphics time over half a second", base, later([](ProcessCounters& c) {
         // Half of the added second is taken off again, leaving 0.5 s; 0.25 s of graphics time in
         // it is 50 %. The impact is expected to stay at zero, so graphics time does not enter
         // into it.
         c.time -= 500'000'000;
         c.gpu += 250'000'000;
       }),
       rates([](ProcessRates& r) {
         r.seconds = 0.5;
         r.gpuPercent = 50;
       })},
      // 1000 wake-ups × 0.0002 = 0.2 processor seconds; 1e9 bytes read × 4.5e-10 = 0.45;
      // 1e9 bytes written × 2.4e-10 = 0.24. Sum 0.89 per second, times 100.
      {"wake-ups and disk traffic", base, later([](ProcessCounters& c) {
         c.idleWakeups += 1000;
         // These have a rate of their own but no part in the impact: at the weight of the idle
         // ones they would raise the 89 to 89.6.
         c.interruptWakeups += 30;
         c.diskRead += 1'000'000'000;
         c.diskWritten += 1'000'000'000;
       }),
       rates([](ProcessRates& r) {
         r.idleWakeupsPerSecond = 1000;
         r.interruptWakeupsPerSecond = 30;
         r.diskReadPerSecond = 1e9;
         r.diskWrittenPerSecond = 1e9;
         r.energyImpact = 89;
       })},
      {"counters that went backwards count as no activity", base, later([](ProcessCounters& c) {
         // Each of these is above zero in the base, so each one falls. Unsigned subtraction would
         // wrap to an enormous rate here.
         c.cpu = 0;
         c.gpu = 0;
         c.idleWakeups = 0;
         c.interruptWakeups = 0;
         c.energy = 0;
         c.diskRead = 0;
         c.diskWritten = 0;
       }),
       rates([](ProcessRates&) {})},
      {"the later footprint and thread count, whatever the earlier", base,
       later([](ProcessCounters& c) {
         // One and a half MiB, to show that the megabytes keep their fraction.
         c.footprint = 3 * MiB / 2;
         c.threads = 9;
       }),
       rates([](ProcessRates& r) {
         r.memoryMB = 1.5;
         r.threads = 9;
       })},
      {"half a millisecond counts as one", base, later([](ProcessCounters& c) {
         // 1,000,000,000 − 999,500,000 leaves 500,000 ns, which is raised to 1 ms. The 100,000 ns
         // of work is then 10 %, where the true half millisecond would give 20 %.
         c.time -= 999'500'000;
         c.cpu += 100'000;
       }),
       rates([](ProcessRates& r) {
         r.seconds = 0.001;
         r.cpuPercent = 10;
         r.energyImpact = 10;
       })},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const ProcessRates got(row.from, row.to);
    // These comparisons allow a few units in the last place, enough for the rounding of the
    // divisions but not for a changed weight.
    EXPECT_DOUBLE_EQ(got.seconds, row.expected.seconds);
    EXPECT_DOUBLE_EQ(got.cpuPercent, row.expected.cpuPercent);
    EXPECT_DOUBLE_EQ(got.gpuPercent, row.expected.gpuPercent);
    EXPECT_DOUBLE_EQ(got.memoryMB, row.expected.memoryMB);
    EXPECT_DOUBLE_EQ(got.idleWakeupsPerSecond, row.expected.idleWakeupsPerSecond);
    EXPECT_DOUBLE_EQ(got.interruptWakeupsPerSecond, row.expected.interruptWakeupsPerSecond);
    EXPECT_DOUBLE_EQ(got.energyImpact, row.expected.energyImpact);
    EXPECT_DOUBLE_EQ(got.milliwatts, row.expected.milliwatts);
    EXPECT_EQ(got.threads, row.expected.threads);
    EXPECT_DOUBLE_EQ(got.diskReadPerSecond, row.expected.diskReadPerSecond);
    EXPECT_DOUBLE_EQ(got.diskWrittenPerSecond, row.expected.diskWrittenPerSecond);
  }
}

// Swapped, the interval is the wrap-around difference: 2^64 - 1e9 ns, about 1.8e10 seconds.
TEST(ProcessRates, ReversedSnapshots) {
  const ProcessCounters earlier{.time = 1'000'000'000, .cpu = 0, .footprint = 0, .threads = 2};
  const ProcessCounters later{.time = 2'000'000'000,
                              .cpu = 1'000'000'000,
                              .idleWakeups = 50,
                              .diskWritten = 1'000'000,
                              .footprint = 2 * MiB,
                              .threads = 3};
  const ProcessRates rates(later, earlier);
  EXPECT_NEAR(rates.seconds, 18446744072.709551616, 1e-3);
  // Seen from the later snapshot, the activity counters fall, so they count as no activity in
  // spite of the enormous interval.
  EXPECT_EQ(rates.cpuPercent, 0);
  EXPECT_EQ(rates.idleWakeupsPerSecond, 0);
  EXPECT_EQ(rates.diskWrittenPerSecond, 0);
  EXPECT_EQ(rates.energyImpact, 0);
  // Memory and threads come from the second argument, which here is the earlier snapshot:
  // footprint 0 and two threads.
  EXPECT_EQ(rates.memoryMB, 0);
  EXPECT_EQ(rates.threads, 2);
}

TEST(RunningStat, KeepsFiniteValuesOnly) {
  RunningStat stat;
  EXPECT_EQ(stat.mean(), 0);
  // The limits start at the opposite infinities so that the first value added replaces both. The
  // mean of nothing is 0, without a division by the zero count.
  EXPECT_EQ(stat.min, std::numeric_limits<double>::infinity());
  EXPECT_EQ(stat.max, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(stat.count, 0);
  for (const double value : {2.0, std::nan(""), 4.0, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
    stat.add(value);
  }
  // NaN and the infinities leave no trace, not even in the count: 2 + 4 = 6 over two values gives
  // the mean of 3. A single NaN let in would spoil the sum for good.
  EXPECT_EQ(stat, (RunningStat{.min = 2, .max = 4, .sum = 6, .count = 2}));
  EXPECT_EQ(stat.mean(), 3);

  RunningStat negative;
  // With negative values alone, a maximum that started at 0 would stay there; it has to come down
  // to -5.
  negative.add(-5);
  negative.add(-5);
  EXPECT_EQ(negative, (RunningStat{.min = -5, .max = -5, .sum = -10, .count = 2}));
}

namespace {

// Output lines and exit status of a command.
struct ToolRun {
  FILE* pipe = nullptr;
  std::string first;
  std::vector<std::string> lines;
  int status = -1;

  // popen runs the command through the shell and connects its output to the pipe. readFirstLine
  // may be called before finish, and finish is called once, since it closes the pipe.
  explicit ToolRun(const std::string& command) : pipe(::popen(command.c_str(), "r")) {}
  // Waits for the first line, so that what follows happens once the tool is surely running.
  bool readFirstLine() {
    char buffer[4096];
    // Blocks until the tool prints something. False means that it ended without any output.
    if (std::fgets(buffer, sizeof buffer, pipe) == nullptr) return false;
    first = buffer;
    return true;
  }
  void finish() {
    char buffer[4096];
    // The line taken by readFirstLine has left the pipe, so it is put back in front; it is empty
    // if that was not called.
    std::string text = first;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    // pclose waits for the command and returns its wait status, which is 0 for a normal exit with
    // code 0.
    status = ::pclose(pipe);
    for (std::size_t start = 0; start < text.size();) {
      const auto end = text.find('\n', start);
      // Without a final line end, end is npos and substr stops at the end of the text. A closing
      // line end adds no empty entry, so "a\nb\n" gives two lines.
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
  }
};

}  // namespace

// The tool follows a busy process for a given count, and a process that goes away, to the summary.
TEST(MeterCommand, FollowsAProcessToItsSummary) {
  const std::filesystem::path tool = std::filesystem::path(CORVALIN_BINARY_DIR) / "corvalin";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "the corvalin tool is not built";
  // Far more work than the three quarter-second intervals need, so the process keeps spinning
  // while it is measured. The destructor ends it early.
  Child busy([] { spin(60); });
  // No work to do: it reports at once and then sleeps, a quiet process that stays until the test
  // kills it.
  Child leaving([] {});
  busy.start();
  leaving.start();
  ASSERT_TRUE(leaving.waitUntilDone());
  const std::string meter = tool.string() + " meter --json --interval 0.25 ";
  ToolRun counted(meter + "--count 3 " + std::to_string(busy.pid()));
  // Has no count, so the tool has to notice the end of the process by itself. Both tools run at
  // the same time from here on.
  ToolRun untilGone(meter + std::to_string(leaving.pid()));
  ASSERT_TRUE(untilGone.readFirstLine());
  ::kill(leaving.pid(), SIGKILL);
  ::waitpid(leaving.pid(), nullptr, 0);
  counted.finish();
  untilGone.finish();

  {
    SCOPED_TRACE("three intervals of a spinning process");
    EXPECT_EQ(counted.status, 0);
    // Three interval lines and the summary.
    ASSERT_EQ(counted.lines.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto line = nlohmann::json::parse(counted.lines[i]);
      EXPECT_GT(line.at("cpuPercent").get<double>(), 0);
      // One thread cannot use more than one core; the half per cent allows for measuring error.
      EXPECT_LE(line.at("cpuPercent").get<double>(), 100.5);
      EXPECT_EQ(line.at("threads").get<int>(), 1);
    }
    const auto summary = nlohmann::json::parse(counted.lines[3]).at("summary");
    EXPECT_EQ(summary.at("intervals"), 3);
    EXPECT_EQ(summary.at("end"), "count");
    const auto& cpu = summary.at("cpuPercent");
    // Checks the order of the three figures and not their size, which depends on how busy the
    // machine is.
    EXPECT_LE(cpu.at("min").get<double>(), cpu.at("mean").get<double>());
    EXPECT_LE(cpu.at("mean").get<double>(), cpu.at("max").get<double>());
  }
  {
    SCOPED_TRACE("a process that goes away");
    EXPECT_EQ(untilGone.status, 0);
    ASSERT_FALSE(untilGone.lines.empty());
    const auto summary = nlohmann::json::parse(untilGone.lines.back()).at("summary");
    EXPECT_EQ(summary.at("end"), "process ended");
    // Each line but the last stands for one interval, however many the tool managed before the
    // process was gone.
    EXPECT_EQ(summary.at("intervals").get<std::size_t>(), untilGone.lines.size() - 1);
  }
}
