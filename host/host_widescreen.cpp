// The host's side of the widescreen engine: game.toml's [widescreen] values
// handed to the engine and the interpreter's sites at start-up, and the
// engagement that holds the projection at 4:3 until the game proper starts.
#include <cstdint>
#include <vector>

#include "host/host_internal.h"
#include "host/host_setters.h"
#include "psx-runtime/config/game_config.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/core/ws_sites.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gpu_widescreen.h"
#include "psx-runtime/netplay/netplay.h"

namespace vor_host {

namespace {

// Copies parsed game settings into the graphics engine once, then drives per-frame projection
// updates and the netplay half-screen view. The configuration pass keeps nothing here: scalars go
// straight to setters, while site records are unpacked into parallel arrays handed over as pointer
// and count. The other two functions read shared host state on each call, so their outcome can
// change while the program runs. The frame tick leaves the projection alone until the game is
// reported as started, and refreshes it from then on.
int32_t count_of(const std::vector<uint32_t>& list) { return static_cast<int32_t>(list.size()); }

}  // namespace

// Site lists are handed over even when empty, with a count of 0, except the screen-size immediates
// and the backdrop sites near the end, whose setters are skipped when there is nothing to pass.
void apply_game_widescreen(const TarvelV4::GameConfig& cfg) {
  host_ws_set_sprite_config(cfg.ws_sprite_anchor_addr, cfg.ws_hud_sprt_squash ? 1 : 0);
  gpu_ws_set_auto_ui_squash(cfg.ws_auto_ui_squash);
  gpu_ws_set_full_2d(cfg.ws_full_2d);
  gpu_ws_bg2d_configure(cfg.bg2d_layer_base, cfg.bg2d_ring_base, cfg.bg2d_map_size_addr, cfg.bg2d_layer_stride_addr,
                        cfg.bg2d_ring_cols, cfg.bg2d_layer_count, cfg.bg2d_layer_struct_stride, cfg.bg2d_packet_cap);
  gpu_ws_set_gte_game_mode(cfg.ws_gte_game_mode);
  gpu_ws_set_precise_nclip(cfg.ws_precise_nclip);
  gpu_ws_set_gameplay_state_gate(cfg.ws_gameplay_state_addr, cfg.ws_gameplay_state_values.data(),
                                 count_of(cfg.ws_gameplay_state_values));
  host_ws_set_native_wide_config(cfg.ws_native_wide ? 1 : 0);
  gpu_ws_set_nw_hud_corners(cfg.ws_nw_hud_corners);
  gpu_ws_set_nw_left_hud_packet_range(cfg.ws_nw_left_hud_packet_lo, cfg.ws_nw_left_hud_packet_hi);
  gpu_ws_set_nw_backdrop(cfg.ws_nw_backdrop);
  gpu_ws_set_nw_flat_backdrop(cfg.ws_nw_flat_backdrop);
  gpu_ws_set_nw_phase_backdrop(cfg.ws_nw_phase_backdrop);
  gpu_ws_set_nw_textured_edges(cfg.ws_nw_textured_edges, static_cast<int32_t>(cfg.ws_nw_textured_edge_scale));
  gl_renderer_set_wide_fast(cfg.ws_nw_full_mirror ? 1 : 0);

  // Scratch columns shared by several tables below: index i in each column belongs to the same
  // site. Pointers taken from them hold only until the next clear or refill, and at the latest
  // until this function returns.
  std::vector<uint32_t> addresses, expected, results;
  for (const auto& s : cfg.signed_x_bound_sites) addresses.push_back(s.address), expected.push_back(s.expected);
  gpu_ws_set_signed_x_bound_sites(addresses.data(), expected.data(), count_of(addresses));
  gpu_ws_set_clear_reveal(cfg.ws_clear_reveal);
  gpu_ws_set_cull_guard_pixels(static_cast<int32_t>(cfg.cull_guard_pixels));
  gpu_ws_set_activation_guard_pixels(static_cast<int32_t>(cfg.cull_activation_guard_pixels));
  // The three lists share one element type, so swapping two pointer and count pairs would still
  // compile; the order here is bias, slti, range.
  gpu_ws_set_explicit_cull_sites(cfg.cull_bias_sites.data(), count_of(cfg.cull_bias_sites), cfg.cull_slti_sites.data(),
                                 count_of(cfg.cull_slti_sites), cfg.cull_range_sites.data(),
                                 count_of(cfg.cull_range_sites));
  gpu_ws_set_slti_lower_cull_sites(cfg.cull_slti_lower_sites.data(), count_of(cfg.cull_slti_lower_sites));
  gpu_ws_set_negsub_cull_sites(cfg.cull_negsub_sites.data(), count_of(cfg.cull_negsub_sites));
  gpu_ws_set_vxrange_cull_sites(cfg.cull_vxrange_sites.data(), count_of(cfg.cull_vxrange_sites));
  gpu_ws_set_depth_cull_sites(cfg.cull_depth_sites.data(), count_of(cfg.cull_depth_sites));
  gpu_ws_set_plane_nx_sites(cfg.cull_plane_nx_sites.data(), count_of(cfg.cull_plane_nx_sites));
  gpu_ws_set_xclip_load_sites(cfg.cull_xclip_load_sites.data(), count_of(cfg.cull_xclip_load_sites));

  // Both columns still hold the signed-x sites. With 2 of those and 3 keep sites, omitting the
  // clear would pass a count of 5 alongside only 3 results. The results column needs no clear
  // because this is its first and only use.
  addresses.clear(), expected.clear();
  for (const auto& s : cfg.cull_keep_sites)
    addresses.push_back(s.address), expected.push_back(s.expected), results.push_back(static_cast<uint32_t>(s.result));
  gpu_ws_set_cull_keep_sites(addresses.data(), expected.data(), results.data(), count_of(addresses));
  // Without this clear the keep sites would be handed over a second time as angle sites.
  addresses.clear(), expected.clear();
  for (const auto& s : cfg.cull_angle_sites) addresses.push_back(s.address), expected.push_back(s.expected);
  gpu_ws_set_angle_sites(addresses.data(), expected.data(), count_of(addresses));

  addresses.clear(), expected.clear();
  std::vector<int32_t> cosines;
  std::vector<uint8_t> object_regs, x_regs, z_regs, y_regs, guards;
  // One push per column for each record keeps all eight columns the same length, which matters
  // because a single count, taken from addresses, covers them all.
  for (const auto& s : cfg.aspect_cone_sites) {
    addresses.push_back(s.address), expected.push_back(s.expected), cosines.push_back(s.cosine_threshold);
    object_regs.push_back(static_cast<uint8_t>(s.object_reg)), x_regs.push_back(static_cast<uint8_t>(s.x_reg));
    z_regs.push_back(static_cast<uint8_t>(s.z_reg)), y_regs.push_back(static_cast<uint8_t>(s.y_reg));
    guards.push_back(s.queue_guard ? 1 : 0);
  }
  // The register columns go in the order object, x, z, y, with z ahead of y. They and the guards
  // are all byte arrays, so the compiler would not catch a swap.
  gpu_ws_set_aspect_cone(addresses.data(), expected.data(), cosines.data(), object_regs.data(), x_regs.data(),
                         z_regs.data(), y_regs.data(), guards.data(), count_of(addresses), cfg.aspect_cone_forward_addr,
                         static_cast<int32_t>(cfg.aspect_cone_object_type_offset),
                         static_cast<int32_t>(cfg.aspect_cone_hysteresis_pixels),
                         static_cast<int32_t>(cfg.aspect_cone_queue_reserve), cfg.aspect_cone_queue_count_addrs,
                         cfg.aspect_cone_queue_capacities, cfg.aspect_cone_queue_type_masks);
  gte_ws_configure_dome_sites(cfg.dome_call_sites.data(), count_of(cfg.dome_call_sites));
  gpu_ws_set_auto_hooks(cfg.cull_auto_screen_x, cfg.cull_auto_backdrop);
  // One non-empty list is enough to make the call; the other then goes along with a count of 0.
  if (!cfg.cull_screen_w_imms.empty() || !cfg.cull_screen_h_imms.empty())
    gpu_ws_set_cull_imms(cfg.cull_screen_w_imms.data(), count_of(cfg.cull_screen_w_imms),
                         cfg.cull_screen_h_imms.data(), count_of(cfg.cull_screen_h_imms));
  if (!cfg.backdrop_x_sites.empty())
    psx_ws_set_backdrop_sites(cfg.backdrop_x_sites.data(), count_of(cfg.backdrop_x_sites));
}

// Engagement: while it waits for the game to start the projection stays at
// 4:3; once the game has started it ends and the projection follows the
// aspect and mode.

// A split-screen game over netplay: the local player's half widened to the
// chosen aspect.
void apply_netplay_local_viewport_aspect(bool enable) {
  const HostState& h = host_state();
  const int32_t mode = h.netplay_local_viewport_aspect;
  // Only a viewport value of exactly 1 and a mode from 1 to 3 pass; mode 0 or 4, for example,
  // takes the reset path. That path clears the local viewport explicitly, so one set by an earlier
  // call does not linger, but it makes no call that changes the display aspect.
  if (!enable || h.netplay_local_viewport != 1 || mode < 1 || mode > 3) {
    gpu_ws_set_netplay_local_viewport(0, 0);
    return;
  }
  gpu_ws_set_netplay_local_viewport(1, psx_netplay_local_slot());
  // Mode 2 is fixed 21:9 and returns early so that the 16:9 call below does not follow it.
  if (mode == 2) {
    psx_mod_set_fixed_display_aspect(21, 9);
    return;
  }
  // Modes 1 and 3 both get here. Mode 1 stops at fixed 16:9; mode 3 sets 16:9 first and then
  // passes 21:9 to the adaptive setter, so the order of the two calls matters.
  psx_mod_set_fixed_display_aspect(16, 9);
  if (mode == 3) psx_mod_set_adaptive_display_aspect(21, 9);
}

// A nonzero ws_engaged means the hold is still on, not that widescreen is active. The call that
// sees the game started releases the hold and falls through to the refresh, so the projection is
// updated in that same tick. While the flag reads 0 the start check is skipped and every call
// refreshes.
void widescreen_frame_tick() {
  if (host_frontend_switches()->ws_engaged) {
    if (!fntrace_is_game_started()) return;
    host_ws_set_engaged(0);
  }
  refresh_widescreen_projection();
}

}  // namespace vor_host
