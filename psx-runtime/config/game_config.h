// game.toml reader: the per-game description (program image, discs, netplay
// disc rules, code-generation settings and patches, code lists, runtime
// block) read and checked in one pass into a GameConfig. The host calls
// load_game_config once at start-up; every refusal is an exception whose
// message names the file. Also the hash that keys the native-overlay cache.
#ifndef PSX_CONFIG_GAME_CONFIG_H
#define PSX_CONFIG_GAME_CONFIG_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "psx-runtime/cdrom/disc_identity.h"
#include "psx-runtime/config/runtime_config.h"

namespace TarvelV4 {

// One instruction patch applied before translation.
struct RecompilerPatch {
  std::string id;
  uint32_t address = 0;  // word-aligned; segment aliases are one site
  uint32_t expected = 0;
  uint32_t replacement = 0;
  std::string note;
};

// Widescreen code sites (an instruction at address expected to hold
// expected).
struct WidescreenSignedBoundSite {
  uint32_t address = 0;
  uint32_t expected = 0;
};
struct WidescreenCullKeepSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t result = 0;
};
struct WidescreenAngleSite {
  uint32_t address = 0;
  uint32_t expected = 0;
};
struct WidescreenAspectConeSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t cosine_threshold = 0;
  int32_t object_reg = 0;
  int32_t x_reg = 0;
  int32_t z_reg = 0;
  int32_t y_reg = 0;
  bool queue_guard = true;
};

struct GameConfig {
  std::filesystem::path config_path;
  std::filesystem::path project_root;
  // [game] (or [program])
  std::string name;
  std::string id;
  std::string region;
  int32_t players = 1;
  std::filesystem::path program_path;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  uint32_t stack_base = 0x801FFFF0;
  std::vector<std::filesystem::path> discs;
  std::vector<std::string> disc_serials;  // by position in discs
  bool has_disc_crc = false;
  uint32_t disc_crc = 0;
  std::string disc_sha1;
  // [netplay]
  NetplayDiscExpect netplay_disc;
  std::vector<std::string> required_disc_fps;  // by position in discs
  std::string local_viewport;                  // empty or "vertical_split"
  std::string local_viewport_aspect;           // empty, "16:9", "21:9" or "adaptive"
  // [recompiler]
  std::filesystem::path seeds_path;
  std::filesystem::path bios_thunks_path;
  std::filesystem::path bios_config_path;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string discovery = "whole-image";
  std::string out_stem;
  std::vector<RecompilerPatch> patches;
  RuntimeConfig runtime;
  // [widescreen] top-level keys.
  std::vector<uint32_t> ws_sprite_tag_funcs;  // code generation only
  uint32_t ws_sprite_anchor_addr = 0;
  bool ws_hud_sprt_squash = false;
  bool ws_auto_ui_squash = false;
  bool ws_full_2d = false;
  bool ws_gte_game_mode = false;
  bool ws_precise_nclip = false;
  uint32_t ws_gameplay_state_addr = 0;
  std::vector<uint32_t> ws_gameplay_state_values;
  bool ws_native_wide = true;
  bool ws_nw_hud_corners = false;
  uint32_t ws_nw_left_hud_packet_lo = 0, ws_nw_left_hud_packet_hi = 0;
  bool ws_nw_backdrop = false;
  bool ws_clear_reveal = false;
  bool ws_nw_flat_backdrop = false;
  bool ws_nw_phase_backdrop = false;
  bool ws_nw_textured_edges = false;
  uint32_t ws_nw_textured_edge_scale = 0;  // 0 or 100..400
  bool ws_nw_full_mirror = false;
  bool ws_offer = true;
  bool ws_offer_ultrawide = false;
  bool ws_adaptive_view = false;
  // [widescreen.bg2d]: the streamer's code sites (code generation only) and
  // its data layout in guest RAM.
  uint32_t bg2d_count_site = 0, bg2d_startcol_site = 0, bg2d_startx_site = 0, bg2d_stream_left_site = 0,
           bg2d_stream_right_site = 0, bg2d_bufbase_site = 0, bg2d_cap_site = 0;
  uint32_t bg2d_layer_base = 0x800971F8u, bg2d_ring_base = 0x800A21B8u, bg2d_map_size_addr = 0x800CD338u,
           bg2d_layer_stride_addr = 0x8008EC10u;
  uint32_t bg2d_ring_cols = 64, bg2d_layer_count = 3, bg2d_layer_struct_stride = 84, bg2d_packet_cap = 1000;
  // [widescreen.dome]
  std::vector<uint32_t> dome_call_sites;
  // Code lists
  std::vector<uint32_t> data_shard_funcs;
  std::vector<uint32_t> mod_function_entry_funcs;
  std::vector<uint32_t> hot_funcs;
  bool load_charge_batch = false;
  std::vector<uint32_t> load_charge_batch_funcs;
  // [load_accel.vsync_query]
  uint32_t vsync_query_func = 0;
  uint32_t vsync_query_counter_addr = 0;
  uint32_t vsync_query_gpustat_ptr_addr = 0;
  uint32_t vsync_query_timer1_ptr_addr = 0;
  uint32_t vsync_query_timer1_cache_addr = 0;
  std::vector<uint32_t> event_horizon_sites;
  std::vector<uint32_t> event_horizon_extra_sites;
  bool event_horizon_any = false;
  // [widescreen.cull]
  std::vector<uint32_t> cull_bias_sites, cull_range_sites, cull_a1_sites, cull_screen_x_sites, cull_slti_sites,
      cull_slti_lower_sites, cull_bltz_sites, cull_negsub_sites, cull_vxrange_sites, cull_depth_sites,
      cull_plane_nx_sites, cull_xclip_load_sites, cull_nclip_keep_sites, cull_nclip_exact_sites,
      cull_branch_keep_sites;
  std::vector<WidescreenCullKeepSite> cull_keep_sites;
  std::vector<WidescreenAngleSite> cull_angle_sites;
  std::vector<WidescreenAspectConeSite> aspect_cone_sites;
  uint32_t aspect_cone_forward_addr = 0;
  uint32_t aspect_cone_object_type_offset = 0;
  uint32_t aspect_cone_object_reg = 0;
  uint32_t aspect_cone_x_reg = 0;
  uint32_t aspect_cone_z_reg = 0;
  uint32_t aspect_cone_y_reg = 0;
  uint32_t aspect_cone_hysteresis_pixels = 0;
  uint32_t aspect_cone_queue_reserve = 0;
  uint32_t aspect_cone_queue_count_addrs[3] = {0, 0, 0};
  uint32_t aspect_cone_queue_capacities[3] = {0, 0, 0};
  uint32_t aspect_cone_queue_type_masks[3] = {0, 0, 0};
  uint32_t cull_guard_pixels = 0;
  uint32_t cull_activation_guard_pixels = 0;
  std::vector<uint32_t> cull_screen_w_imms = {320, 321};
  std::vector<uint32_t> cull_screen_h_imms = {224, 241};
  std::vector<uint32_t> backdrop_x_sites;
  std::vector<uint32_t> backdrop_unsquash_funcs;
  bool cull_auto_screen_x = false;
  bool cull_auto_backdrop = false;
  std::vector<WidescreenSignedBoundSite> signed_x_bound_sites;
  uint32_t bg2d_init_func = 0;
  // [video]
  bool offer_vulkan = false;
};

// Reads and checks game.toml. Throws std::runtime_error with the reader's
// messages, or the TOML library's own exception for a missing required key,
// a value of the wrong type or a section that is not a table.
GameConfig load_game_config(const std::filesystem::path& path);

// FNV-1a condensation of the code-generation settings (widescreen sites,
// patches, mod entries, load-charge batching) that key the overlay cache.
// Independent of list order and of repeats in the plain address lists.
uint32_t overlay_codegen_config_hash(const GameConfig& config);

// The nearest of the file's folder and its seven closest ancestors holding
// ".gitignore", ".git" or "CMakeLists.txt"; the file's folder when none does.
std::filesystem::path find_project_root(const std::filesystem::path& config_file);

// Hexadecimal text to u32 as the C library reads it in base 16 (leading
// blanks, sign and "0x" allowed, trailing text ignored, minus negates modulo
// 2^32). Throws naming the field when there is no digit or the value is
// above 0xFFFFFFFF.
uint32_t parse_hex(const std::string& text, const std::string& field);

// The file name without a final ".bin" or ".exe" (any case).
std::string derive_out_stem(const std::string& file_name);

}  // namespace TarvelV4

#endif
