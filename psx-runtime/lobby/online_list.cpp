// The online lobby list: the "list" request and the "lobby_list" reply, kept
// as at most 32 lobbies of the local game and version, each with the
// endpoints its latency is measured through. Measured times survive a
// refresh while a lobby's id and endpoints stay the same; the measurement
// itself is a waiting-room service (online_waiting_room.cpp).
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "psx-runtime/lobby/lobby_internal.h"
#include "psx-runtime/lobby/online_internal.h"

using nlohmann::json;

namespace {

constexpr size_t kListRequestMax = 383;
constexpr size_t kJoinedLanMax = 255;

// Every entry is measured again when the next list arrives.
bool g_list_rtt_on_next_list = false;

std::string local_version() { return g_lc.game_version[0] ? g_lc.game_version : "0.1.0"; }

// The LAN endpoints joined with '|', at most 255 characters (a piece that
// does not fit ends the text).
std::string joined_lan(const PsxLobbyListEntry& e) {
  std::string out;
  for (int i = 0; i < e.lan_count && i < 4; i++) {
    const size_t extra = (i ? 1 : 0) + std::strlen(e.lan_endpoints[i]);
    if (out.size() + extra > kJoinedLanMax) break;
    if (i) out += '|';
    out += e.lan_endpoints[i];
  }
  return out;
}

struct OldEntry {
  std::string id, host_endpoint, lan;
  int32_t rtt_ms;
};

// One lobby object into e; false when the game or version filter hides it.
bool read_entry(const json& obj, PsxLobbyListEntry* e) {
  *e = PsxLobbyListEntry{};
  e->rtt_ms = -1;
  lobby_json_take_str(obj, "lobby_id", e->lobby_id, sizeof e->lobby_id);
  lobby_json_take_str(obj, "name", e->name, sizeof e->name);
  lobby_json_take_str(obj, "game_name", e->game_name, sizeof e->game_name);
  lobby_json_take_str(obj, "game_version", e->game_version, sizeof e->game_version);
  if (g_lc.game_name[0] && std::strcmp(g_lc.game_name, e->game_name) != 0) return false;
  const std::string version = local_version();
  if (version != "dev" && e->game_version[0] && version != e->game_version) return false;
  if (!e->game_version[0]) lan_copy_field(e->game_version, sizeof e->game_version, "dev");
  e->player_count = lobby_json_int(obj, "player_count").value_or(0);
  e->max_slots = lobby_json_int(obj, "max_slots").value_or(2);
  e->has_password = lobby_json_bool(obj, "has_password").value_or(false);
  lobby_json_take_str(obj, "host_endpoint", e->host_endpoint, sizeof e->host_endpoint);
  if (const json* lan = lobby_json_find(obj, "lan_endpoints"); lan && lan->is_array()) {
    for (const json& v : *lan) {
      if (!v.is_string() || e->lan_count == 4) break;
      const std::string ep = lan_cut(v.get_ref<const std::string&>(), 63);
      if (ep.empty()) continue;
      lan_copy_field(e->lan_endpoints[e->lan_count++], sizeof e->lan_endpoints[0], ep);
    }
  }
  return true;
}

}  // namespace

void lobby_list_queue_request() {
  const std::string version = local_version();
  std::string text;
  if (version != "dev")
    text = "{\"op\":\"list\",\"game_name\":\"" + lobby_json_escape(g_lc.game_name) + "\",\"game_version\":\"" +
           lobby_json_escape(version) + "\"}";
  else if (g_lc.game_name[0])
    text = "{\"op\":\"list\",\"game_name\":\"" + lobby_json_escape(g_lc.game_name) + "\"}";
  else
    text = "{\"op\":\"list\"}";
  if (text.size() <= kListRequestMax) lobby_queue_text(text);
}

void lobby_list_reply(const json& reply) {
  const bool fresh = g_list_rtt_on_next_list;
  g_list_rtt_on_next_list = false;
  std::vector<OldEntry> old;
  for (int i = 0; i < g_lc.list_count && i < kLcListMax; i++) {
    const PsxLobbyListEntry& e = g_lc.lobbies[i];
    old.push_back({e.lobby_id, e.host_endpoint, joined_lan(e), e.rtt_ms});
  }
  g_lc.list_count = 0;
  const json* lobbies = lobby_json_find(reply, "lobbies");
  if (!lobbies || !lobbies->is_array()) return;
  int taken = 0;
  for (const json& obj : *lobbies) {
    if (taken == kLcListMax) break;
    if (!obj.is_object()) continue;
    PsxLobbyListEntry& e = g_lc.lobbies[taken];
    if (!read_entry(obj, &e)) continue;
    if (!fresh && e.lobby_id[0]) {
      const std::string lan = joined_lan(e);
      for (const OldEntry& o : old) {
        if (o.id == e.lobby_id && o.host_endpoint == e.host_endpoint && o.lan == lan) {
          e.rtt_ms = o.rtt_ms;
          break;
        }
      }
    }
    taken++;
  }
  g_lc.list_count = taken;
  if (fresh)
    lobby_list_rtt_start(true);
  else if (taken > 0 && !lobby_list_rtt_active())
    lobby_list_rtt_start(false);
}

void lobby_list_reset() { g_list_rtt_on_next_list = false; }

extern "C" void psx_lobby_request_list(void) {
  g_list_rtt_on_next_list = true;
  lobby_list_queue_request();
  if (g_lc.ws_open) flush_pending();
}

extern "C" int psx_lobby_list_count(void) { return g_lc.list_count; }

extern "C" int psx_lobby_list_get(int index, PsxLobbyListEntry* out) {
  if (index < 0 || index >= g_lc.list_count || !out) return 0;
  *out = g_lc.lobbies[index];
  return 1;
}
