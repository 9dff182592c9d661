// POSIX implementation of platform.h: paths, clocks and sleeps, child
// processes (posix_spawn with an argument vector, a process group in place of
// a job object, bounded waits) and getrandom. Dynamic libraries are in
// library_posix.cpp.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern char** environ;

namespace {

void set_error(char* err, size_t size, const char* fmt, const char* a, const char* b) {
  if (err && size) std::snprintf(err, size, fmt, a, b);
}

}  // namespace

// ---- Paths -------------------------------------------------------------------

extern "C" int plat_path_is_absolute(const char* path) {
  return path && path[0] == '/';
}

extern "C" int plat_executable_path(char* out, size_t out_size) {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0 || (size_t)n + 1 > out_size) return -1;
  std::memcpy(out, buf, (size_t)n);
  out[n] = '\0';
  return 0;
}

extern "C" int plat_executable_dir(char* out, size_t out_size) {
  char buf[4096];
  if (plat_executable_path(buf, sizeof buf) != 0) return -1;
  char* slash = std::strrchr(buf, '/');
  if (!slash) return -1;
  size_t len = slash == buf ? 1 : (size_t)(slash - buf);
  if (len + 1 > out_size) return -1;
  std::memcpy(out, buf, len);
  out[len] = '\0';
  return 0;
}

// ---- Time --------------------------------------------------------------------

extern "C" uint64_t plat_thread_cpu_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

extern "C" uint64_t plat_mono_ns(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

extern "C" uint64_t plat_mono_ms(void) { return plat_mono_ns() / 1000000ull; }

extern "C" int64_t plat_wall_ms(void) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

extern "C" void plat_sleep_ns(uint64_t ns) {
  if (ns == 0) return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t target = (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec + ns;
  timespec until{(time_t)(target / 1000000000ull), (long)(target % 1000000000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

extern "C" void plat_sleep_ms(double ms) {
  if (ms > 0) plat_sleep_ns((uint64_t)(ms * 1e6));
}

// ---- Child processes ---------------------------------------------------------

struct PlatProcess {
  pid_t pid = -1;
  int out_fd = -1;  // read end of the captured-output pipe, or -1
  bool reaped = false;
  int exit_code = 0;
};

namespace {

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool try_reap(PlatProcess* p, bool block) {
  if (p->reaped) return true;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(p->pid, &status, block ? 0 : WNOHANG);
    if (r == p->pid) {
      p->reaped = true;
      p->exit_code = decode_status(status);
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it; treat as ended with an unknown code.
    p->reaped = true;
    p->exit_code = -1;
    return true;
  }
}

}  // namespace

namespace {

// The base environment with the given entries put in place of (or beside)
// its entries of the same names.
std::vector<char*> merged_environment(char* const* base, const char* const* extra, std::vector<std::string>& storage) {
  std::vector<char*> out;
  auto name_of = [](const char* entry) { return std::string(entry, std::strcspn(entry, "=")); };
  for (const char* const* e = extra; e && *e; e++) storage.emplace_back(*e);
  for (char* const* e = base; e && *e; e++) {
    bool replaced = false;
    for (const std::string& x : storage) replaced = replaced || name_of(*e) == name_of(x.c_str());
    if (!replaced) out.push_back(*e);
  }
  for (std::string& x : storage) out.push_back(x.data());
  out.push_back(nullptr);
  return out;
}

// The program a forked start hands to execve: a name with a '/' as it is
// (execve reports what is wrong with it), a plain name searched on PATH.
bool resolve_program(const char* name, char (&program)[4096]) {
  return std::strchr(name, '/') ? std::snprintf(program, sizeof program, "%s", name) < (int)sizeof program
                                : plat_find_program(name, program, sizeof program) == 1;
}

// The child's side of the status pipe: the errno of a failed start, then
// the child ends (async-signal-safe).
[[noreturn]] void report_exec_failure(int status_fd, int e) {
  ssize_t w;
  do {
    w = write(status_fd, &e, sizeof e);
  } while (w < 0 && errno == EINTR);
  _exit(127);
}

// The caller's side: true (and the child's errno) when the child reported a
// failed start; false when the pipe closed at a successful exec.
bool read_exec_failure(int status_fd, int* child_errno) {
  ssize_t n;
  do {
    n = read(status_fd, child_errno, sizeof *child_errno);
  } while (n < 0 && errno == EINTR);
  return n == (ssize_t)sizeof *child_errno;
}

// The child side of a forked start: only async-signal-safe calls until
// execve; a failure's errno goes back through the status pipe.
// One file named for both streams is opened once: two truncating opens would
// each keep their own offset and overwrite each other's lines.
bool stderr_shares_stdout(const PlatSpawnOptions& opt) {
  return opt.stdout_path && opt.stderr_path && std::strcmp(opt.stdout_path, opt.stderr_path) == 0;
}

[[noreturn]] void child_exec(const char* program, const char* const* argv, char* const* envp,
                             const PlatSpawnOptions& opt, int out_fd, int status_fd) {
  setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int e = 0;
  if (out_fd >= 0 && (dup2(out_fd, 1) < 0 || (!opt.capture_stdout_only && dup2(out_fd, 2) < 0))) e = errno;
  auto redirect = [&](const char* path, int target, int flags) {
    if (e || !path) return;
    const int fd = open(path, flags, 0644);
    if (fd < 0 || dup2(fd, target) < 0) e = errno;
    if (fd >= 0 && fd != target) close(fd);
  };
  redirect(opt.stdout_path, 1, O_WRONLY | O_CREAT | O_TRUNC);
  if (stderr_shares_stdout(opt)) {
    if (!e && dup2(1, 2) < 0) e = errno;
  } else {
    redirect(opt.stderr_path, 2, O_WRONLY | O_CREAT | O_TRUNC);
  }
  if (opt.stdin_null) redirect("/dev/null", 0, O_RDONLY);
  if (!e && opt.cwd && chdir(opt.cwd) != 0) e = errno;
  if (opt.set_umask) umask((mode_t)(opt.umask & 0777));
  if (!e) {
    execve(program, const_cast<char* const*>(argv), envp);
    e = errno;
  }
  report_exec_failure(status_fd, e);
}

}  // namespace

extern "C" int plat_spawn_detached(const char* const* argv, const char* cwd, const char* log_path, char* err,
                                   size_t err_size) {
  if (!argv || !argv[0] || !argv[0][0]) {
    set_error(err, err_size, "%s%s", "no program to start", "");
    return -1;
  }
  char program[4096];
  if (!resolve_program(argv[0], program)) {
    set_error(err, err_size, "cannot find %s%s", argv[0], "");
    return -1;
  }
  int status_fds[2];
  if (pipe2(status_fds, O_CLOEXEC) != 0) {
    set_error(err, err_size, "cannot create a pipe: %s%s", std::strerror(errno), "");
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The middle process makes the session and leaves at once, so the
    // program is nobody's child here and can never take the terminal.
    setsid();
    const pid_t inner = fork();
    if (inner != 0) _exit(inner < 0 ? 1 : 0);
    int e = 0;
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log_path ? log_path : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) e = errno;
    if (!e && cwd && chdir(cwd) != 0) e = errno;
    if (!e) {
      // Every other descriptor closes at exec; the status pipe too, which
      // tells the caller the exec succeeded.
      if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 65536; fd++)
          if (fd != status_fds[1]) close(fd);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(program, const_cast<char* const*>(argv), environ);
      e = errno;
    }
    report_exec_failure(status_fds[1], e);
  }
  close(status_fds[1]);
  if (pid < 0) {
    set_error(err, err_size, "cannot fork: %s%s", std::strerror(errno), "");
    close(status_fds[0]);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  const bool failed = read_exec_failure(status_fds[0], &child_errno);
  close(status_fds[0]);
  if (failed) {
    set_error(err, err_size, "cannot start %s: %s", argv[0], std::strerror(child_errno));
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    set_error(err, err_size, "cannot start %s%s", argv[0], ": the detaching fork failed");
    return -1;
  }
  return 0;
}

extern "C" int plat_find_program(const char* name, char* out, size_t out_size) {
  if (!name || !*name || !out || !out_size) return 0;
  auto fits = [&](const std::string& p) {
    if (access(p.c_str(), X_OK) != 0 || p.size() + 1 > out_size) return false;
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::memcpy(out, p.c_str(), p.size() + 1);
    return true;
  };
  if (std::strchr(name, '/')) return fits(name) ? 1 : 0;
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t at = 0;
  while (at <= list.size()) {
    const size_t colon = std::min(list.find(':', at), list.size());
    const std::string dir = colon > at ? list.substr(at, colon - at) : ".";
    if (fits(dir + "/" + name)) return 1;
    at = colon + 1;
  }
  return 0;
}

extern "C" PlatProcess* plat_spawn(const char* const* argv, const PlatSpawnOptions* options,
                                   char* err, size_t err_size) {
  if (!argv || !argv[0] || !argv[0][0]) {
    set_error(err, err_size, "%s%s", "no program to start", "");
    errno = EINVAL;
    return nullptr;
  }
  PlatSpawnOptions opt{};
  if (options) opt = *options;
  std::vector<std::string> env_storage;
  std::vector<char*> env_merged;
  char* const* envp = opt.env ? const_cast<char* const*>(opt.env) : environ;
  if (opt.env_set) {
    env_merged = merged_environment(envp, opt.env_set, env_storage);
    envp = env_merged.data();
  }

  int pipe_fds[2] = {-1, -1};
  if (opt.capture_output && pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int pipe_errno = errno;
    set_error(err, err_size, "cannot create a pipe: %s%s", std::strerror(pipe_errno), "");
    errno = pipe_errno;
    return nullptr;
  }

  pid_t pid = -1;
  int rc = 0;
  if (opt.set_umask) {
    // posix_spawn cannot set the child's umask, and umask() in this process
    // would race with its other threads: fork, set it in the child, exec.
    char program[4096];
    if (!resolve_program(argv[0], program)) {
      rc = ENOENT;
    } else {
      int status_fds[2];
      if (pipe2(status_fds, O_CLOEXEC) != 0) {
        rc = errno;
      } else {
        pid = fork();
        if (pid == 0) child_exec(program, argv, envp, opt, pipe_fds[1], status_fds[1]);
        if (pid < 0) rc = errno;
        close(status_fds[1]);
        int child_errno = 0;
        if (pid > 0 && read_exec_failure(status_fds[0], &child_errno)) {
          waitpid(pid, nullptr, 0);
          rc = child_errno;
        }
        close(status_fds[0]);
      }
    }
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (opt.capture_output) {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
      if (!opt.capture_stdout_only) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    }
    if (opt.stdout_path)
      posix_spawn_file_actions_addopen(&actions, 1, opt.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stderr_shares_stdout(opt))
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else if (opt.stderr_path)
      posix_spawn_file_actions_addopen(&actions, 2, opt.stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (opt.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (opt.cwd) posix_spawn_file_actions_addchdir_np(&actions, opt.cwd);
    // posix_spawnp searches PATH in the caller's environment, not envp.
    rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) close(pipe_fds[0]);
    set_error(err, err_size, "cannot start %s: %s", argv[0], std::strerror(rc));
    errno = rc;
    return nullptr;
  }
  auto* p = new (std::nothrow) PlatProcess;
  if (!p) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (pipe_fds[0] >= 0) close(pipe_fds[0]);
    set_error(err, err_size, "%s%s", "out of memory", "");
    errno = ENOMEM;
    return nullptr;
  }
  p->pid = pid;
  p->out_fd = pipe_fds[0];
  return p;
}

extern "C" int plat_process_wait(PlatProcess* p, int64_t timeout_ms, int* exit_code) {
  if (!p) return -1;
  if (timeout_ms < 0) {
    try_reap(p, true);
  } else {
    uint64_t deadline = plat_mono_ms() + (uint64_t)timeout_ms;
    // Poll with a short back-off: waitpid has no timeout, and a SIGCHLD
    // handler would collide with callers' own child handling.
    uint64_t step_us = 200;
    while (!try_reap(p, false)) {
      if (plat_mono_ms() >= deadline) return 0;
      plat_sleep_ns(step_us * 1000);
      if (step_us < 10000) step_us *= 2;
    }
  }
  if (exit_code) *exit_code = p->exit_code;
  return 1;
}

extern "C" int64_t plat_process_read(PlatProcess* p, char* buf, size_t size, int64_t timeout_ms) {
  if (!p || p->out_fd < 0 || size == 0) return -1;
  pollfd pfd{p->out_fd, POLLIN, 0};
  int r;
  do {
    r = poll(&pfd, 1, timeout_ms < 0 ? -1 : (int)timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return -1;
  ssize_t n;
  do {
    n = read(p->out_fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : (int64_t)n;
}

extern "C" void plat_process_terminate(PlatProcess* p) {
  if (!p || p->pid <= 0) return;
  kill(-p->pid, SIGKILL);
  kill(p->pid, SIGKILL);
}

extern "C" void plat_process_kill(PlatProcess* p) {
  if (!p || p->reaped) return;
  kill(-p->pid, SIGKILL);
  kill(p->pid, SIGKILL);
  try_reap(p, true);
}

extern "C" int plat_process_pid(const PlatProcess* p) { return p ? (int)p->pid : -1; }

extern "C" int plat_self_pid(void) { return (int)getpid(); }

extern "C" void plat_process_close(PlatProcess* p) {
  if (!p) return;
  if (!try_reap(p, false)) plat_process_kill(p);
  if (p->out_fd >= 0) close(p->out_fd);
  delete p;
}

extern "C" int plat_run_capture(const char* const* argv, const char* cwd, int64_t timeout_ms,
                                int* exit_code, char* out, size_t out_size) {
  PlatSpawnOptions opt{};
  opt.cwd = cwd;
  opt.capture_output = 1;
  opt.stdin_null = 1;
  char err[512];
  PlatProcess* p = plat_spawn(argv, &opt, err, sizeof err);
  if (!p) {
    if (out && out_size) std::snprintf(out, out_size, "%s", err);
    return -1;
  }
  std::string captured;
  uint64_t deadline = timeout_ms < 0 ? UINT64_MAX : plat_mono_ms() + (uint64_t)timeout_ms;
  bool timed_out = false;
  char chunk[4096];
  for (;;) {
    uint64_t now = plat_mono_ms();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    int64_t wait = deadline == UINT64_MAX ? 100 : (int64_t)std::min<uint64_t>(deadline - now, 100);
    int64_t n = plat_process_read(p, chunk, sizeof chunk, wait);
    if (n == 0) break;  // end of output: the child (and its group) closed it
    if (n > 0 && captured.size() < out_size) captured.append(chunk, (size_t)n);
    // A grandchild may keep the pipe open after the child ended: stop reading
    // once the child itself is gone and nothing more is waiting.
    if (n < 0 && try_reap(p, false)) break;
  }
  int rc;
  if (timed_out) {
    plat_process_kill(p);
    rc = 0;
  } else {
    int64_t left = deadline == UINT64_MAX ? -1 : (int64_t)(deadline - std::min(deadline, plat_mono_ms()));
    if (plat_process_wait(p, left, exit_code) == 1) {
      rc = 1;
    } else {
      plat_process_kill(p);
      rc = 0;
    }
  }
  plat_process_close(p);
  if (out && out_size) {
    size_t n = std::min(captured.size(), out_size - 1);
    std::memcpy(out, captured.data(), n);
    out[n] = '\0';
  }
  return rc;
}

// ---- Threads -----------------------------------------------------------------

extern "C" void plat_thread_set_below_normal(void) {
  // Linux keeps a nice value per thread; PRIO_PROCESS with a thread id
  // changes only that thread.
  const id_t tid = (id_t)gettid();
  errno = 0;
  int nice_now = getpriority(PRIO_PROCESS, tid);
  if (nice_now == -1 && errno != 0) return;
  setpriority(PRIO_PROCESS, tid, std::min(nice_now + 1, 19));
}

// ---- Random ------------------------------------------------------------------

extern "C" int plat_random_bytes(void* buf, size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

extern "C" int plat_env_set(const char* name, const char* value) {
  if (!name || !*name || std::strchr(name, '=')) return -1;
  return value ? setenv(name, value, 1) : unsetenv(name);
}
