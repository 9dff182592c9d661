// The LAN text protocol's message forms: how each receiver parses what it
// gets (cut messages, missing line feeds, legacy forms, clamps and the
// both-zero rule) and what the formatters write.
#include <gtest/gtest.h>

#include <string>

#include "lobby_test_support.h"
#include "psx-runtime/lobby/lobby_internal.h"

using namespace lobby_test;

namespace {

// Each test starts and ends with reset_all, because the formatters take the input delay,
// prediction and rollback from process globals that some tests overwrite.
class LanProto : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
};

// Builds a sender address for the parsers that need one. The check is EXPECT_TRUE since a fatal
// ASSERT can't be used in a function that returns a value.
PlatSockAddr4 addr(const char* ip, int port) {
  uint32_t a = 0;
  EXPECT_TRUE(plat_sock_parse_ipv4(ip, &a));
  return lan_addr(a, port);
}

// All four flags must agree even when known is 0, so a match with kZqLanSeatBiosUnknown also
// proves that no stray preference or ability was left behind.
bool same(const ZqLanSeatBios& a, const ZqLanSeatBios& b) {
  return a.known == b.known && a.prefer_openbios == b.prefer_openbios && a.can_openbios == b.can_openbios &&
         a.can_scph1001 == b.can_scph1001;
}

// Reading skips leading blanks, takes a sign and stops at the first character that is no digit, so
// "+9x" gives 9. Values out of range stick to the nearest limit instead of wrapping: "-5" is 0 as
// unsigned, not 4294967291, and "4294967296", one past the unsigned limit, gives 2147483647 and
// 4294967295.
TEST_F(LanProto, numbers_saturate_and_text_that_is_no_number_gives_zero) {
  const struct {
    const char* text;
    int as_int;
    uint32_t as_u32;
  } rows[] = {
      {"42", 42, 42},
      {"  7\n", 7, 7},
      {"-5", -5, 0},
      {"+9x", 9, 9},
      {"abc", 0, 0},
      {"", 0, 0},
      {"123456789012345678901234567890", 2147483647, 4294967295u},
      {"-123456789012345678901234567890", -2147483647 - 1, 0},
      {"4294967296", 2147483647, 4294967295u},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(lan_to_int(row.text), row.as_int) << row.text;
    EXPECT_EQ(lan_to_u32(row.text), row.as_u32) << row.text;
  }
}

// Port and address are judged apart. A missing port, 0 or 70000 falls back to 7777, while
// "host.lan:7777" gives a good port but no address, since the part before the colon must be a
// numeric IPv4 address.
TEST_F(LanProto, endpoint_rule_takes_the_port_after_the_last_colon) {
  const struct {
    const char* text;
    int port;
    bool addr_ok;
  } rows[] = {
      {"192.168.1.7:50000", 50000, true}, {"10.0.0.1", 7777, true},    {"10.0.0.1:0", 7777, true},
      {"10.0.0.1:70000", 7777, true},     {"host.lan:7777", 7777, false}, {":7778", 7778, false},
      {"a:b:7779", 7779, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(lan_endpoint_port(row.text), row.port) << row.text;
    PlatSockAddr4 a{};
    EXPECT_EQ(lan_endpoint_addr(row.text, &a), row.addr_ok) << row.text;
  }
  // The port must not leak into the address text, which is printed without it.
  PlatSockAddr4 a{};
  ASSERT_TRUE(lan_endpoint_addr("192.168.1.7:50000", &a));
  EXPECT_EQ(lan_addr_text(a), "192.168.1.7");
}

// The BIOS lines are optional, but count only as a whole: a known token in exact case, then the
// OpenBIOS and SCPH-1001 numbers. If one of them is missing or empty, the join still parses and
// the seat's flags stay unknown. Two zeros would mean a seat that can run nothing, so OpenBIOS is
// switched on: "openbios, 0, 0" becomes {1, 1, 1, 0}.
TEST_F(LanProto, join3_fields_and_bios_lines) {
  const struct {
    const char* what;
    std::string datagram;
    bool parses;
    std::string password;
    ZqLanSeatBios bios;
  } rows[] = {
      {"password without a final line feed", "VESK3 JOIN\nid1\nAnn\nsecret", true, "secret", kZqLanSeatBiosUnknown},
      {"openbios with both numbers 0", "VESK3 JOIN\nid1\nAnn\n\nopenbios\n0\n0\n", true, "", {1, 1, 1, 0}},
      {"scph1001 with both abilities", "VESK3 JOIN\nid1\nAnn\npw\nscph1001\n1\n1\n", true, "pw", {1, 0, 1, 1}},
      {"last line without its line feed", "VESK3 JOIN\nid1\nAnn\npw\nscph1001\n0\n1", true, "pw", {1, 0, 0, 1}},
      {"unknown token", "VESK3 JOIN\nid1\nAnn\npw\nSCPH1001\n1\n1\n", true, "pw", kZqLanSeatBiosUnknown},
      {"a number missing", "VESK3 JOIN\nid1\nAnn\npw\nopenbios\n1\n", true, "pw", kZqLanSeatBiosUnknown},
      {"an empty number", "VESK3 JOIN\nid1\nAnn\npw\nopenbios\n\n1\n", true, "pw", kZqLanSeatBiosUnknown},
      {"name without its line feed", "VESK3 JOIN\nid1\nAnn", false, "", kZqLanSeatBiosUnknown},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LanJoin j;
    // A wrong result ends the test here, as the field checks below mean something only for a join
    // that parsed.
    ASSERT_EQ(lan_parse_join3(row.datagram, &j), row.parses);
    if (!row.parses) continue;
    EXPECT_EQ(j.player_id, "id1");
    EXPECT_EQ(j.name, "Ann");
    EXPECT_EQ(j.password, row.password);
    EXPECT_TRUE(same(j.bios, row.bios));
  }
  // Names and ids from the network keep 63 bytes, cut between characters.
  LanJoin j;
  // The two-byte character fills bytes 63 and 64. Cutting at exactly 63 would keep half of it, so
  // the whole character goes and 62 bytes remain, while the plain id of 100 bytes keeps its full
  // 63.
  const std::string long_name = std::string(62, 'n') + "\xC3\xA9" + "tail";
  ASSERT_TRUE(lan_parse_join3("VESK3 JOIN\n" + std::string(100, 'i') + "\n" + long_name + "\n\n", &j));
  EXPECT_EQ(j.player_id, std::string(63, 'i'));
  EXPECT_EQ(j.name, std::string(62, 'n'));
}

TEST_F(LanProto, join1_makes_the_id_from_the_sender) {
  LanJoin j;
  ASSERT_TRUE(lan_parse_join1("VESK1 JOIN\nOld Guest\npw", addr("192.168.1.7", 50000), &j));
  EXPECT_EQ(j.player_id, "vesk1-c0a80107-c350");
  EXPECT_EQ(j.name, "Old Guest");
  EXPECT_EQ(j.password, "pw");
  EXPECT_TRUE(same(j.bios, kZqLanSeatBiosUnknown));
  // The name must be closed by a line feed; the password after it may simply end with the
  // datagram.
  EXPECT_FALSE(lan_parse_join1("VESK1 JOIN\nno line feed", addr("192.168.1.7", 50000), &j));
}

// The VESK1 form has no id line and gives empty text, which zq_np_lan_find_slot_by_id matches to
// no seat.
TEST_F(LanProto, leave_field_runs_to_its_line_feed_or_the_end) {
  EXPECT_EQ(lan_parse_leave("VESK3 LEAVE\nid-7\n"), "id-7");
  EXPECT_EQ(lan_parse_leave("VESK3 LEAVE\nid-7"), "id-7");
  EXPECT_EQ(lan_parse_leave("VESK1 LEAVE\n"), "");
}

TEST_F(LanProto, update3_clamps_the_header_and_needs_every_seat) {
  ZqLanLobbyState s;
  // The header lines are seat count, host seat, started and session id. A count of 12 is cut to 8,
  // host seat 9 falls back to 0 rather than to the last seat, and session 0 becomes 1.
  std::string d = "VESK3 UPDATE\n12\n9\n1\n0\n";
  for (int i = 0; i < 8; i++) d += "id" + std::to_string(i) + "\nName" + std::to_string(i) + "\n";
  ASSERT_TRUE(lan_parse_update3(d, &s));
  EXPECT_EQ(s.slot_count, 8);
  EXPECT_EQ(s.host_slot, 0);
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.session_id, 1u);
  EXPECT_EQ(s.ids[7], "id7");
  EXPECT_EQ(s.names[7], "Name7");
  EXPECT_EQ(s.host_name, "Name0");
  EXPECT_EQ(s.guest_name, "Name1");

  // The target holds a marker name so that a partial write shows: the refused messages announce
  // two seats but bring one or none, and not even the seat that was read may reach the state.
  ZqLanLobbyState kept;
  kept.lobby_name = "kept";
  EXPECT_FALSE(lan_parse_update3("VESK3 UPDATE\n2\n0\n0\n5\nid0\nA\n", &kept));  // seat 1 missing
  EXPECT_FALSE(lan_parse_update3("VESK3 UPDATE\n2\n0\n0\n", &kept));
  EXPECT_EQ(kept.lobby_name, "kept");
  EXPECT_TRUE(kept.names[0].empty());
  // The last name may end the datagram.
  ASSERT_TRUE(lan_parse_update3("VESK3 UPDATE\n2\n1\n0\n5\nid0\nA\nid1\nB", &kept));
  EXPECT_EQ(kept.names[1], "B");
  EXPECT_EQ(kept.host_slot, 1);
  EXPECT_EQ(kept.session_id, 5u);
}

TEST_F(LanProto, update4_cut_inside_a_seat_changes_nothing_but_the_flags) {
  ZqLanSeatBios bios[kZqLanMaxSeats];
  // The flags start out as known, so finding them unknown afterwards proves that the parser
  // cleared them, for all eight seats.
  for (ZqLanSeatBios& b : bios) b = {1, 0, 1, 1};
  ZqLanLobbyState s;
  s.names[0] = "Before";
  // Each seat takes six lines: id, name, known, prefers OpenBIOS, can run OpenBIOS, can run
  // SCPH-1001. The text announces four seats and stops after two flags of seat 2, so even seats 0
  // and 1, which arrived whole, are dropped.
  const std::string cut = "VESK4 UPDATE\n4\n0\n0\n3\nid0\nA\n1\n0\n1\n1\nid1\nB\n1\n1\n1\n0\nid2\nC\n1\n0\n";
  EXPECT_FALSE(lan_parse_update4(cut, &s, bios));
  EXPECT_EQ(s.names[0], "Before");
  // Still the default count of a fresh state, not the 4 from the cut header.
  EXPECT_EQ(s.slot_count, 2);
  for (const ZqLanSeatBios& b : bios) EXPECT_TRUE(same(b, kZqLanSeatBiosUnknown));

  const std::string whole = "VESK4 UPDATE\n2\n0\n1\n3\nid0\nA\n1\n0\n0\n0\nid1\nB\n0\n0\n0\n1\n";
  ASSERT_TRUE(lan_parse_update4(whole, &s, bios));
  EXPECT_EQ(s.names[1], "B");
  EXPECT_TRUE(same(bios[0], {1, 0, 1, 0}));  // the both-zero rule
  EXPECT_TRUE(same(bios[1], kZqLanSeatBiosUnknown));  // not known: the rest is not taken
}

TEST_F(LanProto, legacy_updates) {
  ZqLanLobbyState s;
  // VESK2 carries names without ids. Three seats with two names are accepted and seat 2 stays
  // empty, whereas VESK3 refuses a message that lacks a seat.
  ASSERT_TRUE(lan_parse_update2("VESK2 UPDATE\n3\n0\n0\n2\nHost\nAnn", &s));
  EXPECT_EQ(s.slot_count, 3);
  EXPECT_EQ(s.names[1], "Ann");
  EXPECT_EQ(s.names[2], "");
  EXPECT_TRUE(s.ids[0].empty());

  ZqLanLobbyState one;
  // The lines are host name, guest name, host seat and started. With the host in seat 1 the names
  // land crosswise, the guest's in seat 0.
  ASSERT_TRUE(lan_parse_update1("VESK1 UPDATE\nHostName\nGuestName\n1\n1", &one));
  EXPECT_EQ(one.host_slot, 1);
  EXPECT_TRUE(one.started);
  EXPECT_EQ(one.names[1], "HostName");
  EXPECT_EQ(one.names[0], "GuestName");
  ASSERT_TRUE(lan_parse_update1("VESK1 UPDATE\nH\nG\n01\n0\n", &one));
  EXPECT_EQ(one.host_slot, 0);  // only exactly "1" is seat 1
  // The host seat line has to be closed by a line feed, or the message is refused.
  EXPECT_FALSE(lan_parse_update1("VESK1 UPDATE\nH\nG\n1", &one));
}

TEST_F(LanProto, start_fields_apply_only_after_the_session_line_feed) {
  LanStart st;
  // Without the line feed after the session id only the id is taken, and has_fields tells the
  // caller that no match values came.
  ASSERT_TRUE(lan_parse_start("VESK1 START\n7", &st));
  EXPECT_EQ(st.session_id, 7u);
  EXPECT_FALSE(st.has_fields);

  ASSERT_TRUE(lan_parse_start("VESK1 START\n7\n", &st));
  EXPECT_TRUE(st.has_fields);
  EXPECT_FALSE(st.has_delay || st.has_prediction || st.has_rollback);
  EXPECT_EQ(st.token, "openbios");

  // Delay 99 is cut to 20 and prediction 1 raised to 2, but session 0 is passed on as it is,
  // unlike in UPDATE and BEACON, where it becomes 1.
  ASSERT_TRUE(lan_parse_start("VESK1 START\n0\n99\n1\n0\nscph1001\n", &st));
  EXPECT_EQ(st.session_id, 0u);
  EXPECT_EQ(st.input_delay, 20);
  EXPECT_EQ(st.input_prediction, 2);
  EXPECT_EQ(st.rollback, 0);
  EXPECT_EQ(st.token, "scph1001");
}

TEST_F(LanProto, beacon_takes_the_sender_address_and_defaults_missing_match_values) {
  ZqLanDiscoveredLobby e;
  ASSERT_TRUE(lan_parse_beacon("VESK1 BEACON\nRoom\nGame\n0.0.0.0:7790\n1\n12\n1\n0", addr("10.1.2.3", 7790), &e));
  EXPECT_STREQ(e.endpoint, "10.1.2.3:7790");
  EXPECT_STREQ(e.name, "Room");
  EXPECT_EQ(e.seats, 8);
  EXPECT_EQ(e.has_password, 1);
  EXPECT_EQ(e.session_id, 1u);
  EXPECT_EQ(e.input_delay, 2);
  EXPECT_EQ(e.input_prediction, 4);
  EXPECT_EQ(e.rollback, 1);

  // The sender's port 5 differs from the advertised port 1 on purpose, to show that the port is
  // read from the text.
  ASSERT_TRUE(lan_parse_beacon("VESK1 BEACON\nR\nG\nx:1\n2\n2\n0\n9\n30\n1\n0\n", addr("10.1.2.3", 5), &e));
  EXPECT_EQ(e.session_id, 9u);
  EXPECT_EQ(e.input_delay, 20);
  EXPECT_EQ(e.input_prediction, 2);
  EXPECT_EQ(e.rollback, 0);
  EXPECT_STREQ(e.endpoint, "10.1.2.3:1");

  // A session line of 0 is raised to 1, but a missing one refuses the beacon.
  EXPECT_FALSE(lan_parse_beacon("VESK1 BEACON\nR\nG\nx:1\n2\n2\n0\n", addr("10.1.2.3", 5), &e));  // no session
  EXPECT_FALSE(lan_parse_beacon("VESK1 BEACON\nR\nG\nx:1\n2\n2", addr("10.1.2.3", 5), &e));
  ASSERT_TRUE(lan_parse_beacon("VESK1 BEACON\n" + std::string(100, 'n') + "\nG\nx:1\n2\n2\n0\n1", addr("1.2.3.4", 5), &e));
  EXPECT_EQ(std::string(e.name), std::string(63, 'n'));
}

TEST_F(LanProto, formatters_write_one_value_a_line) {
  ZqLanLobbyState s;
  // A line feed inside a value would push every later line down by one for the receiver, so it is
  // written as a space.
  s.lobby_name = "Two\nlines";
  s.host_endpoint = "10.0.0.1:7777";
  s.names[0] = "Host";
  s.session_id = 0;
  s.password = "x";
  // The formatters clamp too: delay 50 goes out as 20, prediction 1 as 2 and rollback 7 as 1. The
  // password "x" shows up only as the flag 1.
  g_lnch_lobby_input_delay = 50;
  g_lnch_lobby_input_prediction = 1;
  g_lnch_rollback = 7;
  EXPECT_EQ(lan_format_beacon(s), "VESK1 BEACON\nTwo lines\nPSX\n10.0.0.1:7777\n1\n2\n1\n1\n20\n2\n1\n");
  EXPECT_EQ(lan_format_start(s, ""), "VESK1 START\n1\n20\n2\n1\nopenbios\n");
  EXPECT_EQ(lan_format_leave("id\nx"), "VESK3 LEAVE\nid x\n");
  // Text that doesn't fit gives an empty result rather than a cut message, which would carry a
  // wrong id.
  EXPECT_EQ(lan_format_leave(std::string(200, 'i')), "");  // does not fit its 160 bytes
}

// A roster of eight seats with the longest names and ids the host seats
// fits both update forms, and reads back as sent.
TEST_F(LanProto, full_roster_round_trips_through_both_update_forms) {
  ZqLanLobbyState s;
  s.slot_count = 8;
  s.host_slot = 3;
  s.started = true;
  // Above 2147483647, so reading the id as a signed number would saturate and fail the comparison.
  s.session_id = 4000000000u;
  ZqLanSeatBios bios[kZqLanMaxSeats];
  for (int i = 0; i < 8; i++) {
    s.names[i] = std::string(63, (char)('a' + i));
    s.ids[i] = std::string(63, (char)('A' + i));
    // Odd seats are known, and seats 0, 3 and 6 can run OpenBIOS. SCPH-1001 is set for all, so the
    // both-zero rule never alters what was sent: seat 1 goes out as {1, 1, 0, 1} and must return
    // the same.
    bios[i] = {i % 2, 1, i % 3 == 0 ? 1 : 0, 1};
  }
  zq_np_lan_sync_legacy_names(s);
  const std::string u3 = lan_format_update3(s), u4 = lan_format_update4(s, bios);
  ASSERT_FALSE(u3.empty());
  ASSERT_FALSE(u4.empty());
  // Ids and names alone make 8 x 128 = 1,024 bytes with their line feeds. The size must stay below
  // the receive buffer, or the last seats would be lost.
  EXPECT_LT(u3.size(), kLanServiceRecv);
  EXPECT_LT(u4.size(), kLanServiceRecv);
  ZqLanLobbyState r3, r4;
  ZqLanSeatBios got[kZqLanMaxSeats];
  ASSERT_TRUE(lan_parse_update3(u3, &r3));
  ASSERT_TRUE(lan_parse_update4(u4, &r4, got));
  for (const ZqLanLobbyState* r : {&r3, &r4}) {
    EXPECT_EQ(r->slot_count, 8);
    EXPECT_EQ(r->host_slot, 3);
    EXPECT_TRUE(r->started);
    EXPECT_EQ(r->session_id, 4000000000u);
    for (int i = 0; i < 8; i++) {
      EXPECT_EQ(r->names[i], s.names[i]);
      EXPECT_EQ(r->ids[i], s.ids[i]);
    }
  }
  // Even seats were sent with other bits set but known 0, so they must come back with nothing set.
  for (int i = 0; i < 8; i++) EXPECT_TRUE(same(got[i], bios[i].known ? bios[i] : kZqLanSeatBiosUnknown)) << i;
}

TEST_F(LanProto, join_message_carries_the_offer_lines) {
  // The folder doesn't exist, so no SCPH-1001 image is found there and the offer is OpenBIOS only:
  // token openbios, then 1 and 0.
  FakeBios::install(fs::temp_directory_path() / "no-such-lobby-folder");
  EXPECT_EQ(lan_format_join("id", "Ann", "pw"), "VESK3 JOIN\nid\nAnn\npw\nopenbios\n1\n0\n");
  EXPECT_EQ(lan_format_join("id", std::string(500, 'n'), "pw"), "");  // beyond 448 bytes
}

}  // namespace
