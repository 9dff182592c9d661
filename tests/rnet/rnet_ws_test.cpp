// WebSocket text frames and SHA-1: the FIPS 180-4 sample digests, the
// RFC 6455 accept value, keys, and frames written and read back over a
// loopback TCP pair (length forms, masking, pings, close, refusals).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "rnet/rnet.h"
#include "tests/support/tcp_loopback.h"

namespace {

std::string hex(const uint8_t* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string sha1_hex(const std::string& data) {
  uint8_t out[20];
  rnet_sha1(data.data(), data.size(), out);
  return hex(out, sizeof out);
}

// "abc" (one block), the empty message, the 448-bit message (its padding
// needs a second block), the 896-bit message, and a million "a".
TEST(RnetSha1, fips_180_4_samples) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha1_hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
                     "mnopqrstnopqrstu"),
            "a49b2446a02c645bf419f995b67091253a04a259");
  EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(RnetWs, accept_value_and_keys) {
  char accept[RNET_WS_ACCEPT_SIZE];
  ASSERT_EQ(rnet_ws_accept_key("dGhlIHNhbXBsZSBub25jZQ==", accept), 0);
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(rnet_ws_accept_key(nullptr, accept), -1);
  EXPECT_EQ(rnet_ws_accept_key("k", nullptr), -1);
  EXPECT_EQ(rnet_ws_accept_key(std::string(127 - 36, 'k').c_str(), accept), 0);
  EXPECT_EQ(rnet_ws_accept_key(std::string(128 - 36, 'k').c_str(), accept), -1);
  char a[RNET_WS_KEY_SIZE], b[RNET_WS_KEY_SIZE];
  ASSERT_EQ(rnet_ws_make_key(a), 0);
  ASSERT_EQ(rnet_ws_make_key(b), 0);
  EXPECT_EQ(std::strlen(a), 24u);
  EXPECT_EQ(std::string(a).substr(22), "==");
  EXPECT_STRNE(a, b);
}

// A connected loopback pair, both ends blocking.
struct Pair {
  PlatSocket listener = PLAT_SOCKET_INVALID, a = PLAT_SOCKET_INVALID, b = PLAT_SOCKET_INVALID;
  Pair() {
    PlatSockAddr4 addr{};
    listener = test_support::tcp_loopback_listener(1, &addr);
    a = plat_sock_tcp_open();
    plat_sock_set_nonblocking(a);
    EXPECT_EQ(plat_sock_connect_timed(a, &addr, 2000), 0);
    plat_sock_set_blocking(a);
    b = plat_sock_accept(listener, nullptr);
  }
  ~Pair() {
    plat_sock_close(a);
    plat_sock_close(b);
    plat_sock_close(listener);
  }
  std::vector<uint8_t> take(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      const int r = plat_sock_recv(b, out.data() + got, n - got, nullptr);
      if (r <= 0) break;
      got += (size_t)r;
    }
    out.resize(got);
    return out;
  }
  void put(const std::vector<uint8_t>& bytes) { ASSERT_EQ(plat_sock_send(b, bytes.data(), bytes.size()), (int)bytes.size()); }
};

TEST(RnetWs, frames_round_trip_in_each_length_form_masked_or_not) {
  Pair p;
  static char buf[70000];
  for (size_t n : {0u, 1u, 125u, 126u, 4092u, 65535u}) {
    for (int mask : {0, 1}) {
      SCOPED_TRACE(std::to_string(n) + (mask ? " masked" : ""));
      std::string text(n, 'q');
      for (size_t i = 0; i < n; i++) text[i] = (char)('a' + i % 26);
      ASSERT_EQ(rnet_ws_write_text(p.a, text.c_str(), mask), 0);
      // The header as the RFC lays it out.
      const std::vector<uint8_t> head = p.take(2);
      ASSERT_EQ(head.size(), 2u);
      EXPECT_EQ(head[0], 0x81);
      EXPECT_EQ((head[1] & 0x80) != 0, mask != 0);
      EXPECT_EQ(head[1] & 0x7F, n <= 125 ? (int)n : 126);
      std::vector<uint8_t> rest = n > 125 ? p.take(2) : std::vector<uint8_t>{};
      if (n > 125) {
        EXPECT_EQ((size_t)((rest[0] << 8) | rest[1]), n);
      }
      const std::vector<uint8_t> key = mask ? p.take(4) : std::vector<uint8_t>(4, 0);
      std::vector<uint8_t> payload = p.take(n);
      ASSERT_EQ(payload.size(), n);
      for (size_t i = 0; i < n; i++) payload[i] ^= key[i & 3];
      EXPECT_EQ(std::string(payload.begin(), payload.end()), text);
      // And read back by the reader.
      ASSERT_EQ(rnet_ws_write_text(p.a, text.c_str(), mask), 0);
      EXPECT_EQ(rnet_ws_read_text(p.b, buf, sizeof buf, nullptr), (int)n);
      EXPECT_EQ(std::string(buf, n), text);
    }
  }
  EXPECT_EQ(rnet_ws_write_text(p.a, std::string(65536, 'x').c_str(), 1), -1);
  EXPECT_EQ(rnet_ws_write_text(p.a, nullptr, 1), -1);
}

TEST(RnetWs, reader_drops_pings_whole_and_refuses_what_it_cannot_take) {
  Pair p;
  char buf[64];
  int closed = 0;
  // A ping with a payload, then a text: the ping goes, the text follows.
  p.put({0x89, 0x03, 'a', 'b', 'c', 0x81, 0x02, 'h', 'i'});
  EXPECT_EQ(rnet_ws_read_text(p.a, buf, sizeof buf, &closed), 0);
  EXPECT_EQ(rnet_ws_read_text(p.a, buf, sizeof buf, &closed), 2);
  EXPECT_STREQ(buf, "hi");
  // A 64-bit length, a binary frame (both refused after their header).
  p.put({0x81, 0x7F});
  EXPECT_EQ(rnet_ws_read_text(p.a, buf, sizeof buf, &closed), -1);
  p.put({0x82, 0x00});
  EXPECT_EQ(rnet_ws_read_text(p.a, buf, sizeof buf, &closed), -1);
  EXPECT_EQ(closed, 0);
  // A close frame, then the end of the stream.
  p.put({0x88, 0x00});
  EXPECT_EQ(rnet_ws_read_text(p.a, buf, sizeof buf, &closed), -1);
  EXPECT_EQ(closed, 1);
  closed = 0;
  plat_sock_shutdown(p.b);
  EXPECT_EQ(rnet_ws_read_text(p.a, buf, sizeof buf, &closed), -1);
  EXPECT_EQ(closed, 1);

  // A text not smaller than the capacity (its payload stays unread, so
  // that stream is done with).
  Pair q;
  q.put({0x81, 0x05, '1', '2', '3', '4', '5'});
  EXPECT_EQ(rnet_ws_read_text(q.a, buf, 5, &closed), -1);
}

TEST(RnetWs, nothing_waiting_on_a_non_blocking_socket_reads_as_zero) {
  Pair p;
  plat_sock_set_nonblocking(p.a);
  char buf[16];
  EXPECT_EQ(rnet_ws_read_text(p.a, buf, sizeof buf, nullptr), 0);
}

TEST(RnetWs, a_send_that_fails_before_any_byte_is_minus_one) {
  PlatSocket s = plat_sock_tcp_open();  // never connected
  EXPECT_EQ(rnet_ws_write_text(s, "x", 1), -1);
  plat_sock_close(s);
}

}  // namespace
