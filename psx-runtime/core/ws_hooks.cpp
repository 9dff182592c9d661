// Hand-over points of the interpreter and native overlays to the widescreen
// engine's background streaming and sprite tags, which are not part of the
// build yet: no address is a backdrop site, the backdrop preload is off, no
// sprite is tagged and every backdrop value stays as the game computed it.
// The cull and bound sites are ws_sites.cpp.
#include "psx-runtime/core/interp.h"

extern "C" {

int psx_ws_is_backdrop_site(uint32_t) { return 0; }
int psx_ws_backdrop_preload(void) { return 0; }
// Recognising the scroll sites by the code around them and replacing their
// value belongs with the engine's background streaming: with the preload
// off it is never asked, and nothing is replaced.
int psx_ws_interp_backdrop_apply(CPUState*, uint32_t, uint32_t) { return 0; }
int16_t psx_ws_backdrop_x(int16_t x) { return x; }
void psx_ws_sprite_tag(CPUState*) {}
int32_t psx_ws_backdrop_value(int32_t value, int32_t, int32_t) { return value; }

}  // extern "C"
