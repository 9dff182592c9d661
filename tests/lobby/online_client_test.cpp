// The online lobby client's connection: the lobby address rules; against the
// stand-in server's raw mode, the upgrade request and response (whole, in
// pieces, refused), frames of each length form and the cases that end the
// connection, texts queued before the socket opens, and a frame cut by a
// send error; connection attempts that fail or are abandoned.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "online_test_support.h"

using namespace online_test;
using nlohmann::json;

namespace {

// The client is one per process, so each test begins and ends with a reset; a connection left open
// by a failed check would otherwise carry over into the next test.
class OnlineClient : public ::testing::Test {
 protected:
  void SetUp() override { lobby_online_reset(); }
  void TearDown() override { lobby_online_reset(); }
};

// A text the dispatcher takes without answering (it sends nothing back).
std::string quiet_text(int n) { return "{\"op\":\"host_endpoint_ok\",\"n\":" + std::to_string(n) + "}"; }

// One raw-mode connection: the script's steps after the upgrade request,
// then a wait for the client to close.
class RawServer {
 public:
  // Wraps the given steps into a full script: the server first reads the upgrade request, then
  // runs the steps, then waits up to eof_wait_ms for the client to close. The script file has to
  // be written before the server starts, because the server gets its path on the command line.
  explicit RawServer(json steps, int eof_wait_ms = 6000) {
    json script = json::array({{{"upgrade_read", true}}});
    for (auto& s : steps) script.push_back(s);
    script.push_back({{"wait_eof", eof_wait_ms}});
    const fs::path path = dir_.path() / "script.json";
    write_text(path, script.dump());
    server_ = std::make_unique<LobbyServer>(std::vector<std::string>{"raw", "--script", path.string()});
  }
  LobbyServer& server() { return *server_; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  // The folder is declared before the server, so it is destroyed after it, and the script outlives
  // the process that uses it.
  TempDir dir_;
  std::unique_ptr<LobbyServer> server_;
};

// ---- Lobby address ---------------------------------------------------------------

TEST_F(OnlineClient, lobby_address_rules) {
  struct Row {
    const char* url;
    int rc;
    const char* host;
    int port;
    const char* path;
  };
  const std::string long_host(200, 'h');
  const std::string long_path = "/" + std::string(300, 'p');
  // Without a port 8765 is used, and without a path "/". The last colon separates the port, so
  // "a:b:7000" gives the host "a:b". Digits are read up to the first other character: "12ab" is
  // 12, and nothing after the colon is 0. An empty address parses, with an empty host.
  const Row rows[] = {
      {"ws://lobby.example", 0, "lobby.example", 8765, "/"},
      {"lobby.example:9000/rooms/v1", 0, "lobby.example", 9000, "/rooms/v1"},
      {"ws://[::1]:9000/x", 0, "[::1]:9000", 8765, "/x"},  // "]" keeps the whole authority
      {"ws://h:12ab/", 0, "h", 12, "/"},
      {"ws://h:/", 0, "h", 0, "/"},
      {"ws://a:b:7000", 0, "a:b", 7000, "/"},
      {"wss://secure.example", -1, "", 0, ""},
      {"", 0, "", 8765, "/"},
  };
  for (const Row& r : rows) {
    LobbyAddress a;
    EXPECT_EQ(lobby_parse_address(r.url, &a), r.rc) << r.url;
    // A refused address has no fields to compare.
    if (r.rc != 0) continue;
    EXPECT_STREQ(a.host, r.host) << r.url;
    EXPECT_EQ(a.port, r.port) << r.url;
    EXPECT_STREQ(a.path, r.path) << r.url;
  }
  // At most 191 characters of the authority are looked at, 127 kept.
  LobbyAddress a;
  // The 200-letter host pushes ":9000" beyond the 191 characters looked at, so the colon is not
  // seen and the port stays 8765. Host and path are then cut to 127 characters each.
  lobby_parse_address(("ws://" + long_host + ":9000" + long_path).c_str(), &a);
  EXPECT_EQ(std::string(a.host), long_host.substr(0, 127));
  EXPECT_EQ(a.port, 8765);
  EXPECT_EQ(std::string(a.path), long_path.substr(0, 127));
}

// The environment variable wins over the default host, but an empty value counts as not set. Null
// puts the built-in host back, which the last check can see because the variable was removed
// first.
TEST_F(OnlineClient, default_address_is_the_environment_else_the_default_host) {
  unsetenv("PSX_NET_LOBBY_URL");
  EXPECT_STREQ(psx_lobby_default_url(), "ws://lobby.varoth-orvane.net:8765");
  psx_lobby_set_default_host("lobby.test.invalid");
  EXPECT_STREQ(psx_lobby_default_url(), "ws://lobby.test.invalid:8765");
  setenv("PSX_NET_LOBBY_URL", "", 1);
  EXPECT_STREQ(psx_lobby_default_url(), "ws://lobby.test.invalid:8765");
  setenv("PSX_NET_LOBBY_URL", "ws://127.0.0.1:1/x", 1);
  EXPECT_STREQ(psx_lobby_default_url(), "ws://127.0.0.1:1/x");
  unsetenv("PSX_NET_LOBBY_URL");
  psx_lobby_set_default_host(nullptr);
  EXPECT_STREQ(psx_lobby_default_url(), "ws://lobby.varoth-orvane.net:8765");
}

TEST_F(OnlineClient, wss_is_refused_after_the_reset_and_keeps_the_identity) {
  psx_lobby_set_display_name("Ann");
  psx_lobby_set_game_identity("Demo", "2.0");
  // Set by hand as a marker: finding it cleared after the refused connect shows that the reset ran
  // before the address was turned down.
  g_lc.in_lobby = 1;
  EXPECT_EQ(psx_lobby_connect("wss://secure.example/"), -1);
  EXPECT_FALSE(psx_lobby_connecting());
  EXPECT_EQ(g_lc.in_lobby, 0);
  EXPECT_STREQ(psx_lobby_display_name(), "Ann");
  EXPECT_STREQ(psx_lobby_game_version(), "2.0");
}

// ---- Upgrade and frames ----------------------------------------------------------------

TEST_F(OnlineClient, upgrade_request_names_path_host_port_and_a_fresh_key) {
  RawServer raw(json::array({{{"send", {{{"upgrade", "good"}}}}}}));
  ASSERT_TRUE(raw.server().usable()) << raw.server().why();
  psx_lobby_set_display_name("Ann");
  // The query string belongs to the path and must reach the request line unchanged.
  ASSERT_EQ(psx_lobby_connect(raw.server().url("/rooms/v1?x=1").c_str()), 0);
  // The connect call returns before the attempt is finished; the pumping below completes it and
  // performs the upgrade.
  EXPECT_TRUE(psx_lobby_connecting());
  ASSERT_TRUE(pump_until([] { return g_lc.ws_open == 1; })) << raw.server().log();
  EXPECT_FALSE(psx_lobby_connecting());
  EXPECT_STREQ(g_lc.peer_addr, "127.0.0.1");
  const std::string log = raw.server().log();
  const std::string port = std::to_string(raw.server().port());
  EXPECT_NE(log.find("upgrade GET /rooms/v1?x=1 HTTP/1.1 key="), std::string::npos) << log;
  EXPECT_NE(log.find("header Host: 127.0.0.1:" + port + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("header Upgrade: websocket\n"), std::string::npos);
  EXPECT_NE(log.find("header Connection: Upgrade\n"), std::string::npos);
  EXPECT_NE(log.find("header Sec-WebSocket-Version: 13\n"), std::string::npos);
  // The key runs from behind the four characters of "key=" to the end of that log line.
  const size_t k = log.find("key=");
  const std::string key = log.substr(k + 4, log.find('\n', k) - k - 4);
  // A WebSocket key is 16 bytes in base64, which makes 24 characters with "==" at the end.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.substr(22), "==");
  // The client keeps the key it sent, since the server's accept value is derived from it.
  EXPECT_STREQ(g_lc.ws_key, key.c_str());

  // Connecting again while connected changes nothing.
  EXPECT_EQ(psx_lobby_connect("ws://elsewhere.invalid:1/"), 0);
  EXPECT_STREQ(g_lc.host, "127.0.0.1");
  EXPECT_TRUE(psx_lobby_connected());

  // A disconnect keeps the identity and forgets the server's player id.
  std::strcpy(g_lc.player_id, "p1");
  psx_lobby_set_game_identity("Demo", "1.5");
  // The fingerprint goes in as 64 capital letters and comes back in lower case below.
  psx_lobby_set_disc_fp(std::string(64, 'A').c_str());
  psx_lobby_disconnect();
  EXPECT_FALSE(psx_lobby_connected());
  EXPECT_STREQ(psx_lobby_player_id(), "");
  EXPECT_STREQ(psx_lobby_display_name(), "Ann");
  EXPECT_STREQ(g_lc.game_name, "Demo");
  EXPECT_STREQ(psx_lobby_game_version(), "1.5");
  EXPECT_EQ(std::string(psx_lobby_disc_fp()), std::string(64, 'a'));
  // The server saw the end of the stream, so the disconnect closed the socket and did not just
  // change the client's state.
  EXPECT_TRUE(raw.server().log_has("eof"));
}

json upgrade_good() { return {{"upgrade", "good"}}; }
json text_part(const std::string& t) { return {{"text", t}}; }
// Describes one WebSocket frame for the script; opcode 1 is a text, 8 a close and 9 a ping. A
// len_code of 0 leaves that key out, while 127 asks for the 64-bit length form even for a short
// payload.
json frame_part(int opcode, const std::string& payload, bool masked = false, int len_code = 0) {
  json f = {{"opcode", opcode}, {"payload", payload}, {"masked", masked}};
  if (len_code) f["len_code"] = len_code;
  return {{"frame", f}};
}
// Describes one send of all the parts together, cut into the given number of segments, so a test
// decides where the client's reads may split.
json send_step(json parts, int segments = 1) { return {{"send", parts}, {"segments", segments}}; }

// Builds a valid quiet text of exactly size bytes: the head without its closing brace, filler, and
// the two characters that close it. For size 300 and n = 5 the head is 38 bytes, so 260 filler
// characters make 38 + 260 + 2 = 300. The size must be at least the head plus two, or the unsigned
// subtraction wraps.
std::string padded(size_t size, int n) {
  const std::string head = quiet_text(n).substr(0, quiet_text(n).size() - 1) + ",\"pad\":\"";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// The upgrade alone, then (once the client has opened) the parts.
json after_open(json parts) {
  // The pause keeps the parts out of the segment with the 101, so they arrive on a connection that
  // is already open.
  return json::array({send_step({upgrade_good()}), {{"sleep_ms", 150}}, send_step(parts)});
}

TEST_F(OnlineClient, framing_from_the_raw_server) {
  struct Row {
    const char* name;
    json steps;
    std::vector<std::string> texts;
    bool opens;
    bool disconnects;
    bool same_segment;  // the texts came with the 101: dispatched as it is accepted
  };
  // The rows mark the edges of what the client takes. A 4,092-byte text with its four header bytes
  // fills 4,096 bytes and is delivered; one byte more ends the connection. Masked frames from a
  // server and the 64-bit length form end it as well. Texts that came before the offending frame
  // are still delivered, and those behind it are dropped, as text 15 shows.
  const std::vector<Row> rows = {
      {"101 with two frames in its segment",
       json::array({send_step({upgrade_good(), text_part(quiet_text(1)), text_part(quiet_text(2))})}),
       {quiet_text(1), quiet_text(2)}, true, false, true},
      {"101 and a frame in three segments", json::array({send_step({upgrade_good(), text_part(quiet_text(3))}, 3)}),
       {quiet_text(3)}, true, false, false},
      {"wrong accept value", json::array({send_step({{{"upgrade", "wrong_accept"}}, text_part(quiet_text(4))})}), {},
       false, true, false},
      {"no 101", json::array({send_step({{{"upgrade", "no_101"}}})}), {}, false, true, false},
      {"4,096 bytes without a blank line", json::array({send_step({{{"junk", 4096}}}, 2)}), {}, false, true, false},
      {"16-bit length text", json::array({send_step({upgrade_good(), text_part(padded(300, 5))})}),
       {padded(300, 5)}, true, false, true},
      {"4,092-byte text", after_open({text_part(padded(4092, 6))}), {padded(4092, 6)}, true, false, false},
      {"4,093-byte text", after_open({text_part(padded(4093, 7))}), {}, true, true, false},
      {"two texts then close in one receive",
       after_open({text_part(quiet_text(8)), text_part(quiet_text(9)), frame_part(8, "")}),
       {quiet_text(8), quiet_text(9)}, true, true, false},
      {"ping then a text",
       json::array({send_step({upgrade_good(), frame_part(9, "are you there"), text_part(quiet_text(10))}),
                    {{"quiet_ms", 400}}}),
       {quiet_text(10)}, true, false, true},
      {"masked frame", after_open({frame_part(1, quiet_text(11), true)}), {}, true, true, false},
      {"64-bit length", after_open({frame_part(1, quiet_text(12), false, 127)}), {}, true, true, false},
      {"masked frame after a good one",
       after_open({text_part(quiet_text(13)), frame_part(1, quiet_text(14), true), text_part(quiet_text(15))}),
       {quiet_text(13)}, true, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    lobby_online_reset();
    RawServer raw(r.steps);
    ASSERT_TRUE(raw.server().usable()) << raw.server().why();
    // The tap is made before the connect, so texts that arrive together with the 101 are recorded
    // too.
    TextTap tap;
    ASSERT_EQ(psx_lobby_connect(raw.server().url().c_str()), 0);
    // Connected means that the TCP connection stands; the upgrade is tracked separately by
    // ws_open. The second condition ends the wait if the attempt fails.
    ASSERT_TRUE(pump_until([] { return psx_lobby_connected() || !psx_lobby_connecting(); }));
    bool opened = false;
    size_t texts_at_open = 0;
    auto watch = [&] {
      // Takes the text count the first time ws_open is seen. Frames that shared a segment with the
      // 101 must already be in it, which shows that they did not wait for more data to arrive.
      if (!opened && g_lc.ws_open) {
        opened = true;
        texts_at_open = tap.texts.size();
      }
      // Where a disconnect is expected, the texts alone do not end the wait, since the close may
      // come after them.
      return !psx_lobby_connected() || (tap.texts.size() >= r.texts.size() && opened && !r.disconnects);
    };
    pump_until(watch, 5000);
    if (!r.disconnects) pump_until([] { return !psx_lobby_connected(); }, 300);  // it stays up
    EXPECT_EQ(tap.texts, r.texts);
    EXPECT_EQ(opened, r.opens);
    EXPECT_EQ(psx_lobby_connected() == 0, r.disconnects) << raw.server().log();
    if (r.disconnects) {
      EXPECT_TRUE(raw.server().log_has("eof")) << raw.server().log();
    }
    if (r.same_segment) {
      EXPECT_EQ(texts_at_open, r.texts.size()) << "frames of the 101's segment waited";
    }
    // This is the one row with a quiet step in its script, so the log is searched for it here
    // alone.
    if (std::string(r.name) == "ping then a text") {
      EXPECT_TRUE(raw.server().log_has("quiet")) << raw.server().log();
    }
  }
}

// ---- The queue before the socket opens, and a cut frame -----------------------------------

TEST_F(OnlineClient, texts_queued_before_the_upgrade_go_out_in_order_and_a_ninth_is_refused) {
  TempDir go;
  const std::string go_file = (go.path() / "go").string();
  // The server holds back its upgrade answer until the go file exists, which keeps the client
  // connected but not yet open for as long as the test needs to fill the queue.
  RawServer raw(json::array({{{"wait_file", go_file}}, send_step({upgrade_good()}), {{"read_frames", 8}},
                             {{"quiet_ms", 400}}}));
  ASSERT_TRUE(raw.server().usable()) << raw.server().why();
  ASSERT_EQ(psx_lobby_connect(raw.server().url().c_str()), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_connected() != 0; }));
  ASSERT_EQ(g_lc.ws_open, 0);
  std::vector<int> results;
  // The queue holds eight texts, so joins L1 to L8 are accepted and the ninth is refused without
  // pushing out an earlier one.
  for (int i = 1; i <= 9; i++) results.push_back(psx_lobby_join(("L" + std::to_string(i)).c_str(), "", ""));
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, -1}));
  EXPECT_EQ(psx_lobby_leave(), 0);  // leave's result stays 0 with the queue full
  // The copy has to be taken before the go file is written, because the queue empties as the texts
  // are sent.
  const std::vector<std::string> expected = queued_texts();
  ASSERT_EQ(expected.size(), 8u);
  write_text(go_file, "go");
  ASSERT_TRUE(pump_until([&] { return raw.server().log().find("quiet") != std::string::npos; }, 8000))
      << raw.server().log();
  std::vector<std::string> frames;
  for (const std::string& line : lines_of(raw.server().log()))
    if (line.rfind("frame ", 0) == 0) frames.push_back(line);
  // Exactly eight frames also means that neither the ninth join nor the leave slipped out later.
  ASSERT_EQ(frames.size(), 8u) << raw.server().log();
  for (size_t i = 0; i < frames.size(); i++) {
    // Frames from a client must be masked; the rest of the line is one whole text frame with the
    // queued text unchanged and in its place.
    EXPECT_EQ(frames[i], "frame 1 fin=1 masked=1 " + expected[i]);
    EXPECT_NE(expected[i].find("\"lobby_id\":\"L" + std::to_string(i + 1) + "\""), std::string::npos);
  }
  EXPECT_EQ(g_lc.send_count, 0);
}

TEST_F(OnlineClient, a_frame_cut_by_a_send_error_ends_the_connection) {
  const std::string created = "{\"op\":\"created\",\"lobby_id\":\"L1\"}";
  // The "created" text puts the client in a lobby without a real lobby server; the long sleep then
  // keeps the server from reading.
  RawServer raw(json::array({send_step({upgrade_good(), text_part(created)}), {{"sleep_ms", 30000}}}));
  ASSERT_TRUE(raw.server().usable()) << raw.server().why();
  ASSERT_EQ(psx_lobby_connect(raw.server().url().c_str()), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() != 0; }));
  // The server reads nothing: signals fill the socket's buffers until one
  // frame can only be sent in part.
  const std::string text(4000, 's');
  int written = 0, refused = 0;
  // The loop does not pump, so the connection has to end inside a send call. The count is just an
  // upper bound against running forever.
  for (int i = 0; i < 200000 && psx_lobby_connected(); i++) {
    if (psx_lobby_send_signal(1, 0, text.c_str()) == 0)
      written++;
    else
      refused++;
  }
  EXPECT_FALSE(psx_lobby_connected());
  EXPECT_GT(written, 0);
  EXPECT_GE(refused, 1);
  // Losing the connection takes the client out of the lobby too.
  EXPECT_EQ(psx_lobby_in_lobby(), 0);
}

// ---- Connection attempts that fail or are abandoned --------------------------------------

TEST_F(OnlineClient, failed_attempts_end_without_a_connection) {
  // Nothing listens on the port (-3), and a host that does not resolve (-2).
  PlatSockAddr4 addr{};
  // Opening a listener and closing it at once yields a port number on which nothing listens any
  // more.
  plat_sock_close(test_support::tcp_loopback_listener(1, &addr));
  const int port = test_support::port_of(addr);
  for (const std::string& url : {"ws://127.0.0.1:" + std::to_string(port) + "/", std::string("ws://:9/")}) {
    SCOPED_TRACE(url);
    // Both addresses parse, so the connect itself succeeds; the failure shows later, when pumping
    // finds the attempt over and no connection made.
    ASSERT_EQ(psx_lobby_connect(url.c_str()), 0);
    EXPECT_TRUE(psx_lobby_connecting());
    EXPECT_TRUE(pump_until([] { return !psx_lobby_connecting(); }, 8000));
    EXPECT_FALSE(psx_lobby_connected());
  }
}

TEST_F(OnlineClient, a_disconnect_during_the_attempt_leaves_it_connecting_until_a_pump_takes_it) {
  // A listener whose accept queue is full drops further connection
  // requests, so the worker waits out its time limit.
  PlatSockAddr4 addr{};
  // A backlog of 0 keeps the accept queue as short as the system allows, and nothing here accepts
  // from it.
  const PlatSocket listener = test_support::tcp_loopback_listener(0, &addr);
  ASSERT_NE(listener, PLAT_SOCKET_INVALID);
  std::vector<PlatSocket> fillers;
  // More connections than the queue takes; the 200 ms limit keeps those that are not answered from
  // holding up the test.
  for (int i = 0; i < 4; i++) {
    PlatSocket s = plat_sock_tcp_open();
    plat_sock_set_nonblocking(s);
    plat_sock_connect_timed(s, &addr, 200);
    fillers.push_back(s);
  }
  const int port = test_support::port_of(addr);
  const uint64_t t0 = plat_mono_ms();
  ASSERT_EQ(psx_lobby_connect(("ws://127.0.0.1:" + std::to_string(port) + "/").c_str()), 0);
  // Gives the worker time to enter its connect before the disconnect comes.
  plat_sleep_ms(50);
  psx_lobby_disconnect();
  // The disconnect does not stop a worker already waiting in connect. The client goes on reporting
  // an attempt until a pump collects the result, and that result must not turn into a connection.
  EXPECT_TRUE(psx_lobby_connecting());
  EXPECT_FALSE(psx_lobby_connected());
  EXPECT_TRUE(pump_until([] { return !psx_lobby_connecting(); }, 8000));
  EXPECT_FALSE(psx_lobby_connected());
  // An attempt that failed at once would pass the checks above too; the 2,500 ms show that the
  // disconnect really fell into a running one.
  EXPECT_GE(plat_mono_ms() - t0, 2500u) << "the attempt was not held by the full listener";
  // The fillers stay open until here because they are what keeps the queue full.
  for (PlatSocket s : fillers) plat_sock_close(s);
  plat_sock_close(listener);
}

}  // namespace
