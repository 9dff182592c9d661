// A mod plan applied to the demo while it runs, compiled (.cue/.bin) and
// interpreted (.chd): a package installed from a ZIP archive the test makes
// writes "MODS ACTIVE" over the boot executable's "PRESS START" and "PATCHED
// BY A MOD" over the subtitle the game reads from DATA.BIN. The title frames
// show both and differ from the stock frames in those two lines only; a plan
// whose expected bytes differ is rejected at the entry and on the disc, and
// the frames stay stock. A state saved without mods and loaded with the plan
// gets the executable's writes again. The same package installed, switched
// on and committed through the launcher's provider table boots the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "demo.h"
#include "launcher/recomp_launcher_mods.h"
#include "psx-runtime/cdrom/iso_reader.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_plugin.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"
#include "psx-runtime/savestate/savestate.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"
#include "tests/mods/mod_runtime_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace TarvelV4;
using namespace TarvelV4::test;

constexpr uint64_t kFirstFrame = 40, kLastFrame = 110;  // title frames: a whole blink of "PRESS START"
constexpr int kSubtitleTop = 124, kPromptTop = 180, kTextRows = 12;
using Frame = std::vector<uint16_t>;

// ---- The package ---------------------------------------------------------------------

std::string hex_text(const std::string& text) {
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  out.pop_back();
  return out;
}

// Where "PRESS START" sits in guest RAM: the EXE's text address plus its
// place after the 2,048-byte header.
uint32_t prompt_address() {
  const Bytes exe = disc_fixtures::read_file(VOR_E2E_EXE);
  const std::string prompt = "PRESS START";
  const auto at = std::search(exe.begin(), exe.end(), prompt.begin(), prompt.end());
  if (at == exe.end() || exe.size() < 2048) return 0;
  const uint32_t text = exe[0x18] | exe[0x19] << 8 | exe[0x1A] << 16 | (uint32_t)exe[0x1B] << 24;
  return text + (uint32_t)(at - exe.begin()) - 2048;
}

// The subtitle's user-data offset: DATA.BIN's first sector, after "VORDATA\0".
uint64_t subtitle_offset() {
  PS1::ISOReader iso;
  PS1::ISOFileEntry entry;
  if (!iso.Open(VOR_E2E_CUE) || !iso.FindFile(DEMO_DATA_NAME, entry)) return 0;
  return uint64_t{entry.lba} * 2048 + 8;
}

// A ZIP archive of package "title" for the demo's disc: its two patches
// expect `prompt` and `subtitle`.
fs::path title_mod(const fs::path& work, const std::string& prompt, const std::string& subtitle) {
  std::string disc;
  EXPECT_TRUE(sha256_file(VOR_E2E_CUE, disc));
  const std::string manifest =
      "format_version = 5\nid = \"title\"\nversion = \"1.0.0\"\nname = \"Title\"\n"
      "[[target]]\ngame_id = \"VORD-00001\"\ndisc_sha256 = \"" + disc + "\"\n"
      "[[patch]]\ntarget = \"main_exe\"\naddress = " + std::to_string(prompt_address()) + "\nexpected = \"" +
      hex_text(prompt) + "\"\nreplace = \"" + hex_text("MODS ACTIVE") + "\"\n"
      "[[patch]]\ntarget = \"disc_user\"\noffset = " + std::to_string(subtitle_offset()) + "\nexpected = \"" +
      hex_text(subtitle) + "\"\nreplace = \"" + hex_text("PATCHED BY A MOD") + "\"\n";
  const fs::path zip = work / "title.zip";
  write_bytes(zip, make_zip({{"manifest.toml", bytes_of(manifest)}}));
  return zip;
}

// The boot executable's entry point (PS-X EXE header, offset 0x10).
uint32_t exe_entry_pc() {
  const Bytes exe = disc_fixtures::read_file(VOR_E2E_EXE);
  return exe.size() < 0x14 ? 0 : exe[0x10] | exe[0x11] << 8 | exe[0x12] << 16 | (uint32_t)exe[0x13] << 24;
}

// The runtime on a fresh mods root with the package installed, enabled and
// committed for `disc`, its hooks on the machine's services.
// The runtime started on a fresh mods root, its hooks on the machine's services.
std::string start_mod_runtime(const fs::path& mods) {
  ModGuestServices guest{};
  guest.read_byte = psx_read_byte;
  guest.write_byte = psx_write_byte;
  guest.mark_executable_range = dirty_ram_mark_executable_range;
  mod_runtime_set_guest_services(&guest);
  fs::remove_all(mods);
  std::string error;
  mod_runtime_initialize(mods, "VORD-00001", exe_entry_pc(), VOR_E2E_EXE, &error);
  return error;
}

// What the session does with the committed plan before it boots.
void arm_disc_patches() {
  mod_runtime_enable_disc_patches();
  iso_set_disc_sector_patch(mod_runtime_patch_disc_sector);
}

// The package installed, enabled and committed for `disc`.
std::string commit_title_mod(const fs::path& mods, const fs::path& zip, const char* disc) {
  std::string error = start_mod_runtime(mods);
  if (!error.empty()) return error;
  if (!state().manager.install_archive(zip, nullptr, nullptr, &error)) return error;
  if (!state().manager.set_enabled("title", true, &error)) return error;
  if (!mod_runtime_commit(disc, &error)) return error;
  arm_disc_patches();
  return "";
}

void no_mods() {
  state() = RuntimeMods();
  iso_set_disc_sector_patch(nullptr);
}

// ---- Runs ---------------------------------------------------------------------------------

struct Run {
  std::vector<Frame> frames;  // [harness frame]
  uint64_t save_at = 0, load_at = 0;
  bool loaded = false;
  fs::path states;
  std::string out, err;
};
Run g_run;
uint32_t g_entry_pc;


void on_frame(uint64_t frames) {
  if (frames == 1) savestate_configure(g_run.states.c_str(), memory_get_bios_checksum(), g_entry_pc, "openbios", 0);
  if (g_run.frames.size() <= frames) g_run.frames.resize(frames + 1);
  g_run.frames[frames] = vor_e2e::display_area(gpu_get_vram());
  if (frames == g_run.save_at) {
    EXPECT_EQ(savestate_request_save(0), 1);
  }
  if (frames == g_run.load_at) {
    EXPECT_EQ(savestate_request_load(0), 1);
  }
}

// What the host's state-load handler does first.
void on_loaded() {
  g_run.loaded = true;
  mod_runtime_on_savestate_loaded();
}

void run_demo(bool interpreted, const fs::path& dir, uint64_t frames, uint64_t save_at = 0, uint64_t load_at = 0) {
  g_run = Run{};
  g_run.save_at = save_at;
  g_run.load_at = load_at;
  g_run.states = dir / "states";
  g_entry_pc = exe_entry_pc();
  fs::create_directories(dir / "cards");
  sio_init();
  sio_card_handoff_reset();
  EXPECT_EQ(memcard_init_slots((dir / "cards").c_str(), nullptr, nullptr), 0);
  psx_savestate_reset();
  psx_savestate_wire_runtime();
  PsxSaveStateHooks h = *psx_savestate_hooks();
  h.frontend_loaded = on_loaded;
  psx_savestate_set_hooks(&h);
  static PsxExecHooks exec{};
  exec.savestate_poll = savestate_poll;
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(interpreted ? VOR_E2E_CHD : VOR_E2E_CUE);
  o.on_frame = on_frame;
  o.force_interp = interpreted;
  o.lobby_after_frames = frames;
  o.exec_hooks = &exec;
  o.mod_on_dispatch = mod_runtime_on_dispatch;
  o.mod_on_vblank = mod_runtime_on_vblank;
  o.mod_function_entry = psx_mod_function_entry;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  g_run.err = testing::internal::GetCapturedStderr();
  g_run.out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.init_error, 0);
}

// The rows of the frame that differ from the stock frame.
std::set<int> differing_rows(const Frame& a, const Frame& b) {
  std::set<int> rows;
  for (int y = 0; y < vor_e2e::kDemoH; y++)
    for (int x = 0; x < vor_e2e::kDemoW; x++)
      if (a[y * vor_e2e::kDemoW + x] != b[y * vor_e2e::kDemoW + x]) rows.insert(y);
  return rows;
}

bool inside(int row, int top) { return row >= top && row < top + kTextRows; }

Frame band(const Frame& f, int top) {
  return Frame(f.begin() + top * vor_e2e::kDemoW, f.begin() + (top + kTextRows) * vor_e2e::kDemoW);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// How the last run's title frames differ from the stock ones: only in the
// subtitle and prompt rows; the prompt band of a modded frame and of its
// stock frame.
struct TitleChange {
  bool subtitle_changed = false;
  Frame modded_prompt, stock_prompt;
};

TitleChange title_change(const std::vector<Frame>& stock) {
  TitleChange change;
  for (uint64_t f = kFirstFrame; f < kLastFrame; f++) {
    SCOPED_TRACE(f);
    for (const int row : differing_rows(stock[f], g_run.frames[f])) {
      EXPECT_TRUE(inside(row, kSubtitleTop) || inside(row, kPromptTop)) << "row " << row;
      change.subtitle_changed |= inside(row, kSubtitleTop);
      if (inside(row, kPromptTop)) {
        change.modded_prompt = band(g_run.frames[f], kPromptTop);
        change.stock_prompt = band(stock[f], kPromptTop);
      }
    }
  }
  return change;
}

class E2E_mod_plan : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { no_mods(); }
};

TEST_P(E2E_mod_plan, TitleShowsTheExecutableAndDiscWritesAndAStateLoadGetsThemAgain) {
  const bool interpreted = GetParam();
  const char* disc = interpreted ? VOR_E2E_CHD : VOR_E2E_CUE;
  TempFolder dir;
  ASSERT_NE(prompt_address(), 0u);
  ASSERT_NE(subtitle_offset(), 0u);

  // Stock, saving a state at a title frame.
  no_mods();
  run_demo(interpreted, dir.path(), kLastFrame + 1, 70);
  const std::vector<Frame> stock = g_run.frames;
  ASSERT_GT(stock.size(), kLastFrame);

  // The plan, booted.
  const fs::path zip = title_mod(dir.path(), "PRESS START", "LOADED FROM DISC");
  ASSERT_EQ(commit_title_mod(dir.path() / "mods", zip, disc), "");
  const std::string fingerprint = mod_runtime_fingerprint();
  run_demo(interpreted, dir.path(), kLastFrame + 60, 0, kLastFrame);
  EXPECT_TRUE(has(g_run.out, "tarvel: applied mod plan " + fingerprint + "\n")) << g_run.out;
  EXPECT_EQ(g_run.err.find("rejected"), std::string::npos) << g_run.err;
  const TitleChange change = title_change(stock);
  EXPECT_TRUE(change.subtitle_changed) << "the subtitle comes from the patched sector";
  ASSERT_FALSE(change.modded_prompt.empty()) << "\"MODS ACTIVE\" replaces \"PRESS START\"";
  const Frame& modded_prompt = change.modded_prompt;
  const Frame& stock_prompt = change.stock_prompt;

  // After the load of the stock state: written again, shown again.
  EXPECT_TRUE(g_run.loaded);
  EXPECT_TRUE(has(g_run.out, "tarvel: reapplied mod plan " + fingerprint + " after savestate restore\n")) << g_run.out;
  bool modded_again = false;
  for (uint64_t f = kLastFrame + 1; f < g_run.frames.size(); f++) {
    const Frame prompt = band(g_run.frames[f], kPromptTop);
    modded_again |= prompt == modded_prompt;
    EXPECT_TRUE(prompt != stock_prompt) << "\"PRESS START\" at frame " << f;
  }
  EXPECT_TRUE(modded_again);
}

TEST_P(E2E_mod_plan, ExpectedBytesThatDifferAreRejectedAndTheFramesStayStock) {
  const bool interpreted = GetParam();
  TempFolder dir;
  no_mods();
  run_demo(interpreted, dir.path(), kLastFrame);
  const std::vector<Frame> stock = g_run.frames;
  const fs::path zip = title_mod(dir.path(), "PRESS STARX", "LOADED FROM DISK");
  ASSERT_EQ(commit_title_mod(dir.path() / "mods", zip, interpreted ? VOR_E2E_CHD : VOR_E2E_CUE), "");
  const std::string fingerprint = mod_runtime_fingerprint();
  run_demo(interpreted, dir.path(), kLastFrame);
  char at[16];
  std::snprintf(at, sizeof at, "0x%08X", prompt_address() + 10);
  EXPECT_TRUE(has(g_run.err, "tarvel: mod plan " + fingerprint + " rejected at " + at +
                                 " (expected-byte guard failed; booting unmodified)\n"))
      << g_run.err;
  char lba[64];
  std::snprintf(lba, sizeof lba, " rejected at LBA %u+8 ", (unsigned)(subtitle_offset() / 2048));
  EXPECT_TRUE(has(g_run.err, "tarvel: disc mod plan " + fingerprint + lba)) << g_run.err;
  for (uint64_t f = kFirstFrame; f < kLastFrame; f++) EXPECT_TRUE(g_run.frames[f] == stock[f]) << "frame " << f;
}

// As the launcher's mods page does it: the archive installed through the
// provider table, its feature switched on and the selection committed with
// the demo disc; the run boots with the plan. The netplay clear empties the
// active plan and a later commit restores it from the unchanged selections.
TEST_P(E2E_mod_plan, TheModsPageTableInstallsEnablesAndCommitsThePlan) {
  const bool interpreted = GetParam();
  const char* disc = interpreted ? VOR_E2E_CHD : VOR_E2E_CUE;
  TempFolder dir;
  no_mods();
  run_demo(interpreted, dir.path(), kLastFrame);
  const std::vector<Frame> stock = g_run.frames;

  const fs::path zip = title_mod(dir.path(), "PRESS START", "LOADED FROM DISC");
  ASSERT_EQ(start_mod_runtime(dir.path() / "mods"), "");
  const RecompLauncherCModProvider& p = *mod_runtime_launcher_provider();
  ASSERT_EQ(p.install(p.user, zip.c_str()), 1) << p.error(p.user);
  ASSERT_EQ(p.feature_count(p.user), 1);
  RecompLauncherCModFeature feature{};
  ASSERT_EQ(p.feature_get(p.user, 0, &feature), 1);
  ASSERT_EQ(p.feature_enable(p.user, feature.package_id, feature.feature_id, 1), 1) << p.error(p.user);
  ASSERT_EQ(p.commit(p.user, disc), 1) << p.error(p.user);
  const std::string fingerprint = mod_runtime_fingerprint();
  ASSERT_FALSE(fingerprint.empty());

  EXPECT_EQ(p.commit_netplay(p.user, disc), 1);
  EXPECT_TRUE(mod_runtime_fingerprint().empty());
  EXPECT_TRUE(state().active.writes.empty());
  ASSERT_EQ(p.commit(p.user, disc), 1) << p.error(p.user);
  EXPECT_EQ(mod_runtime_fingerprint(), fingerprint);

  arm_disc_patches();
  run_demo(interpreted, dir.path(), kLastFrame);
  EXPECT_TRUE(has(g_run.out, "tarvel: applied mod plan " + fingerprint + "\n")) << g_run.out;
  const TitleChange change = title_change(stock);
  EXPECT_TRUE(change.subtitle_changed);
  EXPECT_FALSE(change.modded_prompt.empty());
}

INSTANTIATE_TEST_SUITE_P(Demo, E2E_mod_plan, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Interpreted") : std::string("Compiled");
                         });

}  // namespace
