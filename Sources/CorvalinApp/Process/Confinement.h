// SPDX-License-Identifier: GPL-3.0-or-later
// Confinement: what the kernel takes away from a process that opens a person's file, applied by
// ChildProcess between fork and exec and inherited by everything the process starts.
//
// In order: no new privileges (PR_SET_NO_NEW_PRIVS); where user namespaces are available, a user
// and network namespace of its own (no network, no abstract socket of the session such as X11's or
// the bus's; the person's uid and gid mapped to themselves); Landlock: read and execute the system
// folders (/usr and the loader's, the few files of /etc that libraries read, fonts, /proc), read
// the profile's `readable` files and folders, read and write its `writable` folders and /dev/null,
// nothing else: no other file of the home folder, no sibling of an input; TCP refused, abstract
// Unix sockets and signals (unless `signalOthers`) scoped where the kernel's Landlock ABI knows
// them; last a seccomp block-list, each blocked call failing with an error (EPERM, or EAFNOSUPPORT
// for a socket family): sockets other than AF_UNIX (none at all unless `unixSockets`), ptrace,
// process_vm_*, bpf, userfaultfd, the key calls, perf_event_open, io_uring, mount and the new mount
// calls, pivot_root, chroot, unshare, setns, setsid (unless `sessions`), access(2) asked about
// writing (unless `writeQuestions`), namespace flags of clone (clone3 answers ENOSYS, so libraries
// fall back to clone), module and kexec calls, TIOCSTI; the 32-bit and x32 ABIs answer ENOSYS.
//
// Fail closed: a kernel without Landlock or seccomp confines nothing, and then a confined child is
// refused (ConfinementError, naming what is missing) unless the person opted out by setting
// CORVALIN_UNCONFINED=i-accept-the-risk; the child then gets what the kernel has, and the opt-out
// is logged once per run, by the converter (not again by the processes it starts).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CorvalinApp {

struct ConfinementProfile {
  std::vector<std::string> readable;  // files or folders: read only
  std::vector<std::string> writable;  // folders: read, write, create, rename and remove inside
  bool unixSockets = false;           // AF_UNIX sockets (else no socket can be made)
  // Sessions of its own (setsid), for a child that starts a detached one (the office keeper's
  // warden); else setsid fails, so nothing it starts leaves its session.
  bool sessions = false;
  // Whether access(2) may be asked about writing. LibreOffice makes its pipes in /tmp whenever
  // access(2) says it could write there (as it does: Landlock does not answer access(2)), and in
  // its OSL_SOCKET_PATH only otherwise; with this off, every such question answers EACCES, so
  // that the office's pipes stay in its own folders (and the folder each is made in can be
  // written, so the office can remove them again).
  bool writeQuestions = true;
  // Signals to processes outside its own confinement (Landlock's scope, where the kernel has it):
  // for the office's tasks, which end a keeper that another task started; else it may signal only
  // what it started itself, never another of the person's processes.
  bool signalOthers = false;
  // Landlock's file-system rules; off for the task launcher, whose children each get their own.
  bool fileSystem = true;
  // A network namespace of its own; off for a child whose parent already has one (the launcher's).
  bool networkNamespace = true;
};

// What this machine's kernel can do.
struct ConfinementSupport {
  int landlockABI = 0;  // 0: none
  int landlockError = 0;  // why none: ENOSYS (not built), EOPNOTSUPP (turned off at boot)
  bool seccomp = false;
  std::optional<bool> userNamespaces;  // probed only when asked

  // "Landlock", "seccomp", "Landlock and seccomp", or "" when nothing is missing.
  [[nodiscard]] std::string missing() const;
};

[[nodiscard]] ConfinementSupport probeConfinement(bool userNamespaces = false);

// The switch that lets conversions run where the kernel cannot confine them.
inline constexpr const char* unconfinedVariable = "CORVALIN_UNCONFINED";
inline constexpr const char* unconfinedConsent = "i-accept-the-risk";
[[nodiscard]] bool confinementOptedOut();
// Throws ConfinementError where the kernel lacks Landlock or seccomp and the person has not opted
// out; logs the opt-out once (see above).
void requireConfinement();

// A confined child refused because the kernel lacks what confines it.
class ConfinementError final : public std::runtime_error {
 public:
  explicit ConfinementError(const std::string& missing);
};

// Everything a child needs to confine itself, made before fork: applying it makes system calls only.
struct PreparedConfinement {
  bool noNewPrivileges = false;
  bool networkNamespace = false;
  bool landlock = false;
  std::uint64_t handledFileSystem = 0;
  std::uint64_t handledNetwork = 0;
  std::uint64_t scoped = 0;
  std::size_t rulesetSize = 0;
  std::vector<std::pair<std::string, std::uint64_t>> rules;  // path, rights
  std::vector<std::uint8_t> seccompProgram;                  // struct sock_filter[]

  // Throws ConfinementError when the kernel lacks Landlock or seccomp and the person has not
  // opted out.
  [[nodiscard]] static PreparedConfinement make(const ConfinementProfile& profile);
};

// In the child: applies it. 0, or the errno of the step that failed, with the step in `step`
// (0 no new privileges, 1 namespaces, 2 Landlock, 3 seccomp).
[[nodiscard]] int applyConfinement(const PreparedConfinement& prepared, int& step) noexcept;

}  // namespace CorvalinApp
