// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Process/Confinement.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "CorvalinBase/Corvalin.h"

namespace CorvalinApp {
namespace {

// Landlock's interface, written out so that older kernel headers build it too.
constexpr long landlockCreateRuleset = 444;
constexpr long landlockAddRule = 445;
constexpr long landlockRestrictSelf = 446;
constexpr std::uint32_t createRulesetVersion = 1;
constexpr int rulePathBeneath = 1;

constexpr std::uint64_t fsExecute = 1ull << 0;
constexpr std::uint64_t fsWriteFile = 1ull << 1;
constexpr std::uint64_t fsReadFile = 1ull << 2;
constexpr std::uint64_t fsReadDir = 1ull << 3;
constexpr std::uint64_t fsRefer = 1ull << 13;
constexpr std::uint64_t fsTruncate = 1ull << 14;
constexpr std::uint64_t fsIoctlDev = 1ull << 15;
constexpr std::uint64_t fsAbi1 = (1ull << 13) - 1;  // execute … make symbolic link
// The kernel refuses a rule that gives a file a right meant for folders, such as reading a
// directory; addRule() cuts a file's rights down to this set.
constexpr std::uint64_t fileRights = fsExecute | fsWriteFile | fsReadFile | fsTruncate | fsIoctlDev;
constexpr std::uint64_t netBindTcp = 1ull << 0;
constexpr std::uint64_t netConnectTcp = 1ull << 1;
constexpr std::uint64_t scopeAbstractUnixSocket = 1ull << 0;

// The kernel is told how many bytes of this struct to read, so one layout serves several versions:
// 8 bytes carry the first field, 16 the first two, 24 all three.
struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};

// Packed to 12 bytes, as the kernel lays it out; plain alignment would pad it to 16.
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};

// With no attributes, size 0 and the version flag, this call makes no ruleset and returns the ABI
// number. A result of 0 therefore stands for no Landlock, and error keeps the reason.
int landlockVersion(int& error) {
  const long abi = syscall(landlockCreateRuleset, nullptr, 0, createRulesetVersion);
  error = abi < 0 ? errno : 0;
  return abi < 0 ? 0 : static_cast<int>(abi);
}

bool seccompAvailable() {
  // Asking whether an action is known answers only where seccomp filters are built in.
  std::uint32_t action = SECCOMP_RET_ERRNO;
  return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

// Whether a child may make a user and network namespace of its own.
bool userNamespacesAvailable() {
  // Tried in a child that exits at once, because a successful unshare() would move the calling
  // process itself into the new namespaces.
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string runningExecutable() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// A relative HOME counts as none, since it would be resolved against whatever folder the process
// happens to be in; callers test for the empty string.
std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home == '/' ? home : "";
}

std::string cacheFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && *cache == '/') return cache;
  const std::string home = homeFolder();
  return home.empty() ? "" : home + "/.cache";
}

// Adds a rule for an existing path, with the rights a file or a folder can hold.
void addRule(PreparedConfinement& prepared, const std::string& path, std::uint64_t rights) {
  struct stat status {};
  // Paths that do not exist are dropped without an error, which lets make() list folders that only
  // some systems have. It also means that a path in a profile has to exist when make() runs.
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return;
  // Landlock refuses a rule with rights its ruleset does not handle, so on ABI 1 the truncate
  // right of /dev/null falls away here. The next mask is for files: /etc/passwd, asked for with 4
  // | 8 = 12, keeps 4, reading the file, and loses 8, reading a directory.
  rights &= prepared.handledFileSystem;
  if (!S_ISDIR(status.st_mode)) rights &= fileRights;
  if (rights != 0) prepared.rules.emplace_back(path, rights);
}

// A build with the leak sanitizer checks for leaks as each process exits, after stopping the
// process's other threads with ptrace: there the filter leaves ptrace to Landlock, which already
// refuses a confined process every tracee outside its own domain.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool leakCheckTracesItself = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
constexpr bool leakCheckTracesItself = true;
#else
constexpr bool leakCheckTracesItself = false;
#endif
#else
constexpr bool leakCheckTracesItself = false;
#endif

// The block-list as a BPF program (see the header).
std::vector<std::uint8_t> blockListProgram(bool unixSockets, bool sessions, bool blockPathTruncate) {
  const std::unique_ptr<void, void (*)(scmp_filter_ctx)> context(seccomp_init(SCMP_ACT_ALLOW),
                                                                   seccomp_release);
  if (!context) throw std::runtime_error("the system call filter could not be made");
  scmp_filter_ctx ctx = context.get();
  auto check = [](int result, const char* what) {
    if (result < 0) throw std::system_error(-result, std::generic_category(), what);
  };
  // Other ABIs (i386's int 0x80, x32) would pass a filter written for this one: refused.
  check(seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS)), "seccomp ABI rule");
  // This attribute concerns seccomp_load(), which is not used: the filter is exported instead, and
  // applyConfinement() sets no_new_privs itself.
  check(seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0), "seccomp attribute");
  // unshare can stand here because applyConfinement() makes its own namespaces before it installs
  // the filter.
  const char* blocked[] = {
      "ptrace", "process_vm_readv", "process_vm_writev", "bpf", "userfaultfd", "keyctl", "add_key",
      "request_key", "perf_event_open", "mount", "umount2", "pivot_root", "chroot", "unshare",
      "setns", "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load",
      "open_tree", "move_mount", "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr",
      "io_uring_setup", "io_uring_enter", "io_uring_register", "open_by_handle_at", "acct",
      "swapon", "swapoff", "reboot", "syslog", "quotactl", "uselib", "lookup_dcookie",
      "name_to_handle_at", "move_pages", "migrate_pages", "mbind", "set_mempolicy",
  };
  for (const char* name : blocked) {
    if (leakCheckTracesItself && std::strcmp(name, "ptrace") == 0) continue;
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) continue;  // not on this architecture
    check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), number, 0), name);
  }
  if (!sessions) check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setsid), 0), "setsid");
  if (blockPathTruncate) {
    // Landlock before ABI 3 cannot refuse truncate(2) of a file the child may read.
    check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(truncate), 0), "truncate");
  }
  // clone3's flags lie behind a pointer a filter cannot read: ENOSYS makes libraries use clone.
  check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0), "clone3");
  // One rule per flag, each matching when its bit is set, whatever the others are; a single rule
  // for the combined mask would match only a call with all seven. Threads and plain forks set none
  // of them and pass.
  for (const unsigned long flag : {CLONE_NEWUSER, CLONE_NEWNET, CLONE_NEWNS, CLONE_NEWPID,
                                   CLONE_NEWIPC, CLONE_NEWUTS, CLONE_NEWCGROUP}) {
    check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                           SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)),
          "clone");
  }
  // The kernel reads an ioctl request as 32 bits while the filter sees 64. The mask drops the
  // upper half, so 0x100005412 is compared as 0x5412, which is TIOCSTI on x86.
  for (const unsigned long request : {static_cast<unsigned long>(TIOCSTI),
                                      static_cast<unsigned long>(TIOCLINUX)}) {
    check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                           SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, request)),
          "ioctl");
  }
  // Other families fail with EAFNOSUPPORT, the answer of a kernel built without them, and
  // socketpair() stays usable; in the other branch both calls are refused outright.
  if (unixSockets) {
    check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                           SCMP_A0(SCMP_CMP_NE, AF_UNIX)),
          "socket");
  } else {
    check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 0), "socket");
    check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 0), "socketpair");
  }
  // seccomp_export_bpf() writes to a descriptor, so an anonymous memory file takes the program,
  // which is then read back as bytes. This happens before the fork: the child only has to hand the
  // bytes to the kernel.
  const int memory = memfd_create("corvalin-seccomp", MFD_CLOEXEC);
  if (memory < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{memory};
  check(seccomp_export_bpf(ctx, memory), "seccomp export");
  const off_t size = lseek(memory, 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) {
    throw std::runtime_error("the system call filter came out malformed");
  }
  std::vector<std::uint8_t> program(static_cast<std::size_t>(size));
  if (pread(memory, program.data(), program.size(), 0) != size) {
    throw std::system_error(errno, std::generic_category(), "seccomp export read");
  }
  return program;
}

// At most one entry per process, however many children are started; the text is that of the first
// call.
void logOptOutOnce(const std::string& missing) {
  static std::once_flag logged;
  std::call_once(logged, [&] {
    CorvalinBase::Corvalin::logger("confinement")
        .error(std::string(unconfinedVariable) + "=" + unconfinedConsent +
               " is set: conversions run without " + missing +
               ", which this system's kernel lacks; a hostile file may reach the person's files");
  });
}

}  // namespace

// Missing user namespaces are not reported, as applyConfinement() goes on without them.
std::string ConfinementSupport::missing() const {
  if (landlockABI == 0 && !seccomp) return "Landlock and seccomp";
  if (landlockABI == 0) return "Landlock";
  if (!seccomp) return "seccomp";
  return "";
}

ConfinementSupport probeConfinement(bool userNamespaces) {
  ConfinementSupport support;
  support.landlockABI = landlockVersion(support.landlockError);
  support.seccomp = seccompAvailable();
  if (userNamespaces) support.userNamespaces = userNamespacesAvailable();
  return support;
}

bool confinementOptedOut() {
  const char* value = std::getenv(unconfinedVariable);
  // The value has to match the consent text exactly; merely setting the variable is not enough.
  return value != nullptr && std::strcmp(value, unconfinedConsent) == 0;
}

ConfinementError::ConfinementError(const std::string& missing)
    : std::runtime_error("Conversions are refused: this system's kernel cannot confine them (" +
                         missing + " is missing). To convert anyway, at your own risk, set " +
                         unconfinedVariable + "=" + unconfinedConsent) {}

// Nothing missing returns quietly, something missing throws, and something missing with the
// opt-out set logs and returns. In the last case make() goes on with whatever the kernel does
// have.
void requireConfinement() {
  const std::string missing = probeConfinement().missing();
  if (missing.empty()) return;
  if (!confinementOptedOut()) throw ConfinementError(missing);
  logOptOutOnce(missing);
}

PreparedConfinement PreparedConfinement::make(const ConfinementProfile& profile) {
  requireConfinement();
  const ConfinementSupport support = probeConfinement();
  PreparedConfinement prepared;
  prepared.noNewPrivileges = true;
  prepared.networkNamespace = profile.networkNamespace;
  const int abi = support.landlockABI;
  prepared.landlock = abi > 0;
  if (prepared.landlock) {
    // The kernel refuses bits its ABI does not know, so each is asked for only from the ABI that
    // brought it. ABI 4, for example, handles the file rights up to truncate and both TCP rights
    // with a 16-byte ruleset; ABI 3 has no network part and uses 8 bytes.
    prepared.handledFileSystem = fsAbi1 | (abi >= 2 ? fsRefer : 0) | (abi >= 3 ? fsTruncate : 0) |
                                 (abi >= 5 ? fsIoctlDev : 0);
    prepared.handledNetwork = abi >= 4 ? netBindTcp | netConnectTcp : 0;
    prepared.scoped = abi >= 6 ? scopeAbstractUnixSocket : 0;
    prepared.rulesetSize = abi >= 6 ? 24 : abi >= 4 ? 16 : 8;
    // A profile without file rules may still use the network and scope parts. If those are empty
    // too, as on ABI 3, Landlock is left out, because the kernel refuses a ruleset that handles
    // nothing.
    if (!profile.fileSystem) prepared.handledFileSystem = 0;
    if (prepared.handledFileSystem == 0 && prepared.handledNetwork == 0 && prepared.scoped == 0) {
      prepared.landlock = false;
    }
  }
  if (prepared.handledFileSystem != 0) {
    const std::uint64_t readExecute = fsExecute | fsReadFile | fsReadDir;
    const std::uint64_t read = fsReadFile | fsReadDir;
    // Everything handled except execute and device ioctls: a program written into a writable
    // folder cannot be run from there unless another rule allows it.
    const std::uint64_t readWrite = prepared.handledFileSystem & ~fsExecute & ~fsIoctlDev;
    for (const char* system : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
      addRule(prepared, system, readExecute);
    }
    // The converter itself where it is not installed under /usr (a build tree).
    const std::string self = runningExecutable();
    if (!self.empty() && !self.starts_with("/usr/")) addRule(prepared, folderOf(self), readExecute);
    // What libraries read of /etc: the loader's cache, fonts, names of users and zones, their
    // own settings (LibreOffice's, ImageMagick's, Python's).
    for (const char* file :
         {"/etc/ld.so.cache", "/etc/ld.so.preload", "/etc/ld.so.conf", "/etc/ld.so.conf.d",
          "/etc/fonts", "/etc/localtime", "/etc/timezone", "/etc/passwd", "/etc/group",
          "/etc/nsswitch.conf", "/etc/locale.alias", "/etc/mime.types", "/etc/libreoffice",
          "/etc/ImageMagick-6", "/etc/ImageMagick-7", "/etc/python3", "/etc/python3.11",
          "/var/cache/fontconfig", "/proc", "/sys/devices/system/cpu", "/dev/zero",
          "/dev/urandom", "/dev/random"}) {
      addRule(prepared, file, read);
    }
    // The person's own fonts, and fontconfig's cache of them: read only.
    const std::string home = homeFolder();
    if (!home.empty()) {
      addRule(prepared, home + "/.fonts", read);
      addRule(prepared, home + "/.local/share/fonts", read);
    }
    if (const std::string cache = cacheFolder(); !cache.empty()) {
      addRule(prepared, cache + "/fontconfig", read);
    }
    // The child's standard descriptors are opened before Landlock applies; this rule is for
    // programs that open /dev/null themselves.
    addRule(prepared, "/dev/null", fsReadFile | fsWriteFile | fsTruncate);
    for (const auto& path : profile.readable) addRule(prepared, path, read);
    // A rule covers everything beneath its path, so a file yet to be created needs its folder, not
    // its own name, in writable.
    for (const auto& path : profile.writable) addRule(prepared, path, readWrite);
  }
  // abi < 3 holds for a missing Landlock too, where abi is 0. An empty program tells
  // applyConfinement() to install no filter.
  if (support.seccomp) prepared.seccompProgram = blockListProgram(profile.unixSockets, profile.sessions, abi < 3);
  return prepared;
}

// step names the stage under way, so that a returned errno can be traced to it. The order is
// needed: Landlock and seccomp ask an unprivileged process for no_new_privs first, the id maps
// must be written before Landlock can make /proc read-only, and unshare() must come before the
// filter that forbids it.
int applyConfinement(const PreparedConfinement& prepared, int& step) noexcept {
  step = 0;
  if (prepared.noNewPrivileges && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  step = 1;
  if (prepared.networkNamespace) {
    // Read before unshare(): inside the new user namespace both would show the overflow id until
    // the maps are written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
      // The person stays who they are inside: their uid and gid mapped to themselves.
      char map[64];
      const auto writeFile = [](const char* path, const char* text) {
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        const auto length = static_cast<ssize_t>(std::strlen(text));
        const int result = write(fd, text, static_cast<std::size_t>(length)) == length ? 0 : errno;
        close(fd);
        return result;
      };
      // Without privileges the kernel accepts gid_map only after setgroups has been denied, so
      // this comes first.
      int error = writeFile("/proc/self/setgroups", "deny");
      if (error != 0) return error;
      // The fields are the first id inside, the first id outside and the count: uid 1000 gives
      // "1000 1000 1".
      std::snprintf(map, sizeof map, "%u %u 1\n", uid, uid);
      if ((error = writeFile("/proc/self/uid_map", map)) != 0) return error;
      std::snprintf(map, sizeof map, "%u %u 1\n", gid, gid);
      if ((error = writeFile("/proc/self/gid_map", map)) != 0) return error;
    } else if (errno != EPERM && errno != EINVAL && errno != ENOSPC && errno != EUSERS &&
               errno != ENOSYS) {
      return errno;
    }
    // Where user namespaces are not available the child goes on without: seccomp and Landlock
    // still keep it off the network.
  }
  step = 2;
  if (prepared.landlock) {
    const RulesetAttr attr{prepared.handledFileSystem, prepared.handledNetwork, prepared.scoped};
    const int ruleset =
        static_cast<int>(syscall(landlockCreateRuleset, &attr, prepared.rulesetSize, 0));
    if (ruleset < 0) return errno;
    for (const auto& [path, rights] : prepared.rules) {
      // O_PATH only names the place and needs no permission to read it.
      const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
      if (fd < 0) continue;  // gone since it was looked at
      const PathBeneathAttr rule{rights, fd};
      const long added = syscall(landlockAddRule, ruleset, rulePathBeneath, &rule, 0);
      // Saved before close(), which may change errno.
      const int error = errno;
      close(fd);
      if (added != 0) {
        close(ruleset);
        return error;
      }
    }
    // The restriction lasts through exec and is inherited by later children; the ruleset
    // descriptor is no longer needed once it applies.
    const long restricted = syscall(landlockRestrictSelf, ruleset, 0);
    const int error = errno;
    close(ruleset);
    if (restricted != 0) return error;
  }
  step = 3;
  if (!prepared.seccompProgram.empty()) {
    sock_fprog program{};
    // len counts instructions, not bytes: 800 bytes are 800 / 8 = 100 instructions.
    program.len = static_cast<unsigned short>(prepared.seccompProgram.size() / sizeof(sock_filter));
    program.filter = reinterpret_cast<sock_filter*>(const_cast<std::uint8_t*>(prepared.seccompProgram.data()));
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return errno;
  }
  return 0;
}

}  // namespace CorvalinApp
