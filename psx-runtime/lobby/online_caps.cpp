// Match settings and the session BIOS agreement of an online lobby. The host
// decides the match settings (display shape, loading and boot shortcuts,
// netplay timing, BIOS) and sends them with create, set_match_caps and
// start; every member receives them in the server's replies. Each player
// announces which BIOS it can run and prefers with its ready message, and
// the host settles the session BIOS over all offers before the start.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "psx-runtime/lobby/lobby_internal.h"
#include "psx-runtime/lobby/online_internal.h"

using nlohmann::json;

namespace {

// Limit on the whole set_match_caps message, braces and op included, whereas the two limits below
// apply to a single received JSON value.
constexpr size_t kSetMatchCapsMax = 895;
constexpr size_t kCapsObjectMax = 1023;
constexpr size_t kOfferObjectMax = 511;

// Any nonzero value becomes true, so a field holding 2 is sent the same way as one holding 1.
const char* flag(int32_t v) { return v ? "true" : "false"; }

bool is_bios_token(std::string_view s) { return s == "openbios" || s == "scph1001"; }

// Letters, digits, '_' and '-' of the code, at most 15; empty gives "en".
std::string language_code(const char* code) {
  // The limit counts kept characters, not characters read: "pt BR!" gives "ptBR", and reading goes
  // on past skipped characters until 15 are kept or the text ends.
  std::string out;
  for (const char* p = code; *p && out.size() < 15; p++) {
    const char c = *p;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-')
      out += c;
  }
  return out.empty() ? "en" : out;
}

// Whether a JSON value's text stays within max characters.
bool fits(const json& value, size_t max) { return value.dump().size() <= max; }

}  // namespace

// The text starts with a comma because callers append it after an earlier member, as
// psx_lobby_set_match_caps does after "op". It is joined by hand without escaping. That holds only
// because the numbers and flags cannot contain quotes, the language is filtered by language_code,
// and the BIOS is one of two fixed tokens or empty. A new free-text field would need escaping.
std::string lobby_caps_member_json(const PsxLobbyMatchCaps& c) {
  if (!c.valid) return std::string();
  char bios[16];
  lan_copy_field(bios, sizeof bios, c.session_bios);
  const std::string language = language_code(c.language);
  std::string out = ",\"match_caps\":{\"v\":1,\"aspect_num\":" + std::to_string(c.aspect_num) +
                    ",\"aspect_den\":" + std::to_string(c.aspect_den) + ",\"turbo_loads\":" + flag(c.turbo_loads) +
                    ",\"bios_hle\":" + flag(c.bios_hle) + ",\"fast_boot\":" + flag(c.fast_boot) +
                    ",\"auto_skip_fmv\":" + flag(c.auto_skip_fmv) + ",\"input_delay\":" +
                    std::to_string(c.input_delay) + ",\"input_prediction\":" + std::to_string(c.input_prediction) +
                    ",\"force_input_relay\":" + flag(c.force_input_relay) + ",\"force_turn\":" + flag(c.force_turn) +
                    ",\"rollback\":" + flag(c.rollback) + ",\"multitap_analog\":" + flag(c.multitap_analog) +
                    ",\"language\":\"" + language + "\",\"session_bios\":\"" +
                    (is_bios_token(bios) ? bios : "") + "\"}";
  return out;
}

void lobby_caps_ingest(const json& v) {
  // The size is measured on the value written out again by dump(), not on the bytes that arrived,
  // so spacing in the reply does not count.
  if (!v.is_object() || !fits(v, kCapsObjectMax)) return;
  // The settings are built in a local and stored whole at the end. A member the reply leaves out
  // therefore takes the default given here, not the value held before.
  PsxLobbyMatchCaps c{};
  c.aspect_num = lobby_json_int(v, "aspect_num").value_or(4);
  c.aspect_den = lobby_json_int(v, "aspect_den").value_or(3);
  c.turbo_loads = lobby_json_bool(v, "turbo_loads").value_or(false);
  c.bios_hle = lobby_json_bool(v, "bios_hle").value_or(true);
  c.fast_boot = lobby_json_bool(v, "fast_boot").value_or(false);
  c.auto_skip_fmv = lobby_json_bool(v, "auto_skip_fmv").value_or(false);
  // The timing values are clamped on receipt: a delay of 50 becomes 20, a missing one becomes 2,
  // and a prediction of 1 becomes 2.
  c.input_delay = lan_clamp(lobby_json_int(v, "input_delay").value_or(2), 0, 20);
  c.input_prediction = lan_clamp(lobby_json_int(v, "input_prediction").value_or(4), 2, 16);
  c.force_input_relay = lobby_json_bool(v, "force_input_relay").value_or(false);
  c.force_turn = lobby_json_bool(v, "force_turn").value_or(false);
  c.rollback = lobby_json_bool(v, "rollback").value_or(false);
  c.multitap_analog = lobby_json_bool(v, "multitap_analog").value_or(false);
  lobby_json_take_str(v, "language", c.language, sizeof c.language);
  lobby_json_take_str(v, "session_bios", c.session_bios, sizeof c.session_bios);
  // An unknown BIOS name is cleared, so code reading the stored settings meets a known token or an
  // empty string.
  if (!is_bios_token(c.session_bios)) c.session_bios[0] = '\0';
  c.valid = 1;
  g_lc.match_caps = c;
}

void lobby_member_offer_read(const json& member, PsxLobbyMember* out) {
  // Cleared before any early return, so a member whose offer is missing or refused does not keep
  // the flags of an earlier one.
  out->offer_valid = out->can_openbios = out->can_scph1001 = out->prefer_openbios = 0;
  const json* offer = lobby_json_find(member, "bios_offer");
  if (!offer || !offer->is_object() || !fits(*offer, kOfferObjectMax)) return;
  out->offer_valid = 1;
  // The defaults differ: an offer that says nothing can run openbios but cannot run scph1001,
  // which has to be stated.
  out->can_openbios = lobby_json_bool(*offer, "can_openbios").value_or(true);
  out->can_scph1001 = lobby_json_bool(*offer, "can_scph1001").value_or(false);
  out->prefer_openbios = lobby_json_str(*offer, "prefer", 23) == "openbios";
}

std::string lobby_set_ready_text(int ready) {
  const PsxLobbyBiosOffer& o = g_lc.bios_offer;
  std::string text = std::string("{\"op\":\"set_ready\",\"ready\":") + flag(ready);
  if (o.valid) {
    text += std::string(",\"bios_offer\":{\"v\":1,\"prefer\":\"") + (o.prefer_openbios ? "openbios" : "scph1001") +
            "\",\"can_openbios\":" + flag(o.can_openbios) + ",\"can_scph1001\":" + flag(o.can_scph1001) + "}";
  }
  return text + "}";
}

void lobby_caps_settle_for_start(PsxLobbyMatchCaps* caps) {
  psx_lobby_settle_session_bios(caps->session_bios, sizeof caps->session_bios);
}

extern "C" PsxLobbyMatchCaps psx_lobby_match_caps(void) { return g_lc.match_caps; }

extern "C" int psx_lobby_set_match_caps(const PsxLobbyMatchCaps* caps) {
  if (!caps || !caps->valid || !psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host) return -1;
  // The valid check above matters here, since settings that are not valid give an empty member and
  // the message would carry nothing.
  const std::string text = "{\"op\":\"set_match_caps\"" + lobby_caps_member_json(*caps) + "}";
  // Checked before the record is touched, so settings that are too long leave the current ones in
  // place.
  if (text.size() > kSetMatchCapsMax) return -1;
  g_lc.match_caps = *caps;
  return lobby_send_text(text);
}

extern "C" void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer* offer) {
  g_lc.bios_offer = offer ? *offer : PsxLobbyBiosOffer{};
  // A valid offer has to name at least one BIOS, so one that names neither is turned into an offer
  // of openbios.
  if (g_lc.bios_offer.valid && !g_lc.bios_offer.can_openbios && !g_lc.bios_offer.can_scph1001)
    g_lc.bios_offer.can_openbios = 1;
}

extern "C" PsxLobbyBiosOffer psx_lobby_bios_offer(void) { return g_lc.bios_offer; }

extern "C" int psx_lobby_settle_session_bios(char* out, size_t cap) {
  // Both results have eight characters, so nine bytes hold either one with its terminator.
  if (!out || cap < 9) return -1;
  out[0] = '\0';
  bool cannot_scph = false, someone_prefers_open = false, host_prefers_scph = false;
  bool any_member = false;
  for (int i = 0; i < g_lc.member_count; i++) {
    const PsxLobbyMember& m = g_lc.members[i];
    if (!m.player_id[0] && !m.display_name[0]) continue;
    any_member = true;
    // A member without an offer counts as unable to run scph1001, so one silent player is enough
    // to settle on openbios.
    if (!m.offer_valid || !m.can_scph1001) cannot_scph = true;
    if (m.offer_valid && m.prefer_openbios) someone_prefers_open = true;
    if (g_lc.host_player_id[0] && std::strcmp(m.player_id, g_lc.host_player_id) == 0 && m.offer_valid &&
        m.can_scph1001 && !m.prefer_openbios)
      host_prefers_scph = true;
  }
  const PsxLobbyBiosOffer& local = g_lc.bios_offer;
  // The local offer is weighed as well as the member list, so it counts even if the list does not
  // show it. With neither an offer nor a named member, the result is openbios.
  if (local.valid) {
    if (!local.can_scph1001) cannot_scph = true;
    if (local.prefer_openbios) someone_prefers_open = true;
    if (g_lc.is_host && local.can_scph1001 && !local.prefer_openbios) host_prefers_scph = true;
  } else if (!any_member) {
    cannot_scph = true;
  }
  // Ability comes first, then the host's wish, then anyone's wish for openbios. If all can run
  // scph1001, the host prefers it and a guest prefers openbios, the result is scph1001; if one
  // member cannot run it, the result is openbios whatever the host prefers.
  const char* result = cannot_scph            ? "openbios"
                       : host_prefers_scph    ? "scph1001"
                       : someone_prefers_open ? "openbios"
                                              : "scph1001";
  lan_copy_field(out, cap, result);
  return 0;
}
