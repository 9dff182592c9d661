/* The netplay integration's public header compiles as C. */
#include "psx-runtime/netplay/netplay.h"

_Static_assert(sizeof(PsxNetPad) == 8, "PsxNetPad is 8 bytes on the wire");
_Static_assert(sizeof(PsxNetplayConfig) == 13 * 4 + 2 * 64, "PsxNetplayConfig: 13 words and two texts");

int netplay_header_c_compiles(void) { return psx_netplay_active(); }
