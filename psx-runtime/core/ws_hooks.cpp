// Hand-over points of the interpreter to the widescreen engine: its cull and
// bound sites, and the background-scroll (backdrop) preload. The engine is
// not part of the build yet, so each point answers as the engine does with
// no margin (M = 0): no address is a site, every value is left as the
// instruction computed it, and the backdrop preload is off. The engine
// replaces these definitions when it arrives.
#include "psx-runtime/core/interp.h"

extern "C" {

int psx_ws_is_cull_bias_site(uint32_t) { return 0; }
int psx_ws_is_cull_slti_site(uint32_t) { return 0; }
int psx_ws_is_cull_range_site(uint32_t) { return 0; }
int psx_ws_is_cull_slti_lower_site(uint32_t) { return 0; }
int psx_ws_is_cull_negsub_site(uint32_t) { return 0; }
int psx_ws_is_cull_vxrange_site(uint32_t) { return 0; }
int psx_ws_is_cull_depth_site(uint32_t) { return 0; }
int psx_ws_is_cull_plane_nx_site(uint32_t) { return 0; }
int psx_ws_is_cull_xclip_load_site(uint32_t) { return 0; }
int psx_ws_is_signed_x_bound_site(uint32_t, uint32_t) { return 0; }
int psx_ws_is_backdrop_site(uint32_t) { return 0; }
int psx_ws_cull_keep_site(uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
int psx_ws_angle_site(uint32_t, uint32_t, uint32_t*) { return 0; }
int psx_ws_aspect_cone_site(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
int psx_ws_auto_cull_on(void) { return 0; }
int psx_ws_is_cull_w_imm(uint32_t) { return 0; }
int ws_cull_site(uint32_t) { return 0; }
int ws_cull_bltz_site(uint32_t) { return 0; }
int psx_ws_backdrop_preload(void) { return 0; }
// Recognising the scroll sites by the code around them and replacing their
// value belongs with the engine's background streaming: with the preload
// off it is never asked, and nothing is replaced.
int psx_ws_interp_backdrop_apply(CPUState*, uint32_t, uint32_t) { return 0; }

// The widened tests and values with no margin.
int32_t psx_ws_activation_margin(void) { return 0; }
int32_t psx_ws_x_margin(void) { return 0; }
uint32_t psx_ws_cull_slti(uint32_t x, uint32_t imm16) { return (int32_t)x < (int32_t)(int16_t)imm16 ? 1u : 0u; }
uint32_t psx_ws_cull_slti_lower(uint32_t x, uint32_t insn) {
  return (int32_t)x < (int32_t)(int16_t)(insn & 0xFFFFu) ? 1u : 0u;
}
uint32_t psx_ws_cull_sltiu(uint32_t x, uint32_t imm16) {
  return (uint32_t)(int32_t)(int16_t)(x & 0xFFFFu) < (uint32_t)(int32_t)(int16_t)imm16 ? 1u : 0u;
}
uint32_t psx_ws_cull_vxrange(uint32_t x, uint32_t insn) {
  return (x & 0xFFFFu) < (uint32_t)(int32_t)(int16_t)(insn & 0xFFFFu) ? 1u : 0u;
}
int psx_ws_cull_bltz(uint32_t x) { return (int32_t)x < 0; }
int32_t psx_ws_depth_bound(int32_t bound) { return bound; }
uint32_t psx_ws_plane_nx(uint32_t nx) { return nx; }
uint32_t psx_ws_xclip_bound(uint32_t value) { return value; }
uint32_t psx_ws_player_x_bound(uint32_t bound) { return bound; }
int16_t psx_ws_backdrop_x(int16_t x) { return x; }

// What native-overlay code calls at its sites, with no margin: no sprite is
// tagged, and every bound, cull and view-cone decision stays vanilla.
void psx_ws_sprite_tag(CPUState*) {}
int32_t psx_ws_backdrop_value(int32_t value, int32_t, int32_t) { return value; }
int32_t psx_ws_cull_keep_result(uint32_t vanilla, int32_t) { return (int32_t)vanilla; }
int32_t psx_ws_aspect_cone_result(int32_t, int32_t vanilla, uint32_t, int32_t, int32_t, int32_t) { return vanilla; }
uint32_t psx_ws_angle_widen(uint32_t half_angle_q12) { return half_angle_q12; }

}  // extern "C"
