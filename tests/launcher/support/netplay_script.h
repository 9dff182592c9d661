// A scripted netplay callback table with every one of its 89 slots filled:
// each call is recorded ("name" or "name arg"), each answer comes from a
// field the test sets, and a test clears any slot (table.<slot> = nullptr)
// to see the views hide or skip what it offers.
#pragma once

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "launcher/recomp_launcher.h"

namespace vor_test {

// Stands in for a netplay backend behind a C callback table, so that launcher code can be run
// against chosen answers. The constructor calls build(), which fills the table with lambdas that
// capture nothing and reach this object through table.user. A test sets fields, lets the code
// under test call the slots, then checks calls, sent and the stored arguments. Some slots also
// write the fields, so setting a value, clearing an error or connecting affects later answers.
// Because table.user holds this object's address, the object must outlive the table's use, and a
// copied table still refers to the original.
struct ScriptedNetplay {
  RecompLauncherCNetplayCallbacks table{};
  std::vector<std::string> calls;

  // Lobby server and list.
  std::string url = "wss://lobby.example/ws";
  int connected = 0, connecting = 0;
  // Left at 0, connect is recorded but connected stays as it was, which lets a test hold the
  // caller in the unconnected state.
  int connect_makes_connected = 0;  // connect() sets connected
  std::vector<RecompLauncherCNetplayLobby> lobbies;
  // Indexes listed here still count in list_count, so a caller meets a gap: with three lobbies and
  // 1 in the set, indexes 0 and 2 are fetched and 1 fails.
  std::set<int> failing_gets;  // list_get answers 0 for these indexes
  // Setting this above the real size announces lobbies that list_get cannot supply: with 3 here
  // and two lobbies, index 2 answers 0.
  int list_count = -1;         // -1: the number of lobbies
  // Join and create.
  int join_result = 0;
  std::string join_id, join_password, join_bind;
  int create_result = 0;
  int create_port = 0;  // non-zero: create rewrites the endpoint's port
  std::string create_name, create_endpoint, create_password;
  // create overwrites both with its arguments, so -1 in them shows that no create has arrived,
  // which a default of 0 could not tell from a real lan argument of 0.
  int create_lan = -1, create_max = -1;
  int in_lobby = 0;
  // Errors and the launch.
  std::vector<std::string> errors;  // last_error answers the first; clear_last_error drops it
  int launch_pending = 0;
  // At 0, fill_launch still records the call but does not write to the caller's struct.
  int fill_result = 1;
  RecompLauncherCNetplayLaunch launch{};
  // Host addresses.
  std::vector<RecompLauncherCNetplayLocalAddress> addresses;
  std::string local_ip;
  // Later slots.
  std::vector<RecompLauncherCNetplayOnlinePlayer> players;
  std::vector<RecompLauncherCNetplayChatMessage> server_chat, lobby_chat;
  int chat_send_result = 0;
  // Chat goes here and not into calls, so count() and called() do not see it.
  std::vector<std::string> sent;
  std::set<std::string> rejected_names;  // check_name answers 1 for these
  int kind_available = 0, kind = 0;
  int spectators = 0;
  int rollback = 1, prediction = 8, delay = 6;

  ScriptedNetplay() { build(); }

  int count(const std::string& name) const {
    int n = 0;
    // Counts a call recorded bare or with arguments. The space after the name stops a prefix from
    // matching: "rollback_set" counts "rollback_set 1", while "set_lobby" does not count
    // "set_lobby_url" entries. The whole condition is added as 0 or 1.
    for (const std::string& c : calls) n += c == name || c.rfind(name + " ", 0) == 0;
    return n;
  }
  bool called(const std::string& call) const {
    // Compares the full record, arguments included: after rollback_set with 0,
    // called("rollback_set 0") is true and called("rollback_set") is false. Use count() to ignore
    // the arguments.
    for (const std::string& c : calls)
      if (c == call) return true;
    return false;
  }

  static RecompLauncherCNetplayLobby lobby(const char* id, const char* name, int players, int max) {
    RecompLauncherCNetplayLobby l;
    // Zeroing comes first so that fields not set here have a known value; the id and name are then
    // cut to their arrays and terminated.
    std::memset(&l, 0, sizeof l);
    std::snprintf(l.id, sizeof l.id, "%s", id);
    std::snprintf(l.name, sizeof l.name, "%s", name);
    l.players = players;
    l.max_players = max;
    l.latency_ms = 20;
    return l;
  }
  static RecompLauncherCNetplayChatMessage message(const char* author, const char* text, uint32_t number,
                                                   int self = 0, int system = 0) {
    // The caller picks the number; nothing here makes it unique or increasing.
    RecompLauncherCNetplayChatMessage c;
    std::memset(&c, 0, sizeof c);
    std::snprintf(c.author, sizeof c.author, "%s", author);
    std::snprintf(c.text, sizeof c.text, "%s", text);
    c.number = number;
    c.is_self = self;
    c.system = system;
    return c;
  }

  void build() {
    // Starting from an empty table means a second call also restores slots that a test had set to
    // nullptr. The recorded calls and the scripted fields are not touched.
    table = RecompLauncherCNetplayCallbacks{};
    // The wipe above cleared this pointer too, so it has to be set again before a slot that uses
    // it is called.
    table.user = this;
    auto& t = table;
#define VOR_S(u) static_cast<ScriptedNetplay*>(u)
    // The returned pointer refers to the text held in url, so it may dangle once set_lobby_url
    // assigns a new value.
    t.default_url = [](void* u) { VOR_S(u)->calls.push_back("default_url"); return VOR_S(u)->url.c_str(); };
    t.set_lobby_url = [](void* u, const char* url) {
      VOR_S(u)->calls.push_back(std::string("set_lobby_url ") + url);
      VOR_S(u)->url = url;
    };
    t.connect = [](void* u) {
      VOR_S(u)->calls.push_back("connect");
      if (VOR_S(u)->connect_makes_connected) VOR_S(u)->connected = 1;
      return 0;
    };
    t.connected = [](void* u) { return VOR_S(u)->connected; };
    t.pump = [](void* u) { VOR_S(u)->calls.push_back("pump"); };
    t.set_player_name = [](void* u, const char* n) { VOR_S(u)->calls.push_back(std::string("set_player_name ") + n); };
    t.player_name = [](void*) -> const char* { return ""; };
    t.request_list = [](void* u) { VOR_S(u)->calls.push_back("request_list"); };
    // With list_count at -1 and two lobbies the answer is 2; with list_count at 0 it is 0, even
    // though list_get can still fetch both.
    t.list_count = [](void* u) {
      ScriptedNetplay* s = VOR_S(u);
      return s->list_count >= 0 ? s->list_count : (int)s->lobbies.size();
    };
    t.list_get = [](void* u, int i, RecompLauncherCNetplayLobby* out) {
      ScriptedNetplay* s = VOR_S(u);
      // The failing set is checked along with the range, and out is written only on success, so a
      // caller that ignores the 0 keeps its old data.
      if (s->failing_gets.count(i) || i < 0 || i >= (int)s->lobbies.size()) return 0;
      *out = s->lobbies[(size_t)i];
      return 1;
    };
    // An empty local_ip plays the failed lookup: the buffer gets an empty string and the answer is
    // 0.
    t.local_ip = [](void* u, char* out, int size) {
      std::snprintf(out, (size_t)size, "%s", VOR_S(u)->local_ip.c_str());
      return VOR_S(u)->local_ip.empty() ? 0 : 1;
    };
    t.external_ip = [](void*, char* out, int size) {
      std::snprintf(out, (size_t)size, "%s", "");
      return 0;
    };
    t.create = [](void* u, const char* name, char* endpoint, const char* password, const RecompLauncherCSettings*,
                  int lan, int max) {
      ScriptedNetplay* s = VOR_S(u);
      s->calls.push_back("create");
      s->create_name = name;
      // Stored before the port is rewritten, so create_endpoint shows what the caller passed in,
      // while the caller's own buffer shows the result.
      s->create_endpoint = endpoint;
      s->create_password = password;
      s->create_lan = lan;
      s->create_max = max;
      // A failed create leaves the endpoint alone even when create_port is set.
      if (s->create_result == 0 && s->create_port) {
        std::string e = endpoint;
        // Cutting at the last colon replaces just the port: "host:7000" with create_port 7777
        // becomes "host:7777". Text without a colon is kept whole and gets the port appended.
        e = e.substr(0, e.rfind(':')) + ":" + std::to_string(s->create_port);
        // The limit of 96 is fixed here and not passed in, so the caller's endpoint buffer must
        // have at least 96 bytes when create_port is set.
        std::snprintf(endpoint, 96, "%s", e.c_str());
      }
      return s->create_result;
    };
    t.join = [](void* u, const char* id, const char* password, char* bind) {
      ScriptedNetplay* s = VOR_S(u);
      s->calls.push_back(std::string("join ") + id);
      // The arguments are copied into strings, so they stay readable after the caller's buffers
      // are gone; none of them may be null. A successful join does not set in_lobby, so the test
      // does that itself.
      s->join_id = id;
      s->join_password = password;
      s->join_bind = bind;
      return s->join_result;
    };
    t.leave = [](void* u) { VOR_S(u)->calls.push_back("leave"); return 0; };
    t.in_lobby = [](void* u) { return VOR_S(u)->in_lobby; };
    t.is_host = [](void*) { return 0; };
    t.member_count = [](void*) { return 0; };
    t.member_get = [](void*, int, RecompLauncherCNetplayMember*) { return 0; };
    // Recorded without the two slots, as are set_ready and kick_member below. ScriptedLobby
    // replaces these with versions that add the arguments.
    t.move_member = [](void* u, int, int) { VOR_S(u)->calls.push_back("move_member"); return 0; };
    t.local_ready = [](void*) { return 0; };
    t.all_ready = [](void*) { return 0; };
    t.set_ready = [](void* u, int) { VOR_S(u)->calls.push_back("set_ready"); return 0; };
    t.request_start = [](void* u, const RecompLauncherCSettings*) {
      VOR_S(u)->calls.push_back("request_start");
      return 0;
    };
    t.launch_pending = [](void* u) { return VOR_S(u)->launch_pending; };
    // Drops only the flag. The launch struct keeps its contents, its own pending member included,
    // so fill_launch still works after the clear.
    t.clear_launch_pending = [](void* u) {
      VOR_S(u)->calls.push_back("clear_launch_pending");
      VOR_S(u)->launch_pending = 0;
    };
    t.fill_launch = [](void* u, RecompLauncherCNetplayLaunch* out) {
      ScriptedNetplay* s = VOR_S(u);
      s->calls.push_back("fill_launch");
      if (s->fill_result) *out = s->launch;
      return s->fill_result;
    };
    t.local_address_get = [](void* u, int i, RecompLauncherCNetplayLocalAddress* out) {
      ScriptedNetplay* s = VOR_S(u);
      if (i < 0 || i >= (int)s->addresses.size()) return 0;
      *out = s->addresses[(size_t)i];
      return 1;
    };
    t.kick_member = [](void* u, int) { VOR_S(u)->calls.push_back("kick_member"); return 0; };
    // Null means no error. Otherwise the pointer refers to the first queued text and must be used
    // before clear_last_error removes that entry.
    t.last_error = [](void* u) -> const char* {
      ScriptedNetplay* s = VOR_S(u);
      return s->errors.empty() ? nullptr : s->errors.front().c_str();
    };
    t.clear_last_error = [](void* u) {
      ScriptedNetplay* s = VOR_S(u);
      s->calls.push_back("clear_last_error");
      // Removing one entry brings up the next: with "a" and "b" queued, last_error gives "a", and
      // after one clear it gives "b". Clearing an empty queue is recorded and does nothing else.
      if (!s->errors.empty()) s->errors.erase(s->errors.begin());
    };
    t.input_delay_get = [](void* u) { return VOR_S(u)->delay; };
    t.input_delay_set = [](void* u, int v) {
      VOR_S(u)->calls.push_back("input_delay_set " + std::to_string(v));
      // The value is stored as given, with no range check, so the getter returns exactly what the
      // caller sent.
      VOR_S(u)->delay = v;
      return 0;
    };
    t.force_input_relay_get = [](void*) { return 0; };
    t.force_input_relay_set = [](void* u, int) { VOR_S(u)->calls.push_back("force_input_relay_set"); return 0; };
    t.lobby_max_slots = [](void*) { return 2; };
    t.force_turn_get = [](void*) { return 0; };
    t.force_turn_set = [](void* u, int) { VOR_S(u)->calls.push_back("force_turn_set"); return 0; };
    t.rollback_get = [](void* u) { return VOR_S(u)->rollback; };
    t.rollback_set = [](void* u, int v) {
      VOR_S(u)->calls.push_back("rollback_set " + std::to_string(v));
      VOR_S(u)->rollback = v;
      return 0;
    };
    t.input_prediction_get = [](void* u) { return VOR_S(u)->prediction; };
    t.input_prediction_set = [](void* u, int v) {
      VOR_S(u)->calls.push_back("input_prediction_set " + std::to_string(v));
      VOR_S(u)->prediction = v;
      return 0;
    };
    t.multitap_analog_get = [](void*) { return 0; };
    t.multitap_analog_set = [](void* u, int) { VOR_S(u)->calls.push_back("multitap_analog_set"); return 0; };
    t.connecting = [](void* u) { return VOR_S(u)->connecting; };
    // The slots get a callable that does nothing, so calling one has no effect and leaves no
    // record.
    t.reserved_46 = t.reserved_47 = t.reserved_48 = t.reserved_49 = [](void*) {};
    t.cancel_mod_downloads = [](void*) { return 0; };
    // Answers -1, the same value ScriptedLobby starts with for overall progress, so 0 stays free
    // to mean a download that has just begun.
    t.mod_download_progress = [](void*) { return -1; };
    t.mod_transfer_error = [](void*, char* out, int size) {
      std::snprintf(out, (size_t)size, "%s", "");
      return 0;
    };
    t.lobby_kind_available = [](void* u) { return VOR_S(u)->kind_available; };
    t.lobby_kind = [](void* u) { return VOR_S(u)->kind; };
    t.set_lobby_kind = [](void* u, int k) {
      VOR_S(u)->calls.push_back("set_lobby_kind " + std::to_string(k));
      VOR_S(u)->kind = k;
      return 0;
    };
    t.announce_lobby_mods = [](void*) { return 0; };
    t.mod_plan_count = [](void*) { return 0; };
    t.mod_plan_get = [](void*, int, RecompLauncherCNetplayModPlanItem*) { return 0; };
    t.missing_mod_count = [](void*) { return 0; };
    t.download_missing_mods = [](void*) { return 0; };
    t.can_download_mods = [](void*) { return 0; };
    t.download_mod = [](void*, int) { return 0; };
    t.mod_item_progress = [](void*, int) { return -1; };
    t.request_seat = [](void*, int) { return 0; };
    t.request_seat_swap = [](void*, int) { return 0; };
    t.pending_swap_request = [](void*, char*, int*) { return 0; };
    t.answer_swap_request = [](void*, int) { return 0; };
    t.swap_request_state = [](void*) { return 0; };
    t.clear_swap_request_state = [](void*) { return 0; };
    t.allow_spectators_get = [](void* u) { return VOR_S(u)->spectators; };
    // One field backs this setter, allow_spectators_get and spectators_enabled, so the two answers
    // cannot differ.
    t.allow_spectators_set = [](void* u, int v) {
      VOR_S(u)->calls.push_back("allow_spectators_set " + std::to_string(v));
      VOR_S(u)->spectators = v;
      return 0;
    };
    t.spectators_enabled = [](void* u) { return VOR_S(u)->spectators; };
    t.max_spectators = [](void*) { return 4; };
    t.reserved_74 = t.reserved_75 = [](void*) {};
    t.spectator_slot_base = [](void*, int) { return 2; };
    t.offer_memcard = [](void*, int, int) { return 0; };
    t.guest_memcards_allowed = [](void*) { return 1; };
    t.set_guest_memcards_allowed = [](void*, int) { return 0; };
    // The "lobby " prefix tells this text from server chat in the shared sent list: "hi" is stored
    // as "lobby hi" here and as "hi" by server_chat_send. Sending does not add to lobby_chat, so a
    // test that expects an echo pushes the message itself.
    t.lobby_chat_send = [](void* u, const char* text) {
      VOR_S(u)->sent.push_back(std::string("lobby ") + text);
      return VOR_S(u)->chat_send_result;
    };
    t.lobby_chat_count = [](void* u) { return (int)VOR_S(u)->lobby_chat.size(); };
    t.lobby_chat_get = [](void* u, int i, RecompLauncherCNetplayChatMessage* out) {
      ScriptedNetplay* s = VOR_S(u);
      if (i < 0 || i >= (int)s->lobby_chat.size()) return 0;
      *out = s->lobby_chat[(size_t)i];
      return 1;
    };
    t.host_may_spectate = [](void*) { return 0; };
    t.online_player_count = [](void* u) { return (int)VOR_S(u)->players.size(); };
    t.online_player_get = [](void* u, int i, RecompLauncherCNetplayOnlinePlayer* out) {
      ScriptedNetplay* s = VOR_S(u);
      if (i < 0 || i >= (int)s->players.size()) return 0;
      *out = s->players[(size_t)i];
      return 1;
    };
    t.server_chat_send = [](void* u, const char* text) {
      VOR_S(u)->sent.push_back(text);
      // The text is already in sent at this point, so a message refused through chat_send_result
      // is still found there.
      return VOR_S(u)->chat_send_result;
    };
    t.server_chat_count = [](void* u) { return (int)VOR_S(u)->server_chat.size(); };
    t.server_chat_get = [](void* u, int i, RecompLauncherCNetplayChatMessage* out) {
      ScriptedNetplay* s = VOR_S(u);
      if (i < 0 || i >= (int)s->server_chat.size()) return 0;
      *out = s->server_chat[(size_t)i];
      return 1;
    };
    t.check_name = [](void* u, const char* name) {
      VOR_S(u)->calls.push_back(std::string("check_name ") + name);
      // Here 1 means refused and 0 accepted, the reverse of the get slots, where 1 is success. The
      // match is exact, including case.
      return VOR_S(u)->rejected_names.count(name) ? 1 : 0;
    };
#undef VOR_S
  }
};

}  // namespace vor_test
