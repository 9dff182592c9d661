// LAN room beacon: announcement format and endpoint rule, parsing of heard
// announcements (short, malformed, oversize), the 32-room table and its
// freshness, announce pacing, and a publisher and a listener on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rnet/rnet.h"
#include "rnet/rnet_lan_internal.h"

namespace {

// These tests feed room announcements into a beacon and check what its room table then holds. The
// first one formats rooms as text, and the next two inject announcement text straight into a
// listener, so no network traffic is involved. Calls ending in _at take the time in milliseconds
// as an argument, which lets the table test move through seconds without sleeping. The last test
// sends real datagrams from a publisher to a listener on one loopback port, with simulated time
// for the pacing and real waiting for delivery.
RNetLanRoom room(const char* name, const char* endpoint) {
  RNetLanRoom r{};
  std::snprintf(r.name, sizeof r.name, "%s", name);
  std::snprintf(r.endpoint, sizeof r.endpoint, "%s", endpoint);
  return r;
}

// Joins the two header lines, the name and the endpoint, each ended by a line feed. Whatever is
// passed as rest is appended unchanged, so it must bring its own line ends; leaving it empty gives
// a four-line announcement.
std::string announce(const std::string& name, const std::string& endpoint, const std::string& rest = "") {
  return "RNETBC1\nANNOUNCE\n" + name + "\n" + endpoint + "\n" + rest;
}

TEST(RnetLanBeacon, FormatsEightLinesAndRefusesBadEndpoints) {
  RNetLanRoom r = room("room-1", "192.168.0.10:7000");
  char out[512];
  const int n = rnet_lan_beacon_format_announce(&r, out, sizeof out);
  ASSERT_GT(n, 0);
  // The return value is the text length, used here to build the string. The strstr checks further
  // down also need the buffer to be null-terminated.
  EXPECT_EQ(std::string(out, (size_t)n),
            "RNETBC1\nANNOUNCE\nroom-1\n192.168.0.10:7000\n\n\n\npw=0 players=0 max=0 started=0\n");
  // Password and started are flags on the wire: 5 and -1 both come out as 1, while the player
  // counts 2 and 4 are written as they are.
  r.password = 5;
  r.players = 2;
  r.max = 4;
  r.started = -1;
  // Carriage return and line feed each become one space, hence the two spaces expected below. A
  // line break kept in the name would shift the endpoint and every later line of this line-based
  // format.
  std::snprintf(r.name, sizeof r.name, "two\r\nlines");
  ASSERT_GT(rnet_lan_beacon_format_announce(&r, out, sizeof out), 0);
  EXPECT_NE(std::strstr(out, "\ntwo  lines\n"), nullptr);
  EXPECT_NE(std::strstr(out, "pw=1 players=2 max=4 started=1\n"), nullptr);
  // Each entry breaks one part of the endpoint rule: an address outside the private ranges, a host
  // name, a missing host or port, trailing text, an octet of 256, or a port of 0 or 65536.
  for (const char* bad : {"203.0.113.5:7000", "127.0.0.1:7000", "192.168.0.10:0", "192.168.0.10",
                          "192.168.0.10:7000x", "169.254.1.1:7000", "100.64.0.1:7000", "host.lan:7000",
                          ":7000", "192.168.0.10:", "192.168.0.256:7000", "192.168.0.10:65536"}) {
    RNetLanRoom b = room("r", bad);
    EXPECT_EQ(rnet_lan_beacon_format_announce(&b, out, sizeof out), -1) << bad;
  }
  for (const char* good : {"10.0.0.1:1", "172.16.5.5:65535", "172.31.0.1:7000", "192.168.255.255:9"}) {
    RNetLanRoom g = room("r", good);
    EXPECT_GT(rnet_lan_beacon_format_announce(&g, out, sizeof out), 0) << good;
  }
  RNetLanRoom nameless = room("", "192.168.0.10:7000");
  EXPECT_EQ(rnet_lan_beacon_format_announce(&nameless, out, sizeof out), -1);
  EXPECT_EQ(rnet_lan_beacon_format_announce(&r, out, 31), -1);
  EXPECT_EQ(rnet_lan_beacon_format_announce(&r, out, 40), -1);  // does not fit
}

TEST(RnetLanBeacon, ListenerParsesAnnouncementsAsData) {
  RNetLanBeacon* l = nullptr;
  ASSERT_EQ(rnet_lan_beacon_open_bound(&l, 0, 0, "127.0.0.1"), 0);
  // Four lines only: empty texts and zero counts.
  std::string a = announce("short", "10.0.0.2:5000");
  // Injecting returns 1 when the announcement is accepted. Accepted rooms fill the table in order,
  // which is why the checks below read indexes 0 to 3.
  EXPECT_EQ(rnet_lan_beacon_listen_inject(l, a.data(), a.size()), 1);
  RNetLanRoom got{};
  ASSERT_EQ(rnet_lan_beacon_get(l, 0, &got), 1);
  EXPECT_STREQ(got.name, "short");
  EXPECT_STREQ(got.text1, "");
  EXPECT_EQ(got.players, 0);
  // An incomplete count line keeps all four numbers at zero.
  a = announce("partial", "10.0.0.3:5000", "t1\nt2\nt3\npw=1 players=2\n");
  // The count line is taken as a whole or not at all: pw=1 and players=2 are readable here, yet
  // both stay zero because max and started are missing. The three texts before it are still kept.
  EXPECT_EQ(rnet_lan_beacon_listen_inject(l, a.data(), a.size()), 1);
  ASSERT_EQ(rnet_lan_beacon_get(l, 1, &got), 1);
  EXPECT_STREQ(got.text3, "t3");
  EXPECT_EQ(got.password, 0);
  EXPECT_EQ(got.players, 0);
  // CR LF line ends, a full count line; texts that look like formats or
  // paths are kept as plain text.
  a = "RNETBC1\r\nANNOUNCE\r\n%s%n%x\r\n192.168.1.4:7000\r\n../../etc/passwd\r\n$(reboot)\r\n%p\r\npw=7 players=3 max=8 started=2\r\n";
  // The flags are reduced to 0 or 1 on parsing too, so pw=7 and started=2 read back as 1, while
  // players and max keep their values.
  EXPECT_EQ(rnet_lan_beacon_listen_inject(l, a.data(), a.size()), 1);
  char ep[64];
  ASSERT_EQ(rnet_lan_beacon_lookup(l, "%s%n%x", ep, sizeof ep), 1);
  EXPECT_STREQ(ep, "192.168.1.4:7000");
  ASSERT_EQ(rnet_lan_beacon_get(l, 2, &got), 1);
  EXPECT_STREQ(got.text1, "../../etc/passwd");
  EXPECT_STREQ(got.text2, "$(reboot)");
  EXPECT_EQ(got.password, 1);
  EXPECT_EQ(got.players, 3);
  EXPECT_EQ(got.max, 8);
  EXPECT_EQ(got.started, 1);
  // Overlong fields are cut; bytes past 511 are never read.
  std::string big = announce(std::string(100, 'n'), "10.0.0.9:5000", std::string(300, 'a') + "\n");
  // The whole announcement is 433 bytes, below the 511-byte limit, so the cuts come from the field
  // sizes: 39 of 100 name characters and 63 of 300 text characters remain.
  EXPECT_EQ(rnet_lan_beacon_listen_inject(l, big.data(), big.size()), 1);
  ASSERT_EQ(rnet_lan_beacon_get(l, 3, &got), 1);
  EXPECT_EQ(std::strlen(got.name), 39u);
  EXPECT_EQ(std::strlen(got.text1), 63u);
  // The 512 filler bytes use up everything that is read, so the valid announcement behind them has
  // no effect.
  std::string pushed = std::string(512, 'x') + announce("late", "10.0.0.9:5000");
  EXPECT_EQ(rnet_lan_beacon_listen_inject(l, pushed.data(), pushed.size()), 0);
  for (const std::string& bad : {announce("", "10.0.0.2:5000"), announce("x", "8.8.8.8:53"),
                                 std::string("RNETBC2\nANNOUNCE\nx\n10.0.0.2:5000\n"),
                                 std::string("RNETBC1\nHELLO\nx\n10.0.0.2:5000\n"), std::string("RNETBC1\nANNOUNCE\nx\n"),
                                 std::string("")}) {
    EXPECT_EQ(rnet_lan_beacon_listen_inject(l, bad.data(), bad.size()), 0) << bad;
  }
  // Four announcements were accepted above, so this also proves that the refused ones left no
  // entry behind.
  EXPECT_EQ(rnet_lan_beacon_count(l), 4);
  EXPECT_EQ(rnet_lan_beacon_listen_inject(l, nullptr, 4), 0);
  rnet_lan_beacon_close(&l);
  EXPECT_EQ(l, nullptr);
}

TEST(RnetLanBeacon, TableReplacesTheOldestAndForgetsStaleRooms) {
  RNetLanBeacon* l = nullptr;
  ASSERT_EQ(rnet_lan_beacon_open_bound(&l, 0, 0, "127.0.0.1"), 0);
  // An arbitrary start for the simulated clock. Room i is heard at t0 + i, which gives every entry
  // a distinct age.
  const uint64_t t0 = 1000000;
  for (int i = 0; i < 32; ++i) {
    std::string a = announce("room" + std::to_string(i), "10.0.0." + std::to_string(i + 1) + ":5000");
    ASSERT_EQ(rnet_lan_beacon_listen_inject_at(l, a.data(), a.size(), t0 + (uint64_t)i), 1);
  }
  // room0 heard again: refreshed in place, no entry used.
  std::string again = announce("room0", "10.0.0.200:5000");
  // The refresh updates both the endpoint and the time heard. Room0 moves from t0 to t0 + 100,
  // which leaves room1, heard at t0 + 1, as the oldest.
  ASSERT_EQ(rnet_lan_beacon_listen_inject_at(l, again.data(), again.size(), t0 + 100), 1);
  char ep[64];
  EXPECT_EQ(rnet_lan_beacon_lookup_at(l, "room0", ep, sizeof ep, t0 + 100), 1);
  EXPECT_STREQ(ep, "10.0.0.200:5000");
  // The 33rd room replaces room1, now the one heard longest ago.
  std::string extra = announce("room32", "10.0.1.1:5000");
  ASSERT_EQ(rnet_lan_beacon_listen_inject_at(l, extra.data(), extra.size(), t0 + 101), 1);
  EXPECT_EQ(rnet_lan_beacon_lookup_at(l, "room1", ep, sizeof ep, t0 + 101), 0);
  EXPECT_EQ(rnet_lan_beacon_lookup_at(l, "room32", ep, sizeof ep, t0 + 101), 1);
  EXPECT_EQ(rnet_lan_beacon_lookup_at(l, "room2", ep, sizeof ep, t0 + 101), 1);
  EXPECT_EQ(rnet_lan_beacon_count_at(l, t0 + 101), 32);
  // Freshness: 5000 ms after last heard still fresh, 5001 not.
  EXPECT_EQ(rnet_lan_beacon_lookup_at(l, "room32", ep, sizeof ep, t0 + 101 + 5000), 1);
  EXPECT_EQ(rnet_lan_beacon_lookup_at(l, "room32", ep, sizeof ep, t0 + 101 + 5001), 0);
  // Room2 was heard at t0 + 2, so its age is 5000 ms here and 5001 ms on the next line, where the
  // count drops by one.
  EXPECT_EQ(rnet_lan_beacon_count_at(l, t0 + 2 + 5000), 32);  // room2 at its limit
  EXPECT_EQ(rnet_lan_beacon_count_at(l, t0 + 3 + 5000), 31);  // room2 stale
  EXPECT_EQ(rnet_lan_beacon_count_at(l, t0 + 101 + 5001), 0);
  char tiny[8];
  // Going back to t0 + 101 finds room32 again, although the count above was zero at a later time:
  // asking about stale rooms does not erase them. The endpoint is cut to seven characters plus the
  // terminator and the lookup still returns 1, so the result does not reveal the cut.
  EXPECT_EQ(rnet_lan_beacon_lookup_at(l, "room32", tiny, sizeof tiny, t0 + 101), 1);
  EXPECT_STREQ(tiny, "10.0.1.");
  EXPECT_EQ(rnet_lan_beacon_lookup_at(l, "", ep, sizeof ep, t0), 0);
  rnet_lan_beacon_close(&l);
}

TEST(RnetLanBeacon, PublisherAnnouncesOncePerSecondToAListenerOnLoopback) {
  RNetLanBeacon* listener = nullptr;
  RNetLanBeacon* pub = nullptr;
  // The clock varies the first port tried, so that runs close together are less likely to collide.
  const int port = rnet_udp_find_free_port(42000 + (int)(rnet_os_monotonic_ms() % 8000), 64);
  ASSERT_GT(port, 0);
  ASSERT_EQ(rnet_lan_beacon_open_bound(&listener, port, 0, "127.0.0.1"), 0);
  ASSERT_EQ(rnet_lan_beacon_open_bound(&pub, port, 1, "127.0.0.1"), 0);
  RNetEndpoint to;
  ASSERT_EQ(rnet_os_resolve_sockaddr("127.0.0.1", (uint16_t)port, &to), 0);
  // Directs the announcements to the listener's loopback address and port.
  ASSERT_EQ(rnet_lan_beacon_set_destination(pub, &to), 0);
  EXPECT_EQ(rnet_lan_beacon_publish_tick(pub), 0);  // nothing set: nothing sent
  // A refused endpoint returns -1 and so does publishing through a listener; the room set
  // afterwards is the one that gets announced.
  EXPECT_EQ(rnet_lan_beacon_publish_set(pub, "lobby-42", "203.0.113.1:7000", "x"), -1);
  EXPECT_EQ(rnet_lan_beacon_publish_set(listener, "lobby-42", "192.168.7.7:7000", "x"), -1);
  ASSERT_EQ(rnet_lan_beacon_publish_set(pub, "lobby-42", "192.168.7.7:7000", "Varoth night"), 0);
  const uint64_t t = 5000000;
  // Pumps the listener until it reports something, for about 100 ms at most (50 waits of 2 ms).
  // Delivery needs this real waiting even though the publisher runs on simulated time.
  auto heard = [&] {
    for (int i = 0; i < 50; ++i) {
      int n = rnet_lan_beacon_listen_pump(listener);
      if (n) return n;
      rnet_os_sleep_micros(2000);
    }
    return 0;
  };
  ASSERT_EQ(rnet_lan_beacon_publish_tick_at(pub, t), 0);
  EXPECT_EQ(heard(), 1);
  // The tick returns 0 whether it sends or holds back, so only what the listener hears tells the
  // two apart. At t + 500 the second is not over; at t + 1000 exactly it is.
  ASSERT_EQ(rnet_lan_beacon_publish_tick_at(pub, t + 500), 0);  // too soon: nothing
  EXPECT_EQ(heard(), 0);
  ASSERT_EQ(rnet_lan_beacon_publish_tick_at(pub, t + 1000), 0);
  EXPECT_EQ(heard(), 1);
  char ep[64];
  ASSERT_EQ(rnet_lan_beacon_lookup(listener, "lobby-42", ep, sizeof ep), 1);
  EXPECT_STREQ(ep, "192.168.7.7:7000");
  RNetLanRoom got{};
  ASSERT_EQ(rnet_lan_beacon_get(listener, 0, &got), 1);
  EXPECT_STREQ(got.text1, "Varoth night");
  // The roles stay separate: pumping a publisher yields nothing, and ticking a listener is an
  // error.
  EXPECT_EQ(rnet_lan_beacon_listen_pump(pub), 0);
  EXPECT_EQ(rnet_lan_beacon_publish_tick(listener), -1);
  rnet_lan_beacon_close(&pub);
  rnet_lan_beacon_close(&listener);
  rnet_lan_beacon_close(nullptr);
}

}  // namespace
