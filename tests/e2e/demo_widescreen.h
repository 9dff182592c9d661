// The demo's widescreen tables from its game.toml (the including target
// defines VOR_DEMO_GAME_TOML) handed to the widescreen engine and the
// interpreter's sites as the player does at start-up, and the engine's mode
// and aspect, which the harness's GPU reset clears, given at the first frame.
#pragma once

#include <cstdint>
#include <vector>

#include "psx-runtime/config/game_config.h"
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

// The engine's gameplay gate (or none) and its mode at num:den.
inline void demo_widescreen(bool tables, int32_t num, int32_t den, int32_t mode) {
  const TarvelV4::GameConfig& c = demo_game_config();
  if (tables)
    gpu_ws_set_gameplay_state_gate(c.ws_gameplay_state_addr, c.ws_gameplay_state_values.data(),
                                   (int32_t)c.ws_gameplay_state_values.size());
  gpu_ws_configure(num, den, 0, 0, mode);
}

}  // namespace vor_e2e
