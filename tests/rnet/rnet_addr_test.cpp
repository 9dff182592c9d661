// Local IPv4 candidates and UDP ports: the ranking table, de-duplication,
// capacity handling, the machine's own list, free-port search on loopback and
// endpoint port rewriting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "rnet/rnet.h"

namespace {

uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

RNetIpv4RawEntry raw(uint32_t addr, const char* name) {
  RNetIpv4RawEntry e{};
  e.addr = addr;
  std::snprintf(e.name, sizeof e.name, "%s", name);
  return e;
}

std::vector<std::string> listed(const std::vector<RNetIpv4RawEntry>& in, uint32_t preferred,
                                std::vector<std::string>* names = nullptr) {
  RNetIpv4Candidate out[16];
  // The result is the number of candidates found, not the number written, so the loop below is
  // bounded by the array as well. A result of -1 gives an empty list.
  const int n = rnet_ipv4_normalize_candidates(in.data(), in.size(), preferred, out, 16);
  std::vector<std::string> r;
  for (int i = 0; i < n && i < 16; ++i) {
    r.push_back(out[i].address);
    if (names) names->push_back(out[i].name);
  }
  return r;
}

TEST(RnetIpv4Candidates, RankingTable) {
  using V = std::vector<std::string>;
  struct Row {
    const char* what;
    std::vector<RNetIpv4RawEntry> in;
    uint32_t preferred;
    V want;
  } rows[] = {
      {"default route on the VPN comes first",
       {raw(ip(192, 168, 1, 20), "Ethernet"), raw(ip(100, 72, 3, 4), "VPN"), raw(ip(169, 254, 9, 9), "lan"),
        raw(ip(127, 0, 0, 1), "lo")},
       ip(100, 72, 3, 4),
       V{"100.72.3.4", "192.168.1.20", "169.254.9.9", "127.0.0.1"}},
      {"classes: private, CGNAT, public, link-local, loopback",
       {raw(ip(127, 0, 0, 1), "lo"), raw(ip(8, 8, 4, 4), "pub"), raw(ip(169, 254, 1, 1), "ll"),
        raw(ip(100, 64, 0, 1), "cg"), raw(ip(10, 1, 2, 3), "a"), raw(ip(172, 16, 0, 9), "b")},
       0,
       V{"10.1.2.3", "172.16.0.9", "100.64.0.1", "8.8.4.4", "169.254.1.1", "127.0.0.1"}},
      {"edges of the private and CGNAT ranges",
       {raw(ip(172, 32, 0, 1), "x"), raw(ip(172, 15, 0, 1), "y"), raw(ip(100, 128, 0, 1), "z"),
        raw(ip(100, 127, 255, 254), "w")},
       0,
       V{"100.127.255.254", "100.128.0.1", "172.15.0.1", "172.32.0.1"}},
      {"0.x and multicast and above are never listed",
       {raw(ip(0, 0, 0, 0), "z"), raw(ip(224, 0, 0, 1), "m"), raw(ip(255, 255, 255, 255), "b"),
        raw(ip(192, 168, 0, 2), "e")},
       0,
       V{"192.168.0.2"}},
      {"a preferred address that is not listed changes nothing",
       {raw(ip(192, 168, 0, 3), "e"), raw(ip(10, 0, 0, 1), "w")},
       ip(1, 2, 3, 4),
       V{"10.0.0.1", "192.168.0.3"}},
  };
  for (const Row& r : rows) EXPECT_EQ(listed(r.in, r.preferred), r.want) << r.what;
}

TEST(RnetIpv4Candidates, DuplicatesCapacityAndBadArguments) {
  std::vector<std::string> names;
  // The doubled address must come out once, under the name Ethernet. That name is both the later
  // and the alphabetically lower one, so this case does not settle which rule picks it.
  auto addrs = listed({raw(ip(192, 168, 1, 5), "Wi-Fi"), raw(ip(192, 168, 1, 5), "Ethernet"), raw(ip(10, 0, 0, 1), "")},
                      0, &names);
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.1", "192.168.1.5"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Unnamed interface", "Ethernet"}));

  std::vector<RNetIpv4RawEntry> three = {raw(ip(10, 0, 0, 3), "a"), raw(ip(10, 0, 0, 1), "b"), raw(ip(10, 0, 0, 2), "c")};
  RNetIpv4Candidate one[2];
  // The fill pattern makes a write past the stated capacity of one visible in the second element.
  std::memset(one, 0x5a, sizeof one);
  EXPECT_EQ(rnet_ipv4_normalize_candidates(three.data(), 3, 0, one, 1), 3);
  EXPECT_STREQ(one[0].address, "10.0.0.1");
  EXPECT_EQ((uint8_t)one[1].address[0], 0x5a);  // untouched
  // Without a buffer and with zero capacity the call only counts. A null pointer is refused once
  // its size is nonzero.
  EXPECT_EQ(rnet_ipv4_normalize_candidates(three.data(), 3, 0, nullptr, 0), 3);
  EXPECT_EQ(rnet_ipv4_normalize_candidates(nullptr, 2, 0, one, 1), -1);
  EXPECT_EQ(rnet_ipv4_normalize_candidates(three.data(), 3, 0, nullptr, 1), -1);
  EXPECT_EQ(rnet_ipv4_normalize_candidates(nullptr, 0, 0, nullptr, 0), 0);

  RNetIpv4RawEntry unterminated{};
  unterminated.addr = ip(10, 9, 9, 9);
  // The name has no terminator anywhere, so the copy must stop by size and add its own, leaving
  // 127 characters.
  std::memset(unterminated.name, 'n', sizeof unterminated.name);
  RNetIpv4Candidate c[1];
  ASSERT_EQ(rnet_ipv4_normalize_candidates(&unterminated, 1, 0, c, 1), 1);
  EXPECT_EQ(std::strlen(c[0].name), 127u);
}

// The adapter list behind rnet_ipv4_enumerate (which also asks for the
// default route; that is left out here so no non-loopback address is named).
TEST(RnetIpv4Candidates, TheMachineAdaptersRankLoopbackLastAndOnce) {
  PlatIpv4Adapter adapters[32];
  const int total = plat_net_ipv4_adapters(adapters, 32);
  ASSERT_GE(total, 1);  // lo is up on every Linux machine
  EXPECT_EQ(plat_net_ipv4_adapters(nullptr, 0), total);
  std::vector<RNetIpv4RawEntry> in;
  for (int i = 0; i < total && i < 32; ++i) {
    // The address is stored in network order, so reading its bytes as they lie in memory gives the
    // octets on any host.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&adapters[i].addr_be);
    in.push_back(raw(ip(b[0], b[1], b[2], b[3]), adapters[i].name));
  }
  std::vector<std::string> names;
  auto addrs = listed(in, 0, &names);
  int loopback = -1;
  for (size_t i = 0; i < addrs.size(); ++i)
    if (addrs[i] == "127.0.0.1") {
      EXPECT_EQ(loopback, -1);
      loopback = (int)i;
      EXPECT_EQ(names[i], "lo");
    }
  ASSERT_GE(loopback, 0);
  for (size_t i = (size_t)loopback + 1; i < addrs.size(); ++i) EXPECT_EQ(addrs[i].rfind("127.", 0), 0u);
  EXPECT_EQ(rnet_ipv4_enumerate(nullptr, 1), -1);
}

TEST(RnetUdpPorts, FreePortSearchOnLoopback) {
  EXPECT_EQ(rnet_udp_port_available(0), 0);
  EXPECT_EQ(rnet_udp_port_available(65536), 0);
  // The clock picks a start between 40000 and 49999, which makes successive runs less likely to
  // meet on the same ports.
  const int base = 40000 + (int)(rnet_os_monotonic_ms() % 10000);
  const int free_port = rnet_udp_find_free_port(base, 64);
  ASSERT_GE(free_port, base);
  // Hold it: the search must move past it.
  RNetSocket held = rnet_os_socket_create_dgram();
  RNetEndpoint ep;
  ASSERT_EQ(rnet_os_resolve_sockaddr("127.0.0.1", (uint16_t)free_port, &ep), 0);
  ASSERT_EQ(rnet_os_bind(held, &ep), 0);
  EXPECT_EQ(rnet_udp_port_available(free_port), 0);
  const int next = rnet_udp_find_free_port(free_port, 64);
  EXPECT_GT(next, free_port);
  // The starting port counts as the first try, so a single try sees only the held port.
  EXPECT_EQ(rnet_udp_find_free_port(free_port, 1), -1);
  rnet_os_socket_destroy(&held);
  // 65534 with ten tries looks at 65534 and 65535 only.
  const int top = rnet_udp_find_free_port(65534, 10);
  // Other processes may hold both ports, so -1 is accepted too.
  EXPECT_TRUE(top == -1 || top == 65534 || top == 65535) << top;
}

TEST(RnetUdpPorts, EndpointSetPortTable) {
  struct Row {
    const char* in;
    size_t cap;
    int port;
    int rc;
    const char* out;
  } rows[] = {
      {"192.168.1.5:7777", 64, 7000, 0, "192.168.1.5:7000"},
      {":7777", 64, 7000, 0, "0.0.0.0:7000"},
      {"", 64, 7000, 0, "0.0.0.0:7000"},
      {"myhost", 64, 9, 0, "myhost:9"},
      {"10.0.0.1:1", 64, 0, -1, "10.0.0.1:1"},
      {"10.0.0.1:1", 64, 65536, -1, "10.0.0.1:1"},
      {"10.0.0.1:1", 3, 80, -1, "10.0.0.1:1"},
      {"10.0.0.1:1", 12, 65535, -1, "10.0.0.1:1"},
  };
  for (const Row& r : rows) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", r.in);
    EXPECT_EQ(rnet_endpoint_set_port(buf, r.cap, r.port), r.rc) << r.in << " " << r.port;
    EXPECT_STREQ(buf, r.out) << r.in;
  }
  EXPECT_EQ(rnet_endpoint_set_port(nullptr, 64, 80), -1);
}

}  // namespace
