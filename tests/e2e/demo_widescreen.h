// The demo's widescreen tables from its game.toml (the including target
// defines VOR_DEMO_GAME_TOML) handed to the widescreen engine and the
// interpreter's sites as the player does at start-up, and the engine's mode
// and aspect, which the harness's GPU reset clears, given at the first frame.
#pragma once

#include <cstdint>
#include <vector>

#include "psx-runtime/config/game_config.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/ws_sites.h"
#include "psx-runtime/gpu/gpu_widescreen.h"

namespace vor_e2e {

inline const TarvelV4::GameConfig& demo_game_config() {
  static const TarvelV4::GameConfig config = TarvelV4::load_game_config(VOR_DEMO_GAME_TOML);
  return config;
}

// The cull sites of the tables (or none).
inline void demo_cull_sites(bool on) {
  const TarvelV4::GameConfig& c = demo_game_config();
  const int32_t bias = on ? (int32_t)c.cull_bias_sites.size() : 0;
  const int32_t range = on ? (int32_t)c.cull_range_sites.size() : 0;
  gpu_ws_set_explicit_cull_sites(c.cull_bias_sites.data(), bias, nullptr, 0, c.cull_range_sites.data(), range);
}

// The engine's gameplay gate and automatic UI squash (or neither) and its
// mode at num:den; at stretch the GTE projection squashes by the same
// factor, as the player's projection refresh does.
inline void demo_widescreen(bool tables, int32_t num, int32_t den, int32_t mode) {
  const TarvelV4::GameConfig& c = demo_game_config();
  if (tables) {
    gpu_ws_set_gameplay_state_gate(c.ws_gameplay_state_addr, c.ws_gameplay_state_values.data(),
                                   (int32_t)c.ws_gameplay_state_values.size());
    gpu_ws_set_auto_ui_squash(c.ws_auto_ui_squash);
  }
  gte_set_display_aspect(mode == 1 ? num : 4, mode == 1 ? den : 3);
  gpu_ws_configure(num, den, 0, 0, mode);
}

// Back to the harness's start: no gate, squash, GTE aspect or mode.
inline void demo_widescreen_off() {
  gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
  gpu_ws_set_auto_ui_squash(0);
  gte_set_display_aspect(4, 3);
  gpu_ws_configure(4, 3, 0, 0, 0);
}

}  // namespace vor_e2e
