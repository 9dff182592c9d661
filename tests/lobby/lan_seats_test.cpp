// Seats of a LAN lobby: seating and naming guests, kick, seat moves, the
// match start with its session id and the settled session BIOS. The host
// operations work on the state file in a temporary current folder; no guest
// has an address here, so nothing is sent.
#include <gtest/gtest.h>

#include <string>

#include "lobby_test_support.h"
#include "psx-runtime/lobby/lobby_internal.h"

using namespace lobby_test;

namespace {

class LanSeats : public ::testing::Test {
 protected:
  // The hosting flag is set last, after reset_all, so that the reset can't undo it. The temporary
  // folder is a member and therefore exists before SetUp runs and until after TearDown.
  void SetUp() override {
    reset_all();
    FakeBios::install(cwd.dir());
    g_lnch_hosting_lan = true;
  }
  void TearDown() override { reset_all(); }

  // A hosted lobby of n seats with the given names (ids "id<seat>").
  void host_lobby(int n, const std::vector<std::string>& names, int host_slot = 0) {
    // Seats without a name get no id, which is how a free seat looks in the state file. The list
    // must not be longer than the seat arrays.
    ZqLanLobbyState s;
    s.host_endpoint = "10.0.0.1:7777";
    s.slot_count = n;
    s.host_slot = host_slot;
    for (size_t i = 0; i < names.size(); i++) {
      s.names[i] = names[i];
      if (!names[i].empty()) s.ids[i] = "id" + std::to_string(i);
    }
    ASSERT_TRUE(zq_np_write_lan_state(s));
  }

  TempCwd cwd;
};

// zq_np_lan_seat_guest returns the seat it gave. A new id takes the lowest free seat, and a name
// already in use gets the first free number, starting at (2), even when it is the host's name.
TEST_F(LanSeats, names_are_made_unique_against_every_other_seat) {
  ZqLanLobbyState s;
  s.slot_count = 4;
  s.names[0] = "Host";
  s.ids[0] = "host-id";
  EXPECT_EQ(zq_np_lan_seat_guest(s, "g1", "Player"), 1);
  EXPECT_EQ(zq_np_lan_seat_guest(s, "g2", "Player"), 2);
  EXPECT_EQ(zq_np_lan_seat_guest(s, "g3", "Host"), 3);
  EXPECT_EQ(s.names[1], "Player");
  EXPECT_EQ(s.names[2], "Player (2)");
  EXPECT_EQ(s.names[3], "Host (2)");
  // A seated guest keeps its seat; its own name does not count against it.
  EXPECT_EQ(zq_np_lan_seat_guest(s, "g2", "Player"), 2);
  EXPECT_EQ(s.names[2], "Player (2)");
  // An empty name from a seated guest leaves its present name alone.
  EXPECT_EQ(zq_np_lan_seat_guest(s, "g1", ""), 1);
  EXPECT_EQ(s.names[1], "Player");
  // With -1 no seat is left out of the comparison. "Player" and "Player (2)" are both taken, so
  // the next is (3).
  EXPECT_EQ(zq_np_lan_unique_display_name(s, "Player", -1), "Player (3)");
}

TEST_F(LanSeats, seating_refuses_the_host_id_an_empty_id_and_a_full_lobby) {
  // A fresh state has two seats, one for the host and one for a guest, so g2 finds the lobby full.
  ZqLanLobbyState s;
  s.names[0] = "Host";
  s.ids[0] = "host-id";
  // The host's own id must not win a second seat.
  EXPECT_EQ(zq_np_lan_seat_guest(s, "host-id", "Me"), -1);
  EXPECT_EQ(zq_np_lan_seat_guest(s, "", "Me"), -1);
  EXPECT_EQ(zq_np_lan_seat_guest(s, "g1", "One"), 1);
  EXPECT_EQ(zq_np_lan_seat_guest(s, "g2", "Two"), -1);
  EXPECT_EQ(zq_np_lan_find_slot_by_id(s, "g1"), 1);
  EXPECT_EQ(zq_np_lan_find_slot_by_id(s, ""), -1);
  // The search by name skips the host's seat, so a guest using the host's name can't be taken for
  // the host.
  EXPECT_EQ(zq_np_lan_find_guest_slot_by_name(s, "Host"), -1);
  EXPECT_EQ(zq_np_lan_find_guest_slot_by_name(s, "One"), 1);
}

TEST_F(LanSeats, kick_frees_a_named_guest_seat_only) {
  host_lobby(3, {"Host", "Ann", ""});
  g_lnch_lan_slot_bios[1] = {1, 0, 1, 1};
  EXPECT_EQ(zq_np_lan_kick(0), -1);   // the host's seat
  EXPECT_EQ(zq_np_lan_kick(2), -1);   // free
  EXPECT_EQ(zq_np_lan_kick(3), -1);   // beyond the seats
  EXPECT_EQ(zq_np_lan_kick(-1), -1);
  // The lobby is marked as started first, so that the check below shows the kick taking it out of
  // the started state.
  ZqLanLobbyState s = read_state();
  s.started = true;
  ASSERT_TRUE(zq_np_write_lan_state(s));
  EXPECT_EQ(zq_np_lan_kick(1), 0);
  s = read_state();
  EXPECT_TRUE(s.names[1].empty());
  EXPECT_TRUE(s.ids[1].empty());
  EXPECT_FALSE(s.started);
  // The flags belong to the guest, not to the seat: left behind, they would count for the next
  // guest when the session BIOS is settled.
  EXPECT_EQ(g_lnch_lan_slot_bios[1].known, 0);
}

TEST_F(LanSeats, move_swaps_seats_and_the_host_follows) {
  // No lobby has been written yet, so moves fail for want of a state file.
  EXPECT_EQ(zq_np_lan_move(0, 2), -1);
  EXPECT_EQ(zq_np_lan_move(2, 0), -1);
  EXPECT_EQ(zq_np_lan_move(2, 2), -1);
  host_lobby(4, {"Guest0", "Host", "", "Dan"}, 1);
  EXPECT_EQ(zq_np_lan_move(1, 4), -1);  // beyond the seats
  // The peer address is kept in globals beside the state file, so a move has to swap both.
  // Otherwise Dan's messages would go to the seat he left.
  g_lnch_lan_peer_ok[3] = true;
  g_lnch_lan_peers[3] = lan_addr(0x0100000A, 5000);
  // Host and Dan trade seats 1 and 3. Name, id and peer mark travel together and host_slot goes
  // from 1 to 3.
  ASSERT_EQ(zq_np_lan_move(1, 3), 0);
  ZqLanLobbyState s = read_state();
  EXPECT_EQ(s.names[3], "Host");
  EXPECT_EQ(s.ids[3], "id1");
  EXPECT_EQ(s.names[1], "Dan");
  EXPECT_EQ(s.ids[1], "id3");
  EXPECT_EQ(s.host_slot, 3);
  EXPECT_EQ(s.host_name, "Host");
  EXPECT_TRUE(g_lnch_lan_peer_ok[1]);
  EXPECT_FALSE(g_lnch_lan_peer_ok[3]);
  // The order of the two seats doesn't matter in a swap: Dan goes from 1 to the free seat 2, and
  // seat 1 is left empty.
  ASSERT_EQ(zq_np_lan_move(2, 1), 0);  // into a free seat
  s = read_state();
  EXPECT_EQ(s.names[2], "Dan");
  EXPECT_TRUE(s.names[1].empty());
  EXPECT_EQ(s.host_slot, 3);
}

TEST_F(LanSeats, start_needs_two_players_and_never_makes_session_zero) {
  host_lobby(2, {"Host", ""});
  // A single named seat isn't enough for a match, and the refusal must not leave the file marked
  // as started.
  EXPECT_EQ(zq_np_lan_start(nullptr), -1);
  EXPECT_FALSE(read_state().started);

  ZqLanLobbyState s = read_state();
  s.names[1] = "Ann";
  s.ids[1] = "id1";
  // Each start adds one to the session id. From the largest value that would wrap to 0, which the
  // parsers treat as no valid id, so 1 comes next.
  s.session_id = 4294967295u;
  ASSERT_TRUE(zq_np_write_lan_state(s));
  ASSERT_EQ(zq_np_lan_start(""), 0);
  s = read_state();
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.session_id, 1u);
  // Ann's flags are unknown: the settled BIOS is the built-in one.
  EXPECT_STREQ(zq_np_session_bios_token(), "openbios");
  EXPECT_EQ(s.session_bios, "openbios");
  // A lobby that has already started can start again and gets a new id, here 2.
  ASSERT_EQ(zq_np_lan_start(nullptr), 0);
  EXPECT_EQ(read_state().session_id, 2u);
}

TEST_F(LanSeats, start_settles_scph1001_when_every_seat_can_run_it) {
  write_text(cwd.dir() / "SCPH1001.BIN", "RETAIL");
  // The host's choice is the image named in bios.cfg. The file must exist before the start, which
  // is when the host's own ability is looked up.
  write_text(cwd.dir() / "bios.cfg", (cwd.dir() / "SCPH1001.BIN").string() + "\n");
  host_lobby(2, {"Host", "Ann"});
  g_lnch_lan_slot_bios[1] = {1, 1, 1, 1};  // Ann prefers OpenBIOS; the host's choice wins
  ASSERT_EQ(zq_np_lan_start(nullptr), 0);
  EXPECT_STREQ(zq_np_session_bios_token(), "scph1001");
  // The test sets flags for seat 1 only; the start itself fills in those of the host's seat.
  EXPECT_EQ(g_lnch_lan_slot_bios[0].known, 1);
  EXPECT_EQ(g_lnch_lan_slot_bios[0].prefer_openbios, 0);
}

// The index into names and bios is the seat number. An empty name makes the seat free, and the
// host sits in seat 0.
struct SettleRow {
  const char* what;
  const char* names[3];
  ZqLanSeatBios bios[3];
  const char* token;
};

// SCPH-1001 is settled only if the host prefers it and each named seat is known to run it;
// otherwise it is OpenBIOS. A guest's preference has no say, only its ability, and flags of free
// seats are passed over. With no seat named the result is OpenBIOS as well.
TEST_F(LanSeats, settled_session_bios) {
  const ZqLanSeatBios unknown = kZqLanSeatBiosUnknown;
  const ZqLanSeatBios scph = {1, 0, 1, 1};        // prefers SCPH-1001, runs both
  const ZqLanSeatBios open_both = {1, 1, 1, 1};   // prefers OpenBIOS, runs both
  const ZqLanSeatBios open_only = {1, 1, 1, 0};
  const SettleRow rows[] = {
      {"everyone prefers and runs SCPH-1001", {"H", "A", "B"}, {scph, scph, scph}, "scph1001"},
      {"a guest prefers OpenBIOS, the host SCPH-1001", {"H", "A", ""}, {scph, open_both, unknown}, "scph1001"},
      {"the host prefers OpenBIOS and so does a guest", {"H", "A", ""}, {open_both, open_both, unknown}, "openbios"},
      {"only the host prefers OpenBIOS", {"H", "A", ""}, {open_both, scph, unknown}, "openbios"},
      {"a guest with unknown flags", {"H", "A", ""}, {scph, unknown, unknown}, "openbios"},
      {"a guest without SCPH-1001", {"H", "A", ""}, {scph, open_only, unknown}, "openbios"},
      {"a free seat's flags do not count", {"H", "", "B"}, {scph, open_only, scph}, "scph1001"},
      {"no seat named", {"", "", ""}, {scph, scph, scph}, "openbios"},
  };
  for (const SettleRow& row : rows) {
    SCOPED_TRACE(row.what);
    ZqLanLobbyState s;
    s.slot_count = 3;
    for (int i = 0; i < 3; i++) {
      s.names[i] = row.names[i];
      // The flags come from the global table and not from the state, so both have to be filled for
      // each row.
      g_lnch_lan_slot_bios[i] = row.bios[i];
    }
    EXPECT_STREQ(zq_np_lan_settle_session_bios(s), row.token);
  }
}

}  // namespace
