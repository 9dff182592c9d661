// Disc resolution and validation on images made by the test (ISO9660 by
// genisoimage, a cue sheet, a file that is no disc): the normalisation, the
// expected serial, the messages the player sees and the resolution order.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;
using disc_fixtures::Bytes;
using disc_fixtures::TempDir;
using disc_fixtures::write_file;

// Makes a fresh set of disc files for each test and drives the host's start-up path through them:
// normalising a path, choosing the serial to expect, validating an image, and picking one disc
// from the command line, the game configuration or the remembered disc.cfg. Host state is global,
// so SetUp resets it before a test fills in the fields it needs. Headless mode is on, which sends
// player messages to stderr, where the tests capture them. The tests compare return values, the
// chosen disc and that text.
struct DiscFixture : testing::Test {
  void SetUp() override {
    vor_host::host_state_reset();
    vor_host::host_state().headless = true;
    std::string error;
    const Bytes good = disc_fixtures::make_iso(
        dir.path, {{"SYSTEM.CNF", "BOOT = cdrom:\\SLUS_012.34;1\r\n"}, {"SLUS_012.34", "exe"}}, "GOOD", &error);
    ASSERT_FALSE(good.empty()) << error;
    write_file(dir / "good.iso", good);
    const Bytes wrong = disc_fixtures::make_iso(
        dir.path, {{"SYSTEM.CNF", "BOOT = cdrom:\\SLES_999.99;1\r\n"}, {"SLES_999.99", "exe"}}, "WRONG", &error);
    ASSERT_FALSE(wrong.empty()) << error;
    write_file(dir / "wrong.iso", wrong);
    write_file(dir / "noise.bin", Bytes(2352 * 40, 0x5A));
    write_file(dir / "set/game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
    write_file(dir / "set/game.bin", good);
    write_file(dir / "set/GAME.BIN", good);
  }
  std::string path(const char* leaf) { return (dir / leaf).string(); }
  TempDir dir;
};

// Validation and mounting work from the returned path, so a cue sheet has to come back as itself.
// A relative name is resolved against the working folder, which the test first moves to the folder
// that holds good.iso.
TEST_F(DiscFixture, normalisation_keeps_a_cue_sheet_and_makes_paths_absolute) {
  const std::string cue = path("set/game.cue");
  EXPECT_EQ(vor_host::normalize_disc_path_for_launch(cue), cue);  // not game.bin: the track table stays
  fs::current_path(dir.path);
  EXPECT_EQ(fs::path(vor_host::normalize_disc_path_for_launch("good.iso")), dir / "good.iso");
}

// While disc_serials is empty, the serial passed in applies to every disc. After one entry is
// added, the map decides: disc1.cue matches the key DISC1 by its file name without folder,
// extension or case, and good.iso, which has no entry, gets an empty serial.
TEST_F(DiscFixture, expected_serial_follows_the_roster_map) {
  vor_host::HostState& h = vor_host::host_state();
  EXPECT_EQ(vor_host::expected_serial_for_disc(path("good.iso"), "SLUS-01234"), "SLUS-01234");
  h.disc_serials["DISC1"] = "SLUS-00001";
  EXPECT_EQ(vor_host::expected_serial_for_disc(path("x/disc1.cue"), "SLUS-01234"), "SLUS-00001");
  EXPECT_EQ(vor_host::expected_serial_for_disc(path("good.iso"), "SLUS-01234"), "");  // not listed: no check
  // Fingerprints fall back differently from serials: a disc without an entry of its own keeps the
  // general value "aa" instead of getting an empty one.
  h.netplay_disc_expect.toc_fingerprint = "aa";
  h.disc_netplay_fps["DISC1"] = "bb";
  EXPECT_EQ(vor_host::netplay_expect_for_disc(path("disc1.bin")).toc_fingerprint, "bb");
  EXPECT_EQ(vor_host::netplay_expect_for_disc(path("good.iso")).toc_fingerprint, "aa");
}

TEST_F(DiscFixture, validation_messages) {
  struct Case {
    const char* leaf;
    const char* serial;
    bool result;
    std::string caption;  // empty: no message
    std::string text;
  };
  // A bad header or serial only warns and still returns true; the missing file alone returns
  // false. The serial slus-01234 is given in lower case, yet the message must show it in upper
  // case. The noise.bin row has no serial to compare, so its warning comes from the content alone.
  const Case cases[] = {
      {"good.iso", "SLUS-01234", true, "", ""},
      {"good.iso", "", true, "", ""},
      {"set/game.cue", "SLUS-01234", true, "", ""},
      {"wrong.iso", "slus-01234", true, "Disc Image Warning",
       "The disc header is readable, but it does not contain the expected game ID SLUS-01234 in the early disc "
       "metadata.\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway."},
      {"noise.bin", "", true, "Disc Image Warning", "This may be the wrong game or a corrupt image."},
      {"missing.iso", "", false, "Disc Image Not Found", "\n\nSelected path:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    testing::internal::CaptureStderr();
    const bool ok = vor_host::validate_disc_for_launch(path(c.leaf), c.serial);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.result);
    if (c.caption.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // Searching backwards from position 0 can match only at the start, so the caption has to
      // open the output. The text below may stand anywhere after it.
      EXPECT_EQ(err.rfind(c.caption + ": ", 0), 0u) << err;
      EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
    if (std::string(c.caption) == "Disc Image Not Found") {
      EXPECT_NE(err.find(path(c.leaf)), std::string::npos);
    }
  }
}

// One test: disc.cfg beside the test executable is shared by the cases.
TEST_F(DiscFixture, resolution_order_and_messages) {
  const std::string cfg = vor_host::sidecar_cfg_path(nullptr, "disc.cfg");
  std::error_code ec;
  fs::remove(cfg, ec);
  struct Case {
    const char* name;
    bool game_config;
    // No value means that --disc was not given. An empty string means that it was given without a
    // path, which still starts the search when there is no game configuration.
    std::optional<std::string> disc_arg;
    std::string configured;
    std::string remembered;  // disc.cfg content, empty: none
    // True with an empty chosen leaf means that the player starts with an empty drive; false means
    // that start-up has to end.
    bool result;
    std::string chosen;      // leaf, empty: none
    std::vector<std::string> messages;
  };
  // The rows follow the order of precedence. A --disc path that fails ends the search even though
  // the configured and remembered discs are good, while a configured disc that is gone passes on
  // to disc.cfg. Without a game configuration, finding nothing is still a success.
  const Case cases[] = {
      {"no game config and no source: empty drive, no message", false, std::nullopt, "", "", true, "", {}},
      {"--disc wins over the configured disc", true, path("good.iso"), path("wrong.iso"), "", true, "good.iso", {}},
      {"--disc that cannot mount: no fallback", true, path("missing.iso"), path("good.iso"), path("good.iso"), false,
       "", {"Disc Image Not Found: ", "tarvel: no disc image selected; exiting.\n"}},
      {"configured disc", true, std::nullopt, path("set/game.cue"), path("good.iso"), true, "game.cue", {}},
      {"configured disc gone: disc.cfg", true, std::nullopt, path("gone.iso"), path("good.iso"), true, "good.iso",
       {}},
      {"nothing usable: the headless picker gives up", true, std::nullopt, path("gone.iso"), path("gone2.iso"), false,
       "", {"tarvel: headless — cannot prompt for", "--disc <path>", "tarvel: no disc image selected; exiting.\n"}},
      {"empty --disc counts as given without a game config", false, std::string(), "", path("good.iso"), true,
       "good.iso", {}},
      {"no game config, nothing found: no disc and no exit", false, std::string(), "", "", true, "",
       {"cannot prompt"}},
      {"wrong serial only warns", true, path("wrong.iso"), "", "", true, "wrong.iso", {"Disc Image Warning: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from clean state, since chosen_disc and the configuration fields would
    // otherwise carry over from the row before.
    vor_host::host_state_reset();
    vor_host::HostState& h = vor_host::host_state();
    h.headless = true;
    h.has_game_config = c.game_config;
    // An empty game_id leaves no serial to compare, so rows without a game configuration cannot
    // get the wrong-serial warning.
    h.game_id = c.game_config ? "SLUS-01234" : "";
    h.configured_disc = c.configured;
    if (c.remembered.empty())
      fs::remove(cfg, ec);
    else
      vor_host::write_cached_path(nullptr, "disc.cfg", c.remembered);
    vor_host::StartupValues v;
    v.disc_path = c.disc_arg;
    testing::internal::CaptureStderr();
    const bool ok = vor_host::resolve_disc_at_startup(v);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.result);
    // Only the file name is compared, because the folder is different in each run.
    EXPECT_EQ(h.chosen_disc.empty() ? "" : fs::path(h.chosen_disc).filename().string(), c.chosen);
    for (const std::string& m : c.messages) EXPECT_NE(err.find(m), std::string::npos) << m << "\n---\n" << err;
    // An empty list demands silence. Without this check, a row that expects no message would pass
    // whatever was printed.
    if (c.messages.empty()) {
      EXPECT_EQ(err, "");
    }
  }
  // The file lies outside the fixture's temporary folder, so it has to be removed here or a later
  // run could find a remembered disc.
  fs::remove(cfg, ec);
}

}  // namespace

namespace {

// The mod plan is committed before the disc is resolved, for the disc the
// resolution will take: the command line's, else the configured one found
// the same way (a relative name beside the executable, then absolute).
TEST_F(DiscFixture, mod_commit_disc_follows_the_resolution_of_the_configured_disc) {
  vor_host::HostState& h = vor_host::host_state();
  vor_host::StartupValues v;
  EXPECT_EQ(vor_host::disc_path_for_mod_commit(v), "");
  h.configured_disc = path("set/game.cue");
  EXPECT_EQ(vor_host::disc_path_for_mod_commit(v), path("set/game.cue"));
  v.disc_path = path("good.iso");
  EXPECT_EQ(vor_host::disc_path_for_mod_commit(v), path("good.iso"));
  // An empty --disc value counts as no choice here, so the configured disc is used again.
  v.disc_path = std::string();
  // A relative name that is in the working folder only: taken from there,
  // absolute, as the disc resolution takes it.
  fs::current_path(dir.path);
  h.configured_disc = "good.iso";
  EXPECT_EQ(vor_host::disc_path_for_mod_commit(v), path("good.iso"));
  // The working folder belongs to the whole process and outlasts the test, so it is moved out of
  // the fixture's folder.
  fs::current_path(dir.path.parent_path());
}

}  // namespace
