// The ICE configuration of a netplay session: STUN and TURN servers from the
// built-in default, the online lobby's TURN credentials and the PSX_NET
// variables (the environment wins), the local bind address, and the checks
// that refuse ICE without a TURN server or relay-only without one. Called
// by the session start on the ICE path only. The TURN password is handed to
// the ICE agent and never logged.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "psx-runtime/lobby/lobby.h"
#include "psx-runtime/netplay/netplay_internal.h"

namespace vor_netplay {

namespace {

constexpr uint16_t kDefaultTurnPort = 3478;
constexpr uint16_t kDefaultStunPort = 19302;
constexpr int kMaxCandidates = 8;
constexpr int kCredentialRounds = 200;  // about 2 s in 10 ms sleeps
constexpr double kCredentialSleepMs = 10.0;

template <size_t N>
void copy_text(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text ? text : "");
}

// A port from a lobby record: 3478 when 0 or less.
uint16_t lobby_port(int32_t port) { return port > 0 ? (uint16_t)port : kDefaultTurnPort; }

bool credentials_valid(const PsxNetplayLobbyOps& lobby) {
  const PsxLobbyTurnCredentials* t = lobby.turn_credentials();
  return t && t->valid;
}

// A connected lobby client without valid TURN credentials is asked for
// them, and its answer awaited for about two seconds.
void await_lobby_credentials(const PsxNetplayLobbyOps& lobby) {
  if (!lobby.connected() || credentials_valid(lobby)) return;
  lobby.request_turn_credentials();
  for (int round = 0; round < kCredentialRounds; round++) {
    if (credentials_valid(lobby)) return;
    lobby.pump();
    plat_sleep_ms(kCredentialSleepMs);
  }
}

// Relay-only is asked for by PSX_NET_FORCE_TURN (on/off), or by the block
// while the variable is unset or empty; "0" there cancels the block's request.
bool relay_only_requested(const PsxNetplayConfig& c) {
  const char* v = np_env("PSX_NET_FORCE_TURN");
  if (v && v[0]) return v[0] != '0';
  return c.force_turn != 0;
}

}  // namespace

int np_ice_config_build(RNetIceConfig* ice, const PsxNetplayConfig& c) {
  NetplayState& n = g_np;
  const char* env_turn_host = np_env_text("PSX_NET_TURN_HOST");
  const char* env_turn_user = np_env_text("PSX_NET_TURN_USER");
  const char* env_turn_pass = np_env_text("PSX_NET_TURN_PASS");
  const char* env_stun_host = np_env_text("PSX_NET_STUN_HOST");
  n.turn_ok = 0;
  n.stun_host[0] = n.turn_host[0] = n.turn_user[0] = n.turn_pass[0] = n.bind_ip[0] = '\0';

  // The built-in public STUN server, no TURN, any local address.
  RNetExternalIpv4Config builtin{};
  rnet_external_ipv4_config_init(&builtin);
  uint16_t stun_port = builtin.server_port;
  uint16_t turn_port = 0;

  RNetIpv4Candidate candidates[kMaxCandidates];
  if (rnet_ipv4_enumerate(candidates, kMaxCandidates) > 0) copy_text(n.bind_ip, candidates[0].address);

  const PsxNetplayLobbyOps& lobby = np_lobby();
  await_lobby_credentials(lobby);
  const PsxLobbyTurnCredentials* creds = lobby.turn_credentials();
  if (creds && creds->valid) {
    if (creds->stun_host[0]) {
      copy_text(n.stun_host, creds->stun_host);
      stun_port = lobby_port(creds->stun_port);
    }
    copy_text(n.turn_host, creds->turn_host);
    copy_text(n.turn_user, creds->username);
    copy_text(n.turn_pass, creds->password);
    turn_port = lobby_port(creds->turn_port);
    n.turn_ok = 1;
  }
  // The environment wins over the lobby.
  if (env_stun_host) {
    copy_text(n.stun_host, env_stun_host);
    if (const char* port = np_env_text("PSX_NET_STUN_PORT")) stun_port = (uint16_t)np_parse_uint(port);
  }
  if (env_turn_host && env_turn_user && env_turn_pass) {
    copy_text(n.turn_host, env_turn_host);
    copy_text(n.turn_user, env_turn_user);
    copy_text(n.turn_pass, env_turn_pass);
    const char* port = np_env_text("PSX_NET_TURN_PORT");
    turn_port = port ? (uint16_t)np_parse_uint(port) : kDefaultTurnPort;
    n.turn_ok = 1;
  }
  if (!n.stun_host[0]) copy_text(n.stun_host, builtin.server_host);
  n.stun_port = stun_port ? stun_port : kDefaultStunPort;
  n.turn_port = n.turn_ok ? turn_port : 0;

  const char* bind_text = n.bind_ip[0] ? n.bind_ip : "(any)";
  const char* stun_text = n.stun_host[0] ? n.stun_host : "(default)";
  if (n.turn_ok) {
    std::printf("psx_netplay: ICE stun=%s:%u turn=%s:%u user=%s bind=%s\n", stun_text, (unsigned)n.stun_port,
                n.turn_host, (unsigned)n.turn_port, n.turn_user, bind_text);
  } else {
    std::fprintf(stderr,
                 "psx_netplay: ICE STUN-only (no TURN) stun=%s:%u bind=%s — online Vesk requires Coturn (lobby "
                 "get_turn_credentials or PSX_NET_TURN_*); set PSX_NET_ALLOW_STUN_ONLY=1 to override\n",
                 stun_text, (unsigned)n.stun_port, bind_text);
    if (!np_env_on("PSX_NET_ALLOW_STUN_ONLY")) return -4;
  }
  bool force_relay = false;
  if (relay_only_requested(c)) {
    if (!n.turn_ok) {
      std::fprintf(stderr,
                   "psx_netplay: FORCE_TURN requires Coturn credentials (lobby get_turn_credentials or "
                   "PSX_NET_TURN_*)\n");
      return -4;
    }
    force_relay = true;
    std::printf("psx_netplay: FORCE_TURN — ICE will use relay-only candidates (host match_caps / all peers)\n");
  }

  *ice = RNetIceConfig{};
  ice->stun_host = n.stun_host;
  ice->stun_port = (uint16_t)n.stun_port;
  if (n.turn_ok) {
    ice->turn_host = n.turn_host;
    ice->turn_port = (uint16_t)n.turn_port;
    ice->turn_user = n.turn_user;
    ice->turn_pass = n.turn_pass;
  }
  ice->bind_address = n.bind_ip[0] ? n.bind_ip : nullptr;
  ice->local_port = 0;
  ice->controlling = c.local_slot > 0 ? 0 : 1;  // seat 0 gathers at once
  ice->force_relay = force_relay ? 1 : 0;
  return 0;
}

}  // namespace vor_netplay
