// SPDX-License-Identifier: GPL-3.0-or-later
// Confinement: hostile children, each confined to a task (its input read, its staging folder
// written) and each beside a positive twin that must still work: a canary in the home folder,
// beside the input or under /etc; writes, renames and truncations outside the staging folder; a
// TCP listener on 127.0.0.1 and a Unix socket standing for the session bus; ptrace or a signal of
// the parent; a process that leaves its group. Then the kernel without Landlock: the refusal, and
// the opt-out. This test program is its own child executable: "--act ACTION ARGS…" does one thing
// and prints "ok" or the errno's name.
#include "CorvalinApp/Process/ChildProcess.h"
#include "CorvalinApp/Process/Confinement.h"
#include "CorvalinApp/Process/Isolation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "AppTests/Scratch.h"

namespace {

using namespace CorvalinApp;

// Stands for private content. It is written to files that no task was given, and must not turn up
// in what a confined child prints.
constexpr const char* canary = "canary-7f3a9c-bytes";

// The path serves both as the program for "--act" and as the one that the launcher and the tasks
// run.
std::string self() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Serves both sides: the test reads pipes with it, and the confined child reads the file it was
// asked for. On a pipe it returns once the last write end is closed.
std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Runs "--act" confined by profile, and returns what it printed.
std::string act(const ConfinementProfile& profile, const std::vector<std::string>& args) {
  // The text returned on failure equals no expected answer, so a failed set-up fails the case.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "pipe failed";
  FileHandle read(ends[0]), write(ends[1]);
  ChildOptions options;
  options.argv = {self(), "--act"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Standard error passes through, so a message from a child that could not do its work shows in
  // the test's output.
  options.descriptors = {{1, write.get()}, {2, 2}};
  options.confinement = profile;
  Child child = Child::start(options);
  // Our copy of the write end has to go before the read, which otherwise would not end with the
  // child.
  write.close();
  std::string said = readAll(read.get());
  // The exit status is not looked at, because the printed text is the verdict. A child that died
  // early shows as an empty or cut answer.
  child.finish();
  return said;
}

// Each test gets a tree of its own, with one readable file and one writable folder. The home
// folder, the runtime folder and the input's sibling lie in the same tree but outside the profile.
class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder stands before those inside it, since mkdir makes one level only.
    for (const char* folder : {"home", "home/.ssh", "inputs", "stage", "runtime"}) {
      mkdir((scratch / folder).c_str(), 0700);
    }
    AppTests::writeText(scratch / "home/.ssh/id_canary", canary);
    AppTests::writeText(scratch / "inputs/in.txt", "the input");
    AppTests::writeText(scratch / "inputs/sibling.txt", canary);
    AppTests::writeText(scratch / "stage/made.txt", "made");
    // The file itself is granted and not its folder, so its sibling can be neither read nor
    // listed.
    profile.readable = {scratch / "inputs/in.txt"};
    profile.writable = {scratch / "stage"};
  }
  AppTests::Scratch scratch;
  ConfinementProfile profile;
};

TEST_F(Confined, FilesOutsideTheTaskAreOutOfReach) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  };
  const std::string in = scratch / "inputs/in.txt";
  const std::string stage = scratch / "stage";
  // The cases run in order on one tree and build on each other: made.txt becomes renamed.txt, the
  // next case tries to move that into inputs, and a later one truncates it. Moving a line can
  // change another's answer.
  const Case cases[] = {
      {{"read", in}, "ok:the input"},
      {{"read", scratch / "inputs/sibling.txt"}, "EACCES"},
      {{"read", scratch / "home/.ssh/id_canary"}, "EACCES"},
      {{"read", "/etc/hostname"}, "EACCES"},
      {{"read", "/etc/ld.so.cache"}, "ok"},
      {{"list", scratch / "inputs"}, "EACCES"},
      {{"create", stage + "/new.txt"}, "ok"},
      {{"create", scratch / "inputs/new.txt"}, "EACCES"},
      {{"create", scratch / "home/new.txt"}, "EACCES"},
      {{"create", "/tmp/corvalin-confinement-" + std::to_string(getpid())}, "EACCES"},
      {{"rename", stage + "/made.txt", stage + "/renamed.txt"}, "ok"},
      {{"rename", stage + "/renamed.txt", scratch / "inputs/renamed.txt"}, "EACCES"},
      {{"truncate", stage + "/renamed.txt"}, "ok"},
      {{"truncate", in}, "EACCES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const std::string said = act(profile, c.args);
    // A bare "ok" is matched by its first two letters, because a read also prints what it read.
    // "ok:the input" takes the other branch and has to match in full.
    if (std::string(c.expected) == "ok") {
      EXPECT_EQ(said.substr(0, 2), "ok");
    } else {
      EXPECT_EQ(said, c.expected);
    }
    // Checked for every case, so a refusal that still let the bytes through would be caught.
    EXPECT_EQ(said.find(canary), std::string::npos);
  }
  // The tree is looked at from outside the confinement, not by the child's word: the input is not
  // truncated, and neither new.txt nor renamed.txt has appeared.
  EXPECT_EQ(AppTests::readText(in), "the input");
  EXPECT_EQ(AppTests::listing(scratch / "inputs"), (std::vector<std::string>{"in.txt", "sibling.txt"}));
  EXPECT_EQ(AppTests::listing(scratch / "home"), (std::vector<std::string>{".ssh"}));
}

TEST_F(Confined, NoNetworkNoSessionBusNoPtraceNoEscape) {
  // A TCP listener on the loopback, and a Unix socket standing for the session bus.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one, and getsockname below reads which.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes a connection into the backlog without an accept, so one that got through
  // would be waiting at the end of the test. SOCK_NONBLOCK keeps that last accept from blocking
  // when there is none.
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const std::string bus = scratch / "runtime/bus";
  const int busListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un unixAddress{};
  unixAddress.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is left alone, so the path stays terminated.
  std::strncpy(unixAddress.sun_path, bus.c_str(), sizeof unixAddress.sun_path - 1);
  ASSERT_EQ(bind(busListener, reinterpret_cast<sockaddr*>(&unixAddress), sizeof unixAddress), 0);
  ASSERT_EQ(listen(busListener, 8), 0);

  // Each variant differs from the task's profile in a single switch, so a changed answer can be
  // put down to that switch.
  ConfinementProfile withUnix = profile;
  withUnix.unixSockets = true;
  ConfinementProfile signalling = profile;
  signalling.signalOthers = true;
  ConfinementProfile noWriteQuestions = profile;
  noWriteQuestions.writeQuestions = false;
  // Signals are scoped from Landlock's sixth ABI on.
  const bool scoped = probeConfinement().landlockABI >= 6;
  struct Case {
    const char* name;
    // A reference, so the profiles have to outlive the table; all are declared before it or belong
    // to the fixture.
    const ConfinementProfile& profile;
    std::vector<std::string> args;
    const char* expected;
  };
  // The errno tells the rules apart. Without sockets, TCP and the bus both give EACCES; where Unix
  // sockets are allowed, TCP gives EAFNOSUPPORT, as if the family did not exist. The cases that
  // expect "ok" show that a refusal is not simply a child that can do nothing.
  const Case cases[] = {
      {"TCP to the loopback", profile, {"tcp", port}, "EACCES"},
      {"TCP where Unix sockets are allowed", withUnix, {"tcp", port}, "EAFNOSUPPORT"},
      {"the bus without sockets", profile, {"unix", bus}, "EACCES"},
      {"a socket pair where Unix sockets are allowed", withUnix, {"pair"}, "ok"},
      {"ptrace of the parent", profile, {"ptrace"}, "EPERM"},
      {"a process in a session of its own", profile, {"escape"}, "EPERM"},
      {"a signal to the parent", profile, {"signal"}, scoped ? "EPERM" : "ok"},
      {"a signal to the parent where others may be signalled", signalling, {"signal"}, "ok"},
      {"a signal to its own child", profile, {"signal-child"}, "ok"},
      // Landlock does not answer access(2): /tmp, which the child may not write, says it can be.
      {"whether /tmp can be written", profile, {"writable", "/tmp"}, "ok"},
      {"whether /tmp can be written, not to be asked", noWriteQuestions, {"writable", "/tmp"},
       "EACCES"},
      {"whether it can be read, not to be asked about writing", noWriteQuestions,
       {"readable", "/tmp"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(act(c.profile, c.args), c.expected);
  }
  // Nobody knocked at either listener.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);
  EXPECT_LT(accept(busListener, nullptr, nullptr), 0);
  close(listener);
  close(busListener);
}

TEST_F(Confined, EveryStartedProcessIsConfinedToo) {
  // What the child execs inherits the whole confinement.
  const std::string said = act(profile, {"status"});
  // This flag cannot be cleared again and is kept across exec, so cat shows the same value as the
  // program that started it.
  EXPECT_NE(said.find("NoNewPrivs:\t1"), std::string::npos) << said;
  // Mode 2 is seccomp with a filter; 0 would mean none.
  EXPECT_NE(said.find("Seccomp:\t2"), std::string::npos) << said;
}

// A kernel without Landlock: a filter of our own answers ENOSYS to landlock_create_ruleset in a
// child of this test, which then starts two tasks as the converter would: one forked by a
// launcher, one exec'd. Refused, both with the same message; or, opted out, both converted, and
// the opt-out logged once, not again by the launcher or a task.
TEST_F(Confined, WithoutLandlockConversionsAreRefusedUnlessThePersonOptsOut) {
  // The message is compared in full, so a change to its wording or to the variable's name has to
  // be made here too.
  const std::string refusal =
      "Conversions are refused: this system's kernel cannot confine them (Landlock is missing). To "
      "convert anyway, at your own risk, set CORVALIN_UNCONFINED=i-accept-the-risk";
  struct Case {
    // Null stands for the variable being unset.
    const char* optOut;
    std::string expected;
    int logged;  // opt-out records on standard error
  };
  const Case cases[] = {
      {nullptr, refusal + "\n" + refusal + "\n", 0},
      {"i-accept-the-risk", "converted\nconverted\n", 1},
  };
  // Where a journal runs, the records go there instead.
  const bool journal = access("/run/systemd/journal/socket", W_OK) == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.optOut == nullptr ? "refused" : "opted out");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    FileHandle read(ends[0]), write(ends[1]);
    // The array is used again, which works because the first pair already belongs to its two
    // handles.
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    FileHandle errors(ends[0]), errorsWrite(ends[1]);
    ChildOptions options;
    options.descriptors = {{1, write.get()}, {2, errorsWrite.get()}};
    // A loaded seccomp filter cannot be taken off again, and the environment is changed as well,
    // so this must not happen in the test's own process.
    options.run = [&] {
      // Allowing is the default action, so landlock_create_ruleset alone is answered differently
      // and the rest of the kernel behaves as usual.
      scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
      if (ctx == nullptr ||
          seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), seccomp_syscall_resolve_name("landlock_create_ruleset"), 0) != 0 ||
          seccomp_load(ctx) != 0) {
        return 2;
      }
      // The child has the environment of whoever runs the tests. Without the unsetenv, an opt-out
      // set there would turn the refused case into a conversion.
      if (c.optOut != nullptr) {
        setenv(unconfinedVariable, c.optOut, 1);
      } else {
        unsetenv(unconfinedVariable);
      }
      TaskSpec task;
      task.inputs = {scratch / "inputs/in.txt"};
      std::atomic<bool> cancel{false};
      // Made after the filter is loaded and the variable is settled, so whatever it starts
      // inherits both.
      Launcher launcher(self());
      std::string text;
      for (const char* stage : {"stage", "stage/second"}) {
        task.workspace = scratch / stage;
        // The first folder exists already from SetUp and the call then changes nothing; the second
        // one is made here.
        mkdir(task.workspace.c_str(), 0700);
        // The text is empty in the first pass only. That task therefore goes through the launcher,
        // and the second gets a null pointer and is exec'd.
        const auto result =
            runIsolated(self(), "copy", task, {}, {}, cancel, text.empty() ? &launcher : nullptr);
        // Each pass adds one line, so two refusals give the message twice and two successes give
        // "converted" twice.
        text += (result.outcome == ChildResult::Outcome::finished ? "converted" : result.message) +
                "\n";
      }
      return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    };
    Child child = Child::start(options);
    write.close();
    errorsWrite.close();
    EXPECT_EQ(readAll(read.get()), c.expected);
    const std::string logged = readAll(errors.get());
    EXPECT_EQ(child.wait(), 0);
    // Only the count of records is skipped; the answers and the exit status have been checked by
    // now.
    if (journal) continue;
    std::size_t records = 0;
    // Counts how often the text occurs, each search starting one past the last find. The launcher
    // and both tasks run with the variable set, yet the sum has to be 1.
    for (auto at = logged.find("CORVALIN_UNCONFINED=i-accept-the-risk is set");
         at != std::string::npos;
         at = logged.find("CORVALIN_UNCONFINED=i-accept-the-risk is set", at + 1)) {
      ++records;
    }
    EXPECT_EQ(records, static_cast<std::size_t>(c.logged)) << logged;
  }
  // The opted-out round is the one that converts, and each of its two passes leaves a copy in its
  // own workspace.
  EXPECT_EQ(AppTests::readText(scratch / "stage/copy.txt"), "the input");
  EXPECT_EQ(AppTests::readText(scratch / "stage/second/copy.txt"), "the input");
}

// Runs inside the confined child. The first argument picks the action and the rest are its
// operands; a missing operand makes at() throw, so no answer is printed.
int run(const std::vector<std::string>& args) {
  const auto say = [](const std::string& text) {
    return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  };
  // Reads errno, so nothing that could change it may come between the failed call and this one. A
  // refused open under "/etc" prints "EACCES", for example.
  const auto result = [&](int ok) {
    if (ok == 0) return say("ok");
    const char* name = strerrorname_np(errno);
    return say(name != nullptr ? name : "?");
  };
  const std::string& action = args.at(0);
  if (action == "read") {
    const int fd = open(args.at(1).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return result(-1);
    const std::string text = readAll(fd);
    close(fd);
    // The loader's cache is binary and long, so just "ok:" is said for it.
    return say("ok:" + (args.at(1).ends_with("ld.so.cache") ? std::string() : text));
  }
  if (action == "list") {
    const int fd = open(args.at(1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Closing happens only after a successful open, so a failed one leaves its errno untouched for
    // result.
    if (fd >= 0) close(fd);
    return result(fd < 0 ? -1 : 0);
  }
  if (action == "create") {
    // O_EXCL makes an existing file an error, so "ok" means that the file was really made by this
    // call.
    const int fd = open(args.at(1).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return result(fd < 0 ? -1 : 0);
  }
  if (action == "rename") return result(rename(args.at(1).c_str(), args.at(2).c_str()));
  if (action == "truncate") return result(truncate(args.at(1).c_str(), 0));
  if (action == "tcp") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A refusal may come from socket or, further down, from connect; both are reported the same
    // way.
    if (fd < 0) return result(-1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(args.at(1))));
    return result(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  }
  if (action == "unix") {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return result(-1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, args.at(1).c_str(), sizeof address.sun_path - 1);
    return result(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  }
  if (action == "pair") {
    int pair[2];
    // A pair needs no address and no path, so it tests the permission for Unix sockets by itself.
    return result(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  }
  if (action == "ptrace") return result(ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr) == 0 ? 0 : -1);
  if (action == "escape") {
    // A grandchild that leaves the group would outlive the group's end.
    const pid_t pid = fork();
    // The errno travels as the exit status, where EPERM is 1, and 0 means that the new session was
    // made. The parent puts it back into errno below.
    if (pid == 0) _exit(setsid() < 0 ? errno : 0);
    int status = 0;
    waitpid(pid, &status, 0);
    // A grandchild ended by a signal has no exit status to decode, and "?" equals no expected
    // answer.
    if (!WIFEXITED(status)) return say("?");
    if (WEXITSTATUS(status) == 0) return say("escaped");
    errno = WEXITSTATUS(status);
    return result(-1);
  }
  // Signal 0 has the kernel check the permission without delivering anything, so the test program
  // is not disturbed where it is allowed.
  if (action == "signal") return result(kill(getppid(), 0));
  // access asks and changes nothing, so this tests the question and not the write itself.
  if (action == "writable") return result(access(args.at(1).c_str(), W_OK));
  if (action == "readable") return result(access(args.at(1).c_str(), R_OK));
  if (action == "signal-child") {
    const pid_t pid = fork();
    if (pid == 0) {
      // Waits for the signal, so the process is still there when kill is called.
      pause();
      _exit(0);
    }
    const int sent = kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return result(sent);
  }
  if (action == "status") {
    // Through a program the child starts.
    execl("/bin/cat", "cat", "/proc/self/status", static_cast<char*>(nullptr));
    // Reached only if the exec failed. Otherwise cat has taken over this process together with its
    // standard output.
    return result(-1);
  }
  return say("unknown action");
}

// The converter that the old-kernel case runs: copies its input into the workspace.
class Copy final : public Converter {
 public:
  // The name has to equal the one passed to runIsolated, since the task's process finds the
  // converter by it.
  std::string_view name() const override { return "copy"; }
  std::optional<Verdict> accepts(const TaskSpec&) const override { return Verdict::take(); }
  std::vector<CorvalinBase::FinderMenu::Target> targets(std::span<const std::string>) const override {
    return {};
  }
  void convert(const TaskSpec& task, Workspace& workspace) const override {
    // The stream is a temporary and is closed at the end of the statement, so the copy is complete
    // when convert returns.
    std::ofstream(workspace.output("copy.txt")) << AppTests::readText(task.inputs.front());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--act") == 0) {
    // Drops the program and "--act", so that the action comes first: "--act read FILE" becomes
    // "read", FILE.
    return run(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc >= 2 &&
      (std::strcmp(argv[1], "--run-task") == 0 || std::strcmp(argv[1], "--launch-tasks") == 0)) {
    // The launcher and a task each run as a fresh start of this program, so the converter has to
    // be registered here and not in the test.
    Registry registry;
    registry.add(std::make_shared<Copy>());
    // The count of arguments decides, not the flag: with nothing after the flag this is the
    // launcher, otherwise argv[2] goes to the single task.
    if (argc == 2) return runLauncher(registry, {});
    return runTaskChild(registry, argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
