// POSIX crash handling: sigaction handlers on an alternate signal stack in
// place of the unhandled-exception filter and the console control handler,
// /proc/self/maps in place of module queries, backtrace and dladdr in place
// of the debug-help stack walk. Everything a handler calls here is
// async-signal-safe; what is not (reading the maps, loading the unwinder)
// is done once at installation.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "platform/crash.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

constexpr int kMaps = 512;
constexpr size_t kPathMax = 256;
constexpr size_t kAltStackBytes = 256 * 1024;
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// One file mapping from /proc/self/maps, covering lo up to but not including hi. The path is held
// in the entry itself, so a lookup needs no allocation.
struct MapEntry {
  uint64_t lo, hi;
  int exec;
  char path[kPathMax];
};

// State shared between the installing thread, the handlers and the helper thread. The maps and
// bounds are filled during installation, before the handlers are set.
struct CrashState {
  PlatSoftExitFn soft_exit = nullptr;
  PlatFatalFn fatal = nullptr;
  int installed = 0;
  volatile sig_atomic_t soft_exit_flag = 0;
  int wake_pipe[2] = {-1, -1};
  int probe_pipe[2] = {-1, -1};
  MapEntry maps[kMaps];
  int map_count = 0;
  uint64_t image_base = 0, text_lo = 0, text_hi = 0;
  uint64_t stack_base = 0, stack_limit = 0;
  pid_t install_tid = 0;
  // Stack capture of another thread.
  std::atomic<int> capture_request{0};
  // capture_request goes from 0 to 1 when a capture starts, and capture_done to 1 when the frames
  // are ready; the buffer below serves one capture at a time.
  std::atomic<int> capture_done{0};
  void* capture_frames[256];
  int capture_count = 0;
  int capture_max = 0;
};
CrashState s_crash;

// SIGRTMIN is a function call in glibc, so this cannot be constexpr.
const int kCaptureSignal = SIGRTMIN + 2;

pid_t current_tid() { return (pid_t)syscall(SYS_gettid); }

void read_maps() {
  s_crash.map_count = 0;
  char exe[kPathMax] = {0};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) exe[n] = '\0';
  FILE* f = fopen("/proc/self/maps", "r");
  if (!f) return;
  char line[512];
  // An address on the current stack picks out the stack's own mapping in the loop, so this must
  // run on the thread whose bounds are wanted.
  uint64_t sp = plat_crash_current_sp();
  while (fgets(line, sizeof line, f) && s_crash.map_count < kMaps) {
    unsigned long long lo = 0, hi = 0, off = 0;
    char perms[8] = {0};
    int path_at = 0;
    // Four values are converted; the skipped device and inode do not count, and %n records where
    // the path begins. An anonymous mapping leaves an empty path there.
    if (sscanf(line, "%llx-%llx %7s %llx %*s %*s %n", &lo, &hi, perms, &off, &path_at) < 4) continue;
    char* path = line + path_at;
    path[strcspn(path, "\n")] = '\0';
    // The stack test comes before the path filter, because a stack mapping has no path that starts
    // with a slash.
    if (lo <= sp && sp < hi) {
      s_crash.stack_base = hi;
      s_crash.stack_limit = lo;
    }
    if (path[0] != '/') continue;
    MapEntry& e = s_crash.maps[s_crash.map_count++];
    e.lo = lo;
    e.hi = hi;
    e.exec = perms[2] == 'x';
    snprintf(e.path, sizeof e.path, "%s", path);
    if (exe[0] && strcmp(path, exe) == 0) {
      if (s_crash.image_base == 0 || lo < s_crash.image_base) s_crash.image_base = lo;
      if (e.exec) {
        if (s_crash.text_lo == 0 || lo < s_crash.text_lo) s_crash.text_lo = lo;
        if (hi > s_crash.text_hi) s_crash.text_hi = hi;
      }
    }
  }
  fclose(f);
}

// The flag is set before the byte is written, so the helper thread finds it set when its read
// returns. errno is restored because the interrupted code may be about to test it.
void soft_exit_signal(int) {
  s_crash.soft_exit_flag = 1;
  const int saved = errno;
  const char byte = 1;
  if (s_crash.wake_pipe[1] >= 0) (void)!write(s_crash.wake_pipe[1], &byte, 1);
  errno = saved;
}

// Collects the fault details and passes them to the callback. If the callback returns, or none is
// set, the signal is raised again with its default action, so the process still ends by that
// signal.
void fatal_signal(int signo, siginfo_t* info, void* context) {
  PlatFaultInfo fi;
  memset(&fi, 0, sizeof fi);
  fi.signo = signo;
  fi.access = -1;
  if (info) {
    fi.si_code = info->si_code;
    // si_code <= 0: sent by a process (kill, tgkill, sigqueue); si_addr then
    // holds no address (its bytes are the sender's pid and uid).
    const bool fault = signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE;
    if (fault && info->si_code > 0) fi.fault_addr = (uint64_t)(uintptr_t)info->si_addr;
  }
#if defined(__x86_64__)
  if (context) {
    const ucontext_t* uc = (const ucontext_t*)context;
    const greg_t* g = uc->uc_mcontext.gregs;
    fi.has_context = 1;
    fi.pc = (uint64_t)g[REG_RIP];
    fi.sp = (uint64_t)g[REG_RSP];
    fi.rax = (uint64_t)g[REG_RAX];
    fi.rcx = (uint64_t)g[REG_RCX];
    fi.rdx = (uint64_t)g[REG_RDX];
    fi.r8 = (uint64_t)g[REG_R8];
    fi.r9 = (uint64_t)g[REG_R9];
    if (signo == SIGSEGV && info && info->si_code > 0) {
      // Page-fault error code: bit 1 a write, bit 4 an instruction fetch.
      const uint64_t err = (uint64_t)g[REG_ERR];
      // The fetch bit is tested first: 0x14 gives 8 (execute), 0x6 gives 1 (write) and 0x4 gives 0
      // (read).
      fi.access = (err & 0x10) ? 8 : (err & 0x2) ? 1 : 0;
    }
  }
#else
  (void)context;
#endif
  if (s_crash.fatal) s_crash.fatal(&fi);
  plat_crash_reraise(signo);
}

void capture_signal(int) {
  if (s_crash.capture_request.load() != 1) return;
  const int saved = errno;
  s_crash.capture_count = backtrace(s_crash.capture_frames, s_crash.capture_max);
  s_crash.capture_request.store(0);
  s_crash.capture_done.store(1);
  errno = saved;
}

// Blocks on the pipe until a request arrives, calls soft_exit once and ends; later requests still
// set the flag but call nothing. A read cut short by a signal is tried again.
void soft_exit_thread() {
  for (;;) {
    char byte;
    ssize_t n = read(s_crash.wake_pipe[0], &byte, 1);
    if (n == 1 && s_crash.soft_exit_flag) {
      if (s_crash.soft_exit) s_crash.soft_exit();
      return;
    }
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace

extern "C" {

void plat_crash_thread_altstack(void) {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp) return;
  // One stack a thread for the life of the process, made before any signal.
  void* mem = malloc(kAltStackBytes);
  if (!mem) return;
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = mem;
  ss.ss_size = kAltStackBytes;
  if (sigaltstack(&ss, nullptr) != 0) free(mem);
}

int plat_crash_install(PlatSoftExitFn soft_exit, PlatFatalFn fatal) {
  s_crash.soft_exit = soft_exit;
  s_crash.fatal = fatal;
  if (s_crash.installed) return 0;
  s_crash.installed = 1;
  s_crash.install_tid = current_tid();
  read_maps();
  void* warm[4];
  (void)backtrace(warm, 4);  // loads the unwinder now, not inside a handler
  // The pipes are made before the handlers are set, so the first signal finds them ready. The
  // probe pipe does not block, which lets plat_crash_readable drain it until empty; if it cannot
  // be made, every probe answers 0.
  if (pipe2(s_crash.probe_pipe, O_CLOEXEC | O_NONBLOCK) != 0) s_crash.probe_pipe[0] = s_crash.probe_pipe[1] = -1;
  if (pipe2(s_crash.wake_pipe, O_CLOEXEC) == 0) std::thread(soft_exit_thread).detach();
  plat_crash_thread_altstack();

  int rc = 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = soft_exit_signal;
  sa.sa_flags = SA_ONSTACK | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  // Interrupt and termination requests, and the console's Ctrl+\ and hang-up
  // (its Ctrl+Break and window close), all end the run normally.
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
    if (sigaction(s, &sa, nullptr) != 0) rc = -1;

  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = fatal_signal;
  // The alternate stack matters most here: after a stack overflow the normal one has no room for a
  // handler.
  sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
  // A second fatal signal while one is handled ends the process at once.
  sigemptyset(&sa.sa_mask);
  for (int s : kFatalSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kFatalSignals)
    if (sigaction(s, &sa, nullptr) != 0) rc = -1;

  memset(&sa, 0, sizeof sa);
  sa.sa_handler = capture_signal;
  sa.sa_flags = SA_ONSTACK | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(kCaptureSignal, &sa, nullptr) != 0) rc = -1;
  return rc;
}

int plat_crash_soft_exit_requested(void) { return s_crash.soft_exit_flag ? 1 : 0; }

void plat_crash_reraise(int signo) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(signo, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  // The signal is blocked while its own handler runs, so raise would leave it pending without this
  // step. The _exit below is reached only if the default action did not end the process; SIGSEGV,
  // 11, then gives status 139.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
  _exit(128 + signo);
}

int plat_crash_write_file(const char* path, const char* tmp_path, const char* buf, size_t len,
                          void (*mid_write)(void)) {
  int fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  size_t done = 0;
  int half_called = 0;
  while (done < len) {
    size_t chunk = len - done;
    // Cuts the write so that it stops at the half: with 10 bytes the first chunk is 5, mid_write
    // runs, and the other 5 follow. A short write just moves done forward and the loop goes on
    // with the rest.
    if (mid_write && !half_called && done < len / 2 && done + chunk > len / 2) chunk = len / 2 - done;
    ssize_t n = write(fd, buf + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      unlink(tmp_path);
      return -1;
    }
    done += (size_t)n;
    if (mid_write && !half_called && done >= len / 2) {
      half_called = 1;
      mid_write();
    }
  }
  (void)fsync(fd);
  // path is replaced in one step after the data is written, so a reader sees the old file or the
  // new one, not a half. Both names must be on the same file system, or rename fails.
  if (close(fd) != 0 || rename(tmp_path, path) != 0) {
    unlink(tmp_path);
    return -1;
  }
  return 0;
}

// Lets the kernel do the reading: writing from a bad address to a pipe fails with EFAULT instead
// of raising a signal. Chunks of up to 4096 bytes are drained after each write so the pipe does
// not fill. A null address gives 0.
int plat_crash_readable(uint64_t addr, size_t len) {
  if (s_crash.probe_pipe[1] < 0 || addr == 0) return 0;
  const int saved = errno;
  int ok = 1;
  while (len > 0) {
    size_t chunk = len > 4096 ? 4096 : len;
    // The system call itself, not write(): an address sanitizer's write()
    // checks the bytes it is given, and the crash report probes stack pages
    // whose guard bytes it would report.
    ssize_t n = (ssize_t)syscall(SYS_write, s_crash.probe_pipe[1], (const void*)(uintptr_t)addr, chunk);
    if (n <= 0) {
      ok = 0;
      break;
    }
    char drain[4096];
    while (read(s_crash.probe_pipe[0], drain, sizeof drain) > 0) {
    }
    addr += (uint64_t)n;
    len -= (size_t)n;
  }
  errno = saved;
  return ok;
}

uint64_t plat_crash_thread_id(void) { return (uint64_t)current_tid(); }

uint64_t plat_crash_current_sp(void) { return (uint64_t)(uintptr_t)__builtin_frame_address(0); }

int64_t plat_crash_wall_seconds(void) { return (int64_t)time(nullptr); }

int plat_crash_module_of(uint64_t addr, const char** path, uint64_t* base) {
  for (int i = 0; i < s_crash.map_count; i++) {
    const MapEntry& e = s_crash.maps[i];
    if (!e.exec || addr < e.lo || addr >= e.hi) continue;
    // Starts from the matching executable piece and takes the lowest mapping with the same path,
    // since a file's first piece is often not executable: pieces at 0x1000 and 0x3000 with the
    // code in the second give base 0x1000.
    uint64_t lowest = e.lo;
    for (int j = 0; j < s_crash.map_count; j++)
      if (s_crash.maps[j].lo < lowest && strcmp(s_crash.maps[j].path, e.path) == 0) lowest = s_crash.maps[j].lo;
    if (path) *path = e.path;
    if (base) *base = lowest;
    return 1;
  }
  return 0;
}

void plat_crash_text_range(uint64_t* base, uint64_t* text_lo, uint64_t* text_hi) {
  if (base) *base = s_crash.image_base;
  if (text_lo) *text_lo = s_crash.text_lo;
  if (text_hi) *text_hi = s_crash.text_hi;
}

void plat_crash_stack_bounds(uint64_t* base, uint64_t* limit) {
  const int mine = s_crash.installed && current_tid() == s_crash.install_tid;
  if (base) *base = mine ? s_crash.stack_base : 0;
  if (limit) *limit = mine ? s_crash.stack_limit : 0;
}

int plat_crash_backtrace(void** frames, int max) { return max > 0 ? backtrace(frames, max) : 0; }

int plat_crash_symbol(uint64_t addr, const char** name, uint64_t* symbol_addr, const char** module,
                      uint64_t* module_base) {
  Dl_info info;
  // dladdr succeeds as soon as addr lies in a loaded object, so name can come back null and
  // symbol_addr 0 with a result of 1.
  if (dladdr((void*)(uintptr_t)addr, &info) == 0) return 0;
  if (name) *name = info.dli_sname;
  if (symbol_addr) *symbol_addr = (uint64_t)(uintptr_t)info.dli_saddr;
  if (module) *module = info.dli_fname;
  if (module_base) *module_base = (uint64_t)(uintptr_t)info.dli_fbase;
  return 1;
}

struct PlatThreadRef {
  pthread_t thread;
  pid_t tid;
};

PlatThreadRef* plat_crash_thread_self(void) {
  static PlatThreadRef refs[8];
  static std::atomic<int> used{0};
  const pid_t tid = current_tid();
  for (int i = 0; i < used.load(); i++)
    if (refs[i].tid == tid) return &refs[i];
  const int i = used.fetch_add(1);
  if (i >= 8) return nullptr;
  refs[i].thread = pthread_self();
  refs[i].tid = tid;
  return &refs[i];
}

int plat_crash_thread_capture(PlatThreadRef* thread, void** frames, int max) {
  if (!thread || !s_crash.installed || thread->tid == current_tid() || max <= 0) return -1;
  int expected = 0;
  // The exchange admits one capture at a time; a second caller gets -1 at once instead of sharing
  // the buffer.
  if (!s_crash.capture_request.compare_exchange_strong(expected, 1)) return -1;
  s_crash.capture_max = max > 256 ? 256 : max;
  // Cleared before the signal is sent, or the flag left by an earlier capture would end the wait
  // at once with old frames.
  s_crash.capture_done.store(0);
  if (pthread_kill(thread->thread, kCaptureSignal) != 0) {
    s_crash.capture_request.store(0);
    return -1;
  }
  for (int waited = 0; waited < 200 && !s_crash.capture_done.load(); waited++) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  if (!s_crash.capture_done.load()) {
    int one = 1;
    // A late answer finds no request and records nothing.
    s_crash.capture_request.compare_exchange_strong(one, 0);
    return -1;
  }
  const int n = s_crash.capture_count;
  memcpy(frames, s_crash.capture_frames, sizeof(void*) * (size_t)n);
  return n;
}

}  // extern "C"
