/* Internal entry points of the ICE agent shared with its tests: they feed
 * the agent's queues the way the library thread does. */
#ifndef VOR_RNET_ICE_INTERNAL_H
#define VOR_RNET_ICE_INTERNAL_H

#include "rnet/rnet.h"

#ifdef __cplusplus
extern "C" {
#endif

void rnet_ice_test_deliver(RNetIceAgent* a, const void* data, size_t length);
void rnet_ice_test_local_candidate(RNetIceAgent* a, const char* text);
/* Drops every candidate line without " typ relay" from a description (at
 * most 4096 bytes out). 0, or -1 when the result does not fit. */
int rnet_ice_sdp_strip_non_relay(const char* in, char* out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
