// Code-generation configuration hash: FNV-1a (32-bit, from 0x8FA669A6) over
// the widescreen sites, patches, mod entries and load-charge batching of a
// GameConfig, fed in a fixed order from sorted copies so that list order and
// repeats in the plain address lists do not matter. Keys the overlay cache.
#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "psx-runtime/config/game_config.h"

namespace TarvelV4 {

namespace {

// Flattens the configuration into one byte stream and folds it into a 32-bit running value held by
// ConfigHash. Each variable-length list is preceded by its element count, so values cannot slide
// from one list into the next unnoticed. Labels, field order and word width are all part of the
// stream; changing one of them alters the hash of configurations that did not change themselves.
constexpr uint32_t kHashStart = 0x8FA669A6u;
constexpr uint32_t kFnvPrime = 16777619u;

struct ConfigHash {
  uint32_t h = kHashStart;
  // XOR comes before the multiply, which wraps modulo 2^32; the result therefore depends on byte
  // order as well as content.
  void byte(uint8_t b) { h = (h ^ b) * kFnvPrime; }
  void label(const char* s) {
    for (std::size_t i = 0, n = std::strlen(s); i < n; i++) byte((uint8_t)s[i]);
    // The closing zero byte marks where a label ends, so "ab" then "c" differs from "a" then "bc".
    byte(0);
  }
  void word(uint32_t v) {
    // Low byte first whatever the host's byte order: 0x12345678 feeds 78, 56, 34, 12.
    for (int i = 0; i < 4; i++) byte((uint8_t)(v >> (8 * i)));
  }
  void flag(bool f) { word(f ? 1u : 0u); }
  // Label, then the sorted list without repeats: its count and its values.
  static void words(ConfigHash& state, const char* name, std::vector<uint32_t> list) {
    // std::unique drops only neighbouring repeats, so the sort has to come first. {8, 4, 8} feeds
    // count 2, then 4 and 8. The list is a by-value copy, leaving the configuration untouched.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    state.label(name);
    state.word((uint32_t)list.size());
    for (uint32_t v : list) state.word(v);
  }
};

// Unlike words, this keeps repeats. std::sort is not stable, so entries with equal keys have no
// guaranteed order among themselves.
template <typename T, typename Key>
std::vector<T> sorted_by(std::vector<T> list, Key key) {
  std::sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return list;
}

}  // namespace

uint32_t overlay_codegen_config_hash(const GameConfig& c) {
  ConfigHash h;
  // Rows are hashed from top to bottom, and an empty list still feeds its label and a zero count.
  // Adding, moving or renaming a row thus changes the hash of every configuration.
  const struct {
    const char* label;
    const std::vector<uint32_t>& list;
  } kLists[] = {
      {"sprite_tag_funcs", c.ws_sprite_tag_funcs},
      {"mod_function_entry_funcs", c.mod_function_entry_funcs},
      {"cull_bias", c.cull_bias_sites},
      {"cull_range", c.cull_range_sites},
      {"cull_a1", c.cull_a1_sites},
      {"cull_screen_x", c.cull_screen_x_sites},
      {"cull_slti", c.cull_slti_sites},
      {"cull_slti_lower", c.cull_slti_lower_sites},
      {"cull_bltz", c.cull_bltz_sites},
      {"cull_negsub", c.cull_negsub_sites},
      {"cull_vxrange", c.cull_vxrange_sites},
      {"cull_depth", c.cull_depth_sites},
      {"cull_plane_nx", c.cull_plane_nx_sites},
      {"cull_xclip_load", c.cull_xclip_load_sites},
      {"cull_nclip_keep", c.cull_nclip_keep_sites},
      {"cull_nclip_exact", c.cull_nclip_exact_sites},
      {"cull_branch_keep", c.cull_branch_keep_sites},
      {"cull_w_imms", c.cull_screen_w_imms},
      {"cull_h_imms", c.cull_screen_h_imms},
      {"backdrop_x", c.backdrop_x_sites},
      {"backdrop_unsquash", c.backdrop_unsquash_funcs},
  };
  for (const auto& l : kLists) ConfigHash::words(h, l.label, l.list);

  h.label("flags");
  // A fixed run of five words, so no count is needed.
  h.flag(c.cull_auto_screen_x);
  h.flag(c.cull_auto_backdrop);
  h.word(c.bg2d_init_func);
  h.word(c.cull_guard_pixels);
  h.word(c.cull_activation_guard_pixels);

  h.label("signed_x_bounds");
  const auto bounds = sorted_by(c.signed_x_bound_sites, [](const WidescreenSignedBoundSite& s) {
    return std::make_tuple(s.address, s.expected);
  });
  h.word((uint32_t)bounds.size());
  for (const auto& s : bounds) h.word(s.address), h.word(s.expected);

  h.label("cull_keep");
  const auto keeps = sorted_by(c.cull_keep_sites, [](const WidescreenCullKeepSite& s) {
    // The key covers all three hashed fields, so entries that tie are identical and their order
    // cannot show in the hash.
    return std::make_tuple(s.address, s.expected, (uint32_t)s.result);
  });
  h.word((uint32_t)keeps.size());
  for (const auto& s : keeps) h.word(s.address), h.word(s.expected), h.word((uint32_t)s.result);

  h.label("cull_angle");
  const auto angles = sorted_by(c.cull_angle_sites, [](const WidescreenAngleSite& s) {
    return std::make_tuple(s.address, s.expected);
  });
  h.word((uint32_t)angles.size());
  for (const auto& s : angles) h.word(s.address), h.word(s.expected);

  h.label("aspect_cone");
  const auto cones = sorted_by(c.aspect_cone_sites, [](const WidescreenAspectConeSite& s) {
    return std::make_tuple(s.address, s.expected);
  });
  h.word((uint32_t)cones.size());
  for (const auto& s : cones) {
    // The casts give the braced list a single element type; converting back to uint32_t keeps the
    // bits, so -1 feeds 0xFFFFFFFF.
    for (int32_t v : {(int32_t)s.address, (int32_t)s.expected, s.cosine_threshold, s.object_reg, s.x_reg, s.z_reg,
                      s.y_reg})
      h.word((uint32_t)v);
    h.flag(s.queue_guard);
  }

  // These eight words and the nine below describe the configuration as a whole, so they are fed
  // even when there are no cone sites.
  for (uint32_t v : {c.aspect_cone_forward_addr, c.aspect_cone_object_type_offset, c.aspect_cone_object_reg,
                     c.aspect_cone_x_reg, c.aspect_cone_z_reg, c.aspect_cone_y_reg, c.aspect_cone_hysteresis_pixels,
                     c.aspect_cone_queue_reserve})
    h.word(v);
  // Array by array: three counts, three capacities, then three masks.
  for (const uint32_t* three : {c.aspect_cone_queue_count_addrs, c.aspect_cone_queue_capacities,
                                c.aspect_cone_queue_type_masks})
    for (int i = 0; i < 3; i++) h.word(three[i]);

  h.label("instruction_patches");
  const auto patches = sorted_by(c.patches, [](const RecompilerPatch& p) {
    // Masking in the key as well as in the fed value makes address aliases equal: 0x80010000 and
    // 0xA0010000 both sort and hash as 0x00010000.
    return std::make_tuple(p.address & 0x1FFFFFFFu, p.expected, p.replacement);
  });
  h.word((uint32_t)patches.size());
  for (const auto& p : patches) h.word(p.address & 0x1FFFFFFFu), h.word(p.expected), h.word(p.replacement);

  h.label("load_charge_batch");
  h.flag(c.load_charge_batch);
  // Fed without words because repeats count here: {4, 4} gives count 2 and both values, {4} gives
  // count 1.
  std::vector<uint32_t> batch = c.load_charge_batch_funcs;
  std::sort(batch.begin(), batch.end());  // repeats kept
  h.word((uint32_t)batch.size());
  for (uint32_t v : batch) h.word(v);
  return h.h;
}

}  // namespace TarvelV4
