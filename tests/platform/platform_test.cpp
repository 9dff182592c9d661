// Platform layer: paths, clocks, child processes with argument vectors and
// bounded waits, and dynamic-library errors.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

// Processes in group pgid that are not zombies, read from /proc.
int live_members_of_group(int pgid) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') live++;
  }
  return live;
}

TEST(PlatformPaths, AbsoluteMeansLeadingSlash) {
  EXPECT_TRUE(plat_path_is_absolute("/usr/bin"));
  EXPECT_FALSE(plat_path_is_absolute("usr/bin"));
  EXPECT_FALSE(plat_path_is_absolute("./x"));
  EXPECT_FALSE(plat_path_is_absolute(""));
  EXPECT_FALSE(plat_path_is_absolute(nullptr));
  EXPECT_FALSE(plat_path_is_absolute("C:\\games"));
}

TEST(PlatformPaths, ExecutableFolderHoldsThisTest) {
  char dir[4096];
  ASSERT_EQ(plat_executable_dir(dir, sizeof dir), 0);
  std::string self = std::string(dir) + "/platform_test";
  EXPECT_EQ(access(self.c_str(), X_OK), 0) << self;
  char tiny[4];
  EXPECT_EQ(plat_executable_dir(tiny, sizeof tiny), -1);
}

TEST(PlatformTime, SleepLastsAtLeastItsIntervalAndClocksAdvance) {
  uint64_t t0 = plat_mono_ns();
  plat_sleep_ms(2.5);
  uint64_t t1 = plat_mono_ns();
  EXPECT_GE(t1 - t0, 2500000u);
  EXPECT_LT(t1 - t0, 500000000u);
  EXPECT_GT(plat_wall_ms(), 1600000000000ll);
}

TEST(PlatformProcess, ArgumentsReachTheChildUnchanged) {
  // No shell may see the vector: spaces, quotes, $, globs and semicolons stay literal.
  const char* tricky = "a b \"c\" 'd' $HOME `id` *; echo x";
  const char* argv[] = {"printf", "%s|%s", tricky, "", nullptr};
  char out[512];
  int code = -1;
  ASSERT_EQ(plat_run_capture(argv, nullptr, 5000, &code, out, sizeof out), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::string(out), std::string(tricky) + "|");
}

TEST(PlatformProcess, ExitCodeAndWorkingFolder) {
  const char* argv[] = {"sh", "-c", "pwd; exit 7", nullptr};
  char out[256];
  int code = -1;
  ASSERT_EQ(plat_run_capture(argv, "/tmp", 5000, &code, out, sizeof out), 1);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(std::string(out), "/tmp\n");
}

TEST(PlatformProcess, ChildPastItsTimeLimitIsKilledAndReaped) {
  // The child starts a grandchild; killing the process group ends both.
  const char* argv[] = {"sh", "-c", "sleep 30 & sleep 30", nullptr};
  PlatSpawnOptions opt{};
  char err[256];
  PlatProcess* p = plat_spawn(argv, &opt, err, sizeof err);
  ASSERT_NE(p, nullptr) << err;
  int pid = plat_process_pid(p);
  int code = 0;
  uint64_t t0 = plat_mono_ms();
  EXPECT_EQ(plat_process_wait(p, 150, &code), 0);
  EXPECT_GE(plat_mono_ms() - t0, 150u);
  plat_process_kill(p);
  EXPECT_EQ(plat_process_wait(p, 0, &code), 1);
  EXPECT_EQ(code, 128 + SIGKILL);
  plat_process_close(p);
  // Reaped: nothing remains under that pid, and no live process is left in
  // its group (a killed grandchild may linger as a zombie of init).
  EXPECT_NE(kill(pid, 0), 0);
  // SIGKILL reaches the grandchild asynchronously: give it a moment to die.
  int live = live_members_of_group(pid);
  for (int i = 0; i < 200 && live != 0; i++) {
    plat_sleep_ms(10);
    live = live_members_of_group(pid);
  }
  EXPECT_EQ(live, 0);
}

// Only stdout in the pipe when asked (stderr goes where the options say),
// and a given environment replaces the caller's for that child alone.
TEST(PlatformProcess, StdoutOnlyCaptureAndAChildsOwnEnvironment) {
  const std::string err_file = testing::TempDir() + "platform_test_stderr";
  const char* argv[] = {"/bin/sh", "-c", "echo \"out:$VOR_CHILD_ONLY\"; echo err >&2", nullptr};
  const char* env[] = {"VOR_CHILD_ONLY=yes", nullptr};
  PlatSpawnOptions opt{};
  opt.capture_output = 1;
  opt.capture_stdout_only = 1;
  opt.stderr_path = err_file.c_str();
  opt.env = env;
  char err[256];
  PlatProcess* p = plat_spawn(argv, &opt, err, sizeof err);
  ASSERT_NE(p, nullptr) << err;
  std::string out;
  char buf[64];
  int64_t n;
  while ((n = plat_process_read(p, buf, sizeof buf, 5000)) > 0) out.append(buf, (size_t)n);
  int code = -1;
  EXPECT_EQ(plat_process_wait(p, 5000, &code), 1);
  plat_process_close(p);
  EXPECT_EQ(out, "out:yes\n");
  std::ifstream in(err_file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "err");
  EXPECT_EQ(std::getenv("VOR_CHILD_ONLY"), nullptr);
}

// One file for both streams keeps every line of both, in order, whether the
// child is started by posix_spawn or by fork (a umask asks for the latter).
TEST(PlatformProcess, OneFileForStdoutAndStderrKeepsBothStreamsWhole) {
  for (const int set_umask : {0, 1}) {
    const std::string log = testing::TempDir() + "platform_test_both_" + std::to_string(set_umask);
    const char* argv[] = {"/bin/sh", "-c", "echo one; echo two >&2; echo three; echo four >&2", nullptr};
    PlatSpawnOptions opt{};
    opt.stdout_path = log.c_str();
    opt.stderr_path = log.c_str();
    opt.set_umask = set_umask;
    opt.umask = 022;
    char err[256];
    PlatProcess* p = plat_spawn(argv, &opt, err, sizeof err);
    ASSERT_NE(p, nullptr) << err;
    int code = -1;
    EXPECT_EQ(plat_process_wait(p, 5000, &code), 1);
    plat_process_close(p);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "one\ntwo\nthree\nfour\n") << "set_umask " << set_umask;
  }
}

TEST(PlatformEnvironment, SetAndRemove) {
  EXPECT_EQ(plat_env_set("VOR_PLAT_ENV_TEST", "a b"), 0);
  EXPECT_STREQ(std::getenv("VOR_PLAT_ENV_TEST"), "a b");
  EXPECT_EQ(plat_env_set("VOR_PLAT_ENV_TEST", nullptr), 0);
  EXPECT_EQ(std::getenv("VOR_PLAT_ENV_TEST"), nullptr);
  EXPECT_EQ(plat_env_set("", "x"), -1);
  EXPECT_EQ(plat_env_set("A=B", "x"), -1);
}

TEST(PlatformProcess, RunCaptureKillsOnTimeout) {
  const char* argv[] = {"sleep", "30", nullptr};
  char out[64];
  int code = 0;
  uint64_t t0 = plat_mono_ms();
  EXPECT_EQ(plat_run_capture(argv, nullptr, 200, &code, out, sizeof out), 0);
  EXPECT_LT(plat_mono_ms() - t0, 5000u);
}

TEST(PlatformProcess, MissingProgramGivesItsError) {
  const char* argv[] = {"/nonexistent/program-xyz", nullptr};
  char err[256] = "";
  errno = 0;
  EXPECT_EQ(plat_spawn(argv, nullptr, err, sizeof err), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(std::string(err).find("/nonexistent/program-xyz"), std::string::npos) << err;
}

// A file without the execute permission cannot start (also for root); the
// system's error number comes back in errno.
TEST(PlatformProcess, StartFailureLeavesTheErrorNumber) {
  const std::string path = testing::TempDir() + "platform_test_not_a_program";
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  const char* argv[] = {path.c_str(), nullptr};
  char err[256] = "";
  errno = 0;
  EXPECT_EQ(plat_spawn(argv, nullptr, err, sizeof err), nullptr);
  EXPECT_EQ(errno, EACCES) << err;
  const char* none[] = {nullptr};
  EXPECT_EQ(plat_spawn(none, nullptr, err, sizeof err), nullptr);
  EXPECT_EQ(errno, EINVAL);
  std::remove(path.c_str());
  EXPECT_EQ(plat_self_pid(), (int)getpid());
}

// The child's own variables and file mode mask: the caller's environment
// and mask stay as they were; start failures of the path that sets the
// mask report like the plain one.
TEST(PlatformProcess, ChildGetsItsOwnVariablesAndUmask) {
  setenv("PLAT_TEST_A", "old", 1);
  const char* env[] = {"PLAT_TEST_A=new", "PLAT_TEST_C=c d", nullptr};
  const char* argv[] = {"sh", "-c", "echo \"$PLAT_TEST_A|$PLAT_TEST_C\"; umask", nullptr};
  for (const int set_mask : {0, 1}) {
    PlatSpawnOptions opt{};
    opt.capture_output = 1;
    opt.env_set = env;
    opt.set_umask = set_mask;
    opt.umask = 027;
    char err[256] = "";
    PlatProcess* p = plat_spawn(argv, &opt, err, sizeof err);
    ASSERT_NE(p, nullptr) << err;
    std::string out;
    char buf[256];
    int64_t n;
    while ((n = plat_process_read(p, buf, sizeof buf, 5000)) > 0) out.append(buf, (size_t)n);
    int code = -1;
    EXPECT_EQ(plat_process_wait(p, 5000, &code), 1);
    plat_process_close(p);
    EXPECT_EQ(code, 0);
    const mode_t mine = umask(0);
    umask(mine);
    char want_mask[16];
    std::snprintf(want_mask, sizeof want_mask, "%04o", set_mask ? 027u : (unsigned)mine);
    EXPECT_EQ(out, std::string("new|c d\n") + want_mask + "\n") << set_mask;
  }
  EXPECT_STREQ(std::getenv("PLAT_TEST_A"), "old");
  EXPECT_EQ(std::getenv("PLAT_TEST_C"), nullptr);
  unsetenv("PLAT_TEST_A");

  const std::string path = testing::TempDir() + "platform_test_not_a_program_2";
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  struct Row {
    const char* program;
    int error;
  } rows[] = {{"/nonexistent/program-xyz", ENOENT}, {path.c_str(), EACCES}, {"no-such-program-on-path-xyz", ENOENT}};
  for (const Row& r : rows) {
    const char* one[] = {r.program, nullptr};
    PlatSpawnOptions opt{};
    opt.set_umask = 1;
    char err[256] = "";
    errno = 0;
    EXPECT_EQ(plat_spawn(one, &opt, err, sizeof err), nullptr) << r.program;
    EXPECT_EQ(errno, r.error) << r.program << ": " << err;
  }
  std::remove(path.c_str());
  char found[512];
  EXPECT_EQ(plat_find_program("sh", found, sizeof found), 1);
  EXPECT_EQ(found[0], '/');
  EXPECT_EQ(plat_find_program("no-such-program-on-path-xyz", found, sizeof found), 0);
}

TEST(PlatformLibrary, MissingLibraryGivesTheLoaderText) {
  char err[512] = "";
  EXPECT_EQ(plat_library_open("/nonexistent/libnothing.so", err, sizeof err), nullptr);
  EXPECT_NE(std::string(err).find("libnothing.so"), std::string::npos) << err;
  EXPECT_NE(std::string(err).find("No such file"), std::string::npos) << err;
}

TEST(PlatformRandom, FillsTheBuffer) {
  uint8_t a[64] = {}, b[64] = {};
  ASSERT_EQ(plat_random_bytes(a, sizeof a), 0);
  ASSERT_EQ(plat_random_bytes(b, sizeof b), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
