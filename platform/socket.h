/* IPv4 sockets: UDP for the netplay library and the lobbies (open, options,
 * bind, non-blocking receive with a would-block indication, send, readiness
 * polling and IPv4 name resolution) and TCP for the debug server's listener
 * (listen, accept, stream receive and send) and the online lobby client
 * (name resolution for streams, connect within a time limit, peer
 * address). Implemented over BSD sockets with poll; socket start-up is a
 * no-op here. Compiles as C and as C++.
 *
 * Handles are unsigned 64-bit values; PLAT_SOCKET_INVALID is all ones.
 * Addresses are PlatSockAddr4, laid out as the 16-byte IPv4 socket address
 * (family, port in network order, address in network order, 8 zero bytes). */
#ifndef VOR_PLATFORM_SOCKET_H
#define VOR_PLATFORM_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t PlatSocket;
#define PLAT_SOCKET_INVALID (~(PlatSocket)0)

/* The address family value of IPv4 in PlatSockAddr4.family. */
#define PLAT_AF_INET4 2

typedef struct PlatSockAddr4 {
  uint16_t family;   /* PLAT_AF_INET4, or 0 for "no address" */
  uint16_t port_be;  /* network order */
  uint32_t addr_be;  /* network order */
  uint8_t zero[8];
} PlatSockAddr4;

/* Starts the socket library (nothing to do on POSIX). 0. */
int plat_sock_startup(void);

/* A new IPv4 UDP socket, or PLAT_SOCKET_INVALID. */
PlatSocket plat_sock_udp_open(void);
/* Closes a valid handle; the invalid handle is ignored. */
void plat_sock_close(PlatSocket sock);

/* Socket options; each returns 0 or -1. */
int plat_sock_set_reuseaddr(PlatSocket sock, int on);
int plat_sock_set_broadcast(PlatSocket sock, int on);
int plat_sock_set_recvbuf(PlatSocket sock, int bytes);
int plat_sock_set_nonblocking(PlatSocket sock);

int plat_sock_bind(PlatSocket sock, const PlatSockAddr4* addr);
/* The address the socket is bound to (after a bind to port 0: the port the
 * system picked). 0 or -1. */
int plat_sock_local_addr(PlatSocket sock, PlatSockAddr4* out);

/* One datagram: the byte count, or -1. *would_block (when given) is cleared
 * first and set to 1 when the failure only means that nothing is queued. The
 * sender is written when from is given (zeroed for a non-IPv4 sender). */
int plat_sock_recvfrom(PlatSocket sock, void* buf, size_t cap, PlatSockAddr4* from,
                       int* would_block);
/* One datagram to addr: the byte count, or -1. */
int plat_sock_sendto(PlatSocket sock, const void* data, size_t len, const PlatSockAddr4* addr);

/* Waits up to timeout_ms (below 1: no wait) for the socket to become
 * readable. 1 when readable, in error or hung up; 0 on timeout; -1 for the
 * invalid handle or a failed wait. */
int plat_sock_poll_readable(PlatSocket sock, int timeout_ms);

/* The error code of the last failed socket call of this thread. */
int plat_sock_last_error(void);

/* Parses a dotted IPv4 literal into *addr_be. 1 when it is one, else 0. */
int plat_sock_parse_ipv4(const char* text, uint32_t* addr_be);

/* Resolves host (getaddrinfo, IPv4, datagram, UDP) and fills out with the
 * first IPv4 result and port. May block as long as the name service takes.
 * 0 or -1. */
int plat_sock_resolve_ipv4(const char* host, uint16_t port, PlatSockAddr4* out);

/* Connects a UDP socket to addr (nothing is sent); afterwards
 * plat_sock_local_addr gives the local address the route to addr uses.
 * 0 or -1. */
int plat_sock_connect(PlatSocket sock, const PlatSockAddr4* addr);

/* ---- TCP ------------------------------------------------------------------ */

/* A new IPv4 TCP stream socket, or PLAT_SOCKET_INVALID. */
PlatSocket plat_sock_tcp_open(void);
/* Marks a bound TCP socket as listening with the given backlog. 0 or -1. */
int plat_sock_listen(PlatSocket sock, int backlog);
/* Takes one pending connection of a listening socket: the new connection's
 * handle (in the listener's blocking mode), or PLAT_SOCKET_INVALID. The
 * peer's address is written when from is given. */
PlatSocket plat_sock_accept(PlatSocket sock, PlatSockAddr4* from);
/* Switches a socket back to blocking mode (the inverse of
 * plat_sock_set_nonblocking). 0 or -1. */
int plat_sock_set_blocking(PlatSocket sock);
/* Bounds each blocking send on the socket to timeout_ms (0: unbounded). */
int plat_sock_set_send_timeout(PlatSocket sock, int timeout_ms);
/* Sends up to len bytes on a connected stream socket (never raising a
 * signal when the peer has gone): the byte count sent, or -1. */
int plat_sock_send(PlatSocket sock, const void* data, size_t len);
/* Receives up to cap bytes from a connected stream socket: the byte count,
 * 0 when the peer closed its side, or -1. *would_block (when given) is
 * cleared first and set to 1 when the failure only means that nothing has
 * arrived on a non-blocking socket. */
int plat_sock_recv(PlatSocket sock, void* buf, size_t cap, int* would_block);
/* Ends both directions of a connection (a peer then reads end of stream). */
int plat_sock_shutdown(PlatSocket sock);

/* Resolves host (getaddrinfo, IPv4, stream, TCP) and writes the first cap
 * results, each with port, in the order the name service gives them. The
 * number of results written (at least 1), or -1 when the name does not
 * resolve. May block as long as the name service takes. */
int plat_sock_resolve_ipv4_stream(const char* host, uint16_t port, PlatSockAddr4* out, size_t cap);
/* Connects a non-blocking TCP socket to addr, waiting at most timeout_ms
 * for a connection still in progress. 0 when connected (the pending socket
 * error is 0), -1 when refused, failed or not connected in time. */
int plat_sock_connect_timed(PlatSocket sock, const PlatSockAddr4* addr, int timeout_ms);
/* The address of a connected socket's peer (zeroed for a non-IPv4 peer).
 * 0 or -1. */
int plat_sock_peer_addr(PlatSocket sock, PlatSockAddr4* out);

/* One IPv4 unicast address of an interface that is up and running. */
typedef struct PlatIpv4Adapter {
  uint32_t addr_be; /* network order */
  char name[128];   /* the interface name, NUL-terminated */
} PlatIpv4Adapter;

/* The IPv4 addresses of the interfaces that are up (getifaddrs): writes the
 * first cap entries and returns how many there are, or -1 when the query
 * failed. */
int plat_net_ipv4_adapters(PlatIpv4Adapter* out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
