// LAN lobby state: the module values shared by the LAN code, the
// normalisation rule, the state file netplay_lan_lobby.txt (the hosting
// process's whole lobby, also read by a second instance in the same folder)
// with its reader and writer, the guest's in-memory mirror, the LAN socket
// helpers and the lobby clock.
//
// [SECTION] Module values
// [SECTION] Normalisation
// [SECTION] State file
// [SECTION] Sockets, clock and reset
#include <SDL3/SDL_timer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/lobby/lobby_internal.h"

// ---- [SECTION] Module values --------------------------------------------------

bool g_lnch_hosting_lan = false;
bool g_lnch_joined_lan = false;
bool g_lnch_remote_lan = false;
ZqLanLobbyState g_lnch_remote_lan_state;
std::string g_lnch_lan_password;
PlatSocket g_lnch_lan_udp = PLAT_SOCKET_INVALID;
std::string g_lnch_lan_endpoint;
int g_lnch_lan_my_slot = -1;
PlatSockAddr4 g_lnch_lan_peers[kZqLanMaxSeats];
bool g_lnch_lan_peer_ok[kZqLanMaxSeats];
ZqLanSeatBios g_lnch_lan_slot_bios[kZqLanMaxSeats] = {
    kZqLanSeatBiosUnknown, kZqLanSeatBiosUnknown, kZqLanSeatBiosUnknown, kZqLanSeatBiosUnknown,
    kZqLanSeatBiosUnknown, kZqLanSeatBiosUnknown, kZqLanSeatBiosUnknown, kZqLanSeatBiosUnknown};
uint32_t g_lnch_lan_join_pulse_ms = 0;
uint32_t g_lnch_lan_beacon_announce_ms = 0;
int g_lnch_lan_latency_ms = 0;
int g_lnch_lobby_input_delay = 2;
int g_lnch_lobby_input_prediction = 4;
int g_lnch_rollback = 1;
std::string g_lnch_argv0;
std::string g_lnch_netplay_game_name;
bool s_openbios_allowed = true;

namespace {

constexpr const char* kStateFileName = "netplay_lan_lobby.txt";
// No lobby file is anywhere near this size; a larger one is not a lobby.
constexpr uint64_t kStateFileMax = 64 * 1024;

uint32_t (*s_clock)() = nullptr;
bool s_atexit_registered = false;

}  // namespace

// ---- [SECTION] Normalisation --------------------------------------------------

void zq_np_lan_sync_legacy_names(ZqLanLobbyState& s) {
  s.slot_count = lan_clamp(s.slot_count, 2, kZqLanMaxSeats);
  if (s.host_slot < 0 || s.host_slot >= s.slot_count) s.host_slot = 0;
  if (!s.names[s.host_slot].empty())
    s.host_name = s.names[s.host_slot];
  else if (!s.host_name.empty())
    s.names[s.host_slot] = s.host_name;
  s.guest_name.clear();
  for (int i = 0; i < s.slot_count; i++) {
    if (i != s.host_slot && !s.names[i].empty()) {
      s.guest_name = s.names[i];
      break;
    }
  }
}

int lan_named_seats(const ZqLanLobbyState& s) {
  const int n = lan_clamp(s.slot_count, 0, kZqLanMaxSeats);
  int named = 0;
  for (int i = 0; i < n; i++) named += s.names[i].empty() ? 0 : 1;
  return named;
}

// ---- [SECTION] State file -----------------------------------------------------

std::string zq_np_lan_file() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string(kStateFileName) : (cwd / kStateFileName).string();
}

std::string lan_state_file_text(const ZqLanLobbyState& state) {
  ZqLanLobbyState s = state;
  zq_np_lan_sync_legacy_names(s);
  std::string out;
  auto line = [&out](std::string_view value) {
    out += lan_line(value);
    out += '\n';
  };
  line(s.lobby_name);
  line(s.game_name);
  line(s.host_endpoint);
  line(s.host_name);
  line(s.guest_name);
  line(s.started ? "1" : "0");
  line(std::to_string(s.host_slot));
  line(s.has_password || !s.password.empty() ? "1" : "0");
  line(std::to_string(s.session_id ? s.session_id : 1));
  line(std::to_string(s.slot_count));
  for (int i = 0; i < s.slot_count; i++) line(s.names[i]);
  for (int i = 0; i < s.slot_count; i++) line(s.ids[i]);
  line(s.started ? s.session_bios : std::string());
  return out;
}

ZqLanLobbyState lan_parse_state_file(std::string_view text) {
  // Lines as a line reader yields them: a last line without its "\n" still
  // counts; a CR before the "\n" is dropped.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view l = text.substr(0, lf);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  size_t next = 0;
  auto take = [&](std::string_view* out) {
    if (next >= lines.size()) return false;
    *out = lines[next++];
    return true;
  };
  ZqLanLobbyState s;
  std::string_view l;
  if (take(&l)) s.lobby_name = std::string(l);
  if (take(&l)) s.game_name = std::string(l);
  if (take(&l)) s.host_endpoint = std::string(l);
  if (take(&l)) s.host_name = std::string(l);
  if (take(&l)) s.guest_name = std::string(l);
  if (take(&l)) s.started = l == "1";
  if (take(&l)) {
    const int host_slot = lan_to_int(l);
    s.host_slot = host_slot < 1 ? 0 : host_slot;
  }
  // A marker other than "0" or nothing (older files kept the password here)
  // only says that a password is asked for.
  if (take(&l)) s.has_password = !l.empty() && l != "0";
  if (take(&l)) {
    const uint32_t id = lan_to_u32(l);
    s.session_id = id ? id : 1;
  }
  if (!take(&l)) {
    // Legacy two-seat file: the host and guest names are the seats.
    s.slot_count = 2;
    const int host = s.host_slot == 1 ? 1 : 0;
    s.names[host] = s.host_name;
    s.names[1 - host] = s.guest_name;
  } else {
    const int count = lan_to_int(l);
    s.slot_count = count >= 2 && count <= kZqLanMaxSeats ? count : 2;
    for (int i = 0; i < s.slot_count; i++)
      if (take(&l)) s.names[i] = std::string(l);
    for (int i = 0; i < s.slot_count; i++)
      if (take(&l)) s.ids[i] = std::string(l);
    if (take(&l) && s.started && (l == "openbios" || l == "scph1001")) s.session_bios = std::string(l);
  }
  zq_np_lan_sync_legacy_names(s);
  return s;
}

bool lan_read_state_file(ZqLanLobbyState* out) {
  std::string text;
  if (plat_file_read_string(zq_np_lan_file(), kStateFileMax, text) != PLAT_FILE_OK) return false;
  ZqLanLobbyState s = lan_parse_state_file(text);
  // The password stays in the memory of the process that hosts.
  if (g_lnch_hosting_lan) {
    s.password = g_lnch_lan_password;
    s.has_password = !g_lnch_lan_password.empty();
  } else {
    s.password.clear();
  }
  *out = std::move(s);
  return !out->host_endpoint.empty();
}

bool zq_np_read_lan_state(ZqLanLobbyState* out) {
  if (g_lnch_remote_lan) {
    *out = g_lnch_remote_lan_state;
    zq_np_lan_sync_legacy_names(*out);
    return !out->host_endpoint.empty();
  }
  return lan_read_state_file(out);
}

namespace {

// A temporary file of this process's own beside the state file, renamed over
// it: a reader in another process sees the old lobby or the new one, and two
// processes writing at once never share a temporary file.
bool write_state_file(const std::string& text) {
  const std::string path = zq_np_lan_file();
  uint32_t tag = 0;
  if (plat_random_bytes(&tag, sizeof tag) != 0) tag = (uint32_t)plat_mono_ns();
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%08x.tmp", tag);
  const std::string tmp = path + suffix;
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() && plat_file_sync(f) == 0;
  std::error_code ec;
  if (std::fclose(f) != 0 || !written) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  if (plat_file_commit(tmp.c_str(), path.c_str()) == 0) return true;
  // Renamed, but the folder flush failed: the new lobby is in place all the same.
  if (!std::filesystem::exists(tmp, ec)) return true;
  std::filesystem::remove(tmp, ec);
  return false;
}

}  // namespace

bool zq_np_write_lan_state(const ZqLanLobbyState& state) {
  ZqLanLobbyState s = state;
  zq_np_lan_sync_legacy_names(s);
  if (g_lnch_remote_lan) {
    g_lnch_remote_lan_state = std::move(s);
    return true;
  }
  return write_state_file(lan_state_file_text(s));
}

void zq_np_lan_atexit_cleanup() {
  if (!g_lnch_hosting_lan) return;
  std::error_code ec;
  std::filesystem::remove(zq_np_lan_file(), ec);
  g_lnch_hosting_lan = false;
  g_lnch_lan_password.clear();
}

void lan_register_atexit() {
  if (s_atexit_registered) return;
  s_atexit_registered = true;
  std::atexit(zq_np_lan_atexit_cleanup);
}

void lan_reset_mirror() { g_lnch_remote_lan_state = ZqLanLobbyState(); }

// ---- [SECTION] Sockets, clock and reset ---------------------------------------

void lan_close_socket() {
  plat_sock_close(g_lnch_lan_udp);
  g_lnch_lan_udp = PLAT_SOCKET_INVALID;
  for (bool& ok : g_lnch_lan_peer_ok) ok = false;
}

bool lan_open_socket(int port) {
  PlatSocket sock = plat_sock_udp_open();
  if (sock == PLAT_SOCKET_INVALID) return false;
  if (plat_sock_set_nonblocking(sock) != 0) {
    plat_sock_close(sock);
    return false;
  }
  if (port > 0) {
    const PlatSockAddr4 any = lan_addr(0, port);
    if (plat_sock_bind(sock, &any) != 0) {
      plat_sock_close(sock);
      return false;
    }
  }
  g_lnch_lan_udp = sock;
  return true;
}

bool lan_receive(PlatSocket sock, char* buf, size_t cap, PlatSockAddr4* from, std::string_view* text) {
  const int n = plat_sock_recvfrom(sock, buf, cap, from, nullptr);
  if (n < 0) return false;
  buf[n] = '\0';
  *text = std::string_view(buf, std::strlen(buf));
  return true;
}

void lan_send(PlatSocket sock, const std::string& message, const PlatSockAddr4& to) {
  if (sock == PLAT_SOCKET_INVALID || message.empty()) return;
  plat_sock_sendto(sock, message.data(), message.size(), &to);
}

uint32_t zq_np_lan_now_ms() { return s_clock ? s_clock() : (uint32_t)SDL_GetTicks(); }

void zq_np_lan_set_clock(uint32_t (*clock)()) { s_clock = clock; }

void zq_np_set_host_values(const char* argv0, const char* game_name, bool openbios_allowed) {
  g_lnch_argv0 = argv0 ? argv0 : "";
  g_lnch_netplay_game_name = game_name ? game_name : "";
  s_openbios_allowed = openbios_allowed;
}

void zq_np_lan_reset() {
  lan_close_socket();
  lan_browse_reset();
  lan_identity_reset();
  g_lnch_hosting_lan = g_lnch_joined_lan = g_lnch_remote_lan = false;
  lan_reset_mirror();
  g_lnch_lan_password.clear();
  g_lnch_lan_endpoint.clear();
  g_lnch_lan_my_slot = -1;
  for (int i = 0; i < kZqLanMaxSeats; i++) {
    g_lnch_lan_peers[i] = PlatSockAddr4{};
    g_lnch_lan_slot_bios[i] = kZqLanSeatBiosUnknown;
  }
  g_lnch_lan_join_pulse_ms = g_lnch_lan_beacon_announce_ms = 0;
  g_lnch_lan_latency_ms = 0;
  g_lnch_lobby_input_delay = 2;
  g_lnch_lobby_input_prediction = 4;
  g_lnch_rollback = 1;
  g_lnch_argv0.clear();
  g_lnch_netplay_game_name.clear();
  s_openbios_allowed = true;
  s_clock = nullptr;
}

// ---- [SECTION] The adapter's pending launch and the return from a match ---------

RecompLauncherCNetplayLaunch g_lnch_pending_direct_launch{};

void lan_clear_pending_launch() { std::memset(&g_lnch_pending_direct_launch, 0, sizeof g_lnch_pending_direct_launch); }

void zq_np_lan_return_to_lobby() {
  if (!g_lnch_hosting_lan && !g_lnch_joined_lan) return;
  ZqLanLobbyState s;
  if (zq_np_read_lan_state(&s)) {
    s.started = false;
    zq_np_write_lan_state(s);
  }
  if (g_lnch_hosting_lan && !g_lnch_lan_endpoint.empty()) {
    lan_close_socket();  // the peers' addresses stay; their JOIN pulses confirm them again
    lan_open_socket(lan_endpoint_port(g_lnch_lan_endpoint));
    if (zq_np_read_lan_state(&s)) zq_np_lan_send_update_to_peers(s);
  } else if (g_lnch_joined_lan && g_lnch_remote_lan) {
    lan_close_socket();
    lan_open_socket(0);  // a socket that cannot be non-blocking is closed: the service opens one later
    g_lnch_lan_join_pulse_ms = 0;
  }
}
