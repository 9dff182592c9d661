// The scripted netplay table of tests/launcher/support/netplay_script.h
// with a lobby behind it: members, seats and spectator seats, moves, seat
// requests and swaps, memory-card offers, the match start, the mod plan and
// its downloads, and the public address. Every answer comes from a field;
// every action is recorded with its arguments ("move_member 0 2").
#pragma once

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "tests/launcher/support/netplay_script.h"

namespace vor_test {

// Overwrites part of the callback table that ScriptedNetplay fills, so that code holding only the
// table sees a populated lobby without any network. A test sets the fields, passes the table on,
// runs the code and then reads calls. The slots read the fields at call time, so a change made
// between two calls shows in the next answer. Actions such as move_member and kick_member record
// themselves and return the scripted result but leave members as it was; a test that wants the
// seats to change edits members itself.
struct ScriptedLobby : ScriptedNetplay {
  std::vector<RecompLauncherCNetplayMember> members;
  // These indexes still count in the member total. With three members and failing_members holding
  // 1, the total is 3, indexes 0 and 2 are fetched and index 1 fails.
  std::set<int> failing_members;  // member_get answers 0 for these indexes
  // A value of 0 or more wins over the vector size, even a larger one: with 5 here and two
  // members, member_get answers 0 for indexes 2 to 4.
  int member_count = -1;          // -1: the number of members
  int host = 0;
  int max_slots = 2;
  int max_spectators_answer = 4;
  int spectator_base = 2;
  int may_spectate = 0;
  int move_result = 0, seat_result = 0, swap_result = 0, kick_result = 0;
  int swap_state = 0;
  int pending_swap = 0;  // pending_swap_request answers this, then 0 once answered
  std::string pending_name;
  int pending_slot = -1;
  int memcards_allowed = 1;
  int start_result = 0;
  int start_makes_pending = 0;
  int missing = 0;
  std::vector<RecompLauncherCNetplayModPlanItem> plan;
  std::map<int, int> item_progress;  // absent: -1
  int overall_progress = -1;
  int can_download = 1;
  int download_result = 0, download_all_result = 0;
  std::string transfer_error;
  std::string external_address;  // empty: external_ip fails
  int multitap_analog = 0;

  // The base constructor has already run build(), which wipes and refills the whole table. The
  // lobby slots must go in after that, and a later call to build() would put the base versions
  // back.
  ScriptedLobby() {
    in_lobby = 1;
    build_lobby();
  }

  static RecompLauncherCNetplayMember member(int slot, const char* name, int is_host = 0, int self = 0,
                                             int ready = 1, int latency = 20) {
    RecompLauncherCNetplayMember m;
    // Fields not set below stay zero instead of holding stack garbage. The snprintf that follows
    // cuts a name too long for the array and still terminates it.
    std::memset(&m, 0, sizeof m);
    m.slot = slot;
    std::snprintf(m.name, sizeof m.name, "%s", name);
    m.is_host = is_host;
    m.is_local = self;
    m.ready = ready;
    m.latency_ms = latency;
    return m;
  }
  static RecompLauncherCNetplayModPlanItem item(const char* name, const char* version, int installed,
                                                const char* note = "") {
    RecompLauncherCNetplayModPlanItem i;
    std::memset(&i, 0, sizeof i);
    // The same text serves as id and display name, so a test looks for one string in both places.
    std::snprintf(i.id, sizeof i.id, "%s", name);
    std::snprintf(i.name, sizeof i.name, "%s", name);
    std::snprintf(i.version, sizeof i.version, "%s", version);
    std::snprintf(i.note, sizeof i.note, "%s", note);
    i.installed = installed;
    return i;
  }
  // The calls of these names, in order, with their arguments.
  std::vector<std::string> calls_of(std::initializer_list<const char*> names) const {
    std::vector<std::string> out;
    // Walking the calls on the outside keeps the order in which they happened, whatever the order
    // of names. The space added to each name makes "request_seat" match "request_seat 1" but not
    // "request_seat_swap 1". A name passed twice would list its calls twice.
    for (const std::string& c : calls)
      for (const char* n : names)
        if (c == n || c.rfind(std::string(n) + " ", 0) == 0) out.push_back(c);
    return out;
  }

  void build_lobby() {
    auto& t = table;
// build() stored a ScriptedNetplay pointer in table.user, so the void pointer must go back to
// exactly that type before the step down to ScriptedLobby.
#define VOR_L(u) static_cast<ScriptedLobby*>(static_cast<ScriptedNetplay*>(u))
    t.is_host = [](void* u) { return VOR_L(u)->host; };
    t.member_count = [](void* u) {
      ScriptedLobby* s = VOR_L(u);
      return s->member_count >= 0 ? s->member_count : (int)s->members.size();
    };
    t.member_get = [](void* u, int i, RecompLauncherCNetplayMember* out) {
      ScriptedLobby* s = VOR_L(u);
      if (s->failing_members.count(i) || i < 0 || i >= (int)s->members.size()) return 0;
      *out = s->members[(size_t)i];
      return 1;
    };
    t.lobby_max_slots = [](void* u) { return VOR_L(u)->max_slots; };
    t.max_spectators = [](void* u) { return VOR_L(u)->max_spectators_answer; };
    t.spectator_slot_base = [](void* u, int) { return VOR_L(u)->spectator_base; };
    t.host_may_spectate = [](void* u) { return VOR_L(u)->may_spectate; };
    t.move_member = [](void* u, int a, int b) {
      VOR_L(u)->calls.push_back("move_member " + std::to_string(a) + " " + std::to_string(b));
      return VOR_L(u)->move_result;
    };
    t.request_seat = [](void* u, int slot) {
      VOR_L(u)->calls.push_back("request_seat " + std::to_string(slot));
      return VOR_L(u)->seat_result;
    };
    t.request_seat_swap = [](void* u, int slot) {
      VOR_L(u)->calls.push_back("request_seat_swap " + std::to_string(slot));
      return VOR_L(u)->swap_result;
    };
    t.kick_member = [](void* u, int slot) {
      VOR_L(u)->calls.push_back("kick_member " + std::to_string(slot));
      return VOR_L(u)->kick_result;
    };
    t.swap_request_state = [](void* u) { return VOR_L(u)->swap_state; };
    // Clearing changes the field as well as recording the call, so the next swap_request_state
    // answers 0 until the test sets swap_state again.
    t.clear_swap_request_state = [](void* u) {
      VOR_L(u)->calls.push_back("clear_swap_request_state");
      VOR_L(u)->swap_state = 0;
      return 0;
    };
    t.pending_swap_request = [](void* u, char* name, int* slot) {
      ScriptedLobby* s = VOR_L(u);
      // With nothing pending, neither name nor slot is written, so the caller's buffers keep what
      // they held.
      if (!s->pending_swap) return 0;
      // The caller's name buffer must have at least 64 bytes, since all 64 are cleared before the
      // copy.
      std::memset(name, 0, 64);
      std::memcpy(name, s->pending_name.data(), std::min<size_t>(64, s->pending_name.size()));
      *slot = s->pending_slot;
      return s->pending_swap;
    };
    t.answer_swap_request = [](void* u, int accept) {
      VOR_L(u)->calls.push_back("answer_swap_request " + std::to_string(accept));
      // Accepting and refusing both end the request; only the recorded argument tells them apart.
      // The members keep their seats either way.
      VOR_L(u)->pending_swap = 0;
      return 0;
    };
    t.offer_memcard = [](void* u, int eligible, int offer) {
      VOR_L(u)->calls.push_back("offer_memcard " + std::to_string(eligible) + " " + std::to_string(offer));
      return 0;
    };
    t.guest_memcards_allowed = [](void* u) { return VOR_L(u)->memcards_allowed; };
    t.set_guest_memcards_allowed = [](void* u, int on) {
      VOR_L(u)->calls.push_back("set_guest_memcards_allowed " + std::to_string(on));
      return 0;
    };
    t.set_ready = [](void* u, int r) {
      VOR_L(u)->calls.push_back("set_ready " + std::to_string(r));
      return 0;
    };
    t.request_start = [](void* u, const RecompLauncherCSettings*) {
      ScriptedLobby* s = VOR_L(u);
      s->calls.push_back("request_start");
      // A start can succeed and still leave no launch waiting, which is the default. With
      // start_makes_pending set, both flags are raised, so launch_pending answers 1 and the struct
      // that fill_launch copies says the same.
      if (s->start_result == 0 && s->start_makes_pending) {
        s->launch_pending = 1;
        s->launch.pending = 1;
      }
      return s->start_result;
    };
    t.missing_mod_count = [](void* u) { return VOR_L(u)->missing; };
    t.mod_plan_count = [](void* u) { return (int)VOR_L(u)->plan.size(); };
    t.mod_plan_get = [](void* u, int i, RecompLauncherCNetplayModPlanItem* out) {
      ScriptedLobby* s = VOR_L(u);
      if (i < 0 || i >= (int)s->plan.size()) return 0;
      *out = s->plan[(size_t)i];
      return 1;
    };
    t.mod_item_progress = [](void* u, int i) {
      // Looking up with find leaves the map unchanged, so an item without an entry gives -1 while
      // one stored as 0 gives 0.
      auto it = VOR_L(u)->item_progress.find(i);
      return it == VOR_L(u)->item_progress.end() ? -1 : it->second;
    };
    t.mod_download_progress = [](void* u) { return VOR_L(u)->overall_progress; };
    t.can_download_mods = [](void* u) { return VOR_L(u)->can_download; };
    t.download_mod = [](void* u, int i) {
      VOR_L(u)->calls.push_back("download_mod " + std::to_string(i));
      return VOR_L(u)->download_result;
    };
    t.download_missing_mods = [](void* u) {
      VOR_L(u)->calls.push_back("download_missing_mods");
      return VOR_L(u)->download_all_result;
    };
    t.cancel_mod_downloads = [](void* u) {
      VOR_L(u)->calls.push_back("cancel_mod_downloads");
      return 0;
    };
    t.mod_transfer_error = [](void* u, char* out, int size) {
      // The text is written even when empty, so the caller's buffer is reset to an empty string
      // along with the 0 answer.
      std::snprintf(out, (size_t)size, "%s", VOR_L(u)->transfer_error.c_str());
      return VOR_L(u)->transfer_error.empty() ? 0 : 1;
    };
    t.announce_lobby_mods = [](void* u) {
      VOR_L(u)->calls.push_back("announce_lobby_mods");
      return 0;
    };
    t.external_ip = [](void* u, char* out, int size) {
      ScriptedLobby* s = VOR_L(u);
      // Unlike the base slot, this one records the lookup, so a test can count how often the
      // address was asked for.
      s->calls.push_back("external_ip");
      std::snprintf(out, (size_t)size, "%s", s->external_address.c_str());
      return s->external_address.empty() ? 0 : 1;
    };
    t.multitap_analog_get = [](void* u) { return VOR_L(u)->multitap_analog; };
    t.multitap_analog_set = [](void* u, int on) {
      VOR_L(u)->calls.push_back("multitap_analog_set " + std::to_string(on));
      // The setter stores the value, so a later multitap_analog_get reads back what was set.
      VOR_L(u)->multitap_analog = on;
      return 0;
    };
#undef VOR_L
  }
};

}  // namespace vor_test
