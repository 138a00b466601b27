// SPDX-License-Identifier: GPL-3.0-or-later
// The isolated child: converters that crash, hang, exhaust memory, start processes of their own,
// fail or refuse each end as one result, within their limits, and leave the parent serving; the
// same whether the child is exec'd or forked by a launcher. This test program is its own child
// executable: started with --run-task it runs the test converters, with --launch-tasks it is
// their launcher.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "AppTests/Scratch.h"
#include "support/ProcessEnd.h"
#include "CorvalinApp/Process/Isolation.h"

namespace {

using namespace CorvalinApp;
using Outcome = ChildResult::Outcome;

// A converter whose behaviour is its name.
class Behaviour final : public Converter {
 public:
  explicit Behaviour(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::optional<Verdict> accepts(const TaskSpec&) const override { return Verdict::take(); }
  std::vector<CorvalinBase::FinderMenu::Target> targets(std::span<const std::string>) const override {
    return {};
  }
  void convert(const TaskSpec& task, Workspace& workspace) const override {
    if (name_ == "write") {
      workspace.progress(0.5);
      std::ofstream(workspace.output("out.txt")) << task.inputs.front();
      std::ofstream(workspace.output("second.txt")) << "2";
      workspace.progress(1);
    } else if (name_ == "crash") {
      raise(SIGSEGV);
    } else if (name_ == "hang") {
      for (;;) pause();
    } else if (name_ == "spin") {
      std::atomic<unsigned long> turns{0};
      for (;;) turns.fetch_add(1, std::memory_order_relaxed);
    } else if (name_ == "hog") {
      std::vector<std::vector<char>> blocks;
      for (;;) blocks.emplace_back(64 << 20, 'x');
    } else if (name_ == "spawn") {
      // A grandchild that would outlive its parent if only the child were ended.
      const pid_t grandchild = fork();
      if (grandchild == 0) {
        execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
        _exit(127);
      }
      std::ofstream(workspace.directory() + "/spawned.tmp") << grandchild;
      std::rename((workspace.directory() + "/spawned.tmp").c_str(),
                  (workspace.directory() + "/spawned").c_str());
      workspace.progress(0.5);
      for (;;) pause();
    } else if (name_ == "fail") {
      throw ConversionError("the picture is damaged");
    } else if (name_ == "refuse") {
      throw NotConverted("not this one");
    } else if (name_ == "badname") {
      (void)workspace.output("../escape");
    } else if (name_ == "silent") {
      _exit(0);  // ends without its last report line
    } else if (name_ == "descriptors") {
      // Lists the open descriptors as the output: only 0 to 3 may be there.
      std::string open;
      for (int fd = 0; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) open += std::to_string(fd) + "\n";
      }
      std::ofstream(workspace.output("fds.txt")) << open;
    }
  }

 private:
  std::string name_;
};

// The name under which this program is a launcher that ends on its first request.
constexpr const char* endsOnRequest = "launcher-that-ends";

const Registry& testRegistry() {
  static const Registry registry = [] {
    Registry r;
    for (const char* name : {"write", "crash", "hang", "spin", "hog", "spawn", "fail", "refuse",
                             "badname", "silent", "descriptors"}) {
      r.add(std::make_shared<Behaviour>(name));
    }
    return r;
  }();
  return registry;
}

class Children : public ::testing::Test {
 protected:
  ChildResult run(const std::string& name, Limits limits = {}, Launcher* launcher = nullptr) {
    TaskSpec task;
    task.inputs = {"/nowhere/in.png"};
    task.suffix = "txt";
    task.destination = scratch.path();
    task.workspace = scratch.path() + "/stage";
    mkdir(task.workspace.c_str(), 0700);
    return runIsolated(selfExecutable(), name, task, limits,
                       [this](double f) { progress.push_back(f); }, cancel, launcher);
  }
  // Whether the grandchild a "spawn" child started has ended (or soon does: a group killed by
  // the parent is gone once the kernel has delivered the signal).
  [[nodiscard]] bool grandchildEnds() const {
    const std::string pid = AppTests::readText(scratch.path() + "/stage/spawned");
    if (pid.empty()) return false;
    return CorvalinTest::endsWithin(static_cast<pid_t>(std::stol(pid)), std::chrono::seconds(10),
                                    "sleep 300");
  }

  AppTests::Scratch scratch;
  std::vector<double> progress;
  std::atomic<bool> cancel{false};
};

// Every case runs with children exec'd one by one and with children forked by a launcher.
class Isolation : public Children, public ::testing::WithParamInterface<bool> {
 protected:
  static void SetUpTestSuite() { launcher = new Launcher(selfExecutable()); }
  static void TearDownTestSuite() {
    delete launcher;
    launcher = nullptr;
  }
  void SetUp() override {
    if (GetParam()) {
      ASSERT_TRUE(launcher->available());
    }
  }
  ChildResult run(const std::string& name, Limits limits = {}) {
    return Children::run(name, limits, GetParam() ? launcher : nullptr);
  }
  static Launcher* launcher;
};

Launcher* Isolation::launcher = nullptr;

TEST_P(Isolation, AWellEndedChildReportsItsOutputsAndProgress) {
  const auto result = run("write");
  EXPECT_EQ(result.outcome, Outcome::finished) << result.message;
  EXPECT_EQ(result.outputs, (std::vector<std::string>{"out.txt", "second.txt"}));
  EXPECT_EQ(AppTests::readText(scratch.path() + "/stage/out.txt"), "/nowhere/in.png");
  EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
}

TEST_P(Isolation, EachFaultEndsAsOneResult) {
  struct Case {
    const char* converter;
    Outcome outcome;
    const char* messagePart;
    Limits limits;
  } cases[] = {
      // The signal's name follows: SEGV, or ABRT where the address sanitizer catches the fault.
      {"crash", Outcome::failed, "stopped abruptly (", {}},
      {"fail", Outcome::failed, "the picture is damaged", {}},
      {"refuse", Outcome::notConverted, "not this one", {}},
      {"badname", Outcome::failed, "an output cannot be named “../escape”", {}},
      {"silent", Outcome::failed, "ended before it finished", {}},
      {"hang", Outcome::failed, "took longer than 1 s", {.wallSeconds = 1}},
      // A second of CPU can take a loaded machine many seconds: the wall clock only backs it up.
      {"spin", Outcome::failed, "more than its share of CPU time", {.cpuSeconds = 1, .wallSeconds = 150}},
      // A child that allocates without end meets its address-space limit (under the address
      // sanitizer, which cannot run with one, its wall-clock limit).
      {"hog", Outcome::failed, "", {.addressSpaceBytes = 512ull << 20, .wallSeconds = 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.converter);
    const auto result = run(c.converter, c.limits);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_NE(result.message.find(c.messagePart), std::string::npos) << result.message;
    EXPECT_TRUE(result.outputs.empty());
  }
}

TEST_P(Isolation, CancellingEndsTheChildAndWhatItStarted) {
  std::thread canceller([this] {
    // Cancel once the grandchild exists.
    for (int i = 0; i < 3000 && !AppTests::exists(scratch.path() + "/stage/spawned"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cancel = true;
  });
  const auto result = run("spawn");
  canceller.join();
  EXPECT_EQ(result.outcome, Outcome::cancelled);
  // The grandchild was in the child's process group, which is gone.
  EXPECT_TRUE(grandchildEnds());
}

TEST_P(Isolation, TheChildInheritsNoDescriptor) {
  const int stray = open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as careless code would
  const auto result = run("descriptors");
  close(stray);
  ASSERT_EQ(result.outcome, Outcome::finished) << result.message;
  EXPECT_EQ(AppTests::readText(scratch.path() + "/stage/fds.txt"), "0\n1\n2\n3\n");
}

INSTANTIATE_TEST_SUITE_P(Started, Isolation, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ByLauncher" : "ByExec";
                         });

TEST_F(Children, ALauncherThatEndsFailsOnlyTheTaskItHeld) {
  Launcher launcher(selfExecutable());
  ASSERT_TRUE(launcher.available());
  // Once the child has started its grandchild and said so, its launcher is killed.
  TaskSpec task;
  task.inputs = {"/nowhere/in.png"};
  task.workspace = scratch.path() + "/stage";
  mkdir(task.workspace.c_str(), 0700);
  const auto held = runIsolated(
      selfExecutable(), "spawn", task, {.wallSeconds = 60},
      [&](double) { kill(launcher.pid(), SIGKILL); }, cancel, &launcher);
  EXPECT_EQ(held.outcome, Outcome::failed);
  EXPECT_TRUE(grandchildEnds());
  // The next child finds the launcher gone and is exec'd, as are those after it.
  const auto next = run("write", {}, &launcher);
  EXPECT_EQ(next.outcome, Outcome::finished) << next.message;
  EXPECT_FALSE(launcher.available());
}

TEST_F(Children, ATaskALauncherTookAndEndedWithoutAnsweringIsExecd) {
  // The launcher takes the request and ends before it answers, as one the out-of-memory killer
  // ends at that moment would.
  const std::string ending = scratch.path() + "/" + endsOnRequest;
  ASSERT_EQ(symlink(selfExecutable().c_str(), ending.c_str()), 0) << std::strerror(errno);
  Launcher launcher(ending);
  ASSERT_TRUE(launcher.available());
  const auto result = run("write", {}, &launcher);
  EXPECT_EQ(result.outcome, Outcome::finished) << result.message;
  EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
  EXPECT_FALSE(launcher.available());
}

TEST_F(Children, AnExecutableThatCannotLaunchHasItsChildrenExecd) {
  Launcher launcher("/bin/true");
  EXPECT_FALSE(launcher.available());
  const auto result = run("write", {}, &launcher);
  EXPECT_EQ(result.outcome, Outcome::finished) << result.message;
}

// Started under this name, the launcher says it is ready, takes one request and ends.
int launchOnceAndEnd() {
  constexpr int control = 3;
  const char ready = 'R';
  if (send(control, &ready, 1, MSG_NOSIGNAL) != 1) return 1;
  std::vector<char> bytes(1 << 20);
  alignas(cmsghdr) char space[CMSG_SPACE(3 * sizeof(int))] = {};
  iovec io{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  return recvmsg(control, &message, 0) > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--launch-tasks") == 0 &&
      std::string_view(argv[0]).ends_with(std::string("/") + endsOnRequest)) {
    return launchOnceAndEnd();
  }
  if (argc >= 3 && std::strcmp(argv[1], "--run-task") == 0) {
    return runTaskChild(testRegistry(), argv[2]);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--launch-tasks") == 0) {
    return runLauncher(testRegistry(), {});
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
