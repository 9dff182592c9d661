// The online lobby protocol in one process: the exact texts of the
// operations (escaping, defaults, length limits, the full queue), signals
// written at once on an open socket, the replies and the lobby state they
// keep (launch decisions, endpoint rules, relay rewrite, TURN lifetime,
// signal queue, error codes), and hostile replies that must change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "online_test_support.h"

using namespace online_test;

namespace {

// The client under test keeps its state in globals such as g_lc, so each test starts from a reset
// and leaves one behind. Without it a display name, a lobby or a queued text from one test would
// show up in the next one's expectations.
class OnlineProto : public ::testing::Test {
 protected:
  void SetUp() override { lobby_online_reset(); }
  void TearDown() override { lobby_online_reset(); }
};

// In a lobby as host or guest, with the local player id p1.
void enter_lobby(bool host, const char* lobby_id = "L1") {
  // Membership is written straight into g_lc, with no connection and no reply. The roster,
  // join.valid and the host's player id are left alone, so a test that needs them dispatches a
  // reply as well. The copies are unbounded: lobby_id has to fit its field.
  std::strcpy(g_lc.player_id, "p1");
  g_lc.in_lobby = 1;
  g_lc.is_host = host ? 1 : 0;
  std::strcpy(g_lc.join.lobby_id, lobby_id);
}

// ---- Operation texts ---------------------------------------------------------------

TEST_F(OnlineProto, operation_texts_defaults_escaping_and_refusals) {
  // One operation on a fresh client with a connection: what it returns and which texts it leaves
  // in the queue, in order. A refused operation lists no texts.
  struct Row {
    const char* name;
    // Does its own setup, since the state is reset before each row. A row that makes two calls
    // returns their sum.
    std::function<int()> op;
    int rc;
    std::vector<std::string> texts;
  };
  // Given in upper case and expected in lower case, so the create row also shows that the
  // fingerprint is normalized before it is sent.
  const std::string fp_upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  const std::string fp_lower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  // The two length rows go over the limit through the whole text, not the one long value: 1,500
  // characters of name are below 1,535, and the other keys and defaults push the message past it.
  // Likewise 1,000 characters of password with a limit of 1,023.
  const std::vector<Row> rows = {
      {"create with every value",
       [&] {
         // The quotes and the backslash in the name each have to come out with a backslash in
         // front, or the value would break out of its JSON string.
         psx_lobby_set_display_name("Ann \"the\" Host\\");
         psx_lobby_set_disc_fp(fp_upper.c_str());
         psx_lobby_set_max_slots(4);
         return psx_lobby_create("Room\t1\n", "Demo", "1.2", "p\"w", "10.0.0.5:7001", nullptr);
       },
       0,
       {"{\"op\":\"create\",\"name\":\"Room\\t1\\n\",\"game_name\":\"Demo\",\"game_version\":\"1.2\","
        "\"password\":\"p\\\"w\",\"max_slots\":4,\"host_bind\":\"10.0.0.5:7001\",\"display_name\":\"Ann "
        "\\\"the\\\" Host\\\\\",\"disc_fp\":\"" +
        fp_lower + "\"}"}},
      {"create with defaults", [] { return psx_lobby_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
       0,
       {"{\"op\":\"create\",\"name\":\"Lobby\",\"game_name\":\"Game\",\"game_version\":\"0.1.0\",\"password\":\"\","
        "\"max_slots\":2,\"host_bind\":\"0.0.0.0:7777\",\"display_name\":\"Host\",\"disc_fp\":\"\"}"}},
      {"create with the stored game and control characters left out",
       [] {
         // The stored identity fills in for the empty game arguments below. The row before stores
         // nothing and gets "Game" and "0.1.0" instead.
         psx_lobby_set_game_identity("Stored", "3.0");
         // The literal is split because a hex escape takes in as many hex digits as follow it:
         // "\x01b" would be one character. The characters 0x01 and 0x1F disappear from the text,
         // while the carriage return is kept as an escape.
         return psx_lobby_create("a\x01" "b\x1f" "c\r", "", "", "", "", nullptr);
       },
       0,
       {"{\"op\":\"create\",\"name\":\"abc\\r\",\"game_name\":\"Stored\",\"game_version\":\"3.0\",\"password\":\"\","
        "\"max_slots\":2,\"host_bind\":\"0.0.0.0:7777\",\"display_name\":\"Host\",\"disc_fp\":\"\"}"}},
      {"create longer than 1,535 characters",
       [] { return psx_lobby_create(std::string(1500, 'n').c_str(), nullptr, nullptr, nullptr, nullptr, nullptr); },
       -1,
       {}},
      {"join with defaults", [] { return psx_lobby_join("L7", "pw", nullptr); }, 0,
       {"{\"op\":\"join\",\"lobby_id\":\"L7\",\"password\":\"pw\",\"guest_bind\":\"0.0.0.0:7778\",\"display_name\":"
        "\"Guest\",\"game_name\":\"\",\"game_version\":\"0.1.0\",\"disc_fp\":\"\"}"}},
      {"join without a lobby id", [] { return psx_lobby_join(nullptr, "pw", nullptr); }, -1, {}},
      {"join longer than 1,023 characters",
       [] { return psx_lobby_join("L7", std::string(1000, 'p').c_str(), nullptr); }, -1, {}},
      {"leave", [] { return psx_lobby_leave(); }, 0, {"{\"op\":\"leave\"}"}},
      {"kick",
       [] {
         enter_lobby(true);
         return psx_lobby_kick(3);
       },
       0,
       {"{\"op\":\"kick\",\"slot\":3}"}},
      {"kick seat 8",
       [] {
         // Seats run from 0 to 7, so 8 is the first number past the end. The caller is a connected
         // host, which leaves the seat as the reason for the refusal.
         enter_lobby(true);
         return psx_lobby_kick(8);
       },
       -1,
       {}},
      {"kick as a guest",
       [] {
         // Connected, in a lobby and naming a valid seat: what is missing here is the host flag.
         enter_lobby(false);
         return psx_lobby_kick(1);
       },
       -1,
       {}},
      {"move",
       [] {
         enter_lobby(true);
         return psx_lobby_move_member(1, 2);
       },
       0,
       {"{\"op\":\"move\",\"from_slot\":1,\"to_slot\":2}"}},
      {"move to the same seat or beyond 7",
       [] {
         // Each call answers -1, so the sum of -2 proves that both were refused. One accepted move
         // would give -1.
         enter_lobby(true);
         return psx_lobby_move_member(2, 2) + psx_lobby_move_member(1, 8);
       },
       -2,
       {}},
      {"ready and not ready",
       [] {
         enter_lobby(false);
         return psx_lobby_set_ready(1) + psx_lobby_set_ready(0);
       },
       0,
       {"{\"op\":\"set_ready\",\"ready\":true}", "{\"op\":\"set_ready\",\"ready\":false}"}},
      {"ready outside a lobby", [] { return psx_lobby_set_ready(1); }, -1, {}},
      {"start",
       [] {
         enter_lobby(true);
         // Without settings the text is the bare operation, with no match_caps key in it.
         return psx_lobby_request_start(nullptr);
       },
       0,
       {"{\"op\":\"start\"}"}},
      {"start as a guest",
       [] {
         enter_lobby(false);
         return psx_lobby_request_start(nullptr);
       },
       -1,
       {}},
      {"signal queued before the socket opens",
       [] {
         // The quote in the lobby id checks that the id is escaped too, not just the signal text.
         enter_lobby(false, "L\"9");
         return psx_lobby_send_signal(3, 1, "a=candidate \"x\"\n");
       },
       0,
       {"{\"op\":\"signal\",\"lobby_id\":\"L\\\"9\",\"to_player_id\":\"\",\"type\":3,\"flag\":1,\"text\":\"a=candidate "
        "\\\"x\\\"\\n\"}"}},
      {"signal too long for a queue slot",
       [] {
         enter_lobby(false);
         // The length is a refusal here because the text would have to wait in a queue slot. On an
         // open socket a signal of 5,000 characters is accepted and cut instead.
         return psx_lobby_send_signal(1, 0, std::string(2100, 'a').c_str());
       },
       -1,
       {}},
      {"signal outside a lobby", [] { return psx_lobby_send_signal(1, 0, "x"); }, -1, {}},
      {"TURN credentials", [] { return psx_lobby_request_turn_credentials(); }, 0,
       {"{\"op\":\"get_turn_credentials\"}"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // SetUp covers the first row alone. The first row stores four slots and a display name, for
    // example, and the second expects the defaults of 2 and "Host". The reset comes before the
    // pair, as it would otherwise undo the connection the pair sets up.
    lobby_online_reset();
    // With false the connection counts as present but not yet open, so accepted texts stay in the
    // queue where queued_texts can read them.
    AdoptedPair pair(false);
    EXPECT_EQ(r.op(), r.rc);
    // Compared for refused rows too: an empty list shows that a refusal left nothing half queued.
    EXPECT_EQ(queued_texts(), r.texts);
  }
}

TEST_F(OnlineProto, without_a_connection_operations_are_refused_and_leave_waits_in_the_queue) {
  // Host and in a lobby, so that the missing connection is what the refusals below have in common.
  enter_lobby(true);
  EXPECT_EQ(psx_lobby_create("R", "G", "1", "", "", nullptr), -1);
  EXPECT_EQ(psx_lobby_join("L1", "", ""), -1);
  EXPECT_EQ(psx_lobby_kick(1), -1);
  EXPECT_EQ(psx_lobby_move_member(1, 2), -1);
  EXPECT_EQ(psx_lobby_set_ready(1), -1);
  EXPECT_EQ(psx_lobby_request_start(nullptr), -1);
  EXPECT_EQ(psx_lobby_send_signal(1, 0, "x"), -1);
  EXPECT_EQ(psx_lobby_request_turn_credentials(), -1);
  // Leave is the exception: it answers 0 and queues its text even with no connection. The
  // comparison after it also proves that the eight refused calls queued nothing.
  EXPECT_EQ(psx_lobby_leave(), 0);
  EXPECT_EQ(queued_texts(), std::vector<std::string>{"{\"op\":\"leave\"}"});
}

TEST_F(OnlineProto, a_full_queue_refuses_the_operation_and_leave_still_answers_0) {
  AdoptedPair pair(false);
  enter_lobby(true);
  // Eight texts fill the queue. The socket is not open, so nothing drains it and the next
  // operation finds no room.
  for (int i = 0; i < 8; i++) ASSERT_EQ(psx_lobby_set_ready(i & 1), 0);
  EXPECT_EQ(psx_lobby_set_ready(1), -1);
  EXPECT_EQ(psx_lobby_kick(1), -1);
  EXPECT_EQ(psx_lobby_request_start(nullptr), -1);
  EXPECT_EQ(psx_lobby_send_signal(1, 0, "x"), -1);
  EXPECT_EQ(psx_lobby_request_turn_credentials(), -1);
  EXPECT_EQ(g_lc.turn.requested, 0) << "a request that was not queued is not outstanding";
  // A 0 from leave does not tell the caller that its text was queued: the count stays at 8.
  // Leaving is a local matter first and must not fail because the queue is full.
  EXPECT_EQ(psx_lobby_leave(), 0);
  EXPECT_EQ(g_lc.send_count, 8);
}

TEST_F(OnlineProto, an_open_socket_writes_at_once_and_signals_pass_queued_only_texts) {
  // With true the socket is open, and next_text reads what arrives at the other end.
  AdoptedPair pair(true);
  enter_lobby(true);
  ASSERT_EQ(psx_lobby_request_turn_credentials(), 0);  // queued only
  EXPECT_EQ(g_lc.send_count, 1);
  // The signal goes straight to the socket although the credential request has been waiting
  // longer. A signal can therefore overtake a queued text, and the order between the two kinds is
  // not guaranteed.
  ASSERT_EQ(psx_lobby_send_signal(1, 0, "v=0"), 0);
  EXPECT_EQ(pair.next_text(), "{\"op\":\"signal\",\"lobby_id\":\"L1\",\"to_player_id\":\"\",\"type\":1,\"flag\":0,\"text\":\"v=0\"}");
  // The kick joins the queue behind the waiting request and then the queue is written out, so the
  // request arrives first.
  ASSERT_EQ(psx_lobby_kick(2), 0);  // writes the queue in order
  EXPECT_EQ(pair.next_text(), "{\"op\":\"get_turn_credentials\"}");
  EXPECT_EQ(pair.next_text(), "{\"op\":\"kick\",\"slot\":2}");
  EXPECT_EQ(g_lc.send_count, 0);

  // The escaped signal text keeps at most 4,094 characters, ending before
  // the first character, escape pair or UTF-8 sequence that does not fit.
  struct Cut {
    // The signal as the caller passes it, before escaping.
    std::string text;
    // What may stand between the quotes of the "text" value, already escaped and cut.
    std::string escaped;
  };
  // The limit counts bytes after escaping. 2,048 quotes would become 4,096 bytes, so 2,047 pairs,
  // exactly 4,094, are kept. The two-byte é after 4,093 letters would end at 4,095 and is dropped
  // whole; after 4,092 letters it ends at 4,094 and stays.
  const Cut cuts[] = {
      {std::string(5000, 'a'), std::string(4094, 'a')},
      {std::string(2048, '"'), [] {
         std::string s;
         for (int i = 0; i < 2047; i++) s += "\\\"";
         return s;
       }()},
      {std::string(4093, 'a') + "\xC3\xA9", std::string(4093, 'a')},
      {std::string(4092, 'a') + "\xC3\xA9", std::string(4092, 'a') + "\xC3\xA9"},
  };
  for (const Cut& c : cuts) {
    ASSERT_EQ(psx_lobby_send_signal(4, 0, c.text.c_str()), 0);
    EXPECT_EQ(pair.next_text(), "{\"op\":\"signal\",\"lobby_id\":\"L1\",\"to_player_id\":\"\",\"type\":4,\"flag\":0,\"text\":\"" +
                                    c.escaped + "\"}");
  }
}

TEST_F(OnlineProto, identity_inputs) {
  struct FpRow {
    std::string in;
    std::string kept;
  };
  const std::string hex64(64, 'c');
  const FpRow fps[] = {{hex64, hex64},
                       {std::string(64, 'D'), std::string(64, 'd')},
                       {std::string(63, 'c'), ""},
                       {std::string(65, 'c'), ""},
                       {std::string(63, 'c') + "g", ""}};
  for (const FpRow& r : fps) {
    // A valid fingerprint is stored first, so the empty result of a bad one proves that the old
    // value is cleared and not merely kept. The bad ones are a digit short, a digit long, or hold
    // a letter that is no hex digit.
    psx_lobby_set_disc_fp(hex64.c_str());
    psx_lobby_set_disc_fp(r.in.c_str());
    EXPECT_EQ(std::string(psx_lobby_disc_fp()), r.kept) << r.in;
  }
  psx_lobby_set_disc_fp(nullptr);
  EXPECT_STREQ(psx_lobby_disc_fp(), "");

  // Overlong values are cut, not refused: 80 characters of game name become 63, and 40 of version
  // become 31.
  psx_lobby_set_game_identity(std::string(80, 'g').c_str(), std::string(40, 'v').c_str());
  EXPECT_EQ(std::string(g_lc.game_name), std::string(63, 'g'));
  EXPECT_EQ(std::string(psx_lobby_game_version()), std::string(31, 'v'));
  // The two fields differ when nothing is given: the game name becomes empty, while the version
  // falls back to "0.1.0".
  psx_lobby_set_game_identity(nullptr, "");
  EXPECT_STREQ(g_lc.game_name, "");
  EXPECT_STREQ(psx_lobby_game_version(), "0.1.0");

  psx_lobby_set_display_name("Ann");
  // A null display name is ignored and "Ann" stays, unlike a null fingerprint or game name, which
  // clears the stored value.
  psx_lobby_set_display_name(nullptr);
  EXPECT_STREQ(psx_lobby_display_name(), "Ann");
  psx_lobby_set_display_name(std::string(70, 'n').c_str());
  EXPECT_EQ(std::string(psx_lobby_display_name()), std::string(63, 'n'));

  // The slot count is clamped to 2 through 8 instead of being refused: 1 and -4 become 2, and 9
  // becomes 8.
  for (const auto& [in, out] : std::vector<std::pair<int, int>>{{1, 2}, {2, 2}, {5, 5}, {9, 8}, {-4, 2}}) {
    psx_lobby_set_max_slots(in);
    EXPECT_EQ(g_lobby_max_slots, out) << in;
  }
}

// ---- Replies: welcome, created, joined, lobby_update -----------------------------------

TEST_F(OnlineProto, welcome_takes_the_player_id_and_queues_hello_and_a_credential_request) {
  // The socket stays unopened, so the texts that the welcome triggers can be read from the queue.
  AdoptedPair pair(false);
  psx_lobby_set_display_name("A\"b");
  dispatch(R"({"op":"welcome","player_id":"p-1"})");
  EXPECT_STREQ(psx_lobby_player_id(), "p-1");
  EXPECT_EQ(queued_texts(),
            (std::vector<std::string>{"{\"op\":\"hello\",\"display_name\":\"A\\\"b\"}",
                                      "{\"op\":\"list\",\"game_name\":\"\",\"game_version\":\"0.1.0\"}",
                                      "{\"op\":\"get_turn_credentials\"}"}));
  // Marks the request as outstanding. It is set because the text was really queued; with a full
  // queue it stays 0.
  EXPECT_EQ(g_lc.turn.requested, 1);

  // The stored name has to go for the second half, which shows that hello is left out when there
  // is no name to send.
  lobby_online_reset();
  AdoptedPair again(false);
  dispatch(R"({"op":"welcome","player_id":")" + std::string(50, 'x') + "\"}");
  // The id of 50 characters is cut to 39.
  EXPECT_EQ(std::string(psx_lobby_player_id()), std::string(39, 'x'));
  EXPECT_EQ(queued_texts(), (std::vector<std::string>{"{\"op\":\"list\",\"game_name\":\"\",\"game_version\":\"0.1.0\"}",
                                                     "{\"op\":\"get_turn_credentials\"}"}))
      << "no hello without a name";
  // A missing id empties the field instead of keeping the one from the earlier welcome.
  dispatch(R"({"op":"welcome"})");
  EXPECT_STREQ(psx_lobby_player_id(), "");
}

TEST_F(OnlineProto, created_without_slots_seats_the_local_player_and_names_it_host) {
  // Stands in for a welcome. The client needs its own id here to seat itself and to name itself
  // host.
  std::strcpy(g_lc.player_id, "p1");
  psx_lobby_set_display_name("Ann");
  psx_lobby_set_max_slots(4);
  std::strcpy(g_lc.local_bind, "10.0.0.5:7001");
  // The reply gives no slots, session, host id or counts, so the client fills these in: seat 0,
  // session 1, one player, its own id as host, and the 4 slots set above.
  dispatch(R"({"op":"created","lobby_id":"L5","host_endpoint":"203.0.113.1:7001"})");
  EXPECT_TRUE(psx_lobby_in_lobby());
  EXPECT_TRUE(psx_lobby_is_host());
  const PsxLobbyJoinInfo* j = psx_lobby_join_info();
  EXPECT_EQ(j->valid, 1);
  EXPECT_STREQ(j->lobby_id, "L5");
  EXPECT_EQ(j->session_id, 1);
  EXPECT_EQ(j->local_slot, 0);
  EXPECT_EQ(j->player_count, 1);
  EXPECT_EQ(j->max_slots, 4);
  EXPECT_STREQ(j->bind, "10.0.0.5:7001");
  // Nobody has joined yet, so there is no other side to name.
  EXPECT_STREQ(j->peer, "");
  EXPECT_STREQ(psx_lobby_host_player_id(), "p1");
  ASSERT_EQ(psx_lobby_member_count(), 1);
  PsxLobbyMember m;
  ASSERT_EQ(psx_lobby_member_get(0, &m), 1);
  EXPECT_EQ(m.slot, 0);
  EXPECT_STREQ(m.player_id, "p1");
  EXPECT_STREQ(m.display_name, "Ann");
  EXPECT_EQ(m.ready, 0);
  EXPECT_EQ(m.offer_valid, 0);
  EXPECT_TRUE(psx_lobby_member_is_host(&m));
  // An index past the roster, a negative index and a null destination all answer 0, so a caller
  // can loop until the first 0.
  EXPECT_EQ(psx_lobby_member_get(1, &m), 0);
  EXPECT_EQ(psx_lobby_member_get(-1, &m), 0);
  EXPECT_EQ(psx_lobby_member_get(0, nullptr), 0);

  // Values sent by the server win over the client's own: the host is no longer the local player's
  // id and the session is 77 instead of 1.
  dispatch(R"({"op":"created","lobby_id":"L6","host_player_id":"server-host","session_id":77})");
  EXPECT_STREQ(psx_lobby_host_player_id(), "server-host");
  EXPECT_EQ(psx_lobby_join_info()->session_id, 77);
}

TEST_F(OnlineProto, joined_and_lobby_update_keep_the_roster_and_the_host_flag) {
  // Seats are matched to the local player by this id, which is how the client finds itself in seat
  // 3 below.
  std::strcpy(g_lc.player_id, "p2");
  std::strcpy(g_lc.local_bind, "10.0.0.6:7002");
  dispatch(R"({"op":"joined","lobby_id":"L1","host_endpoint":"10.0.0.5:7001","guest_endpoint":"10.0.0.6:7002",
              "host_player_id":"p1","slots":[{"slot":0,"player_id":"p1","display_name":"Ann","ready":true},
              {"slot":3,"player_id":"p2","display_name":"Bob","ready":true}]})");
  const PsxLobbyJoinInfo* j = psx_lobby_join_info();
  EXPECT_FALSE(psx_lobby_is_host());
  EXPECT_EQ(j->local_slot, 3);
  EXPECT_EQ(j->player_count, 2);
  EXPECT_EQ(j->max_slots, 2);
  EXPECT_EQ(j->session_id, 1);
  EXPECT_STREQ(j->bind, "10.0.0.6:7002");
  // For a guest the other side is the host's endpoint.
  EXPECT_STREQ(j->peer, "10.0.0.5:7001");
  EXPECT_EQ(psx_lobby_local_ready(), 1);
  EXPECT_EQ(psx_lobby_member_count(), 2);
  // Both seats are ready, yet the answer is 0: the flag is taken from the reply's all_ready, which
  // is absent here, and is not worked out from the seats.
  EXPECT_EQ(psx_lobby_all_ready(), 0);

  // An empty slots list replaces the roster even though player_count says 2. The local player has
  // no seat in it, so its ready flag falls back to 0 as well.
  dispatch(R"({"op":"lobby_update","all_ready":true,"player_count":2,"session_id":9,"slots":[]})");
  EXPECT_EQ(psx_lobby_all_ready(), 1);
  EXPECT_STREQ(j->host_endpoint, "") << "absent endpoints empty the fields";
  EXPECT_EQ(j->session_id, 9);
  EXPECT_EQ(psx_lobby_member_count(), 0);
  EXPECT_EQ(psx_lobby_local_ready(), 0);

  // The host flag follows the comparison of host_player_id with the local id in both directions:
  // "p2" makes the local player host and "p1" in the next reply takes it away again.
  dispatch(R"({"op":"lobby_update","host_player_id":"p2"})");
  EXPECT_TRUE(psx_lobby_is_host()) << "the server names the local player host";
  EXPECT_EQ(j->session_id, 9) << "absent numbers keep their values";
  // Unlike the session number, an absent all_ready is not kept: it was 1 after the previous update
  // and reads as 0 now.
  EXPECT_EQ(psx_lobby_all_ready(), 0);
  dispatch(R"({"op":"lobby_update","host_player_id":"p1"})");
  EXPECT_FALSE(psx_lobby_is_host());
}

TEST_F(OnlineProto, slots_are_read_from_their_own_objects_and_bad_seats_are_skipped) {
  std::strcpy(g_lc.player_id, "p3");
  // A stale seat, so that the 2 expected at the end must come from this reply.
  g_lc.join.local_slot = 5;
  dispatch(R"({"op":"lobby_update","slots":[
      {"slot":99,"player_id":"far","display_name":"Far"},
      {"slot":-1,"player_id":"neg"},
      7, "x", null,
      {"player_id":"pos","display_name":"{"},
      {"slot":2,"player_id":"p3","display_name":"Me \"}\" {","ready":true,"bios_offer":{"player_id":"fake"}},
      {"slot":"4","player_id":"typed"},
      {"slot":4},{"slot":5},{"slot":6},{"slot":7},{"slot":0},{"slot":1}]})");
  // Seats 99 and -1 are skipped, which leaves nine objects with a usable seat. The roster holds
  // eight, so the last one, seat 1, is dropped. Seats are not made unique: 2 and 4 each appear
  // twice.
  ASSERT_EQ(psx_lobby_member_count(), 8);
  PsxLobbyMember m[8];
  // The count asserted above is what guarantees that each of the eight reads fills its entry.
  for (int i = 0; i < 8; i++) psx_lobby_member_get(i, &m[i]);
  EXPECT_STREQ(m[0].player_id, "pos");
  // Only objects count towards the position: "far" is 0, "neg" is 1, the number, the string and
  // the null are passed over, and "pos" is 2.
  EXPECT_EQ(m[0].slot, 2) << "the third object, counted by position";
  EXPECT_STREQ(m[0].display_name, "{");
  // Braces and escaped quotes inside a name must not end the object early, or the ready flag and
  // the seat behind it would be lost.
  EXPECT_STREQ(m[1].display_name, "Me \"}\" {");
  EXPECT_EQ(m[1].slot, 2);
  EXPECT_STREQ(m[2].player_id, "typed");
  EXPECT_EQ(m[2].slot, 4) << "a wrong-typed slot is absent: the position";
  EXPECT_EQ(m[7].slot, 0);
  EXPECT_EQ(psx_lobby_local_ready(), 1);
  // Found through the id "p3" in the object itself. The "fake" id nested in bios_offer must not
  // replace it.
  EXPECT_EQ(psx_lobby_join_info()->local_slot, 2);
}

// ---- Launch, endpoint rules and relay rewrite ---------------------------------------------

TEST_F(OnlineProto, launch_decisions) {
  // State before a launch reply, the reply, and what the client must have decided afterwards.
  struct Row {
    const char* name;
    bool host;
    const char* local_bind;
    // The lobby server's address as the connection sees it. When it is private or loopback, it can
    // replace the host of a relay endpoint.
    const char* peer_addr;
    // The host name from the lobby's URL, which takes the place of a loopback relay host when
    // peer_addr is a public address.
    const char* url_host;
    // The members after "op", without the outer braces.
    std::string reply;
    // Also the expected value of the probe's pause and of signal acceptance, which go with an
    // accepted launch.
    int pending;
    const char* error;
    const char* bind;
    const char* peer;
    const char* host_endpoint;
    // 1 when the reply names a usable relay. Equal host and guest endpoints are treated as a relay
    // for bind and peer, but do not set this.
    int force_input_relay;
  };
  const std::vector<Row> rows = {
      {"host, direct", true, "10.0.0.5:7001", "", "", R"("host_endpoint":"10.0.0.5:7001","guest_endpoint":"10.0.0.6:7002")",
       1, "", "10.0.0.5:7001", "10.0.0.6:7002", "10.0.0.5:7001", 0},
      {"guest, direct", false, "10.0.0.6:7002", "", "",
       R"("host_endpoint":"10.0.0.5:7001","guest_endpoint":"10.0.0.6:7002")", 1, "", "10.0.0.6:7002",
       "10.0.0.5:7001", "10.0.0.5:7001", 0},
      {"guest without a host endpoint", false, "10.0.0.6:7002", "", "", R"("guest_endpoint":"10.0.0.6:7002")", 0,
       "missing_endpoints", "10.0.0.6:7002", "", "", 0},
      {"guest, host endpoint port 0", false, "10.0.0.6:7002", "", "",
       R"("host_endpoint":"10.0.0.5:0","guest_endpoint":"10.0.0.6:7002")", 0, "missing_endpoints", "10.0.0.6:7002",
       "10.0.0.5:0", "10.0.0.5:0", 0},
      {"host of two without a guest endpoint", true, "10.0.0.5:7001", "", "", R"("host_endpoint":"10.0.0.5:7001")", 0,
       "missing_endpoints", "10.0.0.5:7001", "", "10.0.0.5:7001", 0},
      {"host of three", true, "10.0.0.5:7001", "", "", R"("host_endpoint":"10.0.0.5:7001","player_count":3)", 1, "",
       "10.0.0.5:7001", "", "10.0.0.5:7001", 0},
      {"guest of three", false, "10.0.0.6:7002", "", "",
       R"("host_endpoint":"10.0.0.5:7001","guest_endpoint":"10.0.0.6:7002","player_count":3)", 1, "", "0.0.0.0:0",
       "10.0.0.5:7001", "10.0.0.5:7001", 0},
      {"ice_p2p without relay", true, "10.0.0.5:7001", "", "",
       R"("host_endpoint":"10.0.0.5:7001","guest_endpoint":"10.0.0.6:7002","transport":"ice_p2p")", 0,
       "sfu_required", "10.0.0.5:7001", "10.0.0.6:7002", "10.0.0.5:7001", 0},
      {"public relay, private peer address", true, "10.0.0.5:7001", "192.168.1.20", "lobby.example",
       R"("relay_endpoint":"203.0.113.9:5000","transport":"ice_p2p")", 1, "", "0.0.0.0:0", "192.168.1.20:5000",
       "192.168.1.20:5000", 1},
      {"private relay kept", false, "10.0.0.6:7002", "192.168.1.20", "lobby.example",
       R"("relay_endpoint":"10.1.2.3:5000")", 1, "", "0.0.0.0:0", "10.1.2.3:5000", "10.1.2.3:5000", 1},
      {"loopback relay, public peer address", false, "", "198.51.100.7", "lobby.example",
       R"("relay_endpoint":"127.0.0.1:5000")", 1, "", "0.0.0.0:0", "lobby.example:5000", "lobby.example:5000", 1},
      {"relay with port 0 is no relay", true, "10.0.0.5:7001", "192.168.1.20", "",
       R"("relay_endpoint":"203.0.113.9:0","host_endpoint":"10.0.0.5:7001","guest_endpoint":"10.0.0.6:7002")", 1,
       "", "10.0.0.5:7001", "10.0.0.6:7002", "10.0.0.5:7001", 0},
      {"equal endpoints are the server's relay", false, "10.0.0.6:7002", "", "",
       R"("host_endpoint":"198.51.100.1:9000","guest_endpoint":"198.51.100.1:9000")", 1, "", "0.0.0.0:0",
       "198.51.100.1:9000", "198.51.100.1:9000", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    lobby_online_reset();
    enter_lobby(r.host);
    std::strcpy(g_lc.local_bind, r.local_bind);
    std::strcpy(g_lc.peer_addr, r.peer_addr);
    std::strcpy(g_lc.host, r.url_host);
    // Two players unless the reply says otherwise, which is what makes the "host of two" row fail
    // and the "host of three" row pass.
    g_lc.join.player_count = 2;
    // Signals left from the waiting room. An accepted launch discards them so that the session
    // starts with an empty queue; a refused launch must keep all three.
    g_lc.sig_count = 3;
    testing::internal::CaptureStdout();
    dispatch("{\"op\":\"launch\"," + r.reply + "}");
    // The capture ends before the first expectation, since gtest prints failures to standard
    // output and they would be swallowed.
    const std::string out = testing::internal::GetCapturedStdout();
    const PsxLobbyJoinInfo* j = psx_lobby_join_info();
    EXPECT_EQ(psx_lobby_launch_pending(), r.pending);
    EXPECT_STREQ(j->error, r.error);
    EXPECT_STREQ(j->bind, r.bind);
    EXPECT_STREQ(j->peer, r.peer);
    EXPECT_STREQ(j->host_endpoint, r.host_endpoint);
    EXPECT_EQ(g_lc.match_caps.force_input_relay, r.force_input_relay);
    EXPECT_EQ(g_lc.rtt_paused, r.pending);
    EXPECT_EQ(g_lc.sig_accept, r.pending) << "signals for the session are queued from the launch on";
    EXPECT_EQ(g_lc.sig_count, r.pending ? 0 : 3);
    if (std::string(r.error) == "sfu_required") {
      EXPECT_NE(out.find("launch transport=ice_p2p refused"), std::string::npos);
    }
    if (std::string(r.name) == "public relay, private peer address") {
      EXPECT_NE(out.find("psx_lobby: relay_endpoint 203.0.113.9:5000 → 192.168.1.20:5000 (WS peer/host)\n"),
                std::string::npos)
          << out;
    }
  }
  // Valid settings lose force_input_relay when the launch names no relay.
  lobby_online_reset();
  enter_lobby(true);
  std::strcpy(g_lc.local_bind, "10.0.0.5:7001");
  // The rows above start with the flag at 0 after the reset, so they cannot show it being cleared.
  // Here it is set beforehand.
  g_lc.match_caps.valid = g_lc.match_caps.force_input_relay = 1;
  dispatch(R"({"op":"launch","host_endpoint":"10.0.0.5:7001","guest_endpoint":"10.0.0.6:7002"})");
  EXPECT_EQ(g_lc.match_caps.force_input_relay, 0);
  EXPECT_EQ(g_lc.match_caps.valid, 1);
  EXPECT_STREQ(psx_lobby_join_info()->bind, "10.0.0.5:7001");
}

TEST_F(OnlineProto, endpoint_rules) {
  // No port, an empty port and one that does not start with a digit count as zero. The function
  // tests for nothing else: a missing host and 99999 pass. In "a:0:5" the part after the last
  // colon counts.
  const std::pair<const char*, bool> zero_ports[] = {
      {"", true},           {"1.2.3.4", true},   {"1.2.3.4:", true}, {"1.2.3.4:0", true}, {"1.2.3.4:x1", true},
      {"1.2.3.4:00", true}, {"1.2.3.4:7", false}, {":9", false},     {"h:99999", false},  {"a:0:5", false}};
  for (const auto& [ep, zero] : zero_ports) EXPECT_EQ(endpoint_port_is_zero(ep), zero) << ep;
  // The bounds of the three private ranges, with 172.16 through 172.31 in the middle one. The
  // whole string has to be a dotted address with parts up to 255, so a trailing letter or a port
  // makes it fail. Loopback does not count as private.
  const std::pair<const char*, bool> private_hosts[] = {
      {"10.0.0.1", true},       {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.32.0.1", false},
      {"172.15.0.1", false},    {"192.168.0.1", true}, {"192.169.0.1", false},   {"10.0.0.256", false},
      {"10.0.0.1x", false},     {"10.0.0", false},     {"", false},              {"127.0.0.1", false},
      {"10.0.0.1:5", false}};
  for (const auto& [host, priv] : private_hosts) EXPECT_EQ(lobby_host_is_private_ipv4(host), priv) << host;
  // "127.9" passes although it is not a full dotted address, while "localhost" has to match as a
  // whole.
  const std::pair<const char*, bool> loopback_hosts[] = {
      {"::1", true}, {"127.0.0.1", true}, {"127.9", true}, {"localhost", true}, {"localhost.x", false}, {"::2", false}};
  for (const auto& [host, lo] : loopback_hosts) EXPECT_EQ(lobby_host_is_loopback(host), lo) << host;

  // The function edits the endpoint in place and answers 1 when it changed it, 0 when it left it,
  // and -1 when the new text does not fit.
  struct Rewrite {
    const char* relay;
    const char* peer_addr;
    const char* url_host;
    int rc;
    const char* result;
  };
  // With ":5000" behind it this needs 76 bytes including the terminator, more than the 64 of the
  // buffer below. The endpoint must then stay as it was, not be cut.
  const std::string long_host(70, 'h');
  // A private or loopback peer address replaces a public relay host, and a relay that is already
  // private is kept. A loopback relay takes the URL's host, unless that is loopback as well. A
  // port of 70000, an empty relay host or a result equal to the input means no change.
  const Rewrite rewrites[] = {
      {"203.0.113.9:5000", "192.168.1.20", "", 1, "192.168.1.20:5000"},
      {"203.0.113.9:5000", "127.0.0.1", "", 1, "127.0.0.1:5000"},
      {"10.1.2.3:5000", "192.168.1.20", "", 0, "10.1.2.3:5000"},
      {"127.0.0.1:5000", "198.51.100.7", "lobby.example", 1, "lobby.example:5000"},
      {"127.0.0.1:5000", "198.51.100.7", "localhost", 0, "127.0.0.1:5000"},
      {"203.0.113.9:5000", "198.51.100.7", "lobby.example", 0, "203.0.113.9:5000"},
      {"192.168.1.20:5000", "192.168.1.20", "", 0, "192.168.1.20:5000"},
      {"203.0.113.9:70000", "192.168.1.20", "", 0, "203.0.113.9:70000"},
      {":5000", "192.168.1.20", "", 0, ":5000"},
      {"127.0.0.1:5000", "", long_host.c_str(), -1, "127.0.0.1:5000"},
  };
  for (const Rewrite& r : rewrites) {
    std::strcpy(g_lc.peer_addr, r.peer_addr);
    std::strcpy(g_lc.host, r.url_host);
    char ep[64];
    std::strcpy(ep, r.relay);
    EXPECT_EQ(rewrite_relay_endpoint_to_lobby_host(ep, sizeof ep), r.rc) << r.relay << " " << r.peer_addr;
    EXPECT_STREQ(ep, r.result);
  }
}

// ---- TURN credentials -------------------------------------------------------------------------

TEST_F(OnlineProto, turn_credentials_last_their_lifetime_and_the_password_is_never_logged) {
  // Replaces the clocks, so the lifetime can be stepped through second by second without waiting.
  FakeClocks clocks;
  AdoptedPair pair(false);
  FakeClocks::wall = 1000;
  testing::internal::CaptureStdout();
  dispatch(R"({"op":"turn_credentials","ok":true,"stun_host":"stun.example","turn_host":"turn.example",
              "username":"user1","password":"s3cret-pass","turn_port":3479,"ttl_secs":120})");
  // With nothing but the required fields the defaults apply: port 3478 for both servers, no STUN
  // host and a lifetime of 86,400 s.
  dispatch(R"({"op":"turn_credentials","ok":true,"turn_host":"t","username":"u","password":"other-s3cret"})");
  // Copied by value, because the pointer leads to the client's own record and the replies that
  // follow change it.
  const PsxLobbyTurnCredentials second = *psx_lobby_turn_credentials();
  // The user name is missing, so an "ok" reply still gives no usable credentials.
  dispatch(R"({"op":"turn_credentials","ok":true,"turn_host":"t","password":"third-s3cret"})");
  dispatch(R"({"op":"turn_credentials","ok":false,"error":"no coturn","password":"fourth-s3cret"})");
  dispatch(R"({"op":"turn_credentials","password":"fifth-s3cret"})");
  dispatch(R"({"op":"turn_credentials","ok":true,"stun_host":"stun.example","turn_host":"turn.example",
              "username":"user1","password":"s3cret-pass","turn_port":3479,"ttl_secs":120})");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "psx_lobby: turn_credentials ok stun=stun.example:3478 turn=turn.example:3479 user=user1 ttl=120s\n"
            "psx_lobby: turn_credentials ok stun=(none):3478 turn=t:3478 user=u ttl=86400s\n"
            "psx_lobby: turn_credentials ok but incomplete fields\n"
            "psx_lobby: turn_credentials failed (no coturn) — online ICE requires Coturn (or PSX_NET_TURN_* / "
            "PSX_NET_ALLOW_STUN_ONLY=1)\n"
            "psx_lobby: turn_credentials failed (unknown) — online ICE requires Coturn (or PSX_NET_TURN_* / "
            "PSX_NET_ALLOW_STUN_ONLY=1)\n"
            "psx_lobby: turn_credentials ok stun=stun.example:3478 turn=turn.example:3479 user=user1 ttl=120s\n");
  // Each of the five passwords above contains this piece, so a single search covers them all,
  // including those in failed and incomplete replies.
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_EQ(second.valid, 1);
  EXPECT_EQ(second.ttl_secs, 86400);

  const PsxLobbyTurnCredentials* t = psx_lobby_turn_credentials();
  EXPECT_EQ(t->valid, 1);
  EXPECT_STREQ(t->password, "s3cret-pass");
  // With 120 s from second 1000 the credentials end at second 1120, which the steps below
  // approach.
  EXPECT_EQ(t->received_at, 1000);
  // Good for at least another minute: no request.
  FakeClocks::wall = 1059;
  // 61 s are left, so the call answers 0 without queueing anything. A 0 means that nothing went
  // wrong, not that a request was sent.
  EXPECT_EQ(psx_lobby_request_turn_credentials(), 0);
  EXPECT_EQ(g_lc.send_count, 0);
  // Exactly 60 s are left, which is no longer enough, and a new request is queued while the old
  // credentials remain usable.
  FakeClocks::wall = 1060;
  EXPECT_EQ(psx_lobby_request_turn_credentials(), 0);
  EXPECT_EQ(queued_texts(), std::vector<std::string>{"{\"op\":\"get_turn_credentials\"}"});
  EXPECT_EQ(g_lc.turn.requested, 1);
  FakeClocks::wall = 1119;
  EXPECT_EQ(psx_lobby_turn_credentials()->valid, 1);
  // The last valid second was 1119. Reading the credentials is what ends them: the getter checks
  // the clock and clears the record, password included.
  FakeClocks::wall = 1120;
  t = psx_lobby_turn_credentials();
  EXPECT_EQ(t->valid, 0);
  EXPECT_STREQ(t->password, "");
  EXPECT_EQ(t->requested, 0) << "the record is cleared whole";
  // A clock that went back also ends them.
  dispatch(R"({"op":"turn_credentials","ok":true,"turn_host":"t","username":"u","password":"p","ttl_secs":600})");
  // Received at 1120 and good until 1720, but the clock now stands one second before the receipt.
  // The age cannot be trusted then, so the record is dropped.
  FakeClocks::wall = 1119;
  EXPECT_EQ(psx_lobby_turn_credentials()->valid, 0);
}

// ---- Signals --------------------------------------------------------------------------------

TEST_F(OnlineProto, received_signals_queue_while_accepted_and_the_33rd_drops_the_oldest) {
  // The text goes into the JSON as it is, so callers must pass nothing that needs escaping.
  auto signal = [](int type, const std::string& text, const char* from = "p2") {
    dispatch("{\"op\":\"signal\",\"type\":" + std::to_string(type) + ",\"flag\":7,\"text\":\"" + text +
             "\",\"from_player_id\":\"" + from + "\"}");
  };
  signal(1, "dropped");
  EXPECT_EQ(g_lc.sig_count, 0) << "not accepted";
  psx_lobby_set_ice_signal_accept(1);
  // The queue holds 32. The 33rd signal, "c32", pushes out "c0" and the count stays at 32.
  for (int i = 0; i < 33; i++) signal(3, "c" + std::to_string(i));
  // The count alone would not reveal these two, since a full queue stays at 32. Had they been
  // queued, "c1" and "c2" would be gone, and the first poll below checks for "c1".
  signal(100, "ignored");
  signal(101, "ignored");
  EXPECT_EQ(g_lc.sig_count, 32);
  int kind = 0, flag = 0;
  char text[4];
  ASSERT_EQ(psx_lobby_poll_signal(&kind, &flag, text, sizeof text), 1);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(flag, 7);
  EXPECT_STREQ(text, "c1") << "c0 was dropped";
  // Null destinations are allowed and the signal is still removed: "c2" goes here, so the next
  // poll gives "c3".
  ASSERT_EQ(psx_lobby_poll_signal(nullptr, nullptr, nullptr, 0), 1);
  ASSERT_EQ(psx_lobby_poll_signal(&kind, nullptr, text, sizeof text), 1);
  EXPECT_STREQ(text, "c3");
  psx_lobby_clear_signals();
  EXPECT_EQ(psx_lobby_poll_signal(&kind, &flag, text, sizeof text), 0);
  EXPECT_EQ(g_lc.sig_accept, 1) << "clearing keeps the accept flag";
  signal(2, std::string(3000, 'd'));
  // Larger than the text that comes back, so the cut from 3,000 to 2,047 characters happened when
  // the signal was queued and not in this poll.
  char big[4096];
  ASSERT_EQ(psx_lobby_poll_signal(&kind, &flag, big, sizeof big), 1);
  EXPECT_EQ(std::strlen(big), 2047u);
}

TEST_F(OnlineProto, round_trip_reports_keep_the_largest_time_per_seat) {
  enter_lobby(true);
  // Seat 0 is the local player and seat 3 the sender. Reports are assigned by the sender's id, so
  // the roster has to be known first.
  dispatch(R"({"op":"lobby_update","host_player_id":"p1","slots":[{"slot":0,"player_id":"p1"},{"slot":3,"player_id":"p2"}]})");
  struct Row {
    const char* from;
    const char* text;
    // The seat's time after this row. The rows build on each other, with no reset between them.
    int seat3;
  };
  // 30 does not lower the 40, and 55 raises it. 60001 and -5 are outside the accepted range and
  // "p9" has no seat, so 55 stays. 60000 is the largest value taken.
  const Row rows[] = {{"p2", "40", 40},    {"p2", "30", 40},   {"p2", "55", 55},  {"p2", "60001", 55},
                      {"p2", "-5", 55},    {"p9", "900", 55},  {"p2", "60000", 60000}};
  for (const Row& r : rows) {
    dispatch(std::string("{\"op\":\"signal\",\"type\":102,\"text\":\"") + r.text + "\",\"from_player_id\":\"" + r.from +
             "\"}");
    EXPECT_EQ(psx_lobby_member_latency_ms(3), r.seat3) << r.from << " " << r.text;
  }
  EXPECT_EQ(psx_lobby_member_latency_ms(0), -1) << "the local player's own seat";
  EXPECT_EQ(psx_lobby_member_latency_ms(8), -1);
  EXPECT_EQ(g_lc.sig_count, 0) << "reports are not queued";
}

// ---- Errors, the lobby's end and leave ---------------------------------------------------------

TEST_F(OnlineProto, error_codes_that_end_an_attempt_clear_join_valid) {
  // These codes clear join.valid even while in_lobby is set.
  const char* ending[] = {"bad_password",     "full",          "gone",         "already_in_lobby",
                          "lobby_limit",      "version_mismatch", "game_mismatch", "disc_mismatch"};
  for (const char* code : ending) {
    enter_lobby(false);
    // Set again for each code, as the one before has cleared it.
    g_lc.join.valid = 1;
    dispatch(std::string("{\"op\":\"error\",\"code\":\"") + code + "\"}");
    EXPECT_EQ(g_lc.join.valid, 0) << code;
    EXPECT_STREQ(g_lc.join.error, code);
    EXPECT_EQ(g_lc.in_lobby, 1) << "membership itself stays";
  }
  g_lc.join.valid = 1;
  dispatch(R"({"op":"error","code":"not_ready"})");
  EXPECT_EQ(g_lc.join.valid, 1) << "other codes keep the membership";
  EXPECT_STREQ(g_lc.join.error, "not_ready");
  // The same code as above, with membership as the one difference: join.valid is still 1 from the
  // last reply and is cleared this time.
  g_lc.in_lobby = 0;
  dispatch(R"({"op":"error","code":"not_ready"})");
  EXPECT_EQ(g_lc.join.valid, 0) << "outside a lobby every code ends the attempt";
}

TEST_F(OnlineProto, the_lobby_ends_on_closed_left_and_kicked_and_leave_keeps_the_join_record) {
  for (const char* op : {"lobby_closed", "left", "kicked"}) {
    SCOPED_TRACE(op);
    lobby_online_reset();
    enter_lobby(true);
    dispatch(R"({"op":"created","lobby_id":"L1","host_endpoint":"10.0.0.5:7001"})");
    // Values that differ from the defaults, so the checks after the reply can tell a reset from a
    // field that was never touched.
    g_lc.match_caps.valid = 1;
    g_lc.match_caps.input_delay = 9;
    g_lc.member_latency_ms[1] = 33;
    g_lc.sig_accept = 1;
    dispatch(std::string("{\"op\":\"") + op + "\"}");
    EXPECT_EQ(psx_lobby_in_lobby(), 0);
    EXPECT_EQ(psx_lobby_is_host(), 0);
    EXPECT_EQ(psx_lobby_member_count(), 0);
    EXPECT_EQ(psx_lobby_join_info()->valid, 0);
    EXPECT_STREQ(psx_lobby_join_info()->lobby_id, "");
    EXPECT_STREQ(psx_lobby_host_player_id(), "");
    EXPECT_EQ(g_lc.match_caps.valid, 0);
    // The settings go back to their defaults, a delay of 2 and an aspect starting with 4, and not
    // to zeros.
    EXPECT_EQ(g_lc.match_caps.input_delay, 2);
    EXPECT_EQ(g_lc.match_caps.aspect_num, 4);
    EXPECT_EQ(g_lc.member_latency_ms[1], -1);
    EXPECT_EQ(g_lc.sig_accept, 0);
  }
  // After an accepted launch the end keeps signals flowing to the session.
  lobby_online_reset();
  enter_lobby(false);
  // An accepted launch turns signal acceptance on. In the loop above the end of the lobby turned
  // it off; with a launch pending it has to stay, because the session still needs its signals.
  dispatch(R"({"op":"launch","host_endpoint":"10.0.0.5:7001","guest_endpoint":"10.0.0.6:7002"})");
  ASSERT_EQ(psx_lobby_launch_pending(), 1);
  dispatch(R"({"op":"lobby_closed"})");
  EXPECT_EQ(g_lc.sig_accept, 1);

  lobby_online_reset();
  AdoptedPair pair(false);
  enter_lobby(true);
  dispatch(R"({"op":"created","lobby_id":"L1"})");
  g_lc.sig_accept = 1;
  g_lc.sig_count = 2;
  // Leave takes effect locally at once: membership and queued signals are gone while its text
  // still waits to be sent.
  EXPECT_EQ(psx_lobby_leave(), 0);
  EXPECT_EQ(psx_lobby_in_lobby(), 0);
  EXPECT_EQ(psx_lobby_join_info()->valid, 1) << "leave keeps the join record until a reply ends it";
  EXPECT_STREQ(psx_lobby_join_info()->lobby_id, "L1");
  EXPECT_EQ(g_lc.sig_accept, 0);
  EXPECT_EQ(g_lc.sig_count, 0);
  EXPECT_EQ(queued_texts(), std::vector<std::string>{"{\"op\":\"leave\"}"});
}

// ---- Hostile replies -----------------------------------------------------------------------------

TEST_F(OnlineProto, hostile_replies_change_nothing) {
  enter_lobby(false);
  // Fills the roster and the endpoints, so that a hostile reply has something to damage.
  dispatch(R"({"op":"joined","lobby_id":"L1","host_endpoint":"10.0.0.5:7001","guest_endpoint":"10.0.0.6:7002",
              "slots":[{"slot":0,"player_id":"p0"},{"slot":1,"player_id":"p1"}]})");
  // A byte copy of the whole state catches a change in any field without naming it. Nothing is
  // reset between the texts, so a change made by one would also fail those after it.
  std::vector<unsigned char> before(sizeof g_lc);
  std::memcpy(before.data(), &g_lc, sizeof g_lc);
  // 4,000 brackets that are never closed: the parser has to give up without exhausting the stack
  // and without applying the op in front of them.
  std::string deep(4000, '[');
  deep = "{\"op\":\"lobby_update\",\"x\":" + deep;
  // Deep but well formed, under an op that changes nothing.
  const std::string deep_closed =
      "{\"op\":\"host_endpoint_ok\",\"x\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  // The texts are not objects, are cut short, are not valid UTF-8, or carry an op of the wrong
  // type, case or spelling. Others hide a valid op in a nested object or put it in front of
  // surplus text. "welcome" followed by a second object must not act either, since it would empty
  // the player id.
  const std::string hostile[] = {
      "",
      "[1,2,3]",
      "\"welcome\"",
      "42",
      "null",
      "{\"op\":\"lobby_update\"",  // cut short
      "{\"op\":\"lobby_update\",\"host_endpoint\":\"\xff\xfe\"}",  // not UTF-8
      "{\"op\":\"lobby_update\",\"host_endpoint\":\"\xc3\"}",
      "{\"op\":7}",
      "{\"op\":[\"lobby_closed\"]}",
      "{\"op\":\"LOBBY_CLOSED\"}",
      "{\"op\":\"lobby_closed \"}",
      "{\"op\":\"welcome\"}{\"op\":\"kicked\"}",
      "{\"op\":\"kicked\",}",
      "{\"op\":\"lobby_update\",\"op\":",
      "{\"nested\":{\"op\":\"kicked\"}}",
      "{\"op\":\"launch\",\"host_endpoint\":\"10.0.0.5:7001\"",
      deep,
      deep_closed,
      deep_closed.substr(0, deep_closed.size() - 1),
  };
  for (const std::string& text : hostile) {
    dispatch(text);
    EXPECT_EQ(std::memcmp(before.data(), &g_lc, sizeof g_lc), 0) << text.substr(0, 80);
  }
  // Wrong-typed values read as absent: defaults and kept values apply.
  dispatch(R"({"op":"lobby_update","host_endpoint":7,"player_count":"3","session_id":2.5,"all_ready":"true",
              "max_slots":99999999999,"slots":{"slot":0}})");
  // The kept values are those of the joined reply: 2 players and session 1, despite "3" and 2.5.
  // The string "true" does not count as true. A number too large for an int is not treated as
  // absent but limited to the largest one.
  const PsxLobbyJoinInfo* j = psx_lobby_join_info();
  EXPECT_STREQ(j->host_endpoint, "");
  EXPECT_EQ(j->player_count, 2);
  EXPECT_EQ(j->session_id, 1);
  EXPECT_EQ(j->max_slots, 0x7FFFFFFF);
  EXPECT_EQ(g_lc.all_ready, 0);
  EXPECT_EQ(psx_lobby_member_count(), 0) << "slots that are no array give no members";
}

}  // namespace
