// Runtime block of game.toml: the game's defaults for the player shell
// (languages, window, memory cards, disc speed and warm CD routes, BIOS
// handling, native overlays, video, audio, controllers, timing tables).
// Filled by the game.toml reader as GameConfig::runtime; read by the host.
#ifndef PSX_CONFIG_RUNTIME_CONFIG_H
#define PSX_CONFIG_RUNTIME_CONFIG_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace TarvelV4 {

struct RuntimeConfig {
  // One selectable text language.
  struct LanguageOption {
    std::string code;   // never empty
    std::string label;  // the code when the file gives none
  };
  // Seek targets the game visits in a known order while it loads; the drive
  // follows them at the route's rate once a seek reaches arm_lba.
  struct WarmCdRoute {
    int32_t arm_lba = 0;
    std::vector<int32_t> lbas;            // 1..64 entries
    uint32_t instant_max_per_frame = 32;  // sectors per frame, 1..4096
  };

  ~RuntimeConfig();

  bool has_debug_port = false;
  uint16_t debug_port = 0;
  std::string language = "en";
  std::vector<LanguageOption> languages;
  bool has_window_title = false;
  std::string window_title;
  bool has_controller = false;
  std::string controller;  // "digital" or "dualshock"
  bool has_memcard_dir = false;
  std::filesystem::path memcard_dir;  // absolute
  bool has_disc_speed = false;
  std::string disc_speed;
  bool has_instant_max_per_frame = false;
  uint32_t instant_max_per_frame = 0;
  std::vector<WarmCdRoute> warm_cd_routes;
  bool fast_boot = false;
  bool openbios = true;
  bool bios_hle = true;
  bool bios_hle_keep_intro = false;
  bool hle_scheduler = true;
  bool overlay_cache = false;
  bool overlay_capture_history = false;
  std::string overlay_capture_persist_dir;  // project-relative, as written
  bool turbo_loads = false;                 // deprecated
  bool has_turbo_loads = false;
  bool offer_turbo_loads = false;  // deprecated
  bool has_offer_turbo_loads = false;
  bool turbo_audio_sink = false;
  bool idle_skip = false;
  // The overlay compile commands are argument vectors, split from the text
  // of game.toml without any shell: they are started as written there.
  bool has_overlay_autocompile_cmd = false;
  std::vector<std::string> overlay_autocompile_cmd;
  bool has_overlay_autocompile_cmd_tcc = false;
  std::vector<std::string> overlay_autocompile_cmd_tcc;
  std::string overlay_backend;
  bool has_overlay_region_floor = false;
  uint32_t overlay_region_floor = 0;  // as written, segment bits kept
  std::vector<uint32_t> overlay_native_block;
  // [tuvolo_timing]
  bool has_tuvolo_timing = false;
  std::string tuvolo_timing_mode = "stock";
  uint32_t tuvolo_timing_extra_early = 0;
  uint32_t tuvolo_timing_extra_late = 0;
  // [video]
  int32_t supersampling = 1;
  int32_t window_width = 0;  // 0: the host's own default
  bool antialiasing = true;
  int32_t texture_filtering = 0;  // 0 nearest, 1 bilinear
  int32_t fmv_filter = 0;         // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
  int32_t renderer = 1;           // 0 software, 1 opengl, 2 vulkan
  bool geometry_correction = false;
  bool perspective_texturing = false;
  bool pgxp_cpu_mode = false;
  double pgxp_tolerance = 0.5;
  bool offer_vulkan = false;
  bool low_latency_input = true;
  int32_t vsync = 1;  // 1 on, 0 off, -1 adaptive
  bool frame_interpolation = false;
  int32_t frame_interpolation_fps = 0;  // 0: the display rate
  bool offer_frame_interpolation = true;
  int32_t crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
  bool scanlines = false;
  double scanline_strength = 0.5;
  bool auto_skip_fmv = false;
  bool offer_skip_fmv = true;
  int32_t fmv_skip_total_table = 0;
  int32_t fmv_skip_movie_id = 0;
  int32_t fmv_skip_end_total = 0;
  bool fmv_skip_no_xa = false;
  int32_t fmv_skip_no_xa_hold = 4;  // vblanks, 4..3600
  int32_t aspect_num = 4;
  int32_t aspect_den = 3;
  // [audio]
  uint32_t buffer_ms = 180;
  bool spu_hq = false;
  // [controller]
  bool has_pad_modes = false;
  int32_t p1_mode = 1;  // 1 analog, 2 digital
  int32_t p2_mode = 1;
  bool has_p1_device = false;
  bool has_p2_device = false;
  std::string p1_device;
  std::string p2_device;
  bool lock_mode = false;
  bool lock_device = false;
  bool has_deadzone = false;
  uint32_t deadzone = 0;
  bool has_multitap_port = false;
  uint32_t multitap_port = 1;
  bool has_multitap_analog = false;
  bool multitap_analog = true;
  bool legacy_pad_config = false;
  bool has_anti_deadzone = false;
  uint32_t anti_deadzone = 0;
};

// Splits a command text into its argument vector without a shell: words are
// separated by blanks (space, tab); a double-quoted span keeps its blanks and
// loses its quotes; nothing else is special. Returns false for an
// unterminated quote.
bool split_command_words(const std::string& text, std::vector<std::string>& words);

}  // namespace TarvelV4

#endif
