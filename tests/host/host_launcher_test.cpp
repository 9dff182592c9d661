// The host's side of the launcher hand-off, without a window: the skip
// decision, the settings block the host fills and how it reads the block
// back, region labels, the netplay launch record, and the four callbacks on
// real files (synthetic 512 KiB BIOS images with a forced CRC-32, the demo
// disc and damaged or foreign discs, memory cards, and the disc conversion
// with a stand-in script and with tools/prepare_disc.py itself).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "host/host_launcher.h"
#include "psx-runtime/lobby/lobby.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_setup.h"
#include "launcher/recomp_launcher_mods.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;
using disc_fixtures::Bytes;
using disc_fixtures::TempDir;
using disc_fixtures::write_file;

// Points the host's global state at a fresh temporary folder for each test, so settings and card
// paths resolve there. The reset comes first because it would wipe the paths set after it.
struct HostLauncher : testing::Test {
  void SetUp() override {
    vor_host::host_state_reset();
    vor_host::HostState& h = vor_host::host_state();
    h.exe_dir = dir.path.string();
    h.settings_path = (dir / "settings.toml").string();
    h.writable_state_dir = (dir / "state").string();
  }
  // The snapshot and block of the current host state.
  vor_host::LauncherRecords& build() {
    // The snapshot has to be built first, since the block is filled from the records it leaves.
    // The returned reference is to the fixture's own member, so a reference kept by a test shows
    // new values after the next build().
    vor_host::launcher_build_snapshot(values, records);
    vor_host::launcher_fill_settings_block(records);
    return records;
  }
  TempDir dir;
  vor_host::StartupValues values;
  vor_host::LauncherRecords records;
};

TEST_F(HostLauncher, skip_decision) {
  // Forcing the launcher beats every reason to skip it, as the second row shows with all of them
  // set. Without force, one reason is enough. The environment variable counts by being set, not by
  // its value: "0" skips the launcher as well.
  const struct {
    bool force, no_launcher, headless, settings_skip;
    const char* no_launcher_env;
    bool runs;
  } cases[] = {
      {false, false, false, false, nullptr, true}, {true, true, true, true, "1", true},
      {false, true, false, false, nullptr, false}, {false, false, true, false, nullptr, false},
      {false, false, false, true, nullptr, false}, {false, false, false, false, "0", false},
      {false, false, false, false, "", false},
  };
  for (const auto& c : cases) {
    vor_host::StartupValues v;
    v.force_launcher = c.force;
    v.skip_launcher = c.no_launcher;
    v.headless = c.headless;
    vor_host::host_state().settings_skip_launcher = c.settings_skip;
    if (c.no_launcher_env)
      setenv("PSX_NO_LAUNCHER", c.no_launcher_env, 1);
    else
      unsetenv("PSX_NO_LAUNCHER");
    EXPECT_EQ(vor_host::launcher_should_run(v), c.runs) << (&c - cases);
  }
  // The variable belongs to the whole process, so it is cleared for the tests that follow.
  unsetenv("PSX_NO_LAUNCHER");
}

TEST_F(HostLauncher, window_scale_follows_the_window_width) {
  // The scale is the width divided by 320, rounded down and held between 1 and 4. So 1279 gives 3
  // and 1280 gives 4, while 1920 would give 6 and is cut to 4, and 100 would give 0 and is raised
  // to 1.
  const struct {
    int32_t width, scale;
  } cases[] = {{960, 3}, {1279, 3}, {1280, 4}, {1920, 4}, {639, 1}, {320, 1}, {100, 1}, {640, 2}};
  for (const auto& c : cases) {
    vor_host::host_state().video_win_w = c.width;
    EXPECT_EQ(build().block.window_scale, c.scale) << c.width;
    EXPECT_EQ(records.block.window_width, c.width);
  }
}

TEST_F(HostLauncher, block_from_the_host_values) {
  vor_host::HostState& h = vor_host::host_state();
  h.ports.device[0] = "auto";
  h.ports.device[1] = "03000000aaaa0000bbbb000000000000";
  // The host keeps the dead zone as a stick value and the block as a percentage of 32767: 3277 *
  // 100 / 32767 is 10.
  h.ports.deadzone[0] = 3277;
  h.ports.deadzone[1] = 0;
  h.card2_enabled = false;
  h.card1_path = "/cards/mine.mcd";
  h.video_fmv_filter = 3;
  h.aspect_num = 16, h.aspect_den = 9;
  h.video_texfilter = 1;
  h.hotkey_pad_rewind = 999;  // not a code the host knows
  h.selected_disc = 2;
  const RecompLauncherCSettings& b = build().block;
  EXPECT_EQ(b.video_mode, 2);
  EXPECT_EQ(b.reserved_b, 1);
  EXPECT_EQ(b.source[0], 2);
  EXPECT_STREQ(b.pad_guid[0], "") << "\"auto\" is any gamepad";
  EXPECT_EQ(b.source[1], 2);
  EXPECT_STREQ(b.pad_guid[1], "03000000aaaa0000bbbb000000000000");
  EXPECT_EQ(b.deadzone[0], 10);
  EXPECT_EQ(b.deadzone[1], 0);
  EXPECT_EQ(b.enable1, 1);
  EXPECT_EQ(b.enable2, -1) << "a removed card stays removed through the launcher";
  EXPECT_STREQ(b.card1, "/cards/mine.mcd");
  // No path was set for card 2, so the block carries the default one in the writable state folder,
  // even though the card is removed.
  EXPECT_EQ(fs::path(b.card2), dir / "state/card2.mcd");
  EXPECT_EQ(b.fmv_filter, 4);
  EXPECT_EQ(b.aspect_ratio, 1);
  EXPECT_EQ(b.widescreen, 1);
  EXPECT_EQ(b.widescreen_host, 1);
  EXPECT_EQ(b.linear_filter, 1);
  EXPECT_EQ(b.texture_filtering, 1);
  EXPECT_EQ(b.shortcut_pads[0], 1272);
  EXPECT_EQ(b.shortcut_pads[1], 2040);
  EXPECT_EQ(b.shortcut_pads[2], 1528);
  EXPECT_EQ(b.disc_index, 2);
  EXPECT_EQ(b.rewind_interval, 15);

  // The block's code is the host's value plus one for 0 to 3. Values beyond that, such as 4 and 9,
  // fall back to code 1, the same as for 0.
  const struct {
    int32_t fmv, code;
  } fmv[] = {{0, 1}, {3, 4}, {4, 1}, {9, 1}};
  for (const auto& c : fmv) {
    h.video_fmv_filter = c.fmv;
    EXPECT_EQ(build().block.fmv_filter, c.code) << c.fmv;
  }
  // Aspect codes depend on the ratio: 16:9 gave 1 above and 21:9 gives 2.
  h.aspect_num = 21, h.aspect_den = 9;
  EXPECT_EQ(build().block.aspect_ratio, 2);
}

TEST_F(HostLauncher, config_record_hands_the_mods_page_the_mod_runtime_s_table) {
  vor_host::LauncherRecords& r = build();
  vor_host::launcher_fill_config(r);
  ASSERT_NE(r.config.mods, nullptr);
  // The page must get the very table the mod runtime provides, not a copy, so the pointers
  // themselves are compared.
  EXPECT_EQ(r.config.mods, TarvelV4::mod_runtime_launcher_provider());
  EXPECT_NE(r.config.mods->package_count, nullptr);
}

TEST_F(HostLauncher, renderer_code_is_software_only_when_settings_chose_it) {
  // A host value of 0 alone does not say whether the player chose software, so the settings text
  // decides between code 0 and the default 1. Value 2 gives code 2 only while Vulkan is offered,
  // and the unknown value 5 gives 1.
  const struct {
    const char* settings;  // settings.toml text
    int32_t renderer;
    bool vulkan;
    int32_t code;
  } cases[] = {
      {"", 0, false, 1},
      {"[video]\nrenderer = \"software\"\n", 0, false, 0},
      {"", 5, false, 1},
      {"", 2, false, 1},
      {"", 2, true, 2},
  };
  for (const auto& c : cases) {
    // The file is rewritten for each row because the choice is looked up in its text, through the
    // settings path set by the fixture.
    write_file(dir / "settings.toml", c.settings);
    vor_host::host_state().video_renderer = c.renderer;
    vor_host::host_state().offer_vulkan = c.vulkan;
    EXPECT_EQ(build().block.renderer, c.code) << (&c - cases);
  }
}

TEST_F(HostLauncher, block_read_back_into_the_snapshot) {
  vor_host::HostState& h = vor_host::host_state();
  h.languages = {{"en", "English"}, {"ja", "Japanese"}};
  // Kind 0 is no device, 1 the keyboard and 2 a gamepad. A gamepad without a GUID keeps "auto" if
  // that was the earlier choice and otherwise becomes "gamepad". With a GUID, the GUID itself is
  // stored.
  const struct {
    const char* before;
    int32_t kind;
    const char* guid;
    const char* after;
  } devices[] = {
      {"auto", 2, "", "auto"},       {"keyboard", 2, "", "gamepad"}, {"none", 2, "", "gamepad"},
      {"", 2, "", "gamepad"},        {"auto", 2, "0300abcd", "0300abcd"}, {"auto", 1, "", "keyboard"},
      {"keyboard", 0, "", "none"},
  };
  for (const auto& c : devices) {
    vor_host::LauncherSnapshot snap;
    snap.s.device[0] = c.before;
    RecompLauncherCSettings b{};
    b.source[0] = c.kind;
    std::snprintf(b.pad_guid[0], sizeof b.pad_guid[0], "%s", c.guid);
    b.deadzone[0] = 10;
    b.pad_mode[0] = 2;
    vor_host::launcher_read_devices(b, snap);
    EXPECT_EQ(snap.s.device[0], c.after) << c.before << " kind " << c.kind;
    // The percentage is turned back with the fraction dropped: 32767 * 10 / 100 is 3276.7, stored
    // as 3276. A host value of 3277 therefore comes back one lower after a trip through the block.
    EXPECT_EQ(snap.s.deadzone[0], 3276);
    EXPECT_EQ(snap.s.deadzone_all, 3276);
    EXPECT_EQ(snap.s.mode[0], 2);
  }
  // Locked pad modes keep the game's.
  h.controller_modes_locked = true;
  // With the modes locked, the game's mode 1 must win over the 2 that the block asks for.
  h.game_pad_mode[0] = 1;
  vor_host::LauncherSnapshot locked;
  RecompLauncherCSettings b{};
  b.pad_mode[0] = 2;
  vor_host::launcher_read_devices(b, locked);
  EXPECT_EQ(locked.s.mode[0], 1);

  vor_host::LauncherSnapshot lang;
  // The language is an index into the host's list, so 1 picks "ja". Index 2 is one past the end of
  // the two entries and must leave the earlier choice alone.
  b.language = 1;
  vor_host::launcher_read_language(b, lang);
  EXPECT_EQ(lang.s.language, "ja");
  b.language = 2;
  lang.s.language = "en";
  vor_host::launcher_read_language(b, lang);
  EXPECT_EQ(lang.s.language, "en") << "outside the list";

  // Cards and the multitap: forced digital pads keep multitap analog off.
  h.force_digital_pads = true;
  vor_host::LauncherSnapshot cards;
  RecompLauncherCSettings c{};
  c.enable1 = 1;
  c.enable2 = 0;
  c.multitap = 1;
  c.multitap_analog = 1;
  // Every byte is filled, so there is no terminator to stop at. The reader must stop at the end of
  // the array, which gives a path of exactly 512 characters.
  std::memset(c.card2, 'k', sizeof c.card2);  // unterminated
  vor_host::launcher_read_cards_and_multitap(c, cards);
  EXPECT_TRUE(cards.s.enable1);
  EXPECT_FALSE(cards.s.enable2);
  EXPECT_FALSE(cards.s.multitap_analog);
  EXPECT_FALSE(cards.s.has_card1);
  EXPECT_EQ(cards.s.card2.string(), std::string(512, 'k'));
  // The flag in the SIO module is global and must agree with the snapshot: the request for analog
  // is refused in both places.
  EXPECT_EQ(sio_get_multitap_analog(), 0);
}

TEST_F(HostLauncher, netplay_launch_record_fills_the_parameter_block) {
  RecompLauncherCSettings b{};
  vor_host::LauncherSnapshot snap;
  vor_host::StartupValues v;
  // Set beforehand to prove that a block with no pending launch clears it. The -1 returned means
  // that start-up goes on, while a value such as 1 stops it.
  v.netplay_from_lobby = true;
  EXPECT_EQ(vor_host::launcher_read_netplay_launch(b, snap, v), -1);
  EXPECT_FALSE(v.netplay_from_lobby) << "no pending launch";

  RecompLauncherCNetplayLaunch& l = b.netplay;
  l.pending = 1;
  l.local_slot = 1;
  l.input_player = 0;
  std::memset(l.bind, 'b', sizeof l.bind);  // unterminated: cut to 63
  std::snprintf(l.peer, sizeof l.peer, "%s", "10.0.0.2:7777");
  l.session_id = 77;
  l.input_delay = 3;
  l.prediction = 6;
  // The values from here on are out of range on purpose. Five slots are cut to 2, a player count
  // of 0 becomes 2, and the relay and rollback values 9 and 4 are reduced to plain 1.
  l.slots = 5;
  l.player_count = 0;
  l.slot_mask = 3;
  l.force_input_relay = 9;
  l.rollback = 4;
  testing::internal::CaptureStdout();
  EXPECT_EQ(vor_host::launcher_read_netplay_launch(b, snap, v), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  const PsxNetplayConfig& np = v.netplay;
  EXPECT_TRUE(v.netplay_from_lobby);
  EXPECT_EQ(np.enabled, 1);
  EXPECT_EQ(np.local_slot, 1);
  EXPECT_EQ(np.slots, 2);
  EXPECT_EQ(np.player_count, 2);
  EXPECT_EQ(np.force_input_relay, 1);
  EXPECT_EQ(np.force_turn, 0);
  EXPECT_EQ(np.rollback, 1);
  EXPECT_EQ(np.session_id, 77u);
  EXPECT_EQ(std::string(np.bind), std::string(63, 'b'));
  EXPECT_EQ(out, "tarvel: launcher netplay slot=1 slots=2 mask=0x3 bind=" + std::string(63, 'b') +
                     " peer=10.0.0.2:7777 session=77\n");
}

// The lobby's session BIOS for the match: its lines at the first start and
// at a rematch, and a required SCPH-1001 that this machine lacks.
std::string s_dump;
// s_dump answers both hooks: it is the one path accepted as a valid dump and the one found nearby.
// While it is empty, this machine has no dump.
bool is_dump(const std::string& path) { return !s_dump.empty() && path == s_dump; }
std::string dump_near(const char*) { return s_dump; }
bool yes() { return true; }

TEST_F(HostLauncher, session_bios_of_the_match_at_the_start_and_at_a_rematch) {
  // Static, so the table handed over by pointer outlives this scope. It is taken out again at the
  // end of the test.
  static const ZqLobbyBiosHooks hooks = {nullptr, is_dump, nullptr, dump_near, yes, yes};
  zq_np_set_bios_hooks(&hooks);
  disc_fixtures::TempDir dir;
  const std::string dump = (dir.path / "SCPH1001.BIN").string();
  disc_fixtures::write_file(dir.path / "SCPH1001.BIN", "RETAIL");
  // The dump field only says whether the machine has the dump; its real path is the one built
  // above. The out and err fields are the messages expected on the two streams.
  struct Row {
    const char* token;
    const char* dump;
    bool rematch;
    int rc;
    std::string out, err;
  };
  const Row rows[] = {
      {"openbios", "", false, -1, "tarvel: netplay session BIOS = OpenBIOS (match only; preference unchanged)\n", ""},
      {"openbios", "", true, -1, "tarvel: rematch session BIOS = OpenBIOS (preference unchanged)\n", ""},
      {"scph1001", "dump", true, -1, "tarvel: rematch session BIOS = SCPH-1001 (" + dump + "; preference unchanged)\n",
       ""},
      {"scph1001", "", true, 1, "", "tarvel: rematch session BIOS scph1001 required but no validated dump — aborting\n"},
      {"scph1001", "", false, 1, "",
       "tarvel: session BIOS scph1001 required but no validated dump found — aborting launch (mixed OpenBIOS/SCPH "
       "would desync)\n"},
  };
  for (const Row& r : rows) {
    s_dump = r.dump[0] ? dump : "";
    // Set again for each row, because a failed launch clears the token.
    zq_np_set_session_bios_token(r.token);
    RecompLauncherCSettings b{};
    b.netplay.pending = 1;
    std::snprintf(b.netplay.bind, sizeof b.netplay.bind, "%s", "0.0.0.0:0");
    vor_host::LauncherSnapshot snap;
    vor_host::StartupValues v;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vor_host::launcher_read_netplay_launch(b, snap, v, r.rematch), r.rc) << r.token << r.rematch;
    const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    // Only the beginning of the output is compared, since a launch that goes ahead can print more
    // after its BIOS line. The error stream must match in full.
    EXPECT_EQ(out.substr(0, r.out.size()), r.out) << out;
    EXPECT_EQ(err, r.err);
    if (r.rc < 0) {
      EXPECT_TRUE(v.session_bios_override) << r.token << " " << r.rematch << out;
      EXPECT_EQ(v.session_bios_override_path, s_dump);
    } else {
      // A launch that cannot have its BIOS must not stay pending, or the next read of the block
      // would start it again. The token goes with it.
      EXPECT_EQ(b.netplay.pending, 0) << "the launch is dropped";
      EXPECT_STREQ(zq_np_session_bios_token(), "");
    }
  }
  // Hooks and token are global, so both are taken back before other tests run.
  zq_np_set_bios_hooks(nullptr);
  zq_np_set_session_bios_token(nullptr);
}

TEST(HostLauncherRegion, labels_from_boot_serials) {
  // Upper and lower case are treated alike, and what follows the prefix does not matter. A prefix
  // that is too short, such as "SL", or one that is unknown, such as "VORD", gives no label.
  const struct {
    const char* serial;
    const char* label;
  } cases[] = {{"SLUS-00001", "(USA)"}, {"scus_1", "(USA)"},  {"lsp-123", "(USA)"},   {"LSP", "(USA)"},
               {"lsx", ""},             {"sles-1", "(Europe)"}, {"SCES", "(Europe)"}, {"slpm-1", "(Japan)"},
               {"SCPS", "(Japan)"},     {"SL", ""},           {"", ""},             {"VORD-00001", ""}};
  for (const auto& c : cases) EXPECT_EQ(vor_host::region_label_from_serial(c.serial), c.label) << c.serial;
}

// ---- BIOS ------------------------------------------------------------------------------

// 512 KiB of pattern whose last four bytes force the CRC-32 to want.
Bytes bios_with_crc(uint32_t want, uint8_t seed) {
  Bytes data(524288);
  // The seed shifts the whole pattern, so two images differ in more than their last four bytes.
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 131 + seed);
  uint32_t table[256];
  // Builds the table of the usual reflected CRC-32, one entry per byte value, which the search
  // below has to run through in reverse.
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  // Backwards from the wanted register: the table entries the last four
  // bytes must select.
  uint32_t reg = want ^ 0xFFFFFFFFu;
  uint8_t index[4];
  // A CRC step shifts the register right by 8 and then XORs in a table entry, so the top byte
  // afterwards is that of the entry alone. The 256 top bytes all differ, so exactly one entry
  // fits.
  for (int step = 3; step >= 0; step--) {
    uint8_t j = 0;
    while ((table[j] >> 24) != (reg >> 24)) j++;
    index[step] = j;
    // Undoes one step. The three upper bytes of the earlier register come back, while the lowest
    // is unknown and left at 0. Four steps need only the four known bytes, so the gap is never
    // read.
    reg = (reg ^ table[j]) << 8;
  }
  // The finished CRC is inverted, and the XOR brings back the raw register as it stands just
  // before the last four bytes.
  uint32_t r = crc32_compute(data.data(), data.size() - 4) ^ 0xFFFFFFFFu;
  for (int step = 0; step < 4; step++) {
    // A step selects its entry by the register's low byte XORed with the data byte. XORing the low
    // byte with the wanted index therefore gives the data byte that selects it.
    data[data.size() - 4 + (size_t)step] = (uint8_t)((r ^ index[step]) & 0xFF);
    r = (r >> 8) ^ table[index[step]];
  }
  return data;
}

TEST_F(HostLauncher, bios_verdicts_on_synthetic_images) {
  // A compiled-in backend for one forced CRC; the validated retail CRC has none.
  static PsxBiosImage image{};
  image.size = 524288;
  image.crc32 = 0x0BADF00Du;
  image.image_id = "TEST";
  // The registry keeps a pointer to the backend, and the backend one to the image, so both are
  // static and outlive every lookup made here.
  static PsxBiosBackend backend{};
  backend.image = &image;
  const uint32_t saved_count = psx_bios_registry_count;
  // The registry is a fixed array, so there must be a free place before the backend is added
  // behind the last entry.
  ASSERT_LT(saved_count, (uint32_t)PSX_BIOS_REGISTRY_MAX);
  psx_bios_registry[psx_bios_registry_count++] = &backend;

  write_file(dir / "retail.bin", bios_with_crc(0x37157331u, 1));
  write_file(dir / "compiled.bin", bios_with_crc(0x0BADF00Du, 2));
  write_file(dir / "short.bin", Bytes(1000, 0));
  // Checks the forging itself first; otherwise a mistake in the four bytes would look like a wrong
  // verdict below.
  ASSERT_EQ(crc32_compute(disc_fixtures::read_file(dir / "retail.bin").data(), 524288), 0x37157331u);
  // An image is accepted when a compiled-in backend has its CRC, not because it is the validated
  // dump. The validated one fails here and asks for a rebuild, while the forged one passes with a
  // message naming both CRCs.
  const struct {
    std::string path;
    int ok, retail, needs_regen;
    const char* message;
  } cases[] = {
      {(dir / "retail.bin").string(), 0, 0, 1,
       "This BIOS is not compiled into the current build. Generate & rebuild to switch (or use OpenBIOS)."},
      {(dir / "compiled.bin").string(), 1, 1, 0, "CRC32 0BADF00D (validated dump is SCPH1001 CRC32 37157331)."},
      {(dir / "short.bin").string(), 0, 0, 0, "BIOS must be exactly 512 KiB (got 1000). Use SCPH1001.BIN."},
      {(dir / "missing.bin").string(), 0, 0, 0, "BIOS file not found."},
      {dir.path.string(), 0, 0, 0, "BIOS file not found."},
  };
  for (const auto& c : cases) {
    RecompLauncherCBiosVerify v;
    // Filled with junk so that a field left unwritten shows up, also on the paths that fail early.
    std::memset(&v, 0x5A, sizeof v);
    EXPECT_EQ(zq_bios_verify(c.path.c_str(), &v), 1);
    EXPECT_EQ(v.ok, c.ok) << c.path;
    EXPECT_EQ(v.retail, c.retail) << c.path;
    EXPECT_EQ(v.needs_regen, c.needs_regen) << c.path;
    EXPECT_STREQ(v.message, c.message);
  }
  // With the validated CRC compiled in, the CRC message stays.
  image.crc32 = 0x37157331u;
  RecompLauncherCBiosVerify v{};
  zq_bios_verify((dir / "retail.bin").c_str(), &v);
  EXPECT_EQ(v.ok, 1);
  EXPECT_STREQ(v.message, "SCPH1001.BIN (CRC OK).");
  // Takes the extra backend out of the registry, so later lookups see the same entries as before
  // this test.
  psx_bios_registry_count = saved_count;

  // The built-in BIOS: the bundled backend, unless the game refuses it.
  EXPECT_EQ(zq_bios_verify("", &v), 1);
  EXPECT_EQ(v.ok, 1);
  EXPECT_STREQ(v.message, "Using bundled OpenBIOS.");
  // Once the game refuses OpenBIOS, asking for the built-in BIOS, here with a null path, must fail
  // and name the BIOS that is needed.
  vor_host::host_state().openbios_allowed = false;
  zq_bios_verify(nullptr, &v);
  EXPECT_EQ(v.ok, 0);
  EXPECT_STREQ(v.message, "PlayStation BIOS required (SCPH1001.BIN).");
  EXPECT_EQ(zq_bios_verify("", nullptr), 0);
}

// ---- Discs --------------------------------------------------------------------------------

// The demo's game.toml, optionally with an image CRC the disc does not have.
void load_demo_config(const TempDir& dir, bool wrong_crc) {
  std::string text;
  ASSERT_EQ(plat_file_read_string(VOR_HOST_GAME_TOML, 1 << 20, text), PLAT_FILE_OK);
  // The 7 is the length of the "[game]" line with its line break. The line is put back with the
  // CRC line after it, so the entry lands inside that table.
  if (wrong_crc) text.replace(text.find("[game]\n"), 7, "[game]\ndisc_crc = \"DEADBEEF\"\n");
  write_file(dir / "game.toml", text);
  // The demo's game.toml names its EXE and disc relative to its folder.
  const fs::path player_folder = fs::path(VOR_HOST_GAME_TOML).parent_path();
  // Files already there are skipped, because a test may call this several times on the same folder
  // and a plain copy would fail on the second call.
  for (const char* item : {"DEMO.EXE", "disc"})
    fs::copy(player_folder / item, dir / item, fs::copy_options::recursive | fs::copy_options::skip_existing);
  vor_host::StartupValues v;
  v.game_path = (dir / "game.toml").string();
  testing::internal::CaptureStdout();
  // A failed ASSERT leaves only this helper, not the test that called it. A caller that must stop
  // as well has to wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(vor_host::load_and_apply_game_config(v));
  testing::internal::GetCapturedStdout();
  vor_host::LauncherRecords r;
  vor_host::launcher_fill_config(r);
}

TEST_F(HostLauncher, disc_verdicts) {
  const fs::path demo = fs::path(VOR_HOST_GAME_TOML).parent_path() / "disc/demo.cue";
  std::string error;
  // A well-formed disc that boots another program. It must be refused for its serial and not
  // because it cannot be read.
  const Bytes foreign = disc_fixtures::make_iso(
      dir.path, {{"SYSTEM.CNF", "BOOT = cdrom:\\SLUS_123.45;1\r\n"}, {"SLUS_123.45", std::string(4096, 'u')}}, "F",
      &error);
  ASSERT_FALSE(foreign.empty()) << error;
  fs::create_directories(dir / "foreign");
  write_file(dir / "foreign/demo.iso", foreign);  // the demo's name, another serial
  // 200000 is a multiple of neither 2048 nor 2352, so the file is no whole number of sectors of
  // either size.
  Bytes damaged(200000);
  for (size_t i = 0; i < damaged.size(); i++) damaged[i] = (uint8_t)(i * 7);
  fs::create_directories(dir / "damaged");
  write_file(dir / "damaged/demo.bin", damaged);

  // Verdict 1 is the expected disc, 2 the right one with a CRC other than the configured one, and
  // 3 a disc that is foreign or cannot be read as one.
  const struct {
    const char* name;
    std::string path;
    bool wrong_crc;
    int verdict;
  } cases[] = {
      {"the demo disc", demo.string(), false, 1},
      {"a CRC other than game.toml's", demo.string(), true, 2},
      {"another serial", (dir / "foreign/demo.iso").string(), false, 3},
      {"a damaged image", (dir / "damaged/demo.bin").string(), false, 3},
      {"a folder", dir.path.string(), false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a clean host, so the wrong CRC of the second row cannot carry over into
    // the third.
    vor_host::host_state_reset();
    load_demo_config(dir, c.wrong_crc);
    RecompLauncherCDiscVerify v;
    std::memset(&v, 0x5A, sizeof v);
    ASSERT_EQ(zq_disc_verify(c.path.c_str(), &v), 1);
    EXPECT_EQ(v.verdict, c.verdict) << v.note;
    if (c.verdict == 1) {
      EXPECT_STREQ(v.serial, "VORD-00001");
      EXPECT_EQ(v.identified, 1);
      EXPECT_EQ(v.netplay_ok, 1);
      EXPECT_EQ(std::strlen(v.fingerprint), 64u);
      // The verdict is also kept on the host's side: the fingerprint and the netplay permission
      // must be there for the session, not only in the caller's record.
      EXPECT_EQ(vor_host::launcher_adapter_values().session_disc_fp, v.fingerprint);
      EXPECT_TRUE(vor_host::launcher_adapter_values().session_netplay_disc_ok);
    }
  }
  // Without a path or a record to fill there is no verdict, and the return value is 0. A bad disc
  // differs from that: it returns 1 with verdict 3.
  RecompLauncherCDiscVerify v{};
  EXPECT_EQ(zq_disc_verify("", &v), 0);
  EXPECT_EQ(zq_disc_verify(nullptr, &v), 0);
  EXPECT_EQ(zq_disc_verify(demo.c_str(), nullptr), 0);
}

TEST_F(HostLauncher, a_fifo_or_a_4_KiB_path_is_rejected_at_once) {
  ASSERT_NO_FATAL_FAILURE(load_demo_config(dir, false));
  const fs::path fifo = dir / "pipe.cue";
  // The standard filesystem library cannot create a FIFO, so the mkfifo program does it.
  const char* argv[] = {"mkfifo", fifo.c_str(), nullptr};
  int code = -1;
  char out[128];
  ASSERT_EQ(plat_run_capture(argv, nullptr, 5000, &code, out, sizeof out), 1);
  const std::string long_path = "/" + std::string(4095, 'p');
  // Opening a FIFO for reading blocks until something writes to it, so it has to be refused before
  // a normal open. The long path has 4096 characters, and its cut form has 511, the most that fits
  // a 512-byte field with its terminator.
  for (const std::string& path : {fifo.string(), long_path, long_path.substr(0, 511)}) {
    RecompLauncherCDiscVerify v{};
    const uint64_t start = plat_mono_ms();
    ASSERT_EQ(zq_disc_verify(path.c_str(), &v), 1);
    EXPECT_LT(plat_mono_ms() - start, 2000u);
    EXPECT_EQ(v.verdict, 3);
  }
}

TEST_F(HostLauncher, memory_card_summary) {
  RecompLauncherCMemcard card{};
  EXPECT_EQ(zq_memcard_inspect(nullptr, &card), 0);
  EXPECT_EQ(zq_memcard_inspect("", &card), 0);
  EXPECT_EQ(zq_memcard_inspect("/x.mcd", nullptr), 0);
  // 131072 bytes is the full size of a memory card, so only the content can make this one invalid.
  write_file(dir / "blank.mcd", Bytes(131072, 0));
  std::memset(&card, 0x5A, sizeof card);
  // The return value says that a summary was written, not that the card is good: here it is 1
  // while valid is 0.
  EXPECT_EQ(zq_memcard_inspect((dir / "blank.mcd").c_str(), &card), 1);
  EXPECT_EQ(card.valid, 0) << "no \"MC\" header";
  EXPECT_EQ(card.used_blocks, 0);
  for (uint8_t used : card.block_used) EXPECT_EQ(used, 0);
}

TEST_F(HostLauncher, a_fifo_or_folder_picked_as_bios_or_card_fails_its_verdict_at_once) {
  const fs::path fifo = dir / "pipe.bin";
  const char* argv[] = {"mkfifo", fifo.c_str(), nullptr};
  int code = -1;
  char out[128];
  ASSERT_EQ(plat_run_capture(argv, nullptr, 5000, &code, out, sizeof out), 1);
  fs::create_directories(dir / "folder.bin");
  RecompLauncherCSettings block{};
  RecompLauncherCConfig config{};
  config.system_title = "PLAYSTATION";
  config.offer_bios_choice = 1;
  // The real callbacks go into the model, so this covers the route a player's choice takes and not
  // just the functions themselves.
  config.verify_bios = zq_bios_verify;
  config.inspect_memcard = zq_memcard_inspect;
  std::snprintf(block.bios, sizeof block.bios, "%s", fifo.c_str());
  std::snprintf(block.card1, sizeof block.card1, "%s", fifo.c_str());
  std::snprintf(block.card2, sizeof block.card2, "%s", (dir / "folder.bin").c_str());
  auto model = std::make_unique<LauncherModel>();
  const uint64_t start = plat_mono_ms();
  launcher_model_init(model.get(), &block, &config, nullptr);
  // The block already names the FIFO as BIOS, so the first check happens during init. This request
  // then tries to replace it with a folder.
  launcher_model_request_bios_path(model.get(), (dir / "folder.bin").c_str());
  EXPECT_LT(plat_mono_ms() - start, 2000u);
  EXPECT_EQ(model->bios_ok, 0);
  EXPECT_STREQ(model->bios_message, "BIOS file not found.");
  // A refused choice leaves the path as it was, even though that earlier path did not pass its
  // check either.
  EXPECT_EQ(std::string(model->settings.bios), fifo.string()) << "the folder is refused";
  EXPECT_EQ(model->bios_confirm_open, 0);
  EXPECT_EQ(launcher_model_memcard_blocks_used(model.get(), 0), 0);
  EXPECT_EQ(launcher_model_memcard_blocks_used(model.get(), 1), 0);
}

// ---- Disc conversion ---------------------------------------------------------------------

TEST_F(HostLauncher, disc_conversion_runs_the_script_with_an_argument_vector) {
  // An install tree: its top marked by .gitignore, the executable in bin/,
  // a stand-in conversion script that answers by the dump's first word.
  write_file(dir / "tree/.gitignore", "");
  fs::create_directories(dir / "tree/bin");
  write_file(dir / "tree/tools/prepare_disc.py",
             "import os, sys\n"
             "src, flag, out = sys.argv[1], sys.argv[2], sys.argv[3]\n"
             "open(os.path.join(out, 'args.txt'), 'w').write('\\n'.join(sys.argv[1:]))\n"
             "word = open(src).read().split()[0]\n"
             "stem = os.path.splitext(os.path.basename(src))[0]\n"
             "if word == 'exit3': sys.exit(3)\n"
             "if word in ('cue', 'bin'): open(os.path.join(out, stem + '.' + word), 'w').write('x')\n");
  // The executable sits one level below the top of the tree, so the script can be found only by
  // going up from there.
  vor_host::host_state().exe_dir = (dir / "tree/bin").string();
  const fs::path out_dir = dir / "tree/vesk";
  const struct {
    const char* name;
    const char* content;  // null: no source file
    int result;
    std::string out;
    const char* error;
  } cases[] = {
      {"cue written", "cue", 1, (out_dir / "my dump 'one'.cue").string(), ""},
      {"only the track", "bin", 1, (out_dir / "my dump 'one'.bin").string(), ""},
      {"script failed", "exit3", 0, "", "prepare_disc.py failed (exit 3). Check the dump is 2448 bytes/sector."},
      {"nothing written", "none", 0, "", "prepare_disc finished but no .cue/.bin was written."},
      {"no source", nullptr, 0, "", "Source dump not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_dir);
    const fs::path source = dir / "dumps/my dump 'one'.img";
    fs::remove(source);
    if (c.content) write_file(source, c.content);
    // Old text in both buffers proves that each outcome clears the one it does not use.
    char out[512] = "stale";
    char error[256] = "stale";
    EXPECT_EQ(zq_prepare_disc(source.c_str(), out, sizeof out, error, sizeof error, nullptr, nullptr), c.result);
    EXPECT_EQ(std::string(out), c.out);
    EXPECT_STREQ(error, c.error);
    // Without a source the call fails before the script runs, so there is no argument list to
    // read.
    if (c.content) {
      std::string args;
      ASSERT_EQ(plat_file_read_string((out_dir / "args.txt").string(), 4096, args), PLAT_FILE_OK);
      // The script must receive exactly three arguments, the source path arriving in one piece
      // with its space and apostrophes.
      EXPECT_EQ(args, source.string() + "\n--out-dir\n" + out_dir.string());
    }
  }
  char out[512];
  // An empty source, a missing output buffer and one of size 0 are each refused. The error buffer
  // may be null, so the refusal must not write to it.
  EXPECT_EQ(zq_prepare_disc("", out, sizeof out, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(zq_prepare_disc("/x", nullptr, 512, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(zq_prepare_disc("/x", out, 0, nullptr, 0, nullptr, nullptr), 0);

  // Without a script inside the install tree.
  write_file(dir / "bare/.gitignore", "");
  // This tree has its own top marker but no tools folder, so the search has to end with an error.
  fs::create_directories(dir / "bare/bin");
  vor_host::host_state().exe_dir = (dir / "bare/bin").string();
  write_file(dir / "d.img", "cue");
  char error[256];
  EXPECT_EQ(zq_prepare_disc((dir / "d.img").c_str(), out, sizeof out, error, sizeof error, nullptr, nullptr), 0);
  EXPECT_STREQ(error, "tools/prepare_disc.py not found near the executable.");
}

TEST_F(HostLauncher, prepare_disc_script_cuts_2448_byte_sectors_to_2352) {
  Bytes dump;
  for (int s = 0; s < 3; s++)
    for (int i = 0; i < 2448; i++) dump.push_back((uint8_t)(i < 2352 ? s * 40 + i % 37 : 0xEE));
  // The first 2352 bytes of each sector reach at most 2 * 40 + 36 = 116, while the 96 extra bytes
  // are all 0xEE, or 238. An extra byte left in the result is therefore easy to tell apart.
  write_file(dir / "Game Dump.img", dump);
  // Two sectors of 2352 bytes make 4704, which is not a multiple of 2448, so the script must turn
  // this file down.
  write_file(dir / "cooked.img", Bytes(2352 * 2, 1));
  const std::string script = std::string(VOR_SOURCE_DIR) + "/tools/prepare_disc.py";
  // Returns the script's exit code and hands its text back through the pointer. The code starts at
  // -1, so a script that did not run cannot pass for a success.
  auto run = [&](const fs::path& source, std::string* output) {
    const std::string src = source.string(), out = (dir / "out").string();
    const char* argv[] = {"python3", script.c_str(), src.c_str(), "--out-dir", out.c_str(), nullptr};
    int code = -1;
    char text[2048] = "";
    EXPECT_EQ(plat_run_capture(argv, nullptr, 60000, &code, text, sizeof text), 1);
    *output = text;
    return code;
  };
  std::string output;
  EXPECT_EQ(run(dir / "Game Dump.img", &output), 0) << output;
  const Bytes bin = disc_fixtures::read_file(dir / "out/Game Dump.bin");
  // The dump has 3 * 2448 = 7344 bytes and the result must have 3 * 2352 = 7056. The loop below
  // then compares each sector with its source, which starts 2448 bytes after the one before.
  ASSERT_EQ(bin.size(), 3u * 2352);
  for (int s = 0; s < 3; s++)
    EXPECT_TRUE(std::equal(bin.begin() + s * 2352, bin.begin() + (s + 1) * 2352, dump.begin() + s * 2448)) << s;
  const Bytes cue = disc_fixtures::read_file(dir / "out/Game Dump.cue");
  EXPECT_EQ(std::string(cue.begin(), cue.end()),
            "FILE \"Game Dump.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  // The refusal must have its own exit code, name the expected sector size and leave no half-made
  // image behind.
  EXPECT_EQ(run(dir / "cooked.img", &output), 2);
  EXPECT_NE(output.find("2448"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(dir / "out/cooked.bin"));
}

}  // namespace
