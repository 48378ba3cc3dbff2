#include "render/sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tarnhollow::render {

namespace {

#if !defined(__x86_64__)
#error "the renderer's system-call filter is written for x86-64"
#endif

constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
// Calls of the x32 table carry this bit on x86-64.
constexpr uint32_t kX32Bit = 0x40000000;

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

constexpr uint32_t kNr = offsetof(seccomp_data, nr);
constexpr uint32_t kArchAt = offsetof(seccomp_data, arch);
// The low 32 bits of an argument (little-endian).
constexpr uint32_t arg_low(int i) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i);
}
constexpr uint32_t arg_high(int i) {
  return arg_low(i) + 4;
}

// What a renderer needs once its libraries are loaded: reading and writing the descriptors it
// holds, memory, threads and their locks, signals to itself, clocks and randomness.
constexpr int kAllowed[] = {
    SYS_read,
    SYS_write,
    SYS_readv,
    SYS_writev,
    SYS_pread64,
    SYS_pwrite64,
    SYS_lseek,
    SYS_close,
    SYS_fstat,
    SYS_fcntl,
    SYS_poll,
    SYS_ppoll,
    SYS_select,
    SYS_pselect6,
    SYS_eventfd2,
    SYS_pipe2,
    // memory
    SYS_mmap,
    SYS_munmap,
    SYS_mprotect,
    SYS_mremap,
    SYS_madvise,
    SYS_brk,
    SYS_membarrier,
    // threads
    SYS_futex,
    SYS_set_robust_list,
    SYS_get_robust_list,
    SYS_rseq,
    SYS_set_tid_address,
    SYS_sched_yield,
    SYS_sched_getaffinity,
    SYS_exit,
    SYS_exit_group,
    SYS_restart_syscall,
    // signals
    SYS_rt_sigaction,
    SYS_rt_sigprocmask,
    SYS_rt_sigreturn,
    SYS_sigaltstack,
    // clocks, identity, randomness
    SYS_clock_gettime,
    SYS_clock_getres,
    SYS_clock_nanosleep,
    SYS_nanosleep,
    SYS_gettimeofday,
    SYS_time,
    SYS_getpid,
    SYS_gettid,
    SYS_getppid,
    SYS_getuid,
    SYS_geteuid,
    SYS_getgid,
    SYS_getegid,
    SYS_getrandom,
    SYS_uname,
    SYS_sysinfo,
    SYS_getrusage,
};

// Reaching out of the process: the network, other programs and processes, the kernel's wider
// interfaces. A drawing has no business there: the process ends.
constexpr int kKilled[] = {
    SYS_socket,
    SYS_socketpair,
    SYS_connect,
    SYS_bind,
    SYS_listen,
    SYS_accept,
    SYS_accept4,
    SYS_sendto,
    SYS_sendmsg,
    SYS_sendmmsg,
    SYS_recvfrom,
    SYS_recvmsg,
    SYS_recvmmsg,
    SYS_setsockopt,
    SYS_getsockopt,
    SYS_execve,
    SYS_execveat,
    SYS_fork,
    SYS_vfork,
    SYS_ptrace,
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_unshare,
    SYS_setns,
    SYS_mount,
    SYS_umount2,
    SYS_pivot_root,
    SYS_chroot,
    SYS_bpf,
    SYS_perf_event_open,
    SYS_userfaultfd,
    SYS_io_uring_setup,
    SYS_keyctl,
    SYS_add_key,
    SYS_request_key,
    SYS_kexec_load,
    SYS_init_module,
    SYS_finit_module,
    SYS_tkill,
};

class Filter {
 public:
  void load(uint32_t at) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at)); }
  void ret(uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  // if A == value: return action
  void on(uint32_t value, uint32_t action) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
    ret(action);
  }
  // if A == nr: what `body` adds (which must end in a return); the body is at most 255 long
  template <typename Body>
  void when(uint32_t nr, Body body) {
    const size_t jump = code_.size();
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 0));
    body();
    code_[jump].jf = static_cast<uint8_t>(code_.size() - jump - 1);
    load(kNr);  // the body loaded something else into A
  }
  // if (A & bits) != 0: return yes, else return no
  void test(uint32_t bits, uint32_t yes, uint32_t no) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
    ret(yes);
    ret(no);
  }
  // if A == value: return yes, else return no
  void equal(uint32_t value, uint32_t yes, uint32_t no) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
    ret(yes);
    ret(no);
  }
  std::vector<sock_filter>& code() { return code_; }

 private:
  std::vector<sock_filter> code_;
};

// Reading files by name, once the file-system sandbox holds which ones: opening to read only,
// and looking at names and folders.
constexpr int kReading[] = {
    SYS_newfstatat, SYS_statx,      SYS_faccessat, SYS_faccessat2, SYS_access,  SYS_getdents64,
    SYS_readlink,   SYS_readlinkat, SYS_stat,      SYS_lstat,      SYS_fstatfs, SYS_statfs,
};

std::vector<sock_filter> build(uint32_t self, bool reading) {
  Filter f;
  f.load(kArchAt);
  f.code().push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  f.ret(kKill);
  f.load(kNr);
  f.code().push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
  f.ret(kKill);
  for (int nr : kAllowed) f.on(static_cast<uint32_t>(nr), kAllow);
  for (int nr : kKilled) f.on(static_cast<uint32_t>(nr), kKill);
  if (reading) {
    for (int nr : kReading) f.on(static_cast<uint32_t>(nr), kAllow);
    // openat(dir, name, flags): to read only, never to create, write or truncate.
    constexpr uint32_t kNotReading = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
    f.when(SYS_openat, [&] {
      f.load(arg_low(2));
      f.test(kNotReading, kRefuse, kAllow);
    });
    f.when(SYS_open, [&] {
      f.load(arg_low(1));
      f.test(kNotReading, kRefuse, kAllow);
    });
  }
  // Threads, never processes. The flags of clone3 sit in memory the filter cannot read: asked
  // to use clone instead, the C library does.
  f.when(SYS_clone, [&] {
    f.load(arg_low(0));
    f.test(CLONE_THREAD, kAllow, kKill);
  });
  f.on(SYS_clone3, kNoSuchCall);
  // Signals only to this process (abort, raise).
  for (int nr : {SYS_kill, SYS_tgkill}) {
    f.when(static_cast<uint32_t>(nr), [&] {
      f.load(arg_high(0));
      f.code().push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
      f.ret(kKill);
      f.load(arg_low(0));
      f.equal(self, kAllow, kKill);
    });
  }
  // fstat() is fstatat(fd, "", AT_EMPTY_PATH) in the C library. Without that flag the call
  // names a file.
  f.when(SYS_newfstatat, [&] {
    f.load(arg_low(3));
    f.test(AT_EMPTY_PATH, kAllow, kRefuse);
  });
  // Thread names (prctl PR_SET_NAME / PR_GET_NAME); nothing else of prctl.
  f.when(SYS_prctl, [&] {
    f.load(arg_low(0));
    f.code().push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_NAME, 1, 0));
    f.equal(PR_GET_NAME, kAllow, kRefuse);
  });
  // Everything else, opening files by name among it: refused, and the library that asked
  // carries on without.
  f.ret(kRefuse);
  return f.code();
}

}  // namespace

namespace {

// Every kind of access the sandbox's first version knows, so that all of them are held; the
// folders given get reading back.
constexpr uint64_t kHandled =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// True once the folders are the only files this process can read; false where the kernel has
// no file-system sandbox.
bool hold_to_folders(const std::vector<std::string>& readable) {
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = kHandled;
  const int ruleset =
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return false;
  for (const std::string& folder : readable) {
    const int fd = ::open(folder.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) continue;  // a folder this system does not have
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    rule.parent_fd = fd;
    (void)::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    ::close(fd);
  }
  const bool held = ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  ::close(ruleset);
  return held;
}

Status confine_with(const std::vector<std::string>* readable) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return fail(std::string("sem novos privilégios: ") + std::strerror(errno));
  // The sandbox holds the process and every thread it starts from here on; the libraries'
  // threads started before (while loading) only ever read what they were handed.
  const bool reading = readable != nullptr && hold_to_folders(*readable);
  std::vector<sock_filter> code = build(static_cast<uint32_t>(::getpid()), reading);
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  // Every thread, also those the libraries started while loading.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
    return fail(std::string("filtro de chamadas: ") + std::strerror(errno));
  return {};
}

}  // namespace

Status confine() {
  return confine_with(nullptr);
}

Status confine_reading(const std::vector<std::string>& readable) {
  return confine_with(&readable);
}

std::vector<std::string> font_folders() {
  std::vector<std::string> folders = {"/usr/share/fonts",      "/usr/local/share/fonts",
                                      "/usr/share/fontconfig", "/etc/fonts",
                                      "/var/cache/fontconfig", "/usr/share/poppler"};
  const char* home = std::getenv("HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (home != nullptr && home[0] == '/') {
    folders.push_back(std::string(home) + "/.fonts");
    if (data == nullptr || data[0] != '/')
      folders.push_back(std::string(home) + "/.local/share/fonts");
    if (cache == nullptr || cache[0] != '/')
      folders.push_back(std::string(home) + "/.cache/fontconfig");
  }
  if (data != nullptr && data[0] == '/') folders.push_back(std::string(data) + "/fonts");
  if (cache != nullptr && cache[0] == '/') folders.push_back(std::string(cache) + "/fontconfig");
  return folders;
}

}  // namespace tarnhollow::render
