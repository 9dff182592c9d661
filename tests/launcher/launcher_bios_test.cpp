// The launcher's BIOS choice with a scripted host verifier: the status
// refresh, requests outside and inside the setup wizard, the switch
// confirmation, the Play prompt, the gates of the wizard and of Play in one
// table, the wizard's decision at start with the build-tools check, and the
// setup files with the persist callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/launcher/launcher_setup_fixture.h"

namespace {

using namespace setup_fixture;

// kRetail and kOther are path texts only, and no file is created for them here. With the scripted
// verifier the verdict hangs on the text given to answer(), so a path without an answer is one the
// host does not know.
constexpr const char* kRetail = "/b/scph1001.bin";
constexpr const char* kOther = "/b/scph7502.bin";
// Compared with EXPECT_STREQ, so it has to match the model's wording character for character. The
// tests expect it where the host asks for a regeneration but leaves its own message empty.
constexpr const char* kNotCompiledIn =
    "This retail BIOS is not compiled into the current build. Generate & rebuild to add it (or Use OpenBIOS).";

// One rig serves the whole table: each pass changes the config and the BIOS path and builds again,
// so a row must not depend on what the row before it left in the model.
TEST(LauncherBiosStatus, refresh_takes_the_hosts_verdict_or_checks_the_file) {
  SetupRig s;
  const fs::path real = s.dir / "bios.bin";
  write_file(real, std::string(1024, 'b'));
  // A plain open of a FIFO for reading waits for a writer. Nobody writes to this one, so a file
  // check that opened it that way would never return.
  const fs::path fifo = s.dir / "fifo.bin";
  ASSERT_TRUE(make_fifo(fifo));
  fs::create_directories(s.dir / "folder.bin");
  s.answer(kRetail, 1, 0, "CRC OK");
  // The last argument is the verifier's return value. With 0 there, the ok flag of 1 and the text
  // "ignored" must both lose to "BIOS verification failed."
  s.answer("/b/failed.bin", 1, 0, "ignored", 0);
  s.answer("", 1, 0, "");
  // 400 characters are more than the message field takes. The row expects the first 159 of them,
  // so the launcher has to cut and end the text itself.
  const std::string unterminated(400, 'm');
  s.answer("/b/long.bin", 0, 1, unterminated);
  const struct {
    const char* name;
    bool offered;
    bool callback;
    std::string bios;
    uint8_t ok, needs_regen;
    std::string message;
  } cases[] = {
      {"not offered", false, true, "/b/anything", 1, 0, ""},
      {"host ok", true, true, kRetail, 1, 0, "CRC OK"},
      {"host refused the call", true, true, "/b/failed.bin", 0, 0, "BIOS verification failed."},
      {"host text within its field", true, true, "/b/long.bin", 0, 1, std::string(159, 'm')},
      {"built-in, empty host text", true, true, "", 1, 0, "Using OpenBIOS."},
      {"no verifier, the file opens", true, false, real.string(), 1, 0, ""},
      {"no verifier, missing", true, false, "/b/missing.bin", 0, 0, "BIOS file not found."},
      {"no verifier, a FIFO", true, false, fifo.string(), 0, 0, "BIOS file not found."},
      {"no verifier, a folder", true, false, (s.dir / "folder.bin").string(), 0, 0, "BIOS file not found."},
      {"no verifier, built-in", true, false, "", 1, 0, "Using OpenBIOS."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.config.offer_bios_choice = c.offered ? 1 : 0;
    // Without a callback the launcher falls back to looking at the file, which is why the last
    // rows use real paths in the temporary folder and expect a message of the launcher's own or
    // none.
    s.config.verify_bios = c.callback ? scripted_verify_bios : nullptr;
    std::snprintf(s.block.bios, sizeof s.block.bios, "%s", c.bios.c_str());
    // The clock spans the whole build, because the status refresh runs inside it. The bound of
    // 1000 ms catches a check that waits on the FIFO for a while before giving up.
    const uint64_t start = plat_mono_ms();
    LauncherModel& m = s.build();
    EXPECT_LT(plat_mono_ms() - start, 1000u);
    EXPECT_EQ(m.bios_ok, c.ok);
    EXPECT_EQ(m.bios_needs_regen, c.needs_regen);
    EXPECT_EQ(std::string(m.bios_message), c.message);
  }
}

// The confirmation protects the current choice: until the user agrees, the requested path lives in
// bios_pending, and cancelling has to drop it without touching settings.bios.
TEST(LauncherBiosRequest, outside_the_wizard_a_retail_bios_waits_for_the_confirmation) {
  SetupRig s;
  s.answer("", 1, 0, "");
  s.answer(kRetail, 0, 1, "");
  LauncherModel& m = s.build();
  // The build has already asked the verifier about the current BIOS. Clearing the log leaves just
  // the calls the request makes.
  s.script.calls.clear();
  launcher_model_request_bios_path(&m, kRetail);
  // A single call, since nothing was adopted and so no refresh follows. An adopted request asks
  // twice, once to decide and once to refresh.
  EXPECT_EQ(s.script.calls, std::vector<std::string>{kRetail});
  EXPECT_EQ(m.bios_confirm_open, 1);
  EXPECT_STREQ(m.settings.bios, "") << "the choice is not changed yet";
  EXPECT_STREQ(m.bios_pending, kRetail);
  EXPECT_STREQ(m.bios_message, kNotCompiledIn);
  // The prior is kept for a choice that was already replaced. Here settings.bios did not change,
  // so there is nothing to go back to.
  EXPECT_EQ(m.bios_prior_saved, 0);

  // Set by hand, as if a regeneration had been asked for before the cancel, to show that
  // cancelling consumes the flag and opens the wizard in its place.
  m.bios_regen_requested = 1;
  launcher_model_bios_confirm_cancel(&m);
  EXPECT_EQ(m.bios_confirm_open, 0);
  EXPECT_STREQ(m.bios_pending, "");
  EXPECT_STREQ(m.settings.bios, "");
  EXPECT_EQ(m.bios_regen_requested, 0);
  EXPECT_EQ(m.setup_active, 1) << "a requested regeneration reopens the wizard";
  EXPECT_EQ(m.bios_ok, 1) << "refreshed";
}

// Adoption in the wizard is provisional: the first replaced path stays in bios_prior until it is
// reverted or a path is set directly, so leaving without a commit can restore it.
TEST(LauncherBiosRequest, inside_the_wizard_it_is_adopted_at_once_with_the_prior_kept) {
  SetupRig s;
  s.answer(kOther, 1, 0, "CRC OK");
  s.answer(kRetail, 0, 1, "Retail BIOS not compiled in.");
  s.answer("/b/third.bin", 0, 1, "");
  // The settings block is what the host hands in. The build copies its BIOS path into the model,
  // making kOther the current choice before the first request.
  std::snprintf(s.block.bios, sizeof s.block.bios, "%s", kOther);
  LauncherModel& m = s.build();
  // Forced on, so that the request takes the wizard's path whatever the build decided about
  // opening it.
  m.setup_active = 1;
  launcher_model_request_bios_path(&m, kRetail);
  EXPECT_EQ(m.bios_confirm_open, 0);
  EXPECT_STREQ(m.settings.bios, kRetail);
  EXPECT_STREQ(m.bios_prior, kOther);
  EXPECT_EQ(m.bios_prior_saved, 1);
  EXPECT_EQ(m.bios_needs_regen, 1) << "refreshed from the host";
  EXPECT_STREQ(m.bios_message, "Retail BIOS not compiled in.");

  // A second adoption keeps the first prior; the host's empty text is
  // replaced by the request's message.
  launcher_model_request_bios_path(&m, "/b/third.bin");
  // The chain is kOther, then kRetail, then third.bin. If the second adoption saved a prior again,
  // kRetail would be kept and the revert would land on a BIOS that was never committed.
  EXPECT_STREQ(m.settings.bios, "/b/third.bin");
  EXPECT_STREQ(m.bios_prior, kOther);
  EXPECT_STREQ(m.bios_message, kNotCompiledIn);

  // The revert restores the path, clears the saved prior, refreshes the status and writes the
  // setup files. The verdict of 1 below is the scripted answer for kOther.
  lm_bios_revert_uncommitted(&m);
  EXPECT_STREQ(m.settings.bios, kOther);
  EXPECT_EQ(m.bios_prior_saved, 0);
  EXPECT_STREQ(m.bios_prior, "");
  EXPECT_EQ(m.bios_ok, 1);
  EXPECT_EQ(slurp(s.exe / "bios.cfg"), std::string(kOther) + "\n") << "the revert is persisted";
}

// Two paths that differ only in letter case count as different choices, so the comparison is by
// text, while the stored text is always the normalised full path when that fits.
TEST(LauncherBiosRequest, only_the_same_text_is_unchanged_and_requests_become_full_paths) {
  SetupRig s;
  // The temporary folder may itself be reached through a symbolic link. Requests are resolved, so
  // the expected strings must start from the resolved folder or they would not match.
  const fs::path base = fs::canonical(s.dir.path);
  const std::string lower = (base / "bios.bin").string();
  const std::string upper = (base / "BIOS.BIN").string();
  s.answer(lower, 1, 0, "CRC OK");
  s.answer(upper, 1, 0, "CRC OK too");
  std::snprintf(s.block.bios, sizeof s.block.bios, "%s", lower.c_str());
  LauncherModel& m = s.build();
  // Drops the call made while building, so an empty log after the next request proves that
  // repeating the current path asks the host nothing.
  s.script.calls.clear();
  launcher_model_request_bios_path(&m, lower.c_str());
  EXPECT_TRUE(s.script.calls.empty()) << "the current choice: nothing happens";
  launcher_model_request_bios_path(&m, upper.c_str());
  EXPECT_EQ(s.script.calls, (std::vector<std::string>{upper, upper})) << "the request, then the refresh";
  EXPECT_EQ(std::string(m.settings.bios), upper);

  // A relative request is made absolute and weakly canonical.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. It is changed for this one request and put
  // back before the checks, so later tests do not run inside a folder that is about to be deleted.
  fs::current_path(base);
  s.script.calls.clear();
  // Neither "sub" nor bios.bin exists. The path still reduces to base/bios.bin, since the weakly
  // canonical form resolves the part that exists and tidies the rest as text.
  launcher_model_request_bios_path(&m, "./sub/../bios.bin");
  fs::current_path(cwd);
  EXPECT_EQ(s.script.calls, (std::vector<std::string>{lower, lower}));
  EXPECT_EQ(std::string(m.settings.bios), lower);

  // A path whose full form passes the field is kept as given, cut to 511.
  const std::string long_path = "/" + std::string(600, 'p');
  // The request has 601 characters, a slash and 600 letters. The host sees the slash and 510
  // letters, which with the terminator makes 512 bytes.
  launcher_model_request_bios_path(&m, long_path.c_str());
  EXPECT_EQ(s.script.calls.back(), long_path.substr(0, 511));
  // No answer was scripted for the cut path, so it is refused and settings.bios keeps the
  // lower-case path adopted just before.
  EXPECT_EQ(std::string(m.settings.bios), lower) << "not a BIOS: the choice stays";
}

// Each row gives the current BIOS, the request and the host's reply, then the four things that may
// change: the stored path, the confirmation, the message and whether the setup files were
// persisted.
TEST(LauncherBiosRequest, decisions_by_the_hosts_verdict) {
  const struct {
    const char* name;
    const char* current;
    // A null request and an empty one both mean the built-in BIOS, and the table uses both
    // spellings.
    const char* request;  // null: the built-in BIOS
    int result, ok, needs_regen;
    const char* message;
    const char* bios_after;
    uint8_t confirm_open;
    const char* message_after;
    // Expected true only when the stored path really changes. "both empty" replaces nothing with
    // nothing and stays false, although the host accepts the built-in BIOS.
    bool persisted;
  } cases[] = {
      {"retail that works", "", kRetail, 1, 1, 0, "CRC OK", kRetail, 0, "CRC OK", true},
      {"rejected file", "", "/b/junk.bin", 1, 0, 0, "Wrong size.", "", 0, "Wrong size.", false},
      {"host refused the call", "", "/b/junk.bin", 0, 1, 0, "", "", 1, "BIOS verification failed.", false},
      {"built-in accepted", kRetail, nullptr, 1, 1, 0, "", "", 0, "Using OpenBIOS.", true},
      {"built-in refused", kRetail, "", 1, 0, 0, "BIOS required.", kRetail, 0, "BIOS required.", false},
      {"both empty", "", nullptr, 1, 1, 0, "", "", 0, "Using OpenBIOS.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRig s;
    s.answer("", 1, 0, "");
    s.answer(kRetail, 1, 0, "CRC OK");
    const std::string req = c.request ? c.request : "";
    // Comes after the two general answers because it has to replace them for the same path. In
    // "built-in refused" the empty path first gets ok 1 and then ok 0 with "BIOS required."
    s.answer(req, c.ok, c.needs_regen, c.message, c.result);
    std::snprintf(s.block.bios, sizeof s.block.bios, "%s", c.current);
    s.config.persist_setup = record_persist;
    LauncherModel& m = s.build();
    launcher_model_request_bios_path(&m, c.request);
    EXPECT_STREQ(m.settings.bios, c.bios_after);
    EXPECT_EQ(m.bios_confirm_open, c.confirm_open);
    EXPECT_STREQ(m.bios_message, c.message_after);
    // This needs a log that starts empty for each row and a build that persists nothing by itself,
    // otherwise the rows expecting false would see earlier calls.
    EXPECT_EQ(!persist_calls().empty(), c.persisted);
  }
}

// The direct setter takes the path as final: it neither asks for confirmation nor keeps a prior,
// even with the wizard open and with a path the host refuses.
TEST(LauncherBiosRequest, setting_a_path_skips_every_gate) {
  SetupRig s;
  s.answer(kOther, 1, 0, "CRC OK");
  s.answer(kRetail, 0, 1, "");
  std::snprintf(s.block.bios, sizeof s.block.bios, "%s", kOther);
  LauncherModel& m = s.build();
  m.setup_active = 1;
  launcher_model_request_bios_path(&m, kRetail);
  // An ASSERT, because the checks below that the prior is gone would prove nothing if none had
  // been saved.
  ASSERT_EQ(m.bios_prior_saved, 1);
  // No answer is scripted for this path, which separates storing from judging: the path is kept
  // and written to bios.cfg while bios_ok drops to 0.
  launcher_model_set_bios_path(&m, "/b/../b/scph5501.bin");
  EXPECT_STREQ(m.settings.bios, "/b/scph5501.bin") << "its full path";
  EXPECT_EQ(m.bios_prior_saved, 0);
  EXPECT_STREQ(m.bios_prior, "");
  EXPECT_STREQ(m.bios_pending, "");
  EXPECT_EQ(m.bios_ok, 0) << "refreshed: the host does not know it";
  EXPECT_EQ(slurp(s.cwd / "bios.cfg"), "/b/scph5501.bin\n");
}

// With no verifier there is no verdict to wait for, so the path is adopted first and the file
// check shows only in the status. A FIFO is stored like a file but reported as not found.
TEST(LauncherBiosRequest, without_a_verifier_the_request_is_stored_and_checked_as_a_file) {
  SetupRig s;
  s.config.verify_bios = nullptr;
  const fs::path fifo = s.dir / "pipe.bin";
  ASSERT_TRUE(make_fifo(fifo));
  LauncherModel& m = s.build();
  const uint64_t start = plat_mono_ms();
  launcher_model_request_bios_path(&m, fifo.c_str());
  EXPECT_LT(plat_mono_ms() - start, 1000u) << "a FIFO never blocks the window";
  EXPECT_EQ(std::string(m.settings.bios), fifo.string());
  EXPECT_EQ(m.bios_ok, 0);
  EXPECT_STREQ(m.bios_message, "BIOS file not found.");
  EXPECT_EQ(launcher_model_can_launch(&m), 0);
}

// The prompt offers three ways out, and each has to close it. Only the OpenBIOS way changes
// settings.bios, which is what unblocks Play.
TEST(LauncherBiosPlayPrompt, use_openbios_generate_and_cancel) {
  SetupRig s;
  s.answer("", 1, 0, "");
  // ok 0 with a regeneration needed is the state that blocks Play: the BIOS is genuine enough to
  // offer a rebuild but cannot run in this build.
  s.answer(kRetail, 0, 1, "");
  std::snprintf(s.block.bios, sizeof s.block.bios, "%s", kRetail);
  LauncherModel& m = s.build_with_game();
  EXPECT_EQ(launcher_model_bios_blocks_play(&m), 1);
  EXPECT_EQ(launcher_model_can_launch(&m), 0);
  launcher_model_bios_play_prompt(&m);
  EXPECT_EQ(m.bios_play_prompt_open, 1);
  launcher_model_bios_play_cancel(&m);
  EXPECT_EQ(m.bios_play_prompt_open, 0);

  launcher_model_bios_play_prompt(&m);
  launcher_model_bios_play_generate(&m);  // no code-generation host: nothing to start
  EXPECT_EQ(m.bios_play_prompt_open, 0);
  EXPECT_EQ(m.job_busy, 0);
  EXPECT_STREQ(m.settings.bios, kRetail);

  launcher_model_bios_play_prompt(&m);
  // Switches to the empty path, whose scripted answer is ok 1. The refresh then clears the block,
  // and with a game selected Play opens.
  launcher_model_bios_play_use_openbios(&m);
  EXPECT_EQ(m.bios_play_prompt_open, 0);
  EXPECT_STREQ(m.settings.bios, "");
  EXPECT_EQ(launcher_model_bios_blocks_play(&m), 0);
  EXPECT_EQ(launcher_model_can_launch(&m), 1);
}

// ---- Gates ------------------------------------------------------------------------------------

struct GateRow {
  // Shown as the trace text for the row, so a failure names the gate combination and not just an
  // index.
  const char* name;
  // Inputs. A false usable puts "--" in the size text after the build, which the gates treat as no
  // disc selected even though a path is set.
  bool bios_offered, netplay_offered, job, usable;
  int verdict;
  // For 2 the file of disc 2 is left out while disc 3 is written, so the gap lies in the middle of
  // the set.
  int set;  // 0 one disc, 1 a set of three all ready, 2 the second one missing
  // Also inputs. netplay_ok is the flag the model holds about the disc, while netplay_ok_gate on
  // the next line is the result expected from the gate that uses it.
  bool bios_ok, needs_regen, netplay_ok, build_done, generate;
  // Expected results. Play and finishing setup are separate gates: "set gap" may launch the
  // selected disc but cannot finish setup, and "-- as none" is the other way round.
  int can_launch, can_finish, blocks_play, netplay_ok_gate;
  // Null means that no reason is expected, either because no regeneration is needed or because
  // nothing stands in its way.
  const char* blocker;
};

// When several reasons apply, one is reported. In "set gap before 3" disc 2 is missing and the
// verdict is 3, and the missing disc must win. The blocker also stays null without a needed
// regeneration, as in "job running".
TEST(LauncherGates, play_and_setup_gates_with_the_blockers_in_order) {
  constexpr const char* kWait = "Wait for the current job to finish";
  constexpr const char* kNoGenerate = "Generate is unavailable (project/SDK not found)";
  constexpr const char* kNoDisc = "Select a disc image first";
  constexpr const char* kLocate = "Locate every disc of the set first";
  constexpr const char* kRejected = "Disc image not accepted";
  // clang-format off
  const GateRow rows[] = {
    //  name                 bios   np     job    usable v  set ok     regen  np_ok  built  gen    launch finish blocks np   blocker
      {"all good",           true,  true,  false, true,  1, 0, true,  false, true,  true,  true,  1, 1, 0, 1, nullptr},
      {"job running",        true,  true,  true,  true,  1, 0, true,  false, true,  true,  true,  0, 0, 0, 1, nullptr},
      {"job, regen",         true,  true,  true,  true,  1, 0, false, true,  true,  true,  true,  0, 0, 0, 1, kWait},
      {"no generate, regen", true,  true,  false, true,  1, 0, false, true,  true,  true,  false, 0, 0, 1, 1, kNoGenerate},
      {"-- as none",         true,  true,  false, false, 1, 0, true,  false, true,  true,  true,  0, 1, 0, 1, nullptr},
      {"-- as none, regen",  true,  true,  false, false, 1, 0, false, true,  true,  true,  true,  0, 0, 0, 1, kNoDisc},
      {"verdict 0",          true,  true,  false, true,  0, 0, true,  false, true,  true,  true,  0, 0, 0, 0, nullptr},
      {"verdict 2",          true,  true,  false, true,  2, 0, true,  false, true,  true,  true,  1, 1, 0, 0, nullptr},
      {"verdict 3, regen",   true,  true,  false, true,  3, 0, false, true,  true,  true,  true,  0, 0, 0, 0, kRejected},
      {"set ready",          true,  true,  false, true,  1, 1, true,  false, true,  true,  true,  1, 1, 0, 1, nullptr},
      {"set gap",            true,  true,  false, true,  1, 2, true,  false, true,  true,  true,  1, 0, 0, 1, nullptr},
      {"set gap before 3",   true,  true,  false, true,  3, 2, false, true,  true,  true,  true,  0, 0, 0, 0, kLocate},
      {"bios not ok",        true,  true,  false, true,  1, 0, false, false, true,  true,  true,  0, 0, 1, 1, nullptr},
      {"bios needs regen",   true,  true,  false, true,  1, 0, true,  true,  true,  true,  true,  1, 1, 1, 1, nullptr},
      {"regen, no blocker",  true,  true,  false, true,  2, 0, false, true,  true,  true,  true,  0, 0, 1, 0, nullptr},
      {"bios not offered",   false, true,  false, true,  1, 0, false, true,  true,  true,  true,  1, 1, 0, 1, nullptr},
      {"no netplay_ok",      true,  true,  false, true,  1, 0, true,  false, false, true,  true,  1, 0, 0, 0, nullptr},
      {"netplay not offered",true,  false, false, true,  1, 0, true,  false, false, true,  true,  1, 1, 0, 0, nullptr},
      {"not built",          true,  true,  false, true,  1, 0, true,  false, true,  false, true,  1, 0, 0, 1, nullptr},
  };
  // clang-format on
  for (const GateRow& r : rows) {
    SCOPED_TRACE(r.name);
    SetupRig s;
    s.codegen();
    // Makes build_done count for finishing setup. The row "not built" relies on it: Play stays
    // open, can_finish falls to 0.
    s.config.setup_requires_generate = 1;
    // An empty table is enough, since these gates look only at whether netplay is offered. It
    // lives as long as the model of this pass, because the config holds its address.
    RecompLauncherCNetplayCallbacks table{};
    s.config.offer_netplay = r.netplay_offered ? 1 : 0;
    s.config.netplay = r.netplay_offered ? &table : nullptr;
    s.config.offer_bios_choice = r.bios_offered ? 1 : 0;
    // A null generate callback gives the row "no generate, regen" its blocker, although every
    // other condition for a regeneration is met.
    s.config.generate = r.generate ? no_job : nullptr;
    const fs::path d2 = s.dir / "game (Disc 2).cue", d3 = s.dir / "game (Disc 3).cue";
    write_file(d3, "3");
    if (r.set == 1) write_file(d2, "2");
    // The roster stores the c_str() pointers of these strings, so they have to stay alive and
    // unchanged while the model is used.
    const std::string paths[3] = {s.game.string(), d2.string(), d3.string()};
    const RecompLauncherCDisc roster[3] = {{1, nullptr, paths[0].c_str()}, {2, nullptr, paths[1].c_str()},
                                           {3, nullptr, paths[2].c_str()}};
    if (r.set) {
      s.config.disc_roster = roster;
      s.config.disc_roster_count = 3;
    }
    s.answer(kRetail, 1, 0, "");
    std::snprintf(s.block.bios, sizeof s.block.bios, "%s", kRetail);
    LauncherModel& m = s.build_with_game();
    // From here the model is overwritten directly, after the build, because building derives these
    // fields itself and would replace values set earlier.
    if (!r.usable) std::snprintf(m.rom_size_text, sizeof m.rom_size_text, "--");
    m.job_busy = r.job ? 1 : 0;
    m.disc_verdict = r.verdict;
    m.disc_netplay_ok = r.netplay_ok ? 1 : 0;
    m.bios_ok = r.bios_ok ? 1 : 0;
    m.bios_needs_regen = r.needs_regen ? 1 : 0;
    m.build_done = r.build_done ? 1 : 0;
    EXPECT_EQ(launcher_model_can_launch(&m), r.can_launch);
    EXPECT_EQ(launcher_model_can_finish_setup(&m), r.can_finish);
    EXPECT_EQ(launcher_model_bios_blocks_play(&m), r.blocks_play);
    EXPECT_EQ(launcher_model_netplay_disc_ok(&m), r.netplay_ok_gate);
    const char* blocker = launcher_model_setup_bios_regen_blocker(&m);
    // A null blocker is compared as "(none)", so an unexpected reason and a missing one both print
    // as readable text.
    EXPECT_STREQ(blocker ? blocker : "(none)", r.blocker ? r.blocker : "(none)");
    // The need for a regeneration counts only where the BIOS choice is offered: "bios not offered"
    // has needs_regen set and still expects 0.
    const bool needs = r.bios_offered && r.needs_regen;
    EXPECT_EQ(launcher_model_setup_needs_bios_regen(&m), needs ? 1 : 0);
    // Starting needs both a need and a free way. That leaves 1 for "bios needs regen" and "regen,
    // no blocker".
    EXPECT_EQ(launcher_model_can_start_bios_regen(&m), needs && !r.blocker ? 1 : 0);
  }
}

TEST(LauncherGates, netplay_disc_needs_the_fingerprint_and_finish_setup_closes_the_wizard) {
  SetupRig s;
  RecompLauncherCNetplayCallbacks table{};
  s.config.offer_netplay = 1;
  s.config.netplay = &table;
  s.answer("", 1, 0, "");
  LauncherModel& m = s.build_with_game();
  EXPECT_EQ(launcher_model_netplay_disc_ok(&m), 1);
  // Only the fingerprint is removed. The gate falls from 1 to 0, so an accepted disc without one
  // does not qualify for netplay.
  m.disc_fingerprint[0] = '\0';
  EXPECT_EQ(launcher_model_netplay_disc_ok(&m), 0);
  m.rom_selected = 0;
  EXPECT_EQ(launcher_model_can_finish_setup(&m), 0);
  m.rom_selected = 1;

  m.setup_active = 1;
  std::snprintf(m.job_status, sizeof m.job_status, "status");
  std::snprintf(m.job_error, sizeof m.job_error, "error");
  // Finishing closes the wizard, wipes the old job's status and error, and writes the setup files,
  // so the chosen game is on disk in rom.cfg afterwards.
  launcher_model_finish_setup(&m);
  EXPECT_EQ(m.setup_active, 0);
  EXPECT_STREQ(m.job_status, "");
  EXPECT_STREQ(m.job_error, "");
  EXPECT_EQ(slurp(s.cwd / "rom.cfg"), s.game.string() + "\n");

  // The media step only confirms when setup need not generate.
  EXPECT_EQ(launcher_model_setup_media_confirm_only(&m), 0) << "no code-generation host";
  // The conditions are added one at a time, so each expectation shows the single change that
  // matters: host present, then a callback, then the generate requirement that takes it away
  // again.
  m.codegen_present = 1;
  EXPECT_EQ(launcher_model_setup_media_confirm_only(&m), 0) << "no generate or prepare callback";
  m.prepare_disc = no_job;
  EXPECT_EQ(launcher_model_setup_media_confirm_only(&m), 1);
  m.setup_requires_generate = 1;
  EXPECT_EQ(launcher_model_setup_media_confirm_only(&m), 0);
}

// The build-tools step opens for tools that are ready, or for a download or zip already chosen. A
// pending update holds it until skipped, and a running job holds it in any case.
TEST(LauncherGates, build_tools_step_advance_and_skipping_an_update) {
  SetupRig s;
  s.codegen();
  LauncherModel& m = s.build();
  // The step is not offered yet, so there is nothing to wait for. It is switched on only after
  // this check.
  EXPECT_EQ(launcher_model_can_advance_toolchain(&m), 1) << "no build-tools step";
  m.offer_toolchain_step = 1;
  // Read a row as ready, update, skipped, download, zip, job, result. {1, 1, 0, ...} gives 0 for
  // an open update, {1, 1, 1, ...} gives 1 once it is skipped, and the last row fails on the job
  // alone.
  const struct {
    uint8_t ok, update, skipped, download;
    const char* zip;
    int job;
    int expect;
  } cases[] = {
      {1, 0, 0, 0, "", 0, 1}, {1, 1, 0, 0, "", 0, 0}, {1, 1, 1, 0, "", 0, 1}, {0, 0, 0, 1, "", 0, 1},
      {0, 0, 0, 0, "/t.zip", 0, 1}, {0, 0, 0, 0, "", 0, 0}, {1, 0, 0, 1, "", 1, 0},
  };
  for (const auto& c : cases) {
    m.toolchain_ok = c.ok;
    m.toolchain_update = c.update;
    m.toolchain_update_skipped = c.skipped;
    m.toolchain_download = c.download;
    std::snprintf(m.toolchain_zip, sizeof m.toolchain_zip, "%s", c.zip);
    m.job_busy = (uint8_t)c.job;
    EXPECT_EQ(launcher_model_can_advance_toolchain(&m), c.expect)
        << int(c.ok) << int(c.update) << int(c.skipped) << int(c.download) << c.zip << c.job;
  }
  // The last table row left the job flag at 1 and a download chosen. The fields that matter for
  // skipping are set again to an idle launcher with an open update on step 0.
  m.job_busy = 0;
  m.toolchain_ok = 1;
  m.toolchain_update = 1;
  m.toolchain_update_skipped = 0;
  m.setup_step = 0;
  std::snprintf(m.job_error, sizeof m.job_error, "old");
  launcher_model_skip_toolchain_update(&m);
  EXPECT_EQ(m.toolchain_update_skipped, 1);
  EXPECT_EQ(m.setup_step, 1);
  EXPECT_STREQ(m.job_error, "");
  // The three bytes are the UTF-8 form of a long dash. The space after them matters: a hex escape
  // runs on through hex digits, and the "c" of "continue" is one.
  EXPECT_STREQ(m.job_status, "Keeping current toolchain \xE2\x80\x94 continue with BIOS and disc.");
}

// ---- The wizard at start ------------------------------------------------------------------------

struct Tools {
  // The default is tools that are missing, with no update and no texts. Each table row fills in
  // all the fields.
  int ready = 0;
  int update = 0;
  std::string version, note;
  // Null and empty both mean that there is no note, and both are expected to leave job_status
  // empty.
  const char* repair = nullptr;
};
// The build-tools callbacks carry no pointer to test data, so the lambdas reach the current row
// through this global. It must be set before the build that calls them.
Tools* s_tools = nullptr;

// The wizard opens on a first run, without a game, or with an unusable BIOS, but only with a
// code-generation host. It starts at step 0 when the tools are missing or an update is offered. A
// BIOS that merely waits for regeneration leaves it closed.
TEST(LauncherSetupAtStart, wizard_decision_and_build_tools_check) {
  const std::string long_text(100, 'v');
  const struct {
    const char* name;
    bool codegen, first_run, game, toolchain_step;
    int bios_ok, needs_regen;
    Tools tools;
    uint8_t active;
    int32_t step;
    // Expected 1 where no build-tools step is offered, even though those rows have ready 0:
    // without the step the tools are not held against the user.
    uint8_t tools_ok, update;
    std::string version;
    const char* status;
  } cases[] = {
      {"all present", true, false, true, true, 1, 0, {1, 0, "", "", nullptr}, 0, 1, 1, 0, "", ""},
      {"first run", true, true, true, true, 1, 0, {1, 0, "", "", nullptr}, 1, 1, 1, 0, "", ""},
      {"no game file", true, false, false, true, 1, 0, {1, 0, "", "", nullptr}, 1, 1, 1, 0, "", ""},
      {"bios unusable", true, false, true, true, 0, 0, {1, 0, "", "", nullptr}, 1, 1, 1, 0, "", ""},
      {"bios waits for regen", true, false, true, true, 0, 1, {1, 0, "", "", nullptr}, 0, 1, 1, 0, "", ""},
      {"no codegen host", false, true, false, false, 0, 0, {0, 0, "", "", nullptr}, 0, 1, 1, 0, "", ""},
      {"tools missing, wizard", true, true, true, true, 1, 0, {0, 0, "", "", "Repair note."}, 1, 0, 0, 0, "",
       "Repair note."},
      {"tools missing, closed", true, false, true, true, 1, 0, {0, 0, "", "", ""}, 0, 1, 0, 0, "", ""},
      {"update offered", true, true, true, true, 1, 0, {1, 1, "v2", "notes", nullptr}, 1, 0, 1, 1, "v2", ""},
      {"texts without an offer", true, true, true, true, 1, 0, {1, 0, "v3", "", nullptr}, 1, 1, 1, 0, "v3", ""},
      {"unterminated version", true, false, true, true, 1, 0, {1, 1, long_text, "", nullptr}, 0, 1, 1, 1,
       std::string(63, 'v'), ""},
      {"no build-tools step", true, false, true, false, 1, 0, {0, 0, "", "", nullptr}, 0, 1, 1, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRig s;
    // A copy that lives for one pass. The global points at it, so it is cleared again at the end
    // of the loop body before the copy goes away.
    Tools tools = c.tools;
    s_tools = &tools;
    if (c.codegen) s.codegen();
    s.config.first_run_setup = c.first_run ? 1 : 0;
    s.config.offer_toolchain_step = c.toolchain_step ? 1 : 0;
    // The row's value is returned only when the launcher passes a pointer. -1 lies outside the 0
    // and 1 the rows use.
    s.config.toolchain_ready = [](void* model) { return model ? s_tools->ready : -1; };
    s.config.toolchain_repair_note = []() { return s_tools->repair; };
    s.config.toolchain_update_available = [](char* v, int vc, char* n, int nc) {
      // The host's texts, written to the full capacity without a terminator
      // when they are that long.
      std::memset(v, 0, (size_t)vc);
      std::memset(n, 0, (size_t)nc);
      // A version of vc characters or more fills the buffer and leaves no zero byte. The row with
      // 100 letters expects 63 back, so the launcher has to end the text itself.
      std::memcpy(v, s_tools->version.data(), std::min<size_t>(s_tools->version.size(), (size_t)vc));
      std::memcpy(n, s_tools->note.data(), std::min<size_t>(s_tools->note.size(), (size_t)nc));
      return s_tools->update;
    };
    std::snprintf(s.block.bios, sizeof s.block.bios, "%s", kRetail);
    // The BIOS is retail in every row, so the wizard's BIOS condition is steered by this answer
    // alone: ok 0 opens it, ok 0 with regeneration needed does not.
    s.answer(kRetail, c.bios_ok, c.needs_regen, "");
    LauncherModel& m = c.game ? s.build_with_game() : s.build();
    EXPECT_EQ(m.setup_active, c.active);
    EXPECT_EQ(m.setup_step, c.step);
    EXPECT_EQ(m.toolchain_ok, c.tools_ok);
    EXPECT_EQ(m.toolchain_update, c.update);
    EXPECT_EQ(std::string(m.toolchain_update_version), c.version);
    EXPECT_STREQ(m.job_status, c.status);
    s_tools = nullptr;
  }
}

// ---- Setup files ---------------------------------------------------------------------------------

TEST(LauncherSetupFiles, written_in_each_folder_and_deleted_when_empty) {
  SetupRig s;
  s.config.persist_setup = record_persist;
  s.answer(kRetail, 1, 0, "");
  std::snprintf(s.block.bios, sizeof s.block.bios, "%s", kRetail);
  LauncherModel& m = s.build_with_game();
  // A third folder besides the working folder and the executable's. The launcher takes it from the
  // parent of relaunch_exe, and "game" itself need not exist there.
  const fs::path relaunch = s.dir / "release";
  fs::create_directories(relaunch);
  std::snprintf(m.relaunch_exe, sizeof m.relaunch_exe, "%s", (relaunch / "game").c_str());
  lm_persist_setup_sidecars(&m);
  for (const fs::path& folder : {s.cwd, s.exe, relaunch}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(slurp(folder / "rom.cfg"), s.game.string() + "\n");
    EXPECT_EQ(slurp(folder / "disc.cfg"), s.game.string() + "\n");
    EXPECT_EQ(slurp(folder / "bios.cfg"), std::string(kRetail) + "\n");
  }
  EXPECT_EQ(persist_calls().back(), "game=" + s.game.string() + " bios=" + kRetail);

  // The built-in BIOS and no game file: the files go.
  s.answer("", 1, 0, "");
  launcher_model_request_bios_path(&m, nullptr);
  launcher_model_set_rom(&m, nullptr);
  // Leaves the working folder and the executable's folder as targets, which are the two the next
  // loop looks at.
  m.relaunch_exe[0] = '\0';
  lm_persist_setup_sidecars(&m);
  for (const char* name : {"rom.cfg", "disc.cfg", "bios.cfg"}) {
    EXPECT_FALSE(fs::exists(s.cwd / name)) << name;
    EXPECT_FALSE(fs::exists(s.exe / name)) << name;
  }
  EXPECT_EQ(persist_calls().back(), "game= bios=");

  // The BIOS path is not written when the choice is not offered.
  m.offer_bios_choice = 0;
  // Written straight into the settings, past every request check. The previous step deleted
  // bios.cfg, so a wrong write would show up as a new file.
  std::snprintf(m.settings.bios, sizeof m.settings.bios, "%s", kRetail);
  lm_persist_setup_sidecars(&m);
  EXPECT_FALSE(fs::exists(s.cwd / "bios.cfg"));
}

// disc.cfg holds either the whole set, one path per line, or just the selected game. The persist
// callback gets all three paths in both cases.
TEST(LauncherSetupFiles, a_disc_set_writes_its_list_only_with_a_ready_entry) {
  const struct {
    const char* name;
    int ready;   // entries present on disk, from the first
    // Only the second and third entries are lengthened. The first is also the selected game and
    // goes to rom.cfg, so it has to stay short enough to be stored.
    size_t pad;  // extra characters in the second and third entries' folders
    bool list;   // disc.cfg holds the list
  } cases[] = {{"none ready", 0, 0, false}, {"one ready", 1, 0, true}, {"all ready", 3, 0, true},
               {"list too long", 3, 2100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRig s;
    s.config.persist_setup = record_persist;
    s.config.persist_setup_discs = record_persist_discs;
    int user = 0;
    // Only its address matters. The leading "user" in the expected log line shows that the pointer
    // reached the callback.
    s.config.persist_user = &user;
    std::vector<std::string> paths;
    for (int i = 1; i <= 3; i++) {
      fs::path folder = s.dir.path;
      // Splits the padding into folder names of at most 200 characters, below the usual limit of
      // 255 for one name. 2100 becomes ten folders of 200 and one of 100.
      for (size_t left = i == 1 ? 0 : c.pad; left > 0; left -= std::min<size_t>(left, 200))
        folder /= std::string(std::min<size_t>(left, 200), 'p');
      paths.push_back((folder / ("game (Disc " + std::to_string(i) + ").cue")).string());
      if (i <= c.ready) write_file(paths.back(), "d");
    }
    const RecompLauncherCDisc roster[3] = {{1, nullptr, paths[0].c_str()}, {2, nullptr, paths[1].c_str()},
                                           {3, nullptr, paths[2].c_str()}};
    s.config.disc_roster = roster;
    s.config.disc_roster_count = 3;
    s.config.offer_bios_choice = 0;
    LauncherModel& m = s.build(paths[0].c_str());
    lm_persist_setup_sidecars(&m);
    const std::string list = paths[0] + "\n" + paths[1] + "\n" + paths[2] + "\n";
    // With the padding, two entries of over 2100 characters push the list past 4200. It is then
    // dropped as a whole in favour of the first path, never written in part.
    EXPECT_EQ(slurp(s.cwd / "disc.cfg"), c.list ? list : paths[0] + "\n");
    EXPECT_EQ(slurp(s.cwd / "rom.cfg"), paths[0] + "\n");
    EXPECT_EQ(persist_calls().back(), "user discs=3 " + paths[0] + " " + paths[1] + " " + paths[2] + " bios=");
  }
}

}  // namespace
