// Code-generation hash: the byte stream of a default record checked against
// the hash written out item by item, and the properties the overlay cache
// relies on (order and repeats do not matter where they must not, segment
// bits of patches do not count, runtime settings do not count).
#include <gtest/gtest.h>

#include <vector>

#include "psx-runtime/config/config.h"

using namespace TarvelV4;

namespace {

struct Stream {
  std::vector<uint8_t> bytes;
  void label(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  }
  void word(uint32_t v) {
    for (int i = 0; i < 4; i++) bytes.push_back((uint8_t)(v >> (8 * i)));
  }
  uint32_t fnv() const {
    uint32_t h = 0x8FA669A6u;
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    return h;
  }
};

TEST(CodegenHash, DefaultRecordFeedsEveryItemInOrder) {
  Stream s;
  const char* labels[] = {"sprite_tag_funcs", "mod_function_entry_funcs", "cull_bias", "cull_range", "cull_a1",
                          "cull_screen_x", "cull_slti", "cull_slti_lower", "cull_bltz", "cull_negsub", "cull_vxrange",
                          "cull_depth", "cull_plane_nx", "cull_xclip_load", "cull_nclip_keep", "cull_nclip_exact",
                          "cull_branch_keep", "cull_w_imms", "cull_h_imms", "backdrop_x", "backdrop_unsquash"};
  for (const char* l : labels) {
    s.label(l);
    if (std::string(l) == "cull_w_imms") {
      s.word(2), s.word(320), s.word(321);
    } else if (std::string(l) == "cull_h_imms") {
      s.word(2), s.word(224), s.word(241);
    } else {
      s.word(0);  // an empty list still feeds its label and a count
    }
  }
  s.label("flags");
  for (int i = 0; i < 5; i++) s.word(0);
  for (const char* l : {"signed_x_bounds", "cull_keep", "cull_angle", "aspect_cone"}) s.label(l), s.word(0);
  for (int i = 0; i < 17; i++) s.word(0);
  s.label("instruction_patches");
  s.word(0);
  s.label("load_charge_batch");
  s.word(0);
  s.word(0);
  EXPECT_EQ(overlay_codegen_config_hash(GameConfig{}), s.fnv());
}

TEST(CodegenHash, WhatCountsAndWhatDoesNot) {
  GameConfig base;
  base.mod_function_entry_funcs = {1, 3};
  base.load_charge_batch = true;
  base.load_charge_batch_funcs = {5, 6};
  base.patches = {{"a", 0x80012340, 1, 2, ""}, {"b", 0x80012344, 3, 4, "n"}};
  base.signed_x_bound_sites = {{0x10, 1}, {0x20, 2}};
  const uint32_t h = overlay_codegen_config_hash(base);

  GameConfig same = base;
  same.mod_function_entry_funcs = {3, 1, 3};  // order and repeats of a plain list
  std::swap(same.patches[0], same.patches[1]);
  same.patches[0].id = "other";  // strings never count
  same.patches[1].address = 0x00012340;  // segment bits of a patch do not count
  std::swap(same.signed_x_bound_sites[0], same.signed_x_bound_sites[1]);
  same.runtime.renderer = 0;  // runtime settings do not count
  same.runtime.overlay_cache = true;
  EXPECT_EQ(overlay_codegen_config_hash(same), h);

  GameConfig repeated = base;
  repeated.load_charge_batch_funcs = {5, 6, 6};  // repeats count here
  EXPECT_NE(overlay_codegen_config_hash(repeated), h);
  GameConfig reordered = base;
  reordered.load_charge_batch_funcs = {6, 5};  // but not their order
  EXPECT_EQ(overlay_codegen_config_hash(reordered), h);
  GameConfig patched = base;
  patched.patches[0].replacement = 9;
  EXPECT_NE(overlay_codegen_config_hash(patched), h);
  GameConfig flagged = base;
  flagged.load_charge_batch = false;
  EXPECT_NE(overlay_codegen_config_hash(flagged), h);
  // The record itself is never reordered.
  EXPECT_EQ(same.mod_function_entry_funcs, (std::vector<uint32_t>{3, 1, 3}));
}

}  // namespace
