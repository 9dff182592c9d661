// POSIX implementation of socket.h: BSD IPv4 UDP and TCP sockets, poll for
// readiness, getaddrinfo for names. The error code of the last failed call is
// kept per thread so that logging in between does not lose it.
#include "platform/socket.h"

#include "platform/platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Wraps BSD sockets behind plain C functions that take 64-bit handles and report failure as a
// value. Each socket call first passes its handle through handle_ok, then converts addresses with
// to_native or from_native around the system call. A failed system call goes through fail(), which
// copies errno into the thread's t_last_error for plat_sock_last_error; a rejected argument
// returns without touching it. UDP and TCP share the helpers for opening, options and name
// resolution, and differ only in the type and protocol passed in.
static_assert(sizeof(PlatSockAddr4) == sizeof(sockaddr_in), "PlatSockAddr4 must match sockaddr_in");
// from_native stores PLAT_AF_INET4 while to_native stores AF_INET, so the two must stay equal for
// addresses to survive a round trip.
static_assert(AF_INET == PLAT_AF_INET4, "IPv4 family value");

namespace {

// Success does not clear this, so it means something only straight after a call that reported
// failure.
thread_local int t_last_error = 0;

// Must run directly after the failed call, because a further library call could overwrite errno.
// The -1 lets callers write "return fail()"; those that return a handle ignore it.
int fail() {
  t_last_error = errno;
  return -1;
}

// The upper bound keeps the narrowing in fd_of lossless: 0x7FFFFFFF is the largest int, so a
// larger handle could turn into some other descriptor. Descriptor 0 is accepted as valid.
bool handle_ok(PlatSocket sock) { return sock != PLAT_SOCKET_INVALID && sock <= 0x7FFFFFFFu; }

int fd_of(PlatSocket sock) { return static_cast<int>(sock); }

// The caller's family field is ignored and AF_INET is always used. Port and address are copied
// without swapping because both sides already hold network order.
sockaddr_in to_native(const PlatSockAddr4* addr) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = addr->port_be;
  sa.sin_addr.s_addr = addr->addr_be;
  return sa;
}

void from_native(const sockaddr_in& sa, PlatSockAddr4* out) {
  std::memset(out, 0, sizeof *out);
  out->family = PLAT_AF_INET4;
  out->port_be = sa.sin_port;
  out->addr_be = sa.sin_addr.s_addr;
}

int set_int_option(PlatSocket sock, int level, int name, int value) {
  if (!handle_ok(sock)) return -1;
  if (setsockopt(fd_of(sock), level, name, &value, sizeof value) != 0) return fail();
  return 0;
}

PlatSocket open_ipv4(int type, int protocol) {
  // SOCK_CLOEXEC sets close-on-exec as the socket is created, so no other thread can start a
  // program in between that inherits it.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    fail();
    return PLAT_SOCKET_INVALID;
  }
  return static_cast<PlatSocket>(fd);
}

}  // namespace

extern "C" int plat_sock_startup(void) { return 0; }

extern "C" PlatSocket plat_sock_udp_open(void) { return open_ipv4(SOCK_DGRAM, IPPROTO_UDP); }

extern "C" void plat_sock_close(PlatSocket sock) {
  // The caller's copy of the handle keeps its value. It must not be used again, since the system
  // may give the same number to the next descriptor opened.
  if (handle_ok(sock)) close(fd_of(sock));
}

extern "C" int plat_sock_set_reuseaddr(PlatSocket sock, int on) {
  return set_int_option(sock, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

extern "C" int plat_sock_set_broadcast(PlatSocket sock, int on) {
  return set_int_option(sock, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

extern "C" int plat_sock_set_recvbuf(PlatSocket sock, int bytes) {
  return set_int_option(sock, SOL_SOCKET, SO_RCVBUF, bytes);
}

extern "C" int plat_sock_set_nonblocking(PlatSocket sock) {
  if (!handle_ok(sock)) return -1;
  // The current flags are read first so that only O_NONBLOCK changes; writing the bit alone would
  // drop the other status flags.
  int flags = fcntl(fd_of(sock), F_GETFL, 0);
  if (flags < 0 || fcntl(fd_of(sock), F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  return 0;
}

extern "C" int plat_sock_bind(PlatSocket sock, const PlatSockAddr4* addr) {
  if (!handle_ok(sock) || !addr) return -1;
  sockaddr_in sa = to_native(addr);
  if (bind(fd_of(sock), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail();
  return 0;
}

extern "C" int plat_sock_local_addr(PlatSocket sock, PlatSockAddr4* out) {
  if (!handle_ok(sock) || !out) return -1;
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (getsockname(fd_of(sock), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail();
  if (sa.sin_family != AF_INET) return -1;
  from_native(sa, out);
  return 0;
}

extern "C" int plat_sock_recvfrom(PlatSocket sock, void* buf, size_t cap, PlatSockAddr4* from,
                                  int* would_block) {
  if (would_block) *would_block = 0;
  if (!handle_ok(sock) || (!buf && cap)) return -1;
  // sockaddr_storage has room for a sender of any family; the family is checked before the bytes
  // are read as IPv4.
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  ssize_t n;
  do {
    n = recvfrom(fd_of(sock), buf, cap, 0, reinterpret_cast<sockaddr*>(&ss), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Reads errno before fail() returns. An empty queue still counts as a failure: the result is
    // -1 and the code is recorded, so only would_block tells it apart from a real error.
    if (would_block && (errno == EAGAIN || errno == EWOULDBLOCK)) *would_block = 1;
    return fail();
  }
  if (from) {
    if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in))
      from_native(*reinterpret_cast<const sockaddr_in*>(&ss), from);
    else
      std::memset(from, 0, sizeof *from);
  }
  return static_cast<int>(n);
}

extern "C" int plat_sock_sendto(PlatSocket sock, const void* data, size_t len,
                                const PlatSockAddr4* addr) {
  if (!handle_ok(sock) || !addr || (!data && len)) return -1;
  sockaddr_in sa = to_native(addr);
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a broken-pipe signal into an ordinary error return, and an interrupted
    // call is repeated.
    n = sendto(fd_of(sock), data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
               sizeof sa);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail();
  return static_cast<int>(n);
}

extern "C" int plat_sock_poll_readable(PlatSocket sock, int timeout_ms) {
  if (!handle_ok(sock)) return -1;
  pollfd p{fd_of(sock), POLLIN, 0};
  // poll treats a negative timeout as "wait for ever", so values below 1 become 0, a single
  // immediate check.
  int r = poll(&p, 1, timeout_ms < 1 ? 0 : timeout_ms);
  if (r < 0) return fail();
  if (r == 0) return 0;
  // poll reports errors and hang-ups even though only POLLIN was requested. They count as readable
  // so that the caller's next receive meets the condition instead of waiting on.
  return (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) ? 1 : 0;
}

extern "C" int plat_sock_last_error(void) { return t_last_error; }

extern "C" int plat_sock_parse_ipv4(const char* text, uint32_t* addr_be) {
  if (!text || !addr_be) return 0;
  in_addr a;
  // inet_pton accepts only the full four-part decimal form, so host names and shortened forms give
  // 0 and leave *addr_be unwritten.
  if (inet_pton(AF_INET, text, &a) != 1) return 0;
  *addr_be = a.s_addr;
  return 1;
}

namespace {

// getaddrinfo for IPv4 of one socket type: up to cap results with port.
int resolve_ipv4(const char* host, uint16_t port, int socktype, int protocol, PlatSockAddr4* out,
                 size_t cap) {
  if (!host || !out || cap == 0) return -1;
  // The longest port text, "65535", takes 6 bytes with its terminator.
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo hints;
  // getaddrinfo requires the hint fields that are not used to be zero or null.
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  addrinfo* list = nullptr;
  // getaddrinfo reports through its own return codes rather than errno, so fail() is not used and
  // t_last_error keeps its earlier value.
  if (getaddrinfo(host, service, &hints, &list) != 0) return -1;
  size_t count = 0;
  for (addrinfo* ai = list; ai && count < cap; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      from_native(*reinterpret_cast<const sockaddr_in*>(ai->ai_addr), &out[count]);
      // The stored port is in network order: port 80 becomes the bytes 0 and 80.
      out[count].port_be = htons(port);
      count++;
    }
  }
  freeaddrinfo(list);
  // An answer without a usable IPv4 entry counts as a failure, so a result of 0 never reaches the
  // callers.
  return count > 0 ? static_cast<int>(count) : -1;
}

}  // namespace

extern "C" int plat_sock_resolve_ipv4(const char* host, uint16_t port, PlatSockAddr4* out) {
  return resolve_ipv4(host, port, SOCK_DGRAM, IPPROTO_UDP, out, 1) > 0 ? 0 : -1;
}

extern "C" int plat_sock_resolve_ipv4_stream(const char* host, uint16_t port, PlatSockAddr4* out,
                                             size_t cap) {
  return resolve_ipv4(host, port, SOCK_STREAM, IPPROTO_TCP, out, cap);
}

extern "C" int plat_sock_connect(PlatSocket sock, const PlatSockAddr4* addr) {
  if (!handle_ok(sock) || !addr) return -1;
  sockaddr_in sa = to_native(addr);
  if (connect(fd_of(sock), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail();
  return 0;
}

extern "C" PlatSocket plat_sock_tcp_open(void) { return open_ipv4(SOCK_STREAM, IPPROTO_TCP); }

extern "C" int plat_sock_listen(PlatSocket sock, int backlog) {
  if (!handle_ok(sock)) return -1;
  if (listen(fd_of(sock), backlog) != 0) return fail();
  return 0;
}

extern "C" PlatSocket plat_sock_accept(PlatSocket sock, PlatSockAddr4* from) {
  if (!handle_ok(sock)) return PLAT_SOCKET_INVALID;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int fd;
  do {
    fd = accept4(fd_of(sock), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    fail();
    return PLAT_SOCKET_INVALID;
  }
  // A connection accepted on Linux does not inherit the listener's
  // non-blocking mode: carry it over.
  const int listener_flags = fcntl(fd_of(sock), F_GETFL, 0);
  // If the listener's flags cannot be read, the new connection is still returned, in blocking
  // mode.
  if (listener_flags >= 0 && (listener_flags & O_NONBLOCK)) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  if (from) {
    if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in))
      from_native(*reinterpret_cast<const sockaddr_in*>(&ss), from);
    else
      std::memset(from, 0, sizeof *from);
  }
  return static_cast<PlatSocket>(fd);
}

extern "C" int plat_sock_set_blocking(PlatSocket sock) {
  if (!handle_ok(sock)) return -1;
  int flags = fcntl(fd_of(sock), F_GETFL, 0);
  if (flags < 0 || fcntl(fd_of(sock), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail();
  return 0;
}

extern "C" int plat_sock_set_send_timeout(PlatSocket sock, int timeout_ms) {
  if (!handle_ok(sock)) return -1;
  timeval tv;
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500,000 us. Zero or
  // negative input gives an all-zero timeval, which switches the limit off.
  tv.tv_sec = timeout_ms > 0 ? timeout_ms / 1000 : 0;
  tv.tv_usec = timeout_ms > 0 ? (timeout_ms % 1000) * 1000 : 0;
  if (setsockopt(fd_of(sock), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail();
  return 0;
}

extern "C" int plat_sock_send(PlatSocket sock, const void* data, size_t len) {
  if (!handle_ok(sock) || (!data && len)) return -1;
  if (len > 0x7FFFFFFFu) len = 0x7FFFFFFFu;  // the count must fit the result
  ssize_t n;
  do {
    n = send(fd_of(sock), data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail();
  return static_cast<int>(n);
}

extern "C" int plat_sock_recv(PlatSocket sock, void* buf, size_t cap, int* would_block) {
  if (would_block) *would_block = 0;
  if (!handle_ok(sock) || (!buf && cap)) return -1;
  // Keeps the byte count within the int result. Callers need cap above 0 for a result of 0 to mean
  // end of stream.
  if (cap > 0x7FFFFFFFu) cap = 0x7FFFFFFFu;
  ssize_t n;
  do {
    n = recv(fd_of(sock), buf, cap, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (would_block && (errno == EAGAIN || errno == EWOULDBLOCK)) *would_block = 1;
    return fail();
  }
  return static_cast<int>(n);
}

// The descriptor stays open afterwards, so plat_sock_close is still needed to release it.
extern "C" int plat_sock_shutdown(PlatSocket sock) {
  if (!handle_ok(sock)) return -1;
  if (shutdown(fd_of(sock), SHUT_RDWR) != 0) return fail();
  return 0;
}

extern "C" int plat_sock_connect_timed(PlatSocket sock, const PlatSockAddr4* addr, int timeout_ms) {
  if (!handle_ok(sock) || !addr) return -1;
  sockaddr_in sa = to_native(addr);
  // The socket should already be non-blocking; on a blocking one this call itself waits and
  // timeout_ms does not bound it. A connection that completes at once skips the wait below.
  if (connect(fd_of(sock), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return fail();
  // In progress: wait for writability (or an error) within the limit, then
  // the connection's own result decides.
  const uint64_t until = plat_mono_ms() + (uint64_t)(timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    const uint64_t now = plat_mono_ms();
    // The remaining time is worked out anew on each pass, so signals cannot stretch the limit:
    // with 3000 ms allowed and an interruption after 1200, the next poll waits 1800. Once the
    // deadline has passed, or with a timeout of 0, poll still checks once without waiting.
    const int left = now >= until ? 0 : (int)(until - now);
    pollfd p{fd_of(sock), POLLOUT, 0};
    const int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail();
    if (r == 0) {
      // A poll timeout is not an error and sets no errno, so the code is supplied here. The socket
      // stays open and closing it is left to the caller.
      t_last_error = ETIMEDOUT;
      return -1;
    }
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Writability only says that the attempt has finished, not that it succeeded. SO_ERROR holds the
  // outcome, and reading it clears it, so a failure is saved in t_last_error at once.
  if (getsockopt(fd_of(sock), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail();
  if (err != 0) {
    t_last_error = err;
    return -1;
  }
  return 0;
}

extern "C" int plat_sock_peer_addr(PlatSocket sock, PlatSockAddr4* out) {
  if (!handle_ok(sock) || !out) return -1;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(fd_of(sock), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail();
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in))
    from_native(*reinterpret_cast<const sockaddr_in*>(&ss), out);
  else
    std::memset(out, 0, sizeof *out);
  // A peer of another family also returns 0; the caller recognises it by family 0 in the zeroed
  // address.
  return 0;
}

extern "C" int plat_net_ipv4_adapters(PlatIpv4Adapter* out, size_t cap) {
  if (!out && cap) return -1;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail();
  size_t count = 0;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before the family
    // is read. An interface with several IPv4 addresses yields one entry for each.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_RUNNING)) continue;
    if (count < cap) {
      sockaddr_in sa;
      std::memcpy(&sa, it->ifa_addr, sizeof sa);
      out[count].addr_be = sa.sin_addr.s_addr;
      std::snprintf(out[count].name, sizeof out[count].name, "%s", it->ifa_name ? it->ifa_name : "");
    }
    // Counts past cap as well, so the result can exceed the entries written: 5 addresses with cap
    // 3 fill three entries and return 5. Passing a null out with cap 0 just measures, and callers
    // must limit their loops to cap.
    ++count;
  }
  freeifaddrs(list);
  return count > 0x7fffffff ? -1 : (int)count;
}
