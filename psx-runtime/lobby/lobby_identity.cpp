// Local player identity and session BIOS: the player id the LAN lobby seats
// this player under, the local BIOS offer (what this machine can run and
// prefers, from the host's BIOS lookups), the JOIN's BIOS lines, the session
// BIOS token a lobby agrees on, and the BIOS file the host start-up loads for it.
#include <SDL3/SDL_timer.h>

#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "psx-runtime/lobby/lobby_internal.h"

namespace {

struct IdentityState {
  std::string player_id;      // g_lnch_lan_player_id
  char session_bios[16] = {};  // g_lnch_session_bios
  ZqLobbyBiosHooks hooks = {};
};
IdentityState s_id;

bool retail_dump(const std::string& path) {
  return !path.empty() && plat_file_probe(path.c_str(), nullptr) == PLAT_FILE_OK && s_id.hooks.is_retail_dump &&
         s_id.hooks.is_retail_dump(path);
}

std::string resolved(const std::string& text, const char* argv0) {
  return s_id.hooks.resolve_bios_path ? s_id.hooks.resolve_bios_path(text, argv0) : std::string();
}

std::string bios_cfg_path(const char* argv0) {
  return s_id.hooks.read_cached_path ? s_id.hooks.read_cached_path(argv0, "bios.cfg") : std::string();
}

std::string retail_near(const char* argv0) {
  return s_id.hooks.discover_retail_bios_near ? s_id.hooks.discover_retail_bios_near(argv0) : std::string();
}

bool hook_true(bool (*hook)()) { return hook && hook(); }

}  // namespace

void lan_identity_reset() {
  s_id.player_id.clear();
  s_id.session_bios[0] = '\0';
}

void zq_np_set_bios_hooks(const ZqLobbyBiosHooks* hooks) { s_id.hooks = hooks ? *hooks : ZqLobbyBiosHooks{}; }

// ---- Player id ----------------------------------------------------------------

const char* zq_np_lan_local_player_id() {
  if (!s_id.player_id.empty()) return s_id.player_id.c_str();
  const char* server = psx_lobby_player_id();
  if (server && server[0]) {
    s_id.player_id = server;
    return s_id.player_id.c_str();
  }
  // An identifier, not a secret: the address of the cache differs between
  // processes and the counter between instants.
  uint64_t x = SDL_GetTicks();
  x ^= (uint64_t)(uintptr_t)&s_id.player_id << 32;
  x ^= SDL_GetPerformanceCounter() << 17;
  uint8_t b[16];
  for (uint8_t& byte : b) {
    x = x * 6364136223846793005ull + 1;
    byte = (uint8_t)(x >> 56);
  }
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  s_id.player_id = text;
  return s_id.player_id.c_str();
}

// ---- BIOS offer ---------------------------------------------------------------

PsxLobbyBiosOffer zq_np_refresh_bios_offer(const char* bios_path) {
  const char* argv0 = g_lnch_argv0.c_str();
  PsxLobbyBiosOffer offer{};
  offer.valid = 1;
  offer.can_openbios = s_openbios_allowed && hook_true(s_id.hooks.builtin_backend_present) ? 1 : 0;
  const std::string given = bios_path && bios_path[0] ? resolved(bios_path, argv0) : std::string();
  const bool given_retail = retail_dump(given);
  const std::string cfg = given_retail ? std::string() : bios_cfg_path(argv0);
  const bool cfg_retail = !given_retail && retail_dump(cfg);
  const bool found = given_retail || cfg_retail || retail_dump(retail_near(argv0));
  offer.can_scph1001 = found && hook_true(s_id.hooks.selectable_backend_present) ? 1 : 0;
  // The chosen BIOS: the launcher's when it names one, else bios.cfg's.
  const bool chosen_retail = bios_path && bios_path[0] ? given_retail : cfg_retail;
  offer.prefer_openbios = 1;
  if (chosen_retail || (!offer.can_openbios && offer.can_scph1001)) offer.prefer_openbios = 0;
  psx_lobby_set_bios_offer(&offer);
  return offer;
}

void zq_np_append_lan_bios_join(char* message, int* length) {
  constexpr int kJoinBuffer = 448;
  if (*length < 0) return;
  const PsxLobbyBiosOffer offer = zq_np_refresh_bios_offer(nullptr);
  char lines[64];
  if (offer.valid)
    std::snprintf(lines, sizeof lines, "%s\n%d\n%d\n", offer.prefer_openbios ? "openbios" : "scph1001",
                  offer.can_openbios ? 1 : 0, offer.can_scph1001 ? 1 : 0);
  else
    std::snprintf(lines, sizeof lines, "openbios\n1\n0\n");
  const int n = (int)std::strlen(lines);
  if (*length + n >= kJoinBuffer) {
    *length = -1;
    return;
  }
  std::memcpy(message + *length, lines, (size_t)n + 1);
  *length += n;
}

// ---- Session BIOS -------------------------------------------------------------

void zq_np_set_session_bios_token(const char* token) {
  s_id.session_bios[0] = '\0';
  if (token && (std::strcmp(token, "openbios") == 0 || std::strcmp(token, "scph1001") == 0))
    std::snprintf(s_id.session_bios, sizeof s_id.session_bios, "%s", token);
}

const char* zq_np_session_bios_token() { return s_id.session_bios; }

bool resolve_match_session_bios_path(const std::string& current_path, const std::string& option_text,
                                     const char* exe_path, std::string& out) {
  const std::string token = s_id.session_bios;
  if (token.empty()) return false;
  out.clear();
  if (token == "openbios") return true;
  const char* argv0 = exe_path ? exe_path : "";
  // The first retail dump of the four places, looked at in turn.
  for (int place = 0; place < 4; place++) {
    std::string candidate;
    switch (place) {
      case 0: candidate = current_path; break;
      case 1: candidate = option_text.empty() ? std::string() : resolved(option_text, argv0); break;
      case 2: candidate = bios_cfg_path(argv0); break;
      default: candidate = retail_near(argv0); break;
    }
    if (retail_dump(candidate)) {
      out = candidate;
      break;
    }
  }
  return true;
}
