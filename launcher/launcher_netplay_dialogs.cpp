// The Netplay page's four dialogs (Player Name, Network Settings, Host
// Lobby, Join Direct), the host-address refresh that feeds Host Lobby, and
// the small text file that remembers the lobby server address and the
// preferred host address and port between runs.
//
// [SECTION] Network settings file
// [SECTION] Host addresses
// [SECTION] Dialog operations
// [SECTION] Drawing
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "imgui.h"
#include "launcher/launcher_debug.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_setup.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "platform/file.h"

namespace vor_launcher {

// A relative path, so it resolves against the working directory; np_save_network_settings_to
// splits it at its last slash to get the folder.
const char* const kNpNetworkSettingsPath = "saves/netplay/network settings";

namespace {

// N is deduced from the array, so a plain pointer will not compile here. Longer results are cut to
// N - 1 characters and terminated. The source must not overlap dst, because vsnprintf does not
// allow that.
template <size_t N>
void put(char (&dst)[N], const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(dst, N, fmt, ap);
  va_end(ap);
}

// Copies at most max characters of src.
template <size_t N>
void put_cut(char (&dst)[N], const char* src, size_t max) {
  // The smallest of the three lengths wins: with max 63, a 70-character source going into a
  // 64-byte buffer copies 63 characters and then the terminator. The source is never used as a
  // format, so a percent sign in it is harmless.
  const size_t n = std::min(std::min(std::strlen(src), max), N - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// The result lies in 2 to 8: a count of 0 or 1 gives 2, and 12 gives 8. Callers pass it as the
// upper bound of std::clamp(x, 2, limit), which is undefined when that bound is below 2.
int game_limit(const LauncherModel* m) { return m->player_count <= 0 ? 2 : std::clamp(m->player_count, 2, 8); }

// The port text, or "7777" when empty.
const char* port_or_default(const char* text) { return text[0] ? text : "7777"; }

constexpr uint64_t kSettingsFileMax = 16u << 20;  // larger files are not read

}  // namespace

// ---- [SECTION] Network settings file -----------------------------------------------------------------------

int np_read_network_settings(LauncherModel* m, const char* path) {
  // Returns 1 only when a lobby URL was read. A file holding only the address or port still fills
  // those fields but gives 0, and a file that cannot be opened leaves the model untouched.
  int status = 0;
  FILE* f = plat_file_open_read(path, kSettingsFileMax, &status, nullptr);
  if (!f) return 0;
  int url = 0;
  char line[320];  // lines of up to 319 characters; a longer one is read in pieces
  while (std::fgets(line, sizeof line, f)) {
    // Cutting at either character also accepts files with CRLF line ends, which would otherwise
    // leave a carriage return in the value.
    line[strcspn(line, "\r\n")] = '\0';
    char* eq = std::strchr(line, '=');
    // The split is at the first equals sign, so a URL with more of them in its query stays whole.
    // A key with nothing after the sign is skipped, which keeps the value the model already has.
    if (!eq || !eq[1]) continue;
    *eq = '\0';
    const char* value = eq + 1;
    if (std::strcmp(line, "lobby_url") == 0) {
      put_cut(m->np_lobby_url, value, 255);
      url = 1;
    } else if (std::strcmp(line, "preferred_ip") == 0) {
      // One stored address fills two fields: the one shown in the dialog, and the preference that
      // np_refresh_host_ip later looks for among the machine's addresses.
      put_cut(m->np_host_address, value, 63);
      put_cut(m->np_preferred_address, value, 63);
    } else if (std::strcmp(line, "preferred_port") == 0) {
      put_cut(m->np_host_port, value, 15);
    }
  }
  std::fclose(f);
  return url && m->np_lobby_url[0] ? 1 : 0;
}

void np_save_network_settings_to(LauncherModel* m, const char* path) {
  const std::string p(path);
  // For "saves/netplay/network settings" the folder is "saves/netplay"; a bare file name has no
  // folder and skips this step. If the folder step fails, nothing is written.
  const size_t slash = p.find_last_of('/');
  if (slash != std::string::npos && plat_dir_make_private(p.substr(0, slash).c_str()) != 0) return;
  // The preference wins over the shown address, so code that changes np_host_address must also
  // update np_preferred_address before saving, or the old one is stored.
  const char* ip = m->np_preferred_address[0] ? m->np_preferred_address : m->np_host_address;
  // The first three sizes are for the values, the last 64 for the fixed text, which takes 41
  // characters and a terminator.
  char text[256 + 64 + 16 + 64];
  const int n = std::snprintf(text, sizeof text, "lobby_url=%s\npreferred_ip=%s\npreferred_port=%s\n", m->np_lobby_url,
                              ip, m->np_host_port);
  // snprintf returns the length it wanted, so a result of sizeof text or more means the text was
  // cut. The old file is then kept rather than replaced by a partial one.
  if (n < 0 || (size_t)n >= sizeof text) return;
  char err[128];
  plat_file_write_atomic(path, text, (size_t)n, err, sizeof err);  // an unwritable file is silently left
}

void np_save_network_settings(LauncherModel* m) { np_save_network_settings_to(m, kNpNetworkSettingsPath); }

// ---- [SECTION] Host addresses ---------------------------------------------------------------------------

void np_refresh_host_ip(LauncherModel* m) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  // A reference into the model, so the lambda below and each append see the live count. Resetting
  // it to 0 discards the previous list before the new one is gathered.
  int& count = m->np_local_address_count;
  count = 0;
  auto listed = [&](const char* address) {
    for (int i = 0; i < count; i++)
      if (std::strcmp(m->np_local_addresses[i].address, address) == 0) return true;
    return false;
  };
  if (np->local_address_get) {
    // i numbers the callback's entries while count numbers the kept ones. If entry 1 repeats entry
    // 0, entry 2 is stored at position 1, so the list has no gaps. The first refusal ends the
    // loop, and 8 entries is the most it asks for.
    for (int i = 0; i < 8; i++) {
      RecompLauncherCNetplayLocalAddress rec;
      std::memset(&rec, 0, sizeof rec);
      if (!np->local_address_get(np->user, i, &rec)) break;
      RecompLauncherCNetplayLocalAddress entry;
      std::memset(&entry, 0, sizeof entry);
      // At most 63 characters go into a zeroed record, so the copy ends in a terminator even if
      // the callback filled its field completely.
      std::memcpy(entry.address, rec.address, strnlen(rec.address, 63));
      std::memcpy(entry.name, rec.name, strnlen(rec.name, 63));
      if (!entry.address[0] || listed(entry.address)) continue;
      m->np_local_addresses[count++] = entry;
    }
  }
  // The single-address callback is a fallback, used only when the list callback is absent or gave
  // no usable entry.
  if (count == 0 && np->local_ip) {
    char ip[64];
    std::memset(ip, 0, sizeof ip);
    np->local_ip(np->user, ip, (int)sizeof ip);
    ip[63] = '\0';
    if (ip[0]) {
      RecompLauncherCNetplayLocalAddress& entry = m->np_local_addresses[count++];
      std::memset(&entry, 0, sizeof entry);
      put(entry.address, "%s", ip);
      put(entry.name, "%s", T("Local network"));
    }
  }
  if (count == 0) {
    // np_create_enabled compares against this exact word, so it must stay untranslated and be
    // changed in both places. The preference is left alone here, so a later refresh can return to
    // it once addresses are found again.
    put(m->np_host_address, "%s", "Unavailable");
    return;
  }
  // The preference is tried first, then the shown address; whichever it is must be in the new
  // list, otherwise the first entry replaces it. With list A, B and preference B the result is B;
  // with preference C it is A. The local copy also keeps put from reading and writing the same
  // field.
  char keep[64];
  put(keep, "%s", m->np_preferred_address[0] ? m->np_preferred_address : m->np_host_address);
  if (!listed(keep)) put(keep, "%s", m->np_local_addresses[0].address);
  put(m->np_host_address, "%s", keep);
  put(m->np_preferred_address, "%s", keep);
}

// ---- [SECTION] Dialog operations ------------------------------------------------------------------------

bool np_port_text_valid(const char* text) {
  if (!text || !text[0]) return false;
  long value = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Testing inside the loop keeps value small however long the text is: "65536" fails at its
    // last digit, and a longer number never reaches an overflow. Leading zeros pass, so "007777"
    // is valid, while "0" fails the final test.
    if (value > 65535) return false;
  }
  return value >= 1;
}

char* np_host_create_status() {
  // Static, so a message from one frame's Create click is still there on later frames. The draw
  // code and np_create_lobby share this one buffer.
  static char status[160];
  return status;
}

void np_open_player_name(LauncherModel* m) {
  // The dialog edits a copy; settings.player_name changes only in np_player_name_save, so Cancel
  // can restore the old name from it.
  put(m->np_player_name, "%s", m->settings.player_name);
  m->np_name_open = 1;
}

bool np_player_name_save(LauncherModel* m) {
  if (!np_live(m) || !m->np_player_name[0]) return false;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  // A nonzero result refuses the name. The dialog stays open with the message, and the stored name
  // is unchanged. Without the callback, any nonempty name is accepted.
  if (np->check_name && np->check_name(np->user, m->np_player_name) != 0) {
    put(m->np_name_error, "%s", T("That name can't be used. Please pick another one."));
    return false;
  }
  // This must be built before settings.player_name is overwritten below. Going from "Fox" to
  // "Owl", a title of "Fox's Lobby" or an empty one becomes "Owl's Lobby", while a title the
  // player typed, such as "Friday", is kept.
  char old_default[96];
  put(old_default, "%s's Lobby", m->settings.player_name);
  if (!m->np_lobby_title[0] || std::strcmp(m->np_lobby_title, old_default) == 0)
    put(m->np_lobby_title, "%s's Lobby", m->np_player_name);
  put(m->settings.player_name, "%s", m->np_player_name);
  if (np->set_player_name) np->set_player_name(np->user, m->settings.player_name);
  m->np_name_open = 0;
  m->np_name_error[0] = '\0';
  return true;
}

void np_player_name_cancel(LauncherModel* m) {
  put(m->np_player_name, "%s", m->settings.player_name);
  m->np_name_open = 0;
  m->np_name_error[0] = '\0';
  // With no stored name to fall back on, cancelling also switches the model to view 0; with one,
  // the view stays as it is.
  if (!m->settings.player_name[0]) {
    m->np_name_auto_opened = 0;
    launcher_model_set_view(m, 0);
  }
}

void np_host_lobby_action(LauncherModel* m) {
  if (!np_live(m)) return;
  if (!launcher_model_netplay_disc_ok(m)) {
    put(m->netplay_status, "%s", m->disc_note[0] ? m->disc_note : T("Mount the supported .cue dump before hosting."));
    return;
  }
  // Hosting needs a name, so the name dialog opens instead. np_player_name_save does not resume
  // hosting; this action has to be invoked again afterwards.
  if (!m->settings.player_name[0]) {
    np_open_player_name(m);
    return;
  }
  np_connect_and_list(m);
  // LAN-only and the password start afresh each time the dialog opens, while the title, port and
  // player count carry over from the last time.
  m->np_host_lan_only = 0;
  np_refresh_host_ip(m);
  if (!m->np_lobby_title[0]) put(m->np_lobby_title, "%s's Lobby", m->settings.player_name);
  m->np_host_password[0] = '\0';
  m->np_host_open = 1;
}

bool np_create_enabled(const LauncherModel* m) {
  const char* a = m->np_host_address;
  // Rejects the placeholder texts that can stand in the address field as well as an empty one. The
  // draw code uses this to enable the Create button.
  return np_port_text_valid(m->np_host_port) && a[0] && std::strcmp(a, "Unavailable") != 0 &&
         std::strcmp(a, "Detecting...") != 0 && launcher_model_netplay_disc_ok(m);
}

// A refused lobby name is reported in np_lobby_name_error, beside the name field; the other
// messages go to error. np_host_open is cleared only on success, so after a failure the dialog
// stays up for another try.
void np_create_lobby(LauncherModel* m, char* error, size_t error_size) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  // The format may be a translated sentence, so every translation of the two port messages must
  // keep exactly one %s, which receives the port text.
  auto fail = [&](const char* fmt, const char* arg) { std::snprintf(error, error_size, fmt, arg); };
  if (np->check_name && m->np_lobby_title[0] && np->check_name(np->user, m->np_lobby_title) != 0) {
    put(m->np_lobby_name_error, "%s", T("That lobby name can't be used. Please rename the lobby."));
    return;
  }
  if (!launcher_model_netplay_disc_ok(m)) {
    fail("%s", m->disc_note[0] ? m->disc_note : T("Disc TOC not valid for netplay."));
    return;
  }
  if (!np->create) return;
  const bool lan = m->np_host_lan_only != 0;
  if (!lan) np_connect_and_list(m);
  const char* port_text = port_or_default(m->np_host_port);
  const char* lan_busy = T("Port %s is already in use. Choose a different port for this LAN lobby.");
  const char* none_free = T("No free UDP port near %s. Try again.");
  char endpoint[96];
  std::snprintf(endpoint, sizeof endpoint, "%s:%s", m->np_host_address[0] ? m->np_host_address : "127.0.0.1",
                port_text);
  const int32_t port = launcher_endpoint_port(endpoint);
  // A LAN lobby takes exactly the chosen port or fails. An online lobby may move: if the search
  // from 7777 returns 7778, the endpoint is rewritten to end in :7778. np_host_port is not changed
  // yet, so error messages still name the port that was entered.
  if (lan) {
    if (!launcher_udp_port_available(port)) return fail(lan_busy, port_text);
  } else {
    const int32_t free_port = launcher_udp_find_free_port(port, 32);
    if (free_port < 0) return fail(none_free, port_text);
    if (free_port != port && launcher_endpoint_set_port(endpoint, sizeof endpoint, free_port) != 0)
      return fail(none_free, port_text);
  }
  const char* name = m->np_lobby_title[0] ? m->np_lobby_title : "Netplay Lobby";
  const int max_players = std::clamp(m->np_host_max_players, 2, game_limit(m));
  // Rollback, prediction and delay are handed over before create, so they are already set when the
  // lobby is made.
  if (np->rollback_set) np->rollback_set(np->user, m->np_rollback ? 1 : 0);
  int prediction = m->np_input_prediction;
  // A value below 2 counts as not chosen, so the callback's current one is used. If that is also
  // below 2, nothing is set. Larger values are capped: 20 is sent as 16.
  if (prediction < 2 && np->input_prediction_get) prediction = np->input_prediction_get(np->user);
  if (np->input_prediction_set && prediction >= 2) np->input_prediction_set(np->user, std::min(prediction, 16));
  if (np->input_delay_set) np->input_delay_set(np->user, m->np_input_delay);
  const int rc = np->create(np->user, name, endpoint, m->np_host_password, &m->settings, lan ? 1 : 0, max_players);
  // create received the writable buffer, so it is terminated again before being searched and
  // copied.
  endpoint[sizeof endpoint - 1] = '\0';
  if (rc == 0) {
    // The port is read back from the endpoint actually used, so the field, and the file saved
    // below, follow any move made above. The last colon is taken, because the address itself may
    // contain colons.
    const char* colon = std::strrchr(endpoint, ':');
    if (colon) put_cut(m->np_host_port, colon + 1, 15);
    put(m->np_lobby_endpoint, "%s", endpoint);
    m->np_has_lobby_endpoint = 1;
    // Must come before the save, which prefers np_preferred_address over np_host_address.
    put(m->np_preferred_address, "%s", m->np_host_address);
    np_save_network_settings(m);
    m->np_lobby_seats = max_players;
    error[0] = '\0';
    // The lobby also counts as LAN when it was meant to be online but no server connection exists:
    // lan 0 and connected gives 0, lan 0 and not connected gives 1.
    m->lobby_joined_lan = lan || !yes(np->connected, np->user) ? 1 : 0;
    m->np_host_open = 0;
  } else if (rc == -4) {
    // Handled as a port that could not be used, with the same messages as the checks before
    // create.
    fail(lan ? lan_busy : none_free, port_text);
  } else {
    fail("%s", T("Could not create lobby."));
  }
}

void np_open_network_settings(LauncherModel* m) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  // The field starts from the callback's URL, not from text left in the model. Without one it is
  // empty, which disables Save.
  const char* url = np->default_url ? np->default_url(np->user) : nullptr;
  put_cut(m->np_lobby_url, url ? url : "", 255);
  m->np_settings_open = 1;
}

void np_network_settings_save(LauncherModel* m) {
  if (!np_live(m) || !m->np_lobby_url[0]) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  // The new URL is handed over before np_connect_and_list runs, so the order of these calls
  // matters.
  if (np->set_lobby_url) np->set_lobby_url(np->user, m->np_lobby_url);
  np_save_network_settings(m);
  np_connect_and_list(m);
  m->np_settings_open = 0;
}

void np_network_settings_cancel(LauncherModel* m) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  // The input box edits np_lobby_url in place, and np_save_network_settings writes that same
  // field. Without this reset, a cancelled edit would reach the file at the next save, for
  // instance when a host address is picked.
  const char* url = np->default_url ? np->default_url(np->user) : nullptr;
  put_cut(m->np_lobby_url, url ? url : "", 255);
  m->np_settings_open = 0;
}

bool np_join_direct_enabled(const LauncherModel* m) {
  return m->np_direct_address[0] && np_port_text_valid(m->np_direct_port);
}

void np_join_direct(LauncherModel* m) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  if (!np->join) return;
  char id[128];
  // For port 7777 the id is "lan:", the address, then ":7777". The prefix is four characters long,
  // which is why id + 4 below yields the plain endpoint.
  std::snprintf(id, sizeof id, "lan:%s:%s", m->np_direct_address[0] ? m->np_direct_address : "127.0.0.1",
                port_or_default(m->np_direct_port));
  char bind[64];
  // Fills bind, which join needs; a false result ends the attempt with the dialog still open.
  if (!np_reserve_guest_bind(m, bind)) return;
  const int rc = np->join(np->user, id, m->np_lobby_password, bind);
  if (rc == -3) {
    put(m->netplay_status, "%s",
        T("No response from that IP:port. Check the host is in the LAN waiting room, UDP is forwarded, and the "
          "firewall allows the game port."));
  } else if (rc == -2) {
    put(m->netplay_status, "%s", T("Incorrect password."));
  } else if (rc == 0) {
    m->lobby_joined_lan = m->np_has_lobby_endpoint = 1;
    put(m->np_lobby_endpoint, "%s", id + 4);
    // join returns only a status code, no seat count, so the game's own limit stands in for it.
    m->np_lobby_seats = game_limit(m);
    m->netplay_status[0] = '\0';
    m->np_direct_open = 0;
  } else {
    put(m->netplay_status, "%s", T("Could not join (lobby full, already started, or game/version mismatch)."));
  }
}

// ---- [SECTION] Drawing ------------------------------------------------------------------------------------

namespace {

// Opens the modal for an open flag (centred each time it opens); true while
// it is shown.
bool begin_modal(const char* name, uint8_t open, float width) {
  // The model's flag and ImGui's popup state are separate, and this brings the second in line with
  // the first. The position is set only on the frame that opens the popup, so the user can move it
  // afterwards.
  if (open && !ImGui::IsPopupOpen(name)) {
    ImGui::OpenPopup(name);
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  }
  // Equal minimum and maximum fix the width while the height follows the content; a width of 0
  // leaves both to the automatic size.
  if (width > 0) ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
  return ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize);
}

// Call this only after begin_modal returned true, and pass the flag as it stands after the buttons
// ran, so that a Cancel or a successful action closes the popup in the same frame.
void end_modal(uint8_t open) {
  if (!open) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

void draw_player_name(LauncherModel* m, const LauncherTheme* t) {
  if (!begin_modal("Player Name", m->np_name_open, 0)) return;
  const bool enter = ImGui::InputText("##player_name", m->np_player_name, sizeof m->np_player_name,
                                      ImGuiInputTextFlags_EnterReturnsTrue);
  // The first edit after a refusal clears the message, since it refers to the previous text.
  if (ImGui::IsItemEdited()) {
    m->np_name_error[0] = '\0';
  } else if (m->np_name_error[0]) {
    ImGui::PushStyleColor(ImGuiCol_Text, v4(t->warning));
    ImGui::TextWrapped("%s", m->np_name_error);
    ImGui::PopStyleColor();
  }
  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) np_player_name_cancel(m);
  ImGui::SameLine();
  ImGui::BeginDisabled(!m->np_player_name[0]);
  const bool save = ImGui::Button(T("Save"), ImVec2(120, 0));
  ImGui::EndDisabled();
  // Enter in the text box does not pass through the disabled Save button, so the empty name has to
  // be ruled out here too.
  if ((save || enter) && m->np_player_name[0]) np_player_name_save(m);
  end_modal(m->np_name_open);
}

void draw_network_settings(LauncherModel* m, const LauncherTheme* t) {
  if (!begin_modal("Network Settings", m->np_settings_open, 520)) return;
  ImGui::TextColored(v4(t->text_muted), "%s", T("Lobby server URL"));
  ImGui::SetNextItemWidth(-1);
  const bool enter = ImGui::InputText("##lobby_server_url", m->np_lobby_url, sizeof m->np_lobby_url,
                                      ImGuiInputTextFlags_EnterReturnsTrue);
  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) np_network_settings_cancel(m);
  ImGui::SameLine();
  ImGui::BeginDisabled(!m->np_lobby_url[0]);
  const bool save = ImGui::Button(T("Save"), ImVec2(120, 0));
  ImGui::EndDisabled();
  if ((save || enter) && m->np_lobby_url[0]) np_network_settings_save(m);
  end_modal(m->np_settings_open);
}

void draw_host_lobby(LauncherModel* m, const LauncherTheme* t) {
  char* status = np_host_create_status();
  // Clears the last attempt's message while the dialog is closed, whichever way it was closed, so
  // it does not reappear at the next opening.
  if (!m->np_host_open) status[0] = '\0';
  if (!begin_modal("Host Lobby", m->np_host_open, 520)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  const ImVec4 dim = v4(t->text_muted), warn = v4(t->warning);

  ImGui::TextColored(dim, "%s", T("Lobby name"));
  ImGui::SetNextItemWidth(-1);
  ImGui::InputText("##host_lobby_name", m->np_lobby_title, sizeof m->np_lobby_title);
  if (ImGui::IsItemEdited()) {
    m->np_lobby_name_error[0] = '\0';
  } else if (m->np_lobby_name_error[0]) {
    ImGui::PushStyleColor(ImGuiCol_Text, warn);
    ImGui::TextWrapped("%s", m->np_lobby_name_error);
    ImGui::PopStyleColor();
  }

  const int limit = game_limit(m);
  // Repeated every frame, because the limit follows player_count, which may have changed since the
  // value was chosen.
  m->np_host_max_players = std::clamp(m->np_host_max_players, 2, limit);
  int locked_by_kind = -1;  // 0 Standard, 1 VOR-Oruv
  if (yes(np->lobby_kind_available, np->user)) {
    ImGui::TextUnformatted(T("Lobby Type"));
    const int kind = np->lobby_kind && np->lobby_kind(np->user) == 1 ? 1 : 0;
    const char* names[2] = {T("Standard — 1 console, 2 players"), T("VOR-Oruv — 2 consoles, 4 players")};
    if (ImGui::BeginCombo("##host_lobby_kind", names[kind])) {
      for (int k = 0; k < 2; k++)
        if (ImGui::Selectable(names[k], k == kind) && np->set_lobby_kind) np->set_lobby_kind(np->user, k);
      ImGui::EndCombo();
    }
    if (kind == 1) {
      ImGui::SameLine();
      ImGui::TextColored(dim, "%s", T("P1/P2 on console A, P3/P4 on console B"));
    }
    // Overrides the clamp above on every frame. kind was read before the combo was drawn, so a new
    // selection shows its player count from the next frame.
    m->np_host_max_players = kind == 1 ? 4 : 2;
    locked_by_kind = kind;
  }
  ImGui::TextUnformatted(T("Max Players"));
  // With a limit of 2 there is only one choice, and with a lobby type the count is dictated; the
  // note below gives the reason that applies.
  const bool combo_off = limit < 3 || locked_by_kind >= 0;
  ImGui::BeginDisabled(combo_off);
  char preview[16];
  std::snprintf(preview, sizeof preview, "%d", m->np_host_max_players);
  if (ImGui::BeginCombo("##host_max_players", preview)) {
    for (int n = 2; n <= limit; n++) {
      char entry[16];
      std::snprintf(entry, sizeof entry, "%d", n);
      if (ImGui::Selectable(entry, n == m->np_host_max_players)) m->np_host_max_players = n;
    }
    ImGui::EndCombo();
  }
  ImGui::EndDisabled();
  if (combo_off) {
    ImGui::SameLine();
    const char* note = locked_by_kind == 1   ? T("(set by lobby type)")
                       : locked_by_kind == 0 ? T("(one console seats 2)")
                                             : T("(this game is 2-player)");
    ImGui::TextColored(dim, "%s", note);
  }

  if (np->allow_spectators_get && np->allow_spectators_set && !m->np_host_lan_only) {
    bool on = np->allow_spectators_get(np->user) != 0;
    if (ImGui::Checkbox(T("Allow Spectators"), &on)) np->allow_spectators_set(np->user, on ? 1 : 0);
    ImGui::SameLine();
    // The 4 is display text only; the callbacks take just an on or off value.
    ImGui::TextColored(dim, T("up to %d, on top of the players"), 4);
  }
  bool lan = m->np_host_lan_only != 0;
  if (ImGui::Checkbox(T("LAN/Direct IP Only"), &lan)) {
    m->np_host_lan_only = lan ? 1 : 0;
    if (m->np_local_address_count == 0) np_refresh_host_ip(m);
  }

  if (ImGui::BeginTable("##host_lan_conn", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn(T("Advertised IP Address"), ImGuiTableColumnFlags_WidthFixed, 300);
    ImGui::TableSetupColumn(T("Port"), ImGuiTableColumnFlags_WidthFixed, 120);
    ImGui::TableHeadersRow();
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::SetNextItemWidth(-1);
    // With fewer than two addresses there is nothing to choose, so a read-only field replaces the
    // combo.
    if (m->np_local_address_count < 2) {
      ImGui::InputText("##host_ip", m->np_host_address, sizeof m->np_host_address, ImGuiInputTextFlags_ReadOnly);
    } else if (ImGui::BeginCombo("##host_ip", m->np_host_address)) {
      for (int i = 0; i < m->np_local_address_count; i++) {
        const RecompLauncherCNetplayLocalAddress& a = m->np_local_addresses[i];
        char entry[160];
        if (a.name[0])
          std::snprintf(entry, sizeof entry, "%s (%s)", a.address, a.name);
        else
          std::snprintf(entry, sizeof entry, "%s", a.address);
        ImGui::PushID(i);
        if (ImGui::Selectable(entry, std::strcmp(a.address, m->np_host_address) == 0)) {
          put(m->np_host_address, "%s", a.address);
          // Both fields change together, because the save on the next line writes the preference.
          put(m->np_preferred_address, "%s", a.address);
          np_save_network_settings(m);
        }
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(-1);
    ImGui::InputText("##host_port", m->np_host_port, sizeof m->np_host_port, ImGuiInputTextFlags_CharsDecimal);
    // Saves once when the field loses focus after a change, not on each keystroke.
    if (ImGui::IsItemDeactivatedAfterEdit()) np_save_network_settings(m);
    ImGui::EndTable();
  }
  ImGui::TextUnformatted(T("Password (optional)"));
  ImGui::SetNextItemWidth(-1);
  ImGui::InputText("##host_password", m->np_host_password, sizeof m->np_host_password, ImGuiInputTextFlags_Password);

  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) {
    status[0] = '\0';
    m->np_host_open = 0;
  }
  ImGui::SameLine();
  const bool disc_ok = launcher_model_netplay_disc_ok(m) != 0;
  ImGui::BeginDisabled(!np_create_enabled(m));
  // status is a pointer here, so sizeof would give the pointer's size; 160 has to match the array
  // in np_host_create_status.
  if (ImGui::Button(T("Create Lobby"), ImVec2(150, 0))) np_create_lobby(m, status, 160);
  ImGui::EndDisabled();
  // ImGui does not report hovering on a disabled item without this flag, and the tooltip is needed
  // exactly when the button is disabled for lack of a valid disc.
  if (!disc_ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", m->disc_note[0] ? m->disc_note : T("Mount the supported .cue dump for netplay."));
  if (status[0]) {
    ImGui::PushStyleColor(ImGuiCol_Text, warn);
    ImGui::TextWrapped("%s", status);
    ImGui::PopStyleColor();
  }
  end_modal(m->np_host_open);
}

void draw_join_direct(LauncherModel* m, const LauncherTheme* t) {
  if (!begin_modal("Join Direct", m->np_direct_open, 520)) return;
  ImGui::TextWrapped(
      "%s",
      T("Join a LAN/Direct IP lobby by IP (or pick a LAN row from the lobby list after Refresh — hosts announce via "
        "UDP broadcast). The host must create with LAN/Direct IP Only checked and keep the waiting room open. Use "
        "their LAN IP on the same network, or their Public IP with UDP port-forwarded to the host PC. Online (Vesk) "
        "lobbies: join from the server list instead."));
  ImGui::InputText(T("Host IP"), m->np_direct_address, sizeof m->np_direct_address);
  ImGui::InputText(T("Port"), m->np_direct_port, sizeof m->np_direct_port, ImGuiInputTextFlags_CharsDecimal);
  ImGui::InputText(T("Password (optional)"), m->np_lobby_password, sizeof m->np_lobby_password,
                   ImGuiInputTextFlags_Password);
  // np_join_direct reports its failures in netplay_status, the page's own status text, so this
  // dialog has no separate buffer as Host Lobby does.
  if (m->netplay_status[0]) {
    ImGui::PushStyleColor(ImGuiCol_Text, v4(t->warning));
    ImGui::TextWrapped("%s", m->netplay_status);
    ImGui::PopStyleColor();
  }
  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) m->np_direct_open = 0;
  ImGui::SameLine();
  ImGui::BeginDisabled(!np_join_direct_enabled(m));
  if (ImGui::Button(T("Join Direct##direct_join"), ImVec2(140, 0))) np_join_direct(m);
  ImGui::EndDisabled();
  end_modal(m->np_direct_open);
}

}  // namespace

void draw_netplay_dialogs(LauncherModel* m, const LauncherTheme* t) {
  // The drawing functions use m->netplay without testing it and rely on this check. Since
  // draw_host_lobby is then not reached, its message is cleared here instead.
  if (!np_live(m)) {
    np_host_create_status()[0] = '\0';
    return;
  }
  draw_player_name(m, t);
  draw_network_settings(m, t);
  draw_host_lobby(m, t);
  draw_join_direct(m, t);
}

}  // namespace vor_launcher
