// The compile driver: result lines, how a run is judged, long lines and
// publication paths, the failure back-off and its warning, the child's
// environment, umask and argument vector, and a shutdown that ends the
// child and its own children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/file.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "tests/overlays/overlay_test_support.h"

namespace {

// Runs the compile driver on small shell scripts and checks its status JSON, its printed messages
// and its degraded reason. A test configures a command, requests a run and polls until the driver
// has judged it. Only the driver's clock is injected, for the retry delays; the children and the
// polling take real time. The driver's state outlives a single run, so tests that loop over cases
// reset it and set the clock again for each one.
uint64_t g_now = 100000;
uint64_t test_clock() { return g_now; }

// The status also carries the child's output, escaped for JSON, so a line break in it has to be
// searched for as a backslash and an n.
std::string status() {
  char buf[8192];
  autocompile_status_json(buf, sizeof buf);
  return buf;
}

class AutocompileTest : public ovtest::OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    autocompile_reset();
    g_now = 100000;
    autocompile_set_clock(test_clock);
  }
  void TearDown() override {
    autocompile_reset();
    autocompile_set_clock(nullptr);
    OverlayTest::TearDown();
  }
  // Configures "/bin/sh script" with the script's text.
  void configure_script(const std::string& text, std::vector<std::string> extra = {}) {
    const ovtest::fs::path script = dir_.path() / "run.sh";
    ovtest::write_text(script, text);
    std::vector<std::string> words = {"/bin/sh", script.string()};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<const char*> argv;
    // These pointers lead into words, which must be complete by now: a later insertion could move
    // the strings and leave them dangling.
    for (const std::string& w : words) argv.push_back(w.c_str());
    // Only one stdout capture can be open at a time, so a test that captures output itself must
    // call this helper outside its own capture.
    testing::internal::CaptureStdout();
    autocompile_configure(argv.data(), (int32_t)argv.size(), dir_.path().c_str());
    configure_out_ = testing::internal::GetCapturedStdout();
  }
  // Starts a run and polls until it is judged; the status afterwards.
  std::string run_to_end() {
    EXPECT_EQ(autocompile_request(), 1);
    for (int i = 0; i < 2000 && autocompile_busy(); i++) {
      autocompile_poll_main();
      plat_sleep_ms(5);
    }
    EXPECT_EQ(autocompile_busy(), 0);
    return status();
  }
  ovtest::TempDir dir_;
  std::string configure_out_;
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(AutocompileResultLine, CountsOnlyWellFormedLines) {
  // Further fields after the three counts are accepted if they are a key with a plain number, and
  // a tab or a closing carriage return does no harm. A bare word, a value with a unit, a missing
  // count or text before the marker makes the line invalid.
  struct Row {
    const char* line;
    int valid;
  } rows[] = {
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1", 1},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 elapsed_ms=250", 1},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1\tpass_2=7\r", 1},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 extra", 0},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 time=2s", 0},
      {"PSX_SHARD_RESULT ok=3 failed=0", 0},
      {"PSX_SHARD_RESULT ok=x failed=0 skipped=1", 0},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1x", 0},
      {"note PSX_SHARD_RESULT ok=3 failed=0 skipped=1", 0},
  };
  for (const Row& r : rows) {
    // No expected count is 9, so a parser that returned 1 without storing the counts would be
    // caught.
    uint32_t ok = 9, failed = 9, skipped = 9;
    EXPECT_EQ(autocompile_parse_result_line(r.line, &ok, &failed, &skipped), r.valid) << r.line;
    if (r.valid) {
      EXPECT_TRUE(ok == 3 && failed == 0 && skipped == 1) << r.line;
    }
  }
}

TEST_F(AutocompileTest, ARunIsJudgedByItsExitCodeAndItsResultLine) {
  struct Row {
    const char* script;
    bool success;
    int seen;
  } rows[] = {
      {"echo PSX_SHARD_RESULT ok=0 failed=0 skipped=2\n", true, 1},
      {"echo PSX_SHARD_RESULT ok=0 failed=0 skipped=2 junk\n", false, 0},
      {"echo compiling\nexit 0\n", false, 0},
      {"echo PSX_SHARD_RESULT ok=0 failed=0 skipped=0\nexit 3\n", false, 1},
      {"echo PSX_SHARD_RESULT ok=1 failed=2 skipped=0\n", false, 1},
      // The last line without a line break: found in the output, but the
      // torn line fails the run.
      {"printf 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n", false, 1},
  };
  for (const Row& r : rows) {
    // Clears the failure count and the retry delay of the row before, which would otherwise have
    // the next request refused.
    autocompile_reset();
    autocompile_set_clock(test_clock);
    configure_script(r.script);
    const std::string s = run_to_end();
    EXPECT_EQ(has(s, "\"consecutive_fails\":0,"), r.success) << r.script << s;
    // The comma closes the number, so that 1 cannot match the start of 12.
    EXPECT_TRUE(has(s, "\"shard_result_seen\":" + std::to_string(r.seen) + ",")) << r.script << s;
    EXPECT_TRUE(has(s, "\"state\":\"idle\"")) << s;
  }
}

TEST_F(AutocompileTest, AnOverlongLineIsDroppedAndTheLinesAfterItAreRead) {
  // Makes one line of 2000 letters, then a good result line and exit code 0, so nothing but the
  // dropped line can fail this run.
  configure_script("head -c 2000 /dev/zero | tr '\\0' x; echo\necho PSX_SHARD_RESULT ok=0 failed=0 skipped=0\n");
  const std::string s = run_to_end();
  EXPECT_TRUE(has(s, "\"shard_result_seen\":1,")) << s;
  EXPECT_TRUE(has(s, "\"consecutive_fails\":1,")) << s;  // the dropped line counts against the run
}

TEST_F(AutocompileTest, PublicationPathsUpTo767CharactersAreQueued) {
  for (const size_t length : {767u, 768u}) {
    autocompile_reset();
    autocompile_set_clock(test_clock);
    // The slash counts too: one character plus length - 1 letters.
    const std::string path = "/" + std::string(length - 1, 'p');
    configure_script("echo 'PSX_SHARD_PUBLISHED " + path + "'\necho PSX_SHARD_RESULT ok=1 failed=0 skipped=0\n");
    const std::string s = run_to_end();
    // A queued path is prepared (and fails: nothing is there); a longer one
    // never reaches preparation.
    EXPECT_TRUE(has(s, length == 767 ? "\"publish_prepare_count\":1," : "\"publish_prepare_count\":0,")) << s;
    // Both scripts exit with 0 and report failed=0, so the failure comes from the publication
    // side.
    EXPECT_TRUE(has(s, "\"consecutive_fails\":1,")) << s;
  }
}

TEST_F(AutocompileTest, FailuresBackOffAndWarnOnceAtTheThird) {
  configure_script("exit 1\n");
  // The delay doubles with each failure in a row. The runs start at 100000, 101000, 103000 and
  // 107000 on the test clock.
  const uint64_t waits[] = {1000, 2000, 4000, 8000};
  std::string printed;
  for (int i = 0; i < 4; i++) {
    testing::internal::CaptureStdout();
    const std::string s = run_to_end();
    printed += testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(s, "\"retry_ms\":" + std::to_string(waits[i]) + ",")) << s;
    EXPECT_EQ(autocompile_request(), 0);  // during the delay: refused, nothing changes
    EXPECT_TRUE(has(status(), "\"runs\":" + std::to_string(i + 1) + ",")) << status();
    // Moves the clock exactly to the end of the delay, where the next round's request must already
    // be accepted.
    g_now += waits[i];
    if (i < 2) {
      EXPECT_EQ(autocompile_degraded_reason(), nullptr);
    }
  }
  // The first and the last match being the same means one warning over four runs. Two failed
  // searches would also be equal, so the next check asks for the text itself.
  EXPECT_EQ(printed.find("tarvel: WARNING: overlay autocompile has failed"), printed.rfind("tarvel: WARNING"));
  EXPECT_TRUE(has(printed, "tarvel: WARNING: overlay autocompile has failed 3 consecutive runs (last exit 1).\n"))
      << printed;
  EXPECT_TRUE(has(printed, "  Last compiler output:\n    (no output captured)\n")) << printed;
  ASSERT_NE(autocompile_degraded_reason(), nullptr);
  EXPECT_EQ(std::string(autocompile_degraded_reason()).rfind("overlay autocompile failed 3 consecutive runs", 0), 0u);
}

TEST_F(AutocompileTest, TheChildGetsItsVariablesUmaskAndArgumentsUnchanged) {
  autocompile_set_cache_paths("/cache dir", "/caps/overlay_captures.json");
  configure_script(
      "echo \"env=$PSX_OVERLAY_CACHE_DIR|$PSX_OVERLAY_CAPTURES|$PSX_OVERLAY_LIVE_AUTOCOMPILE|$PSX_OVERLAY_FLAVOR\"\n"
      "echo \"mask=$(umask)\"\nfor a in \"$@\"; do echo \"arg=[$a]\"; done\n"
      "echo PSX_SHARD_RESULT ok=0 failed=0 skipped=0\n",
      {"a b", "q\"uote", "--recompiler", "/bin"});
  EXPECT_TRUE(has(configure_out_, "tarvel: overlay autocompile interpreter: /bin/sh\n")) << configure_out_;
  // The test's own mask differs from the expected 0077, which proves that the child does not
  // simply inherit it. The mask belongs to the whole process and is put back right after the run.
  const mode_t old = umask(002);
  const std::string s = run_to_end();
  umask(old);
  EXPECT_TRUE(has(s, "env=/cache dir|/caps/overlay_captures.json|1|0\\n")) << s;
  EXPECT_TRUE(has(s, "mask=0077\\n")) << s;
  EXPECT_TRUE(has(s, "arg=[a b]\\narg=[q\\\"uote]\\narg=[--recompiler]\\narg=[/bin]\\n")) << s;
  EXPECT_EQ(std::getenv("PSX_OVERLAY_LIVE_AUTOCOMPILE"), nullptr);  // only the child's environment
  EXPECT_EQ(autocompile_degraded_reason(), nullptr);
}

TEST_F(AutocompileTest, ConfigurationReportsCommandsThatCannotWork) {
  const char* missing[] = {"no-such-interpreter-here", "x.py"};
  testing::internal::CaptureStdout();
  autocompile_configure(missing, 2, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, "tarvel: overlay autocompile interpreter 'no-such-interpreter-here' does not resolve on PATH"));
  ASSERT_NE(autocompile_degraded_reason(), nullptr);
  EXPECT_TRUE(has(autocompile_degraded_reason(), "does not resolve on PATH"));
  autocompile_reset();
  // The interpreter exists here, so the report is about the --recompiler path, which is resolved
  // against the project folder given as the third argument.
  const char* relative[] = {"/bin/sh", "x.sh", "--recompiler", "bin/tarvel-game"};
  testing::internal::CaptureStdout();
  autocompile_configure(relative, 4, "/nowhere");
  testing::internal::GetCapturedStdout();
  ASSERT_NE(autocompile_degraded_reason(), nullptr);
  EXPECT_TRUE(has(autocompile_degraded_reason(), "\"bin/tarvel-game\" does not exist (resolved to "
                                                 "\"/nowhere/bin/tarvel-game\")"));
}

TEST_F(AutocompileTest, ShutdownEndsTheChildAndItsChildren) {
  const ovtest::fs::path pid_file = dir_.path() / "grandchild.pid";
  configure_script("sleep 1000 &\necho $! > '" + pid_file.string() + "'\necho started\nsleep 1000\n");
  ASSERT_EQ(autocompile_request(), 1);
  // The script prints this word only after it has written the pid file, so the file is complete
  // once the word shows up.
  for (int i = 0; i < 400 && !has(status(), "started"); i++) plat_sleep_ms(5);
  std::string text;
  plat_file_read_string(pid_file.string(), 64, text);
  const int grandchild = std::atoi(text.c_str());
  ASSERT_GT(grandchild, 0);
  autocompile_shutdown();
  EXPECT_EQ(autocompile_busy(), 0);
  EXPECT_TRUE(has(status(), "\"state\":\"idle\""));
  bool gone = false;
  for (int i = 0; i < 400 && !gone; i++) {
    std::string stat;
    // The grandchild is not this process's child and cannot be waited for, so its entry under
    // /proc is read instead. A missing entry or state Z, a process that has ended but is not yet
    // reaped, counts as gone.
    gone = plat_file_read_string("/proc/" + std::to_string(grandchild) + "/stat", 4096, stat) != PLAT_FILE_OK ||
           has(stat, ") Z ");
    if (!gone) plat_sleep_ms(5);
  }
  EXPECT_TRUE(gone);
}

TEST(AutocompileEscape, EscapesAndCutsTheOutput) {
  char out[64];
  const std::string in = "a\tb\nc\rd\"e\\f\x01\xC3";
  json_escape_into(out, sizeof out, in.data(), (int32_t)in.size());
  EXPECT_STREQ(out, "a\\tb\\ncd\\\"e\\\\f\\u0001\\u00c3");
  // Eleven letters and the terminator would just fit, yet the output stops after four. The 8 bytes
  // left over would still hold a six-character escape and the terminator, so a cut never splits an
  // escape.
  char small[12];
  json_escape_into(small, sizeof small, "abcdefghijk", 11);
  EXPECT_STREQ(small, "abcd");
}

}  // namespace
