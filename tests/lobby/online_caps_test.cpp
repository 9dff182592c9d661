// Match settings and the session BIOS agreement in one process: the settled
// BIOS over the members' and the local offers, the match_caps member written
// and read back (clamps, defaults, the language filter, dropped BIOS names),
// the ready text with and without an offer, the offer setter, and the start
// and set_match_caps texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "online_test_support.h"
#include "psx-runtime/lobby/lobby_internal.h"

using namespace online_test;

namespace {

// The client's state is one global record, g_lc, which the tests also write directly; the reset on
// both sides keeps one test's lobby, offer and settings out of the next.
class OnlineCaps : public ::testing::Test {
 protected:
  void SetUp() override { lobby_online_reset(); }
  void TearDown() override { lobby_online_reset(); }
};

// Builds an offer that is marked valid; tests that need one that is not write the record out
// themselves.
PsxLobbyBiosOffer offer(int can_openbios, int can_scph1001, int prefer_openbios) {
  return PsxLobbyBiosOffer{1, can_openbios, can_scph1001, prefer_openbios};
}

// Builds a lobby member with an id but no display name. A null offer leaves offer_valid at 0,
// which stands for a player who has not told what they can run.
PsxLobbyMember member(int slot, const char* id, const PsxLobbyBiosOffer* o) {
  PsxLobbyMember m{};
  m.slot = slot;
  std::strcpy(m.player_id, id);
  if (o) {
    m.offer_valid = 1;
    m.can_openbios = o->can_openbios;
    m.can_scph1001 = o->can_scph1001;
    m.prefer_openbios = o->prefer_openbios;
  }
  return m;
}

// Settles over the current state and returns the token. The buffer starts as "x", so a call that
// wrote nothing would not pass for an empty answer.
std::string settle() {
  char out[16] = "x";
  EXPECT_EQ(psx_lobby_settle_session_bios(out, sizeof out), 0);
  return out;
}

// A lobby of host p0 and guest p1; the local player is the host or the guest.
void lobby_of(bool local_is_host, const PsxLobbyBiosOffer* host, const PsxLobbyBiosOffer* guest) {
  // The local id has to match one of the two members, since the same player appears both in the
  // member list and through the local offer set at the end.
  std::strcpy(g_lc.player_id, local_is_host ? "p0" : "p1");
  std::strcpy(g_lc.host_player_id, "p0");
  g_lc.in_lobby = 1;
  g_lc.is_host = local_is_host ? 1 : 0;
  g_lc.members[0] = member(0, "p0", host);
  g_lc.members[1] = member(1, "p1", guest);
  g_lc.member_count = 2;
  const PsxLobbyBiosOffer* local = local_is_host ? host : guest;
  // The local offer equals the one in the local player's member record, so the two sources cannot
  // disagree; null clears it.
  psx_lobby_set_bios_offer(local);
}

// The retail BIOS is chosen when all known members can run it and the host does not prefer
// openbios. A member without an offer counts as unable to run it, so one silent guest is enough to
// bring the answer to "openbios".
TEST_F(OnlineCaps, the_session_bios_settles_over_every_offer) {
  const PsxLobbyBiosOffer both_scph = offer(1, 1, 0), prefers_open = offer(1, 1, 1), open_only = offer(1, 0, 1);
  struct Row {
    const char* name;
    const PsxLobbyBiosOffer* host;
    const PsxLobbyBiosOffer* guest;
    const char* expected;
  };
  const Row rows[] = {
      {"both can run scph1001, no preference", &both_scph, &both_scph, "scph1001"},
      {"guest prefers openbios, host too", &prefers_open, &prefers_open, "openbios"},
      {"the host's scph1001 wins over the guest's preference", &both_scph, &prefers_open, "scph1001"},
      {"guest without an offer", &both_scph, nullptr, "openbios"},
      {"guest that cannot run scph1001", &both_scph, &open_only, "openbios"},
  };
  for (const Row& r : rows) {
    // Host and guest settle on their own machines, so the same pair of offers must give the same
    // token from either side.
    for (bool local_is_host : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (local_is_host ? " (settled by the host)" : " (settled by the guest)"));
      lobby_online_reset();
      lobby_of(local_is_host, r.host, r.guest);
      EXPECT_EQ(settle(), r.expected);
    }
  }
  // Nobody at all, and no offer: nobody is known to run the retail BIOS.
  lobby_online_reset();
  EXPECT_EQ(settle(), "openbios");
  // Alone with an offer that runs it.
  psx_lobby_set_bios_offer(&both_scph);
  EXPECT_EQ(settle(), "scph1001");
  // Members without id and name do not count.
  g_lc.members[0] = PsxLobbyMember{};
  // The blank record has no offer; if it counted as a member, the answer would fall back to
  // "openbios".
  g_lc.member_count = 1;
  EXPECT_EQ(settle(), "scph1001");

  // "scph1001" needs nine bytes with its terminator, so eight are too few, and the call fails
  // instead of cutting the name.
  char small[8];
  EXPECT_EQ(psx_lobby_settle_session_bios(small, sizeof small), -1);
  EXPECT_EQ(psx_lobby_settle_session_bios(nullptr, 16), -1);
}

TEST_F(OnlineCaps, the_offer_setter_keeps_a_runnable_bios_and_null_clears_it) {
  // An offer that can run nothing has can_openbios raised to 1 by the setter, so a valid local
  // offer leaves at least one BIOS to settle on. The preference passes through unchanged.
  const PsxLobbyBiosOffer neither = offer(0, 0, 1);
  psx_lobby_set_bios_offer(&neither);
  const PsxLobbyBiosOffer kept = psx_lobby_bios_offer();
  EXPECT_EQ(kept.valid, 1);
  EXPECT_EQ(kept.can_openbios, 1);
  EXPECT_EQ(kept.can_scph1001, 0);
  EXPECT_EQ(kept.prefer_openbios, 1);
  psx_lobby_set_bios_offer(nullptr);
  EXPECT_EQ(psx_lobby_bios_offer().valid, 0);
  const PsxLobbyBiosOffer invalid{0, 0, 0, 0};
  psx_lobby_set_bios_offer(&invalid);
  EXPECT_EQ(psx_lobby_bios_offer().can_openbios, 0) << "an offer that is not valid is kept as it is";
}

// Starts from the reset values, so a field not set here keeps its default and the expected text
// can be written out in full. The fields set differ from what an empty match_caps object reads as,
// which lets the round trip show a lost one.
PsxLobbyMatchCaps sample_caps() {
  PsxLobbyMatchCaps c = lobby_match_caps_reset_values();
  c.valid = 1;
  c.aspect_num = 16;
  c.aspect_den = 9;
  c.turbo_loads = 1;
  c.auto_skip_fmv = 1;
  c.input_delay = 3;
  c.input_prediction = 8;
  c.force_turn = 1;
  c.rollback = 1;
  std::strcpy(c.language, "pt-BR");
  std::strcpy(c.session_bios, "scph1001");
  return c;
}

TEST_F(OnlineCaps, the_match_caps_member_is_written_exactly_and_reads_back) {
  const PsxLobbyMatchCaps c = sample_caps();
  // The text starts with a comma because it is meant to follow another key inside an object; the
  // dispatch below puts it right after the op.
  const std::string member = lobby_caps_member_json(c);
  EXPECT_EQ(member,
            ",\"match_caps\":{\"v\":1,\"aspect_num\":16,\"aspect_den\":9,\"turbo_loads\":true,\"bios_hle\":false,"
            "\"fast_boot\":false,\"auto_skip_fmv\":true,\"input_delay\":3,\"input_prediction\":8,"
            "\"force_input_relay\":false,\"force_turn\":true,\"rollback\":true,\"multitap_analog\":false,"
            "\"language\":\"pt-BR\",\"session_bios\":\"scph1001\"}");
  dispatch("{\"op\":\"lobby_update\"" + member + "}");
  const PsxLobbyMatchCaps back = psx_lobby_match_caps();
  // The comparison is over raw bytes, so it also covers what lies behind the terminators of the
  // two strings.
  EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0) << "every field survives the round trip";

  PsxLobbyMatchCaps invalid = c;
  invalid.valid = 0;
  EXPECT_EQ(lobby_caps_member_json(invalid), "") << "settings that are not valid are not written";

  struct LanguageRow {
    const char* stored;
    const char* written;
  };
  // Letters, digits, "-" and "_" are kept and other bytes dropped, so a quote in the language
  // cannot end the JSON string early. "ja_JP.utf8" loses its dot, "é-ü" keeps just the hyphen, and
  // an empty language is written as "en".
  for (const LanguageRow& r : {LanguageRow{"", "en"}, LanguageRow{"\"}; x", "x"}, LanguageRow{"ja_JP.utf8", "ja_JPutf8"},
                               LanguageRow{"é-ü", "-"}, LanguageRow{"abcdefghijklmno", "abcdefghijklmno"}}) {
    PsxLobbyMatchCaps l = c;
    lan_copy_field(l.language, sizeof l.language, r.stored);
    EXPECT_NE(lobby_caps_member_json(l).find(std::string("\"language\":\"") + r.written + "\""), std::string::npos)
        << r.stored;
  }
  // A BIOS name outside the two session tokens is written as an empty string, while the rest of
  // the settings still go out.
  PsxLobbyMatchCaps other_bios = c;
  std::strcpy(other_bios.session_bios, "scph7502");
  EXPECT_NE(lobby_caps_member_json(other_bios).find("\"session_bios\":\"\""), std::string::npos);
}

// Reading holds input_delay to 0..20 and input_prediction to 2..16: 50 becomes 20, -3 becomes 0, 1
// becomes 2, and 99999999999, too big for 32 bits, becomes 16. Absent keys read as delay 2,
// prediction 4, bios_hle 1 and aspect_num 4. A value of the wrong type counts as absent, so the
// number 0 for bios_hle still gives 1.
TEST_F(OnlineCaps, reading_match_caps_clamps_defaults_and_keeps_settings_on_a_bad_member) {
  struct Row {
    const char* name;
    const char* caps;
    int delay, prediction, bios_hle, aspect_num;
    const char* session_bios;
  };
  const Row rows[] = {
      {"delay 50", R"({"input_delay":50})", 20, 4, 1, 4, ""},
      {"prediction 1", R"({"input_prediction":1})", 2, 2, 1, 4, ""},
      {"no delay key", R"({"v":9})", 2, 4, 1, 4, ""},
      {"negative delay, huge prediction", R"({"input_delay":-3,"input_prediction":99999999999})", 0, 16, 1, 4, ""},
      {"wrong types read as absent", R"({"input_delay":"9","bios_hle":0,"aspect_num":2.5})", 2, 4, 1, 4, ""},
      {"bios_hle false and another BIOS", R"({"bios_hle":false,"session_bios":"scph5501","aspect_num":21})", 2, 4,
       0, 21, ""},
      {"openbios", R"({"session_bios":"openbios"})", 2, 4, 1, 4, "openbios"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    lobby_online_reset();
    dispatch(std::string(R"({"op":"lobby_update","match_caps":)") + r.caps + "}");
    const PsxLobbyMatchCaps c = psx_lobby_match_caps();
    EXPECT_EQ(c.valid, 1);
    EXPECT_EQ(c.input_delay, r.delay);
    EXPECT_EQ(c.input_prediction, r.prediction);
    EXPECT_EQ(c.bios_hle, r.bios_hle);
    EXPECT_EQ(c.aspect_num, r.aspect_num);
    EXPECT_STREQ(c.session_bios, r.session_bios);
  }
  // Not an object, or too long: the settings stay.
  lobby_online_reset();
  // A delay of 7 differs from the default of 2, so finding 7 afterwards shows that the bad member
  // was skipped whole and not read as an empty object.
  dispatch(R"({"op":"lobby_update","match_caps":{"input_delay":7}})");
  for (const std::string& bad : {std::string("[1]"), std::string("\"x\""),
                                 "{\"language\":\"" + std::string(1100, 'a') + "\"}"}) {
    dispatch(R"({"op":"lobby_update","match_caps":)" + bad + "}");
    EXPECT_EQ(psx_lobby_match_caps().input_delay, 7) << bad.substr(0, 20);
  }
  // Leaving returns them to the reset values.
  psx_lobby_leave();
  const PsxLobbyMatchCaps reset = psx_lobby_match_caps();
  const PsxLobbyMatchCaps expected = lobby_match_caps_reset_values();
  EXPECT_EQ(std::memcmp(&reset, &expected, sizeof reset), 0);
}

TEST_F(OnlineCaps, members_offers_are_read_from_their_slots) {
  std::strcpy(g_lc.player_id, "p1");
  // An offer without can_openbios reads as able to run it (slot 0), while a missing can_scph1001
  // reads as unable (slot 1). An explicit false stays false here, unlike in the local setter. A
  // text in place of the object (slot 2) and the oversized object (slot 3) leave the member
  // without a valid offer, but the member itself is still listed.
  dispatch(R"({"op":"lobby_update","slots":[
      {"slot":0,"player_id":"p0","bios_offer":{"v":1,"prefer":"openbios","can_scph1001":true}},
      {"slot":1,"player_id":"p1","bios_offer":{"prefer":"scph1001","can_openbios":false}},
      {"slot":2,"player_id":"p2","bios_offer":"openbios"},
      {"slot":3,"player_id":"p3","bios_offer":{"prefer":"openbios-x","pad":")" + std::string(600, 'z') + R"("}}]})");
  ASSERT_EQ(psx_lobby_member_count(), 4);
  struct Want {
    int valid, can_open, can_scph, prefer_open;
  };
  const Want want[] = {{1, 1, 1, 1}, {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  for (int i = 0; i < 4; i++) {
    PsxLobbyMember m;
    ASSERT_EQ(psx_lobby_member_get(i, &m), 1);
    EXPECT_EQ(m.offer_valid, want[i].valid) << i;
    EXPECT_EQ(m.can_openbios, want[i].can_open) << i;
    EXPECT_EQ(m.can_scph1001, want[i].can_scph) << i;
    EXPECT_EQ(m.prefer_openbios, want[i].prefer_open) << i;
  }
}

// The checks read the queued texts, so the queue is emptied between the steps by setting
// send_count to 0; otherwise a later comparison would also see the earlier texts.
TEST_F(OnlineCaps, ready_start_and_set_match_caps_texts) {
  AdoptedPair pair(false);
  lobby_of(true, nullptr, nullptr);
  // set_ready without and with a valid offer.
  ASSERT_EQ(psx_lobby_set_ready(1), 0);
  // prefer_openbios 0 goes out as the name "scph1001" under "prefer", not as a flag.
  const PsxLobbyBiosOffer mine = offer(1, 1, 0);
  psx_lobby_set_bios_offer(&mine);
  ASSERT_EQ(psx_lobby_set_ready(0), 0);
  EXPECT_EQ(queued_texts(),
            (std::vector<std::string>{
                "{\"op\":\"set_ready\",\"ready\":true}",
                "{\"op\":\"set_ready\",\"ready\":false,\"bios_offer\":{\"v\":1,\"prefer\":\"scph1001\",\"can_openbios\":"
                "true,\"can_scph1001\":true}}"}));
  g_lc.send_count = 0;

  // A start with settings lacking a BIOS sends the settled one; the guest p1
  // has no offer, so it is "openbios".
  PsxLobbyMatchCaps c = sample_caps();
  c.session_bios[0] = '\0';
  ASSERT_EQ(psx_lobby_request_start(&c), 0);
  ASSERT_EQ(queued_texts().size(), 1u);
  EXPECT_NE(queued_texts()[0].find("\"session_bios\":\"openbios\""), std::string::npos) << queued_texts()[0];
  // The start also stores the settings with the settled BIOS locally, so the host plays by the
  // same record it sent.
  EXPECT_STREQ(psx_lobby_match_caps().session_bios, "openbios");
  EXPECT_STREQ(c.session_bios, "") << "the caller's record is not changed";
  g_lc.send_count = 0;
  // A start without settings sends the bare op and no match_caps member.
  ASSERT_EQ(psx_lobby_request_start(nullptr), 0);
  EXPECT_EQ(queued_texts(), std::vector<std::string>{"{\"op\":\"start\"}"});
  g_lc.send_count = 0;

  // set_match_caps: the host's valid settings only; a both-zero record is
  // written as it is.
  PsxLobbyMatchCaps zero{};
  zero.valid = 1;
  ASSERT_EQ(psx_lobby_set_match_caps(&zero), 0);
  EXPECT_EQ(queued_texts(),
            std::vector<std::string>{
                "{\"op\":\"set_match_caps\",\"match_caps\":{\"v\":1,\"aspect_num\":0,\"aspect_den\":0,\"turbo_loads\":"
                "false,\"bios_hle\":false,\"fast_boot\":false,\"auto_skip_fmv\":false,\"input_delay\":0,"
                "\"input_prediction\":0,\"force_input_relay\":false,\"force_turn\":false,\"rollback\":false,"
                "\"multitap_analog\":false,\"language\":\"en\",\"session_bios\":\"\"}}"});
  EXPECT_EQ(psx_lobby_match_caps().aspect_den, 0);
  g_lc.send_count = 0;
  // Three refusals follow: settings not marked valid, null, and a caller who is not the host. None
  // of them may leave a text in the queue.
  PsxLobbyMatchCaps not_valid = sample_caps();
  not_valid.valid = 0;
  EXPECT_EQ(psx_lobby_set_match_caps(&not_valid), -1);
  EXPECT_EQ(psx_lobby_set_match_caps(nullptr), -1);
  g_lc.is_host = 0;
  EXPECT_EQ(psx_lobby_set_match_caps(&zero), -1);
  EXPECT_TRUE(queued_texts().empty());
}

}  // namespace
