// What the cartridge-profile tests share: the SHA-1 text of some bytes and a
// test system profile with a given id (the product builds only "psx").
#pragma once

#include <cstdint>
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/rom_patch.h"

namespace vor_test {

inline std::string sha1_text(const std::string& bytes) {
  uint8_t digest[20];
  char hex[41];
  launcher_sha1_compute(bytes.data(), bytes.size(), digest);
  launcher_sha1_hex(digest, hex);
  return hex;
}

// A cartridge profile (not disc-based) of buttons inputs for up to players.
inline LauncherSystemProfile test_profile(const char* id, int32_t buttons, int32_t players) {
  LauncherSystemProfile p{};
  p.id = id;
  p.title = id;
  p.button_count = buttons;
  p.max_players = players;
  p.disc_based = 0;
  return p;
}

}  // namespace vor_test
