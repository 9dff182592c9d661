/* The public header compiles as C: a few of its records and calls used from
 * a C translation unit. */
#include "rnet/rnet.h"

int rnet_header_c_roundtrip(void) {
  unsigned char buf[RNET_DATAGRAM_MAX];
  RNetMessage msg;
  RNetTransport transport;
  RNetInputRing ring;
  int n = rnet_proto_encode_ready(buf, sizeof buf, 0x524E4554u, 1, 3);
  if (n != 18 || rnet_proto_decode(buf, (size_t)n, 0x524E4554u, &msg) != 0) return -1;
  rnet_transport_init(&transport);
  rnet_ring_clear(&ring);
  return msg.wire_slot + (transport.socket == RNET_SOCKET_INVALID ? 0 : 100) +
         (int)rnet_ring_highest_valid(&ring);
}
