/* Internal hooks of the LAN room beacon shared with its tests. */
#ifndef VOR_RNET_LAN_INTERNAL_H
#define VOR_RNET_LAN_INTERNAL_H

#include "rnet/rnet.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a publisher (1) or listener (0) bound to bind_host; the public open
 * functions bind "0.0.0.0". Tests bind "127.0.0.1". */
int rnet_lan_beacon_open_bound(RNetLanBeacon** out, int port, int publisher, const char* bind_host);
/* Where a publisher sends its announcements (default: the IPv4 broadcast
 * address on its port). Tests point it at a loopback listener. */
int rnet_lan_beacon_set_destination(RNetLanBeacon* b, const RNetEndpoint* to);
/* Stores an announcement as if heard at now_ms (monotonic). */
int rnet_lan_beacon_listen_inject_at(RNetLanBeacon* b, const void* data, size_t length, uint64_t now_ms);
int rnet_lan_beacon_count_at(RNetLanBeacon* b, uint64_t now_ms);
int rnet_lan_beacon_lookup_at(RNetLanBeacon* b, const char* name, char* out, size_t cap, uint64_t now_ms);
/* A publisher tick as if at now_ms; returns what rnet_lan_beacon_publish_tick returns. */
int rnet_lan_beacon_publish_tick_at(RNetLanBeacon* b, uint64_t now_ms);

#ifdef __cplusplus
}
#endif

#endif
