// The start-up worker's rules: where the capture file goes (environment,
// environment files and their ownership, default), the fallback and the
// fatal error of a path too long, the native-block message, and the
// compile switch of the environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/host_startup_worker.h"
#include "psx-runtime/overlays/overlay_capture.h"

namespace {

namespace fs = std::filesystem;
using vor_host::StartupWorkerInputs;

// Gives each fixture a directory of its own; the random suffix keeps test processes that run side
// by side out of each other's files.
struct Temp {
  fs::path path = fs::temp_directory_path() / ("startup_worker_" + std::to_string(std::random_device{}()));
  Temp() { fs::create_directories(path); }
  ~Temp() {
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Replaces the whole content of an existing file. The temporary stream closes at the end of its
// statement, so the text is on disk before the caller goes on.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The worker's variables, cleared for each test and restored after it.
class StartupWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // Entry i belongs to kVars[i]. nullopt keeps "unset" apart from "set but empty", and the
      // string copy is needed because unsetenv may invalidate the pointer from getenv.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    // The executable folder E/bin and the project root R sit in separate branches, so an expected
    // path shows which base a relative value was resolved against.
    in_.exe_dir = (tmp_.path / "E" / "bin").string();
    in_.project_root = (tmp_.path / "R").string();
    in_.game_id = "G";
    fs::create_directories(in_.exe_dir);
    fs::create_directories(in_.project_root);
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kVars); i++) {
      if (saved_[i]) setenv(kVars[i], saved_[i]->c_str(), 1);
      else unsetenv(kVars[i]);
    }
    // The autocompile state outlives the fixture, so it is reset here to keep one test's command
    // out of the next.
    autocompile_reset();
  }
  // SetUp and TearDown both walk this list; a variable added here is cleared and restored without
  // further changes.
  static constexpr const char* kVars[] = {"PSX_OVERLAY_CAPTURES", "PSX_OVERLAY_CAPTURE_ROOT",
                                          "PSX_OVERLAY_AUTOCOMPILE_CMD", "PSX_OVERLAY_AUTOCOMPILE_OFF",
                                          "PSX_OVERLAY_AUTOCOMPILE_CWD"};
  std::vector<std::optional<std::string>> saved_;
  Temp tmp_;
  StartupWorkerInputs in_;
};

TEST_F(StartupWorker, TheCaptureFileComesFromTheEnvironmentItsFilesOrTheDefault) {
  const fs::path E = in_.exe_dir, R = in_.project_root;
  EXPECT_EQ(vor_host::startup_capture_path(in_), E / "overlay_captures.json");
  setenv("PSX_OVERLAY_CAPTURE_ROOT", "caps", 1);
  // A relative root is taken from the project root and gets the game id as a subfolder; the file
  // variable below gets no such subfolder.
  EXPECT_EQ(vor_host::startup_capture_path(in_), R / "caps" / "G" / "overlay_captures.json");
  unsetenv("PSX_OVERLAY_CAPTURE_ROOT");
  setenv("PSX_OVERLAY_CAPTURES", "rel/c.json", 1);
  EXPECT_EQ(vor_host::startup_capture_path(in_), R / "rel/c.json");
  unsetenv("PSX_OVERLAY_CAPTURES");

  // E's own file, then the project root's that comes first in the search.
  write(E / ".tarvel.env", "PSX_OVERLAY_CAPTURES=from-e.json\n");
  // A relative value from a file is resolved against the folder holding that file, here E, not
  // against the project root.
  EXPECT_EQ(vor_host::startup_capture_path(in_), E / "from-e.json");
  // Covers the parser: a comment line, blanks around name and value, quotes removed with the inner
  // space kept, and a line without "=" ignored. E's file still exists, so this also shows that R's
  // wins.
  write(R / ".env", "# captures\n  PSX_OVERLAY_CAPTURES  =  \"/abs/with space.json\"  \nOTHER=1\nnoequals\n");
  EXPECT_EQ(vor_host::startup_capture_path(in_), fs::path("/abs/with space.json"));
  write(R / ".env", "PSX_OVERLAY_CAPTURE_ROOT='store'\n");
  EXPECT_EQ(vor_host::startup_capture_path(in_), R / "store" / "G" / "overlay_captures.json");
  // A file others may write is passed over.
  ::chmod((R / ".env").c_str(), 0666);
  // E's file is still there from the earlier step, so the search moves on to it rather than to the
  // default.
  EXPECT_EQ(vor_host::startup_capture_path(in_), E / "from-e.json");
  // An ancestor of E holds the file.
  fs::remove(R / ".env");
  fs::remove(E / ".tarvel.env");
  write(E.parent_path() / ".tarvel.env", "PSX_OVERLAY_CAPTURES=up.json\n");
  // The base is the parent folder where the file was found, not the executable folder the search
  // began from.
  EXPECT_EQ(vor_host::startup_capture_path(in_), E.parent_path() / "up.json");
}

TEST_F(StartupWorker, APathTooLongFallsBackAndADefaultTooLongIsFatal) {
  // The path has 5 + 800 = 805 characters, over the limit, so the worker must report the default
  // store instead.
  setenv("PSX_OVERLAY_CAPTURES", ("/tmp/" + std::string(800, 'c')).c_str(), 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  vor_host::startup_worker_body(in_);
  testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarvel: additive overlay capture store = " + (fs::path(in_.exe_dir) / "overlay_captures.json").string() +
                     " (+ .d history)\n"),
            std::string::npos)
      << out;
  // An executable folder so deep that the default does not fit either.
  fs::path deep = tmp_.path;
  // Eight names of 100 characters add over 800 to the path, while each stays short enough for the
  // file system to create. The environment path set above is still too long, so neither candidate
  // fits.
  for (int i = 0; i < 8; i++) deep /= std::string(100, 'd');
  fs::create_directories(deep);
  in_.exe_dir = deep.string();
  vor_host::startup_worker_start(in_);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The worker's fatal error comes back as the string returned by the join.
  const std::string error = vor_host::startup_worker_join();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "overlay capture path exceeds runtime limit");
}

TEST_F(StartupWorker, TheEnvironmentSwitchKeepsTheCompilerUnconfiguredOnlyWhenNotZero) {
  in_.autocompile_cmd_tcc = {"/bin/true", "--captures", "x"};
  in_.backend = "tcc";
  in_.native_block = {0x80010000u};
  struct Row {
    const char* off;
    int configured;
    const char* message;
  } rows[] = {{"0", 1, "tarvel: overlay autocompile enabled (tcc); cache="},
              {"1", 0, "tarvel: overlay autocompile disabled by environment\n"}};
  for (const Row& r : rows) {
    // Without this, the command configured by the "0" row would still be in place when the "1" row
    // expects none.
    autocompile_reset();
    setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", r.off, 1);
    testing::internal::CaptureStdout();
    vor_host::startup_worker_body(in_);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(autocompile_configured(), r.configured) << r.off;
    EXPECT_NE(out.find(r.message), std::string::npos) << out;
    EXPECT_NE(out.find("tarvel: overlay native blocklist seeded with 1 entry\n"), std::string::npos) << out;
    // Starts at a value neither row expects, so a call that leaves it unwritten fails the
    // comparison.
    int32_t enabled = -1;
    overlay_autocapture_get_status(&enabled, nullptr, nullptr);
    EXPECT_EQ(enabled, r.configured);
  }
  // One address printed "1 entry" above; two check the plural. The switch is still "1" here, so
  // the blocklist is seeded even with the compiler disabled.
  in_.native_block = {0x80010000u, 0x80020000u};
  testing::internal::CaptureStdout();
  vor_host::startup_worker_body(in_);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("seeded with 2 entries\n"), std::string::npos);
}

TEST_F(StartupWorker, TheEnvironmentCommandReplacesTheConfiguredOneWordForWord) {
  // This command exits with a failure, so a run without failures below means the environment's
  // command ran in its place.
  in_.autocompile_cmd_tcc = {"/bin/false"};
  in_.backend = "tcc";
  // The quoted part must stay one word, because sh takes only the single argument after -c as its
  // script.
  setenv("PSX_OVERLAY_AUTOCOMPILE_CMD", "/bin/sh -c \"echo PSX_SHARD_RESULT ok=0 failed=0 skipped=0\"", 1);
  testing::internal::CaptureStdout();
  vor_host::startup_worker_body(in_);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarvel: overlay autocompile command overridden by environment\n"), std::string::npos) << out;
  ASSERT_EQ(autocompile_request(), 1);
  // Polls from the test thread until the job ends, for at most 2000 x 5 ms, about 10 seconds of
  // sleeping, so a stuck command cannot hang the test.
  for (int i = 0; i < 2000 && autocompile_busy(); i++) {
    autocompile_poll_main();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char status[4096];
  autocompile_status_json(status, sizeof status);
  EXPECT_NE(std::string(status).find("\"consecutive_fails\":0,"), std::string::npos) << status;
}

}  // namespace
