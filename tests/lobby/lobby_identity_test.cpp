// Local player identity and session BIOS: the local BIOS offer over BIOS
// files found in the four places (launcher path, bios.cfg, near the
// executable; a fake matcher decides what is a retail dump), the JOIN's BIOS
// lines, the session BIOS token and the file the host loads for it, and the
// local player id.
#include <gtest/gtest.h>

#include <string>

#include "lobby_test_support.h"
#include "psx-runtime/lobby/lobby_internal.h"

using namespace lobby_test;

namespace {

// The fixture runs each test in a fresh current folder that also serves as the folder of the fake
// executable, so a bare file name means the same file either way. Two BIOS files are laid out:
// retail.bin, whose text the fake matcher takes for a retail dump, and open.bin, which it does
// not.
class LobbyIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset takes the BIOS hooks away, so it has to come before the install; the other way
    // round the tests would run without the fake lookups.
    reset_all();
    FakeBios::install(cwd.dir());
    write_text(cwd.dir() / "retail.bin", "RETAIL");
    write_text(cwd.dir() / "open.bin", "BUILTIN");
  }
  void TearDown() override { reset_all(); }

  std::string path(const char* name) const { return (cwd.dir() / name).string(); }

  // Returns what the appender adds to a JOIN message. The header "VESK3 JOIN\n" is 11 characters,
  // so the length starts at 11 and the text from there to the advanced length is the BIOS part.
  static std::string join_lines() {
    char message[448] = "VESK3 JOIN\n";
    int length = 11;
    zq_np_append_lan_bios_join(message, &length);
    return std::string(message + 11, (size_t)(length - 11));
  }

  TempCwd cwd;
};

// One setup of BIOS files and build abilities with the offer it must give. The offer's four
// numbers are valid, can_openbios, can_scph1001 and prefer_openbios.
struct OfferRow {
  const char* what;
  bool openbios_allowed, builtin, selectable;
  const char* launcher_path;  // null: none
  const char* bios_cfg;       // file name remembered in bios.cfg, null: no bios.cfg
  bool near_exe;              // bios/SCPH1001.BIN is a retail dump
  PsxLobbyBiosOffer offer;
};

// The abilities and the preference are separate answers. With open.bin as the launcher's path and
// a retail dump in bios.cfg the offer is {1,1,1,1}: scph1001 can run, yet openbios stays
// preferred. Without a launcher path the same bios.cfg gives {1,1,1,0}.
TEST_F(LobbyIdentity, offer_from_the_four_places) {
  const OfferRow rows[] = {
      {"nothing but the built-in BIOS", true, true, true, nullptr, nullptr, false, {1, 1, 0, 1}},
      {"the launcher's path is a retail dump", true, true, true, "retail.bin", nullptr, false, {1, 1, 1, 0}},
      {"the launcher's path is not one, bios.cfg is", true, true, true, "open.bin", "retail.bin", false, {1, 1, 1, 1}},
      {"bios.cfg names a retail dump", true, true, true, nullptr, "retail.bin", false, {1, 1, 1, 0}},
      {"bios.cfg names a missing file, one near the executable", true, true, true, nullptr, "gone.bin", true,
       {1, 1, 1, 1}},
      {"the built-in BIOS not allowed", false, true, true, nullptr, nullptr, true, {1, 0, 1, 0}},
      {"a retail dump the build cannot run", true, true, false, "retail.bin", nullptr, false, {1, 1, 0, 0}},
      {"no BIOS at all", true, false, true, nullptr, nullptr, false, {1, 0, 0, 1}},
  };
  for (const OfferRow& row : rows) {
    SCOPED_TRACE(row.what);
    // The install sets builtin and selectable back to true, so the row's own values must be
    // assigned after it.
    FakeBios::install(cwd.dir(), row.openbios_allowed);
    FakeBios::builtin = row.builtin;
    FakeBios::selectable = row.selectable;
    std::error_code ec;
    // Files of the row before would otherwise still be found; the error code keeps a missing file
    // from throwing.
    fs::remove(cwd.dir() / "bios.cfg", ec);
    fs::remove_all(cwd.dir() / "bios", ec);
    if (row.bios_cfg) write_text(cwd.dir() / "bios.cfg", path(row.bios_cfg) + "\n");
    if (row.near_exe) write_text(cwd.dir() / "bios" / "SCPH1001.BIN", "RETAIL");
    // The record is not reset between rows, so the count is compared as a difference: one refresh
    // passes on one offer.
    const int offers_before = fake_online::state().offers;
    const PsxLobbyBiosOffer o = zq_np_refresh_bios_offer(row.launcher_path);
    EXPECT_EQ(o.valid, row.offer.valid);
    EXPECT_EQ(o.can_openbios, row.offer.can_openbios);
    EXPECT_EQ(o.can_scph1001, row.offer.can_scph1001);
    EXPECT_EQ(o.prefer_openbios, row.offer.prefer_openbios);
    EXPECT_EQ(fake_online::state().offers, offers_before + 1);
    EXPECT_EQ(fake_online::state().offer.can_scph1001, o.can_scph1001);
  }
}

// The three lines are the preferred token, then can_openbios and can_scph1001 as 1 or 0.
TEST_F(LobbyIdentity, join_lines_name_the_preferred_bios_and_the_abilities) {
  EXPECT_EQ(join_lines(), "openbios\n1\n0\n");
  write_text(cwd.dir() / "bios.cfg", path("retail.bin") + "\n");
  EXPECT_EQ(join_lines(), "scph1001\n1\n1\n");
  // A negative length is refused: neither the length nor the buffer changes.
  char message[448] = "x";
  int length = -1;
  zq_np_append_lan_bios_join(message, &length);
  EXPECT_EQ(length, -1);
  EXPECT_STREQ(message, "x");
}

TEST_F(LobbyIdentity, session_token_accepts_exactly_the_two_tokens) {
  const struct {
    const char* token;
    const char* stored;
  } rows[] = {{"openbios", "openbios"}, {"SCPH1001", ""}, {"scph1001", "scph1001"}, {"scph1001 ", ""},
              {"", ""},                 {nullptr, ""}};
  for (const auto& row : rows) {
    // Starting from a stored token shows that a refused one clears it instead of leaving the old
    // one in force.
    zq_np_set_session_bios_token("openbios");
    zq_np_set_session_bios_token(row.token);
    EXPECT_STREQ(zq_np_session_bios_token(), row.stored) << (row.token ? row.token : "(null)");
  }
}

// The candidates are added from the weakest place to the strongest, so each new file must win over
// those already there: bios/SCPH1001.BIN, then bios.cfg, then the second argument, then the first.
TEST_F(LobbyIdentity, session_bios_path_takes_the_first_retail_dump) {
  const std::string exe = (cwd.dir() / "player").string();
  std::string out = "unchanged";
  // Without a session token the call fails and leaves the output alone.
  EXPECT_FALSE(resolve_match_session_bios_path(path("retail.bin"), "", exe.c_str(), out));
  EXPECT_EQ(out, "unchanged");

  zq_np_set_session_bios_token("openbios");
  // For openbios the call succeeds with an empty path, although a retail dump is at hand.
  EXPECT_TRUE(resolve_match_session_bios_path(path("retail.bin"), "", exe.c_str(), out));
  EXPECT_EQ(out, "");

  zq_np_set_session_bios_token("scph1001");
  out = "x";
  EXPECT_TRUE(resolve_match_session_bios_path(path("open.bin"), "", exe.c_str(), out));
  EXPECT_EQ(out, "") << "no retail dump in any of the four places";

  write_text(cwd.dir() / "bios" / "SCPH1001.BIN", "RETAIL");
  EXPECT_TRUE(resolve_match_session_bios_path(path("open.bin"), "", exe.c_str(), out));
  EXPECT_EQ(out, (cwd.dir() / "bios" / "SCPH1001.BIN").string());
  write_text(cwd.dir() / "cfg.bin", "RETAIL");
  write_text(cwd.dir() / "bios.cfg", path("cfg.bin") + "\n");
  EXPECT_TRUE(resolve_match_session_bios_path(path("open.bin"), "", exe.c_str(), out));
  EXPECT_EQ(out, path("cfg.bin"));
  EXPECT_TRUE(resolve_match_session_bios_path(path("open.bin"), "retail.bin", exe.c_str(), out));
  EXPECT_EQ(out, path("retail.bin"));
  EXPECT_TRUE(resolve_match_session_bios_path(path("cfg.bin"), "retail.bin", exe.c_str(), out));
  EXPECT_EQ(out, path("cfg.bin"));
}

TEST_F(LobbyIdentity, player_id_is_made_once_and_kept) {
  const std::string id = zq_np_lan_local_player_id();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); i++) {
    // The hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(id[i], '-') << i;
    else
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
  }
  // An id already handed out must not change while the process runs, even when the server gives
  // one later.
  fake_online::state().player_id = "server-given-id";
  EXPECT_EQ(zq_np_lan_local_player_id(), id);

  zq_np_lan_reset();  // a new process: the server's id comes first
  EXPECT_STREQ(zq_np_lan_local_player_id(), "server-given-id");
}

}  // namespace
