// The generate job against a stand-in SDK script (it logs its argument vector
// and plays back the output and exit code the test gives it), its progress
// line reader and output tail, the generate stamp and the loop-breaker note.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/host/setup_fixture.h"
#include "host/setup_host.h"

namespace {

namespace fs = std::filesystem;
using setup_fixture::read_text;
using setup_fixture::write_script;
using setup_fixture::write_text;
using namespace vor_setup;

// Sink for the host's C-style progress callback: the static function fits a plain function pointer
// and gets its object back through user. A null text is stored as "(none)", since building a
// std::string from null is undefined and an empty string would hide the difference.
struct Progress {
  std::vector<std::pair<float, std::string>> steps;
  static void record(void* user, float fraction, const char* text) {
    static_cast<Progress*>(user)->steps.emplace_back(fraction, text ? text : "(none)");
  }
};

// The stand-in SDK: writes its arguments (one a line) to argv.log, prints
// out.txt and exits with the code in code.txt.
constexpr const char* kStandInCli =
    "import os, sys\n"
    "here = os.path.dirname(os.path.abspath(__file__))\n"
    "root = os.path.dirname(here)\n"
    "with open(os.path.join(root, 'argv.log'), 'a') as f:\n"
    "    f.write('\\n'.join(sys.argv) + '\\n--\\n')\n"
    "    f.write('cwd=' + os.getcwd() + '\\n')\n"
    "out = os.path.join(root, 'out.txt')\n"
    "if os.path.exists(out):\n"
    "    sys.stdout.write(open(out).read())\n"
    "code = os.path.join(root, 'code.txt')\n"
    "sys.exit(int(open(code).read()) if os.path.exists(code) else 0)\n";

struct SetupGenerate : setup_fixture::SetupTest {
  // The base SetUp has to run first: it sets root and creates the home and tmp folders that
  // fresh() builds on.
  void SetUp() override {
    SetupTest::SetUp();
    fresh();
  }
  // A fresh project with the stand-in SDK, the setup host pointed at it.
  void fresh() {
    // Rows of a table change globals that fresh() does not assign itself, such as g_wizard_bios.
    // The reset clears them, and it must come before the g_ values filled in below.
    setup_host_reset();
    proj = root / "proj";
    // An earlier call left the working folder inside proj. Stepping out first keeps the process
    // from standing in a folder that is about to be deleted.
    fs::current_path(root);
    fs::remove_all(proj);
    // Set again because one refusal row points TMPDIR at root, a parent of proj, which would make
    // later runs refuse the project as a temporary one.
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    write_text(proj / "game.toml", "[game]\nname = \"x\"\n");
    write_text(proj / "tarvel/tarvel_cli.py", kStandInCli);
    write_text(proj / "disc/game.cue", "cue");
    setenv("OMBREL_PYTHON", VOR_PYTHON3, 1);
    // The project is described to the host by writing its globals directly, so these tests do not
    // depend on how a project is discovered.
    copy_text(g_project_root, sizeof g_project_root, proj.c_str());
    copy_text(g_cli_path, sizeof g_cli_path, (proj / "tarvel/tarvel_cli.py").c_str());
    copy_text(g_game_toml, sizeof g_game_toml, (proj / "game.toml").c_str());
    g_ready = true;
    // Tests pass relative paths such as disc/game.cue and bios/scph.bin, which resolve from this
    // folder.
    fs::current_path(proj);
  }
  // Returns the job's own result, 1 for success and 0 for a refusal or failure. Both buffers are
  // emptied first so that text from an earlier run cannot satisfy a check, and without a Progress
  // the job gets a null callback.
  int generate(const char* disc, Progress* progress = nullptr) {
    out[0] = error[0] = '\0';
    return host_prepare_generate(disc, out, sizeof out, error, sizeof error, progress ? Progress::record : nullptr,
                                 progress);
  }
  void play(const std::string& output, int code) {
    write_text(proj / "out.txt", output);
    write_text(proj / "code.txt", std::to_string(code));
  }
  // An empty result means the script was not started. The script appends one record per run, so an
  // unexpected second run also breaks an exact comparison.
  std::string argv_log() const { return fs::exists(proj / "argv.log") ? read_text(proj / "argv.log") : ""; }

  fs::path proj;
  char out[512];
  char error[256];
};

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// ---- Progress lines and tail ---------------------------------------------------------

TEST(SetupProgressLines, lines_become_reports) {
  const std::string long_pad(16383, 'x');
  // The rows pin down a reader that differs from a JSON parser. An unterminated message is
  // accepted, and blanks after "pct": are skipped, but a blank between "event": and its value
  // makes the line no event at all.
  const struct {
    const char* name;
    std::string line;
    // The reports the line must cause, in order; an empty list means none. A fraction of -1 stands
    // for no usable pct.
    std::vector<std::pair<float, std::string>> want;
  } rows[] = {
      {"phase text, no message, pct 0.4", R"({"event":"phase","phase":"Translating","pct":0.4})",
       {{0.4f, "Translating"}}},
      {"message wins over phase", R"({"event":"phase","phase":"p","message":"Scanning disc","pct":0.1})",
       {{0.1f, "Scanning disc"}}},
      {"no pct", R"({"event":"phase","phase":"p"})", {{-1.0f, "p"}}},
      {"pct as a string", R"({"event":"phase","phase":"p","pct":"0.5"})", {{-1.0f, "p"}}},
      {"pct after blanks", R"({"event":"phase","phase":"p","pct":   0.75})", {{0.75f, "p"}}},
      {"neither message nor phase", R"({"event":"phase","pct":0.2})", {{0.2f, "(none)"}}},
      {"escaped quote", R"({"event":"log","message":"say \"hi\" now"})", {{-1.0f, "say \"hi\" now"}}},
      {"trailing backslash stays", "{\"event\":\"log\",\"message\":\"abc\\", {{-1.0f, "abc\\"}}},
      {"error message", R"({"event":"error","message":"bad disc"})", {{-1.0f, "bad disc"}}},
      {"log without message", R"({"event":"log"})", {}},
      {"other event", R"({"event":"other","message":"m"})", {}},
      {"not JSON", "phase 0.5", {}},
      {"blank before the key is not the key", R"({"event": "phase","phase":"p"})", {}},
      {"message cut at 239", std::string(R"({"event":"log","message":")") + std::string(300, 'm') + "\"}",
       {{-1.0f, std::string(239, 'm')}}},
  };
  for (const auto& row : rows) {
    Progress p;
    handle_progress_line(row.line.c_str(), Progress::record, &p);
    EXPECT_EQ(p.steps, row.want) << row.name;
  }
  (void)long_pad;
}

// One CliTail is carried through the whole test, so the checks depend on the order of the notes.
// The two slots move separately: "done with that" replaces last but leaves "ValueError: no" in
// error, which lets a failure message name the cause instead of later clean-up output.
TEST(SetupProgressLines, tail_keeps_the_last_message_and_the_last_error_looking_one) {
  CliTail tail{};
  for (const char* line : {"starting", "Traceback (most recent call last):", "  File \"x.py\", line 3",
                           "ValueError: no", "done with that"})
    cli_tail_note(&tail, line);
  EXPECT_STREQ(tail.last, "done with that");
  EXPECT_STREQ(tail.error, "ValueError: no");

  cli_tail_note(&tail, "");
  EXPECT_STREQ(tail.last, "done with that");
  cli_tail_note(&tail, R"({"event":"phase","phase":"p"})");  // no message: nothing changes
  EXPECT_STREQ(tail.last, "done with that");
  cli_tail_note(&tail, R"({"event":"error","message":"disc unreadable"})");
  EXPECT_STREQ(tail.error, "disc unreadable");
  // A log event counts as an error by its wording, and the newest one wins: "link failed" replaces
  // "disc unreadable".
  cli_tail_note(&tail, R"({"event":"log","message":"link failed"})");
  EXPECT_STREQ(tail.error, "link failed");
  cli_tail_note(&tail, R"({"event":"log","message":"all good"})");
  EXPECT_STREQ(tail.last, "all good");
  EXPECT_STREQ(tail.error, "link failed");
  // An overlong line is cut, not dropped: of 600 characters the first 479 remain.
  const std::string long_line(600, 'q');
  cli_tail_note(&tail, long_line.c_str());
  EXPECT_EQ(std::string(tail.last), std::string(479, 'q'));
}

TEST_F(SetupGenerate, a_result_line_names_the_toolchain_only_when_the_folder_exists) {
  fs::create_directories(root / "pack/bin");
  // The missing folder is tried first, while the global and the variable are still empty, so any
  // change would show. The null callback also checks that a result line needs no listener.
  handle_progress_line(R"({"event":"result","toolchain_bin":"/nowhere/bin"})", nullptr, nullptr);
  EXPECT_STREQ(g_cli_toolchain_bin, "");
  EXPECT_EQ(std::getenv("TARVEL_TOOLCHAIN_DIR"), nullptr);
  const std::string line = R"({"event":"result","toolchain_bin":")" + (root / "pack/bin").string() + "\"}";
  handle_progress_line(line.c_str(), nullptr, nullptr);
  EXPECT_EQ(std::string(g_cli_toolchain_bin), (root / "pack/bin").string());
  // The variable gets the pack folder, the parent of the reported bin folder, while
  // g_cli_toolchain_bin keeps the bin path itself.
  EXPECT_EQ(std::string(std::getenv("TARVEL_TOOLCHAIN_DIR")), (root / "pack").string());
}

// ---- The job -------------------------------------------------------------------------

TEST_F(SetupGenerate, a_successful_run_reports_in_order_and_stamps) {
  write_text(proj / "bios/scph.bin", "rom");
  // Staged as a relative path on purpose: the run must turn it into an absolute one, which the
  // checks below expect in the argument list, in this global and in bios.cfg. The disc path, in
  // contrast, stays as given.
  copy_text(g_wizard_bios, sizeof g_wizard_bios, "bios/scph.bin");
  // With the 38 characters in front of it, the pad reaches past the 16,383 limit. The phase "cut"
  // lies before the limit and is reported with -1; the rest of the line must not produce a report
  // of its own.
  const std::string long_pad(16400, 'z');
  play(joined({R"({"event":"phase","phase":"Reading disc","pct":0.1})", "plain text line\r",
               R"({"event":"phase","phase":"Translating","pct":0.5})",
               // The line is cut at 16,383 characters, so its pct is never seen.
               R"({"event":"phase","phase":"cut","pad":")" + long_pad + R"(","pct":0.7})",
               R"({"event":"log","message":"units written"})"}) +
           R"({"event":"phase","phase":"Last","pct":0.9})",  // no final line feed
       0);
  Progress p;
  // Taken before the run so the stamp, in whole seconds, can be bracketed between this time and
  // the time after it.
  const long long before = (long long)std::time(nullptr);
  ASSERT_EQ(generate("disc/game.cue", &p), 1) << error;
  EXPECT_STREQ(out, "disc/game.cue");
  // The first and last reports come from the job itself, the others from the script's output. The
  // plain text line is missing because it is no event, and "Last" shows that an unterminated final
  // line is still read.
  const std::vector<std::pair<float, std::string>> want = {
      {0.02f, "Starting tarvel generate\xE2\x80\xA6"}, {0.1f, "Reading disc"}, {0.5f, "Translating"},
      {-1.0f, "cut"}, {-1.0f, "units written"}, {0.9f, "Last"}, {1.0f, "Generate complete"}};
  EXPECT_EQ(p.steps, want);
  const std::string bios = (proj / "bios/scph.bin").string();
  EXPECT_EQ(argv_log(), joined({g_cli_path, "generate", "--project-root", proj.string(), "--config",
                                (proj / "game.toml").string(), "--disc", "disc/game.cue", "--bios", bios,
                                "--gen-marker", "game_dispatch.c", "--json-progress", "--", "cwd=" + proj.string()}));
  EXPECT_EQ(std::string(g_wizard_bios), bios);
  EXPECT_EQ(read_text(proj / "disc.cfg"), "disc/game.cue\n");
  EXPECT_EQ(read_text(proj / "bios.cfg"), bios + "\n");
  const long long stamp = std::stoll(read_text(proj / ".tarvel_last_generate"));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, (long long)std::time(nullptr));
  EXPECT_EQ(read_text(proj / ".tarvel_last_generate").back(), '\n');
  // The check for a writable root uses this name and must clean up after itself. The "unwritable
  // root" row below blocks it by putting a folder there.
  EXPECT_FALSE(fs::exists(proj / ".tarvel_write_probe"));
  host_clear_generate_stamp();
  EXPECT_FALSE(fs::exists(proj / ".tarvel_last_generate"));
}

TEST_F(SetupGenerate, without_a_bios_the_generator_gets_none_and_the_configured_marker) {
  // Entry 7 holds the marker's path. The generator is given its file name alone, so
  // generated/SLUS-1_dispatch.c becomes SLUS-1_dispatch.c. The host reads the array through g_cfg,
  // so it must outlive the run.
  const char* texts[14] = {"Game", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "generated/SLUS-1_dispatch.c",
                           nullptr, "t", "e", nullptr, nullptr, nullptr};
  g_cfg = texts;
  g_wizard_bios_explicit = true;  // the player chose the open BIOS
  play("", 0);
  ASSERT_EQ(generate("disc/game.cue"), 1) << error;
  EXPECT_EQ(argv_log(), joined({g_cli_path, "generate", "--project-root", proj.string(), "--config",
                                (proj / "game.toml").string(), "--disc", "disc/game.cue", "--gen-marker",
                                "SLUS-1_dispatch.c", "--json-progress", "--", "cwd=" + proj.string()}));
}

TEST_F(SetupGenerate, refusals_and_failures) {
  const struct {
    const char* name;
    // Runs after fresh() and breaks one thing in an otherwise working project, so the message can
    // be traced to that change.
    std::function<void(SetupGenerate&)> prepare;
    const char* disc;
    // A std::string because some messages contain the project path, which is known only at run
    // time.
    std::string error;
    bool generator_ran;
  } rows[] = {
      {"not a project", [](SetupGenerate&) { g_ready = false; }, "disc/game.cue",
       "Local codegen tools are not available.", false},
      {"root under the temporary folder, before the disc",
       [](SetupGenerate& t) { setenv("TMPDIR", t.root.c_str(), 1); }, "",
       "This game is running from a temporary folder (" + (root / "proj").string() +
           "), usually because the downloaded ZIP was opened without extracting it. Extract the whole ZIP to a "
           "normal folder, then run the game from there.",
       false},
      {"no disc", [](SetupGenerate&) {}, "", "No disc selected.", false},
      {"null disc", [](SetupGenerate&) {}, nullptr, "No disc selected.", false},
      {"unwritable root", [](SetupGenerate& t) { fs::create_directories(t.proj / ".tarvel_write_probe"); },
       "disc/game.cue",
       "The install folder is not writable: " + (root / "proj").string() +
           ". Move the game folder somewhere writable (e.g. your user folder) or fix its permissions, then retry.",
       false},
      {"staged BIOS gone", [](SetupGenerate&) { copy_text(g_wizard_bios, sizeof g_wizard_bios, "gone.bin"); },
       "disc/game.cue", "Staged BIOS not found: gone.bin", false},
      {"exit 3 whatever the output", [](SetupGenerate& t) { t.play("Traceback: Error everywhere\n", 3); },
       "disc/game.cue", "Disc verification failed (wrong dump).", true},
      {"exit 2 after a traceback names the error line",
       [](SetupGenerate& t) {
         // The last line is "cleaning up", yet the message must name the KeyError line: an
         // error-looking line is preferred. The exit 5 row has none and falls back to its last
         // line, "two".
         t.play("Traceback (most recent call last):\n  File \"g.py\", line 1\nKeyError: 'x'\ncleaning up\n", 2);
       },
       "disc/game.cue", "tarvel generate failed (exit 2): KeyError: 'x'", true},
      {"exit 5 with only plain lines names the last", [](SetupGenerate& t) { t.play("one\ntwo\n", 5); },
       "disc/game.cue", "tarvel generate failed (exit 5): two", true},
      {"exit 1 without output", [](SetupGenerate& t) { t.play("", 1); }, "disc/game.cue",
       "tarvel generate failed (exit 1).", true},
      {"an error event wins", [](SetupGenerate& t) { t.play("{\"event\":\"error\",\"message\":\"no seeds\"}\nbye\n", 2); },
       "disc/game.cue", "tarvel generate failed (exit 2): no seeds", true},
  };
  for (const auto& row : rows) {
    // Rows alter globals, TMPDIR and the project folder, so none may inherit another's state.
    fresh();
    row.prepare(*this);
    EXPECT_EQ(generate(row.disc), 0) << row.name;
    // The expected text is cut to 255 characters, what the error buffer holds beside its
    // terminator, because a long build path can push a message past that.
    EXPECT_EQ(std::string(error), row.error.substr(0, sizeof error - 1)) << row.name;
    EXPECT_EQ(!argv_log().empty(), row.generator_ran) << row.name;
    // A stamp left by a failed run would make the loop breaker take it for a recent successful
    // Generate.
    EXPECT_FALSE(fs::exists(proj / ".tarvel_last_generate")) << row.name;
  }
}

TEST_F(SetupGenerate, a_disc_set_is_recorded_before_generating) {
  const fs::path tool = proj / "tarvel/tools/new_project_layout/update_disc_set.py";
  write_text(tool,
             "import sys\n"
             "open(sys.argv[0] + '.log', 'w').write('\\n'.join(sys.argv[1:]) + '\\n')\n"
             "sys.exit(int(open(sys.argv[0] + '.code').read()))\n");
  play("", 0);
  const struct {
    const char* name;
    std::vector<const char*> discs;
    int code;
    std::vector<std::pair<float, std::string>> extra;  // reports between the first and the last
    bool ran;
  } rows[] = {
      {"two discs", {"/d/one.cue", "/d/two.cue"}, 0, {{0.03f, "Recording the disc set\xE2\x80\xA6"}}, true},
      {"the tool fails",
       {"/d/one.cue", "/d/two.cue", "/d/three.cue"},
       1,
       {{0.03f, "Recording the disc set\xE2\x80\xA6"},
        {0.03f, "Could not record every disc \xE2\x80\x94 continuing with the boot disc."}},
       true},
      {"one disc is no set", {"/d/one.cue"}, 0, {}, false},
      {"an empty entry skips the step", {"/d/one.cue", ""}, 0, {}, false},
  };
  for (const auto& row : rows) {
    // The rows share one project, so a log left by "the tool fails" would make the one-disc row
    // look as if the tool had run.
    fs::remove(tool.string() + ".log");
    write_text(tool.string() + ".code", std::to_string(row.code));
    // Entries past the count keep values from earlier rows: with one disc, the second slot still
    // holds /d/two.cue and must be ignored. The last row shows the reverse, a count of 2 whose
    // empty second entry prevents the step.
    g_wizard_disc_count = (int)row.discs.size();
    for (size_t i = 0; i < row.discs.size(); i++) copy_text(g_wizard_discs[i], kRootCap, row.discs[i]);
    Progress p;
    // Success is required even when the tool exits 1: a disc set that cannot be recorded gives a
    // warning report, and generation goes on.
    ASSERT_EQ(generate("disc/game.cue", &p), 1) << row.name << ": " << error;
    std::vector<std::pair<float, std::string>> want = {{0.02f, "Starting tarvel generate\xE2\x80\xA6"}};
    want.insert(want.end(), row.extra.begin(), row.extra.end());
    want.emplace_back(1.0f, "Generate complete");
    EXPECT_EQ(p.steps, want) << row.name;
    ASSERT_EQ(fs::exists(tool.string() + ".log"), row.ran) << row.name;
    if (row.ran) {
      std::vector<std::string> args = {"--game-toml", g_game_toml};
      args.insert(args.end(), row.discs.begin(), row.discs.end());
      EXPECT_EQ(read_text(tool.string() + ".log"), joined(args)) << row.name;
    }
  }
}

// ---- Stamp and loop breaker ----------------------------------------------------------

TEST_F(SetupGenerate, the_loop_breaker_note_follows_a_recent_stamp_while_sources_are_missing) {
  const long long now = (long long)std::time(nullptr);
  // The note lists the *_dispatch.c files and leaves out notes.txt. Folder iteration has no fixed
  // order, so the expected text relies on sorted names, in byte order with the capital S before b.
  write_text(proj / "generated/SLUS-9_dispatch.c", "");
  write_text(proj / "generated/b_dispatch.c", "");
  write_text(proj / "generated/notes.txt", "");
  const struct {
    const char* name;
    // The limit is inclusive: 21600 seconds still gives a note and 21601 does not. A stamp in the
    // future does not count as recent.
    long long age;  // seconds before now (negative: in the future)
    // Whether generated/game_dispatch.c and the OpenBIOS backend exist. Either one missing is
    // enough for a note, which names just what is missing.
    bool marker, backends;
    const char* want;  // null: no note
  } rows[] = {
      {"6 hours to the second, both missing", 21600, false, false,
       "A Generate completed here recently, yet the launcher still cannot find generated/game_dispatch.c and the "
       "BIOS backends under tarvel/generated/. generated/ contains: SLUS-9_dispatch.c, b_dispatch.c. Running "
       "Generate again will very likely loop \xE2\x80\x94 please report this to the port maintainer: the "
       "project's boot-EXE names disagree."},
      {"only the marker missing", 10, false, true,
       "A Generate completed here recently, yet the launcher still cannot find generated/game_dispatch.c. "
       "generated/ contains: SLUS-9_dispatch.c, b_dispatch.c. Running Generate again will very likely loop "
       "\xE2\x80\x94 please report this to the port maintainer: the project's boot-EXE names disagree."},
      {"only the backends missing", 10, true, false,
       "A Generate completed here recently, yet the launcher still cannot find the BIOS backends under "
       "tarvel/generated/. generated/ contains: SLUS-9_dispatch.c, b_dispatch.c, game_dispatch.c. Running "
       "Generate again will very likely loop \xE2\x80\x94 please report this to the port maintainer: the "
       "project's boot-EXE names disagree."},
      {"one second too old", 21601, false, false, nullptr},
      {"in the future", -60, false, false, nullptr},
      {"sources present", 10, true, true, nullptr},
  };
  for (const auto& row : rows) {
    fs::remove(proj / "generated/game_dispatch.c");
    fs::remove_all(proj / "tarvel/generated");
    if (row.marker) write_text(proj / "generated/game_dispatch.c", "");
    if (row.backends) write_text(proj / "tarvel/generated/OpenBIOS_dispatch.c", "");
    // The trailing blank, tab and carriage return check that the stamp is still read when its file
    // ends in extra white space.
    write_text(proj / ".tarvel_last_generate", std::to_string(now - row.age) + " \t\r\n");
    const char* note = host_loop_breaker_note();
    // Null is mapped to "(null)" on both sides, so a missing note can be compared as text and
    // shows up readably in a failure.
    EXPECT_EQ(std::string(note ? note : "(null)"), std::string(row.want ? row.want : "(null)")) << row.name;
  }
  // No stamp, an empty folder listing.
  fs::remove(proj / "generated/game_dispatch.c");
  // The marker was just removed, so sources are missing again and the absent stamp is the one
  // reason left for no note.
  fs::remove(proj / ".tarvel_last_generate");
  EXPECT_EQ(host_loop_breaker_note(), nullptr);
  // The whole folder goes, not just its files: the note must cope with a generated/ that does not
  // exist. The backends from the last row are still there, so the missing marker alone triggers
  // it.
  fs::remove_all(proj / "generated");
  write_text(proj / ".tarvel_last_generate", std::to_string(now) + "\n");
  const char* note = host_loop_breaker_note();
  ASSERT_NE(note, nullptr);
  EXPECT_NE(std::string(note).find("generated/ contains: no *_dispatch.c at all."), std::string::npos);
}

}  // namespace
