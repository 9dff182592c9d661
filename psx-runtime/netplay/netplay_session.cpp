// The netplay driver's session start and shutdown: the session configuration
// from the parameter block, the transport choice (LAN, the lobby server's
// input relay, ICE), the per-session initialisation, the ICE signalling
// callback, the cold reset after a guest reset, and shutdown. The host calls
// start once the window and devices are up, shutdown when the match ends.
//
// [SECTION] Driver state
// [SECTION] Session configuration
// [SECTION] Start
// [SECTION] Shutdown and cold reset
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/lobby/lobby.h"
#include "psx-runtime/netplay/netplay_diag.h"
#include "psx-runtime/netplay/netplay_internal.h"
#include "psx-runtime/savestate/savestate.h"

namespace vor_netplay {

// ---- [SECTION] Driver state ----------------------------------------------------

NetplayState g_np;

void np_record_clear() {
  CPUState* const cpu = g_np.cpu;
  std::memset(&g_np, 0, sizeof g_np);
  g_np.cpu = cpu;
}

namespace {

// ---- [SECTION] Session configuration -------------------------------------------

constexpr uint32_t kProtocolMagic = 0x524E4554;  // "RNET"
constexpr uint8_t kWindowMargin = 3;
constexpr int kMaxDelay = 20;
constexpr int kRollbackDelayFloor = 5;

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Input delay 0..20; rollback raises 1..4 to 5 (0 stays 0).
uint8_t session_delay(const PsxNetplayConfig& c) {
  int d = clamp(c.input_delay, 0, kMaxDelay);
  if (c.rollback && d >= 1 && d < kRollbackDelayFloor) {
    std::printf("tarvel: rb session delay floor %u → %d (rollback min)\n", (unsigned)d, kRollbackDelayFloor);
    d = kRollbackDelayFloor;
  }
  return (uint8_t)d;
}

// Both seats unless the block names the occupied ones; the local seat always
// counts.
uint32_t session_slot_mask(const PsxNetplayConfig& c, int seat) {
  const uint32_t mask = c.slot_mask == 0 ? 3u : (c.slot_mask & 3u) | (1u << seat);
  if (mask != 3u) std::printf("psx_netplay: occupied_mask=0x%x (sparse seats get local neutral inputs)\n", mask);
  return mask;
}

}  // namespace

RNetSessionConfig np_session_config(const PsxNetplayConfig& c) {
  const int seat = c.local_slot > 0 ? 1 : 0;
  RNetSessionConfig sc{};
  sc.player_count = 2;
  sc.local_slot = (uint8_t)seat;
  sc.wire_slot = 0;
  sc.input_delay = session_delay(c);
  sc.window_margin = kWindowMargin;
  sc.session_id = c.session_id ? c.session_id : 1;
  sc.protocol_magic = kProtocolMagic;
  sc.slot_mask = session_slot_mask(c, seat);
  return sc;
}

namespace {

enum class Transport { Lan, ServerRelay, Ice };

bool in_online_lobby() {
  const PsxNetplayLobbyOps& lobby = np_lobby();
  return lobby.connected() && lobby.in_lobby();
}

// LAN when asked; else the server relay when asked or inside an online
// lobby; else ICE when asked; else LAN.
Transport choose_transport(const PsxNetplayConfig& c) {
  if (c.transport == 2) return Transport::Lan;
  if (c.force_input_relay || in_online_lobby()) return Transport::ServerRelay;
  if (c.transport == 1) return Transport::Ice;
  return Transport::Lan;
}

// The admission scheduler's relay-only flag: PSX_NET_FORCE_TURN beginning
// with "1", or the block's force_turn unless the variable begins with "0".
uint32_t sched_relay_only(const PsxNetplayConfig& c) {
  const char* v = np_env("PSX_NET_FORCE_TURN");
  if (v && v[0] == '1') return 1;
  return c.force_turn && !(v && v[0] == '0') ? 1 : 0;
}

void copy_text(char* field, size_t size, const char* text) { std::snprintf(field, size, "%s", text ? text : ""); }

void np_rb_bind_and_start() {
  PsxNetplayRbBinding b{};
  b.session = &g_np.session;
  b.cpu = &g_np.cpu;
  b.input_history = &g_np.input_history;
  b.hash_check = &g_np.hash_check;
  b.integrity_bios = &g_np.integrity_bios;
  b.integrity_entry = &g_np.integrity_entry;
  b.player_count = &g_np.player_count;
  b.local_slot = &g_np.local_slot;
  b.delay = &g_np.delay;
  b.publish_hist_sio = np_publish_hist_sio;
  b.apply_frame_slot = np_rb_apply_frame_slot;
  psx_netplay_rb_bind(&b);
  psx_netplay_rb_start();
}

// ---- [SECTION] Start -------------------------------------------------------------

// Opens the chosen transport on a new session; the result code of start on
// failure (the session is then destroyed), else 0 with *out set.
int open_transport(const PsxNetplayConfig& c, Transport t, const RNetSessionConfig& sc, RNetSession** out) {
  RNetSessionCallbacks cb{};
  cb.sample_local = host_sample_local;
  cb.publish = host_publish;
  cb.on_signal = t == Transport::Ice ? host_on_signal : nullptr;
  cb.user = &g_np.session;
  if (t == Transport::ServerRelay && !c.peer[0]) {
    std::fprintf(stderr, "psx_netplay: Vesk online / force_input_relay needs a peer or SFU endpoint (empty peer)\n");
    return -4;
  }
  RNetSession* s = np_rnet().create(&sc, &cb);
  if (!s) return -2;
  if (t != Transport::Ice) {
    if (t == Transport::ServerRelay) std::printf("psx_netplay: server input relay — LAN transport to %s\n", c.peer);
    if (np_rnet().start_lan(s, c.bind, c.peer) != 0) {
      np_rnet().destroy(s);
      return -3;
    }
    *out = s;
    return 0;
  }
  RNetIceConfig ice{};
  const int refused = np_ice_config_build(&ice, c);
  if (refused) {
    np_rnet().destroy(s);
    return refused;
  }
  if (np_rnet().start_ice(s, &ice) != 0) {
    np_rnet().destroy(s);
    std::fprintf(stderr, "psx_netplay: start_ice failed; refusing unsafe LAN fallback for an online lobby\n");
    return -4;
  }
  *out = s;
  return 0;
}

// The record as a start begins it: cleared but for `cpu`, and `generation`,
// which counts the starts.
void clear_for_start() {
  const uint32_t generation = g_np.generation;
  np_record_clear();
  g_np.generation = generation;
  np_starv_clear();
}

// How the match was arranged, for the diagnostics.
void note_arrangement() {
  NetplayState& n = g_np;
  n.lobby_url[0] = n.lobby_id[0] = '\0';
  if (n.is_ice && in_online_lobby()) {
    const PsxNetplayLobbyOps& lobby = np_lobby();
    copy_text(n.lobby_kind, sizeof n.lobby_kind, "hosted_lobby");
    copy_text(n.lobby_url, sizeof n.lobby_url, lobby.default_url());
    const PsxLobbyJoinInfo* join = lobby.join_info();
    if (join && join->lobby_id[0]) std::snprintf(n.lobby_id, sizeof n.lobby_id, "%.*s", (int)sizeof join->lobby_id, join->lobby_id);
    n.is_host = lobby.is_host() ? 1 : 0;
  } else {
    copy_text(n.lobby_kind, sizeof n.lobby_kind, "direct_ip");
  }
}

}  // namespace

extern "C" void host_on_signal(const RNetSignal* signal, void* user) {
  (void)user;
  if (!signal) return;
  np_lobby().send_signal((int)signal->kind, signal->flag, signal->text);
}

void np_log_binary_identity() {
  char path[512];
  uint64_t size = 0;
  const bool known = plat_executable_path(path, sizeof path) == 0;
  const long long bytes = known && plat_file_probe(path, &size) == PLAT_FILE_OK ? (long long)size : -1;
  std::printf("tarvel: rb binary path=%s size=%lld (same game version + digests; per-peer PGO OK)\n",
              known ? path : "(unknown)", bytes);
}

}  // namespace vor_netplay

using namespace vor_netplay;

extern "C" {

int psx_netplay_start(const PsxNetplayConfig* config) {
  if (!config || !config->enabled) return -1;
  if (g_np.session) psx_netplay_shutdown();
  clear_for_start();

  const PsxNetplayConfig& c = *config;
  const RNetSessionConfig sc = np_session_config(c);
  const int seat = sc.local_slot;
  const int input_player = c.input_player == 0 || c.input_player == 1 ? c.input_player : 0;

  const Transport transport = choose_transport(c);
  RNetSession* session = nullptr;
  const int rc = open_transport(c, transport, sc, &session);
  if (rc != 0) {
    clear_for_start();  // nothing of a refused start (the ICE texts included) stays
    return rc;
  }

  NetplayState& n = g_np;
  n.session = session;
  np_diag_set_record(c.force_input_relay ? "server_relay" : "p2p", 2, c.player_count > 0 ? c.player_count : 2);
  psx_frontend_netplay_force_sw_gpu();
  n.active = 1;
  rbe_hc_reset(&n.hash_check);
  n.rollback = c.rollback ? 1 : 0;
  rbe_ih_reset(&n.input_history, 2);
  n.is_ice = transport == Transport::Ice ? 1 : 0;
  n.player_count = 2;
  n.local_slot = seat;
  n.input_player = input_player;
  n.delay = sc.input_delay;
  n.prediction = clamp(c.prediction, 2, 16);
  const NpSchedValues sched{&n.session, &n.delay, &n.prediction, &n.local_slot, sched_relay_only(c)};
  np_sched_bind(&sched);
  savestate_get_integrity(&n.integrity_bios, &n.integrity_entry);
  if (n.rollback) {
    np_rb_bind_and_start();
    std::printf("tarvel: netplay mode=rollback (D=%d P=%d invent+contract)\n", n.delay, n.prediction);
    np_log_binary_identity();
  }
  sio_set_multitap(0);  // two players
  n.server_relay = c.force_input_relay ? 1 : 0;
  n.session_id = sc.session_id;
  n.is_host = seat == 0 ? 1 : 0;
  n.frames_finished = 0;
  n.generation++;
  np_diag_close_file();
  copy_text(n.bind, sizeof n.bind, c.bind);
  copy_text(n.peer, sizeof n.peer, c.peer);
  note_arrangement();
  sio_netplay_canonicalize_session_pads();
  std::printf(
      "psx_netplay: started transport=%s slot=%d input_player=%d session=%u delay=%u force_input_relay=%d "
      "force_turn=%d bind=%s peer=%s\n",
      n.is_ice ? "ice" : "lan", seat, input_player, n.session_id, (unsigned)n.delay, n.server_relay, c.force_turn ? 1 : 0,
      n.bind, n.is_ice ? "(ice)" : n.peer);
  return 0;
}

// ---- [SECTION] Shutdown and cold reset -------------------------------------------

void psx_netplay_shutdown(void) {
  np_diag_close_file();
  if (g_np.session) {
    np_rnet().send_bye(g_np.session);
    np_rnet().destroy(g_np.session);
    g_np.session = nullptr;
  }
  psx_netplay_rb_shutdown();
  psx_netplay_rb_bind(nullptr);
  np_sched_bind(nullptr);
  if (g_np.sandbox_bound) np_sandbox_restore();
  np_record_clear();
  rbe_hc_reset(&g_np.hash_check);
  psx_netplay_cold_reset();
}

void psx_netplay_cold_reset(void) {
  np_starv_clear();
  np_diag_clear_latches();
  psx_netplay_rb_cold_reset();
  overlay_loader_clear_lazy_miss();
  psx_irq_clear_resume_latches();
}

void psx_netplay_bind_cpu(CPUState* cpu) { g_np.cpu = cpu; }

void psx_netplay_release_pads(void) { sio_netplay_canonicalize_session_pads(); }

}  // extern "C"
