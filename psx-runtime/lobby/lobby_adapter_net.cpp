// The adapter's addresses: the external IPv4 address as an IP-echo web
// service sees it (one plain HTTP GET), and the local IPv4 addresses of the
// adapters that are up.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "psx-runtime/lobby/lobby_adapter.h"
#include "psx-runtime/lobby/lobby_internal.h"
#include "rnet/rnet.h"

namespace {

// Finds the addresses a player can be reached at: the external one by a blocking HTTP GET to an
// echo host, and the local ones by enumerating adapters. The external path resolves the host,
// connects, sends, collects the reply and passes it to the reply parser, which accepts text only
// if it passes the dotted-quad check. The local callbacks build a new list per call and share no
// state; the one value kept between calls is the echo host override.
constexpr const char* kDefaultEchoHost = "api.ipify.org";
constexpr int kEchoTimeoutMs = 3000;
constexpr size_t kReplyCap = 1023;

// Set through zq_np_set_ip_echo_host; empty means the default: the host
// named by PSX_NET_IP_ECHO_HOST, else the built-in service.
std::string s_echo_host;

struct LocalAddress {
  std::string address, name;
};

// Made afresh at every call: adapters come and go while the launcher is open.
std::vector<LocalAddress> local_addresses() {
  std::vector<RNetIpv4Candidate> found(64);
  const int n = rnet_ipv4_enumerate(found.data(), found.size());
  std::vector<LocalAddress> list;
  for (int i = 0; i < n; i++) {
    const std::string address = lan_cut(found[(size_t)i].address, 63);
    // The wildcard and loopback addresses are of no use to another machine, so they never reach
    // the list.
    if (address.empty() || address == "0.0.0.0" || address == "127.0.0.1") continue;
    bool seen = false;
    // An address reported twice is listed once, under the name it was first seen with.
    for (const LocalAddress& a : list) seen = seen || a.address == address;
    if (!seen) list.push_back({address, lan_cut(found[(size_t)i].name, 63)});
  }
  return list;
}

// Expects digits and dots only, since std::stoi throws on a part without a leading number; the
// three-character limit also rules out overflow. The loop runs while at equals the size, so
// "1.2.3." yields an empty last part and fails.
bool dotted_ipv4(std::string_view text) {
  int parts = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('.', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    if (part.empty() || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    parts++;
    at = end + 1;
  }
  return parts == 4;
}

}  // namespace

void zq_np_set_ip_echo_host(const char* host) {
  if (host && host[0])
    s_echo_host = host;
  else
    s_echo_host.clear();
}

const char* zq_np_ip_echo_host() {
  if (!s_echo_host.empty()) return s_echo_host.c_str();
  const char* env = std::getenv("PSX_NET_IP_ECHO_HOST");
  return env && env[0] ? env : kDefaultEchoHost;
}

std::string zq_np_external_reply_address(std::string_view reply) {
  // Skipping the headers matters: the first run in "HTTP/1.1 200 OK" is "1.1", which has two parts
  // and would be rejected.
  const size_t blank = reply.find("\r\n\r\n");
  const std::string_view body = blank == std::string_view::npos ? reply : reply.substr(blank + 4);
  // The cast keeps bytes above 127 from reaching isdigit as negative values, which is undefined.
  const auto in_run = [](char c) { return std::isdigit((unsigned char)c) || c == '.'; };
  size_t start = 0;
  while (start < body.size() && !in_run(body[start])) start++;
  size_t end = start;
  while (end < body.size() && in_run(body[end]) && end - start < 63) end++;
  const std::string_view run = body.substr(start, end - start);
  return dotted_ipv4(run) ? std::string(run) : std::string();
}

extern "C" {

int zq_np_external_ip(void*, char* out, int size) {
  if (!out || size <= 0) return 0;
  const std::string host = zq_np_ip_echo_host();
  PlatSockAddr4 addr{};
  if (plat_sock_resolve_ipv4_stream(host.c_str(), 80, &addr, 1) < 1) return 0;
  PlatSocket sock = plat_sock_tcp_open();
  if (sock == PLAT_SOCKET_INVALID) return 0;
  std::string reply;
  // Non-blocking mode comes first so that the connect can be timed; blocking mode then returns for
  // the send loop. A failed step skips the rest and falls through to the close.
  bool ok = plat_sock_set_nonblocking(sock) == 0 && plat_sock_connect_timed(sock, &addr, kEchoTimeoutMs) == 0 &&
            plat_sock_set_blocking(sock) == 0 && plat_sock_set_send_timeout(sock, kEchoTimeoutMs) == 0;
  if (ok) {
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host +
                                "\r\nUser-Agent: tarvel-netplay/1.0\r\nConnection: close\r\n\r\n";
    for (size_t sent = 0; ok && sent < request.size();) {
      // A send may take only part of the request, so the next one continues from the bytes already
      // sent.
      const int n = plat_sock_send(sock, request.data() + sent, request.size() - sent);
      ok = n > 0;
      if (ok) sent += (size_t)n;
    }
  }
  // One receive can hold as little as the status line: the reply is read
  // until the service closes or the buffer is full.
  char buf[kReplyCap];
  // The timeout limits each wait, not the whole reply. The size test also keeps the receive length
  // above zero.
  while (ok && reply.size() < kReplyCap && plat_sock_poll_readable(sock, kEchoTimeoutMs) > 0) {
    const int n = plat_sock_recv(sock, buf, kReplyCap - reply.size(), nullptr);
    if (n <= 0) break;
    reply.append(buf, (size_t)n);
  }
  plat_sock_close(sock);
  const std::string address = ok ? zq_np_external_reply_address(reply) : std::string();
  // On failure out is left untouched, unlike in zq_np_local_ip, which writes "Unavailable" and
  // returns 0.
  if (address.empty()) return 0;
  lan_copy_field(out, (size_t)size, address);
  return 1;
}

int zq_np_local_ip(void*, char* out, int size) {
  if (!out || size <= 0) return 0;
  const std::vector<LocalAddress> list = local_addresses();
  lan_copy_field(out, (size_t)size, list.empty() ? "Unavailable" : list[0].address);
  return list.empty() ? 0 : 1;
}

int zq_np_local_address_get(void*, int index, RecompLauncherCNetplayLocalAddress* out) {
  if (!out) return 0;
  // Cleared before the range check, so a bad index leaves an empty entry.
  std::memset(out, 0, sizeof *out);
  const std::vector<LocalAddress> list = local_addresses();
  if (index < 0 || (size_t)index >= list.size()) return 0;
  lan_copy_field(out->address, sizeof out->address, list[(size_t)index].address);
  lan_copy_field(out->name, sizeof out->name, list[(size_t)index].name);
  return out->address[0] ? 1 : 0;
}

}  // extern "C"
