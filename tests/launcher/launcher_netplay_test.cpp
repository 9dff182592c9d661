// The Netplay page's operations without a window, over the scripted netplay
// table: error codes, the service step and its status tidy, the launch
// hand-off through the mod provider, joining (listed, locked, direct) with
// real UDP ports made busy, the layout thresholds, the lobby row texts, the
// dialogs' operations, the host-address refresh and the network settings
// file on temporary folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_model.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"
#include "platform/socket.h"
#include "tests/launcher/support/launcher_view_fakes.h"
#include "tests/launcher/support/netplay_script.h"

namespace fs = std::filesystem;

namespace {

using vor_test::ScriptedNetplay;

// Gives each test a fresh model wired to its own scripted table. The reset comes first so that
// state kept outside the model doesn't carry over from an earlier test. The model points into np,
// so np is declared before m and is destroyed after it. The selection starts at -1 because 0 is
// already the first lobby, and both ports start as valid text so that a test can spoil just one
// field.
struct Fixture {
  ScriptedNetplay np;
  std::unique_ptr<LauncherModel> m{new LauncherModel{}};
  Fixture() {
    vor_launcher::netplay_views_reset();
    m->offer_netplay = 1;
    m->netplay = &np.table;
    m->np_selected_lobby = -1;
    m->player_count = 2;
    std::snprintf(m->np_host_port, sizeof m->np_host_port, "7777");
    std::snprintf(m->np_direct_port, sizeof m->np_direct_port, "7777");
  }
};

// A folder the test runs in (the settings file is relative to it).
struct InTempFolder {
  fs::path old, path;
  InTempFolder() {
    old = fs::current_path();
    // The process id keeps test processes running at the same time apart, and the counter
    // separates several folders made within one process.
    path = fs::temp_directory_path() / ("vor_np_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    fs::create_directories(path);
    fs::current_path(path);
  }
  ~InTempFolder() {
    // The process leaves the folder before deleting it. With two of these in one scope, the later
    // one is destroyed first and returns to the earlier folder, which then returns to the starting
    // one.
    fs::current_path(old);
    fs::remove_all(path);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// Reads in binary mode so that line endings are compared as written. A file that can't be opened
// gives an empty string, so a comparison with expected text fails without an exception.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Holds UDP ports bound on 0.0.0.0 (busy for everyone else) until destroyed.
struct BusyPorts {
  // Holds just the sockets whose bind succeeded. Its size tells a test how many ports were really
  // taken, which is why the tests assert it before relying on them.
  std::vector<PlatSocket> held;
  explicit BusyPorts(int first, int last) {
    plat_sock_startup();
    for (int p = first; p <= last; p++) {
      const PlatSocket s = plat_sock_udp_open();
      // A port without a socket is skipped and shows up as a smaller held.size().
      if (s == PLAT_SOCKET_INVALID) continue;
      PlatSockAddr4 any;
      std::memset(&any, 0, sizeof any);
      any.family = PLAT_AF_INET4;
      // Swaps the two bytes into network order. Port 7778 is 0x1E62 and becomes 0x621E, which a
      // little-endian machine stores as the bytes 1E 62. The address stays zero from the memset,
      // which is 0.0.0.0.
      any.port_be = (uint16_t)(((p & 0xFF) << 8) | ((p >> 8) & 0xFF));
      // A socket that failed to bind is closed at once and kept out of held, so the destructor
      // closes each kept socket exactly once.
      if (plat_sock_bind(s, &any) == 0)
        held.push_back(s);
      else
        plat_sock_close(s);
    }
  }
  ~BusyPorts() {
    for (PlatSocket s : held) plat_sock_close(s);
  }
};

// ---- Error codes --------------------------------------------------------------------------------------------

TEST(NetplayErrors, every_code_becomes_its_message_and_is_cleared) {
  // Each row pairs a code with the status text it must leave. A code without a message of its own
  // is shown after a prefix, so "xyz" becomes "Lobby error: xyz". The two rejected names leave the
  // status empty because they report inside their dialogs.
  struct Case {
    const char* code;
    const char* status;  // nullptr: the status stays empty
  } cases[] = {
      {"password_invalid", "That password can't be used. Use a shorter one without control characters."},
      {"need_players", "Need two players before starting."},
      {"missing_endpoints", "Peer connection info missing — have guests rejoin, then retry Play."},
      {"relay_unavailable",
       "Lobby UDP SFU is unavailable. Fix INPUT_RELAY_* on the lobby server (online matches require it)."},
      {"host_slot_fixed", "Host stays in seat 1. Rearrange guests among the other seats."},
      {"not_host", "Only the host can start the match."},
      {"not_all_ready", "The lobby server is outdated (it has no ready check): retry Play, or update the lobby server."},
      {"connect_timeout_ice",
       "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
      {"connect_timeout_lan",
       "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
      {"peer_disconnected", "The other player stopped responding. Rejoin to retry."},
      {"transport_unavailable", "Online transport could not start. This build must include ICE/NAT traversal."},
      {"netplay_start_failed", "Netplay could not start. Check the log and retry."},
      {"disc_mismatch", "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
      {"version_mismatch", "Game version does not match the lobby."},
      {"game_mismatch", "This lobby is for a different game."},
      {"peer_needs_mods",
       "Cannot start yet: a player is missing mods this lobby uses. Open Mods to see who, or turn the mod off."},
      {"need_mods", "This lobby needs mods you do not have. Open Mods to see which, install them, then join again."},
      {"mod_offer_too_large", "Too many mods installed to announce to the lobby. Remove some and try again."},
      {"xyz", "Lobby error: xyz"},
      {"name_rejected", nullptr},
      {"lobby_name_rejected", nullptr},
  };
  for (const Case& c : cases) {
    // A new fixture for each code starts with an empty status, so the nullptr rows prove that
    // nothing was written, not merely that older text was replaced.
    Fixture f;
    std::snprintf(f.m->settings.player_name, sizeof f.m->settings.player_name, "Ana");
    f.np.errors = {c.code};
    vor_launcher::np_ingest_last_error(f.m.get(), &f.np.table);
    EXPECT_STREQ(f.m->netplay_status, c.status ? c.status : "") << c.code;
    // The code must be cleared after it is handled, or the next call would report the same error
    // again.
    EXPECT_EQ(f.np.count("clear_last_error"), 1) << c.code;
    EXPECT_TRUE(f.np.errors.empty()) << c.code;
  }
}

// Queues two codes and ingests twice, since one call handles one code. The first wipes the stored
// name and opens Player Name, and the second opens the host dialog with its own error text.
TEST(NetplayErrors, rejected_names_reopen_their_dialogs) {
  Fixture f;
  std::snprintf(f.m->settings.player_name, sizeof f.m->settings.player_name, "Ana");
  f.np.errors = {"name_rejected", "lobby_name_rejected"};
  vor_launcher::np_ingest_last_error(f.m.get(), &f.np.table);
  EXPECT_STREQ(f.m->settings.player_name, "");
  EXPECT_EQ(f.m->np_name_open, 1);
  // The auto-opened flag is set along with the dialog. It is the same flag that stops
  // np_page_begin from opening Player Name again after the user has closed it.
  EXPECT_EQ(f.m->np_name_auto_opened, 1);
  EXPECT_STREQ(f.m->np_name_error, "That name can't be used. Please pick another one.");
  vor_launcher::np_ingest_last_error(f.m.get(), &f.np.table);
  EXPECT_EQ(f.m->np_host_open, 1);
  EXPECT_STREQ(f.m->np_lobby_name_error, "That lobby name can't be used. Please rename the lobby.");
  EXPECT_EQ(f.np.count("clear_last_error"), 2);

  // No code, or an empty one: nothing, and nothing cleared.
  Fixture g;
  vor_launcher::np_ingest_last_error(g.m.get(), &g.np.table);
  // An empty code counts as no code, so it must not turn into a bare "Lobby error: " message.
  g.np.errors = {""};
  vor_launcher::np_ingest_last_error(g.m.get(), &g.np.table);
  EXPECT_EQ(g.np.count("clear_last_error"), 0);
  EXPECT_STREQ(g.m->netplay_status, "");
}

// ---- Connecting and the service step --------------------------------------------------------------------

TEST(NetplayService, connect_and_list_and_the_status_tidy) {
  // The tidy acts on the "Connecting" text alone. It is dropped once connected, and becomes the
  // failure text when the adapter is neither connected nor connecting after the auto-connect.
  // Before the auto-connect nothing has been tried yet, so the text stays, and unrelated messages
  // such as "Incorrect password." are left alone.
  struct Case {
    const char* name;
    int connected, connecting;
    bool autoconnected;
    const char* before;
    const char* after;
  } cases[] = {
      {"connected clears Connecting", 1, 0, true, "Connecting to lobby server…", ""},
      {"connected keeps other text", 1, 0, true, "Incorrect password.", "Incorrect password."},
      {"neither: could not reach", 0, 0, true, "Connecting to lobby server…", "Could not reach lobby server."},
      {"neither before the auto-connect", 0, 0, false, "Connecting to lobby server…", "Connecting to lobby server…"},
      {"still connecting", 0, 1, true, "Connecting to lobby server…", "Connecting to lobby server…"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.np.connected = c.connected;
    f.np.connecting = c.connecting;
    f.m->netplay_online_started = c.autoconnected;
    std::snprintf(f.m->netplay_status, sizeof f.m->netplay_status, "%s", c.before);
    vor_launcher::np_service(f.m.get());
    EXPECT_STREQ(f.m->netplay_status, c.after) << c.name;
    // The adapter is pumped once for each service step, whatever the connection state.
    EXPECT_EQ(f.np.count("pump"), 1) << c.name;
  }

  Fixture f;
  std::snprintf(f.m->settings.player_name, sizeof f.m->settings.player_name, "Ana");
  vor_launcher::np_connect_and_list(f.m.get());
  // The exact order matters: the player name is handed over before the connection starts, and the
  // list is requested last.
  EXPECT_EQ(f.np.calls, (std::vector<std::string>{"set_player_name Ana", "connect", "request_list"}));
  EXPECT_EQ(f.m->netplay_online_started, 1);
  EXPECT_STREQ(f.m->netplay_status, "Connecting to lobby server…");
  // Forgets the first connect, so the count below covers the refresh alone.
  f.np.calls.clear();
  f.np.connecting = 1;
  f.m->np_selected_lobby = 3;
  vor_launcher::np_refresh(f.m.get());
  EXPECT_EQ(f.np.count("connect"), 0) << "no second connect while connecting";
  EXPECT_EQ(f.m->np_selected_lobby, -1) << "Refresh resets the selection";
  f.np.connected = 1;
  // The status is blanked first so that any text found afterwards must come from this call.
  f.m->netplay_status[0] = '\0';
  vor_launcher::np_connect_and_list(f.m.get());
  EXPECT_STREQ(f.m->netplay_status, "") << "no Connecting text once connected";
}

TEST(NetplayService, the_page_begins_once_per_visit) {
  // The page reads its settings from a path relative to the current folder, so an empty folder
  // keeps a file left elsewhere from changing the result.
  InTempFolder dir;
  Fixture f;
  vor_launcher::np_page_begin(f.m.get());
  EXPECT_EQ(f.m->np_name_open, 1) << "an empty name opens Player Name";
  EXPECT_EQ(f.m->np_name_auto_opened, 1);
  EXPECT_EQ(f.np.count("request_list"), 1);
  f.m->np_name_open = 0;  // closed by the user, still auto-opened
  // A marker value: the auto-connect resets the selection to -1, so a surviving 2 shows that the
  // second begin didn't connect again.
  f.m->np_selected_lobby = 2;
  vor_launcher::np_page_begin(f.m.get());
  EXPECT_EQ(f.m->np_name_open, 0) << "not reopened while the auto-opened flag stays";
  EXPECT_EQ(f.np.count("request_list"), 1) << "the auto-connect ran once";
  EXPECT_EQ(f.m->np_selected_lobby, 2);
  // Clearing this flag is what makes the next begin count as a new visit, with a new list request
  // and a reset selection.
  f.m->netplay_online_started = 0;  // the view left page 3
  vor_launcher::np_page_begin(f.m.get());
  EXPECT_EQ(f.np.count("request_list"), 2);
  EXPECT_EQ(f.m->np_selected_lobby, -1);

  // Netplay off, or no table: nothing at all.
  Fixture off;
  // The table stays in place and just the offer is withdrawn, so the empty call list shows that
  // the flag alone stops all three operations, even the pump.
  off.m->offer_netplay = 0;
  vor_launcher::np_page_begin(off.m.get());
  vor_launcher::np_service(off.m.get());
  vor_launcher::np_join_selected(off.m.get());
  EXPECT_TRUE(off.np.calls.empty());
  EXPECT_EQ(off.m->np_name_open, 0);
}

// The file is in place before the first visit, and its URL must reach the adapter through
// set_lobby_url. Later visits must not read it again, even when it has changed on disk.
TEST(NetplayService, the_first_visit_reads_the_settings_file_once) {
  InTempFolder dir;
  fs::create_directories("saves/netplay");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream("saves/netplay/network settings") << "lobby_url=wss://pals.example/ws\n";
  {
    Fixture f;
    vor_launcher::np_page_begin(f.m.get());
    EXPECT_TRUE(f.np.called("set_lobby_url wss://pals.example/ws"));
    // Rewrites the file and fakes a new visit. A second read would add another set_lobby_url call,
    // so the count of 1 exposes it.
    std::ofstream("saves/netplay/network settings") << "lobby_url=wss://other.example/ws\n";
    f.m->netplay_online_started = 0;
    vor_launcher::np_page_begin(f.m.get());
    EXPECT_EQ(f.np.count("set_lobby_url"), 1) << "read once per process";
  }
}

// Runs the service step three times over one pending launch: the mods refuse with a reason, refuse
// without one, then accept. The launch is handed to the model, and cleared in the adapter, just in
// the last case.
TEST(NetplayService, the_launch_hand_off_waits_for_the_mods) {
  Fixture f;
  vor_test::FakeModProvider mods;
  mods.error_text = "mod X is missing";
  f.m->mods = &mods.table;
  // Replaces the table's entry with a lambda that captures nothing, so it converts to a plain
  // function pointer. It finds the fake through the user pointer and records the disc path it was
  // given.
  mods.table.commit_netplay = [](void* u, const char* rom) {
    auto* self = static_cast<vor_test::FakeModProvider*>(u);
    self->calls.push_back(std::string("commit_netplay ") + rom);
    return self->commit_result;
  };
  std::snprintf(f.m->rom_path, sizeof f.m->rom_path, "/games/demo.cue");
  f.np.launch_pending = 1;
  f.np.launch.pending = 1;
  f.np.launch.local_slot = 1;
  // A result of 0 is a refusal. The reason goes to both status lines, with "Cannot start: " in
  // front on the Netplay page.
  mods.commit_result = 0;
  vor_launcher::np_service(f.m.get());
  EXPECT_EQ(mods.calls.front(), "commit_netplay /games/demo.cue");
  EXPECT_STREQ(f.m->netplay_status, "Cannot start: mod X is missing");
  EXPECT_STREQ(f.m->mods_status, "mod X is missing");
  EXPECT_EQ(f.m->result, 0);
  EXPECT_EQ(f.np.count("clear_launch_pending"), 0) << "the launch stays pending";
  // Without a reason each page falls back to its own general text. Nothing had to be set pending
  // again, because a refused launch is tried anew on each service step.
  mods.error_text.clear();
  vor_launcher::np_service(f.m.get());
  EXPECT_STREQ(f.m->netplay_status, "Cannot start: this lobby's mods could not be applied on this machine.");
  EXPECT_STREQ(f.m->mods_status, "The mod operation failed.");
  // Acceptance completes the hand-off: result becomes 1, the launch data is copied into the
  // settings, and the adapter's pending launch is cleared so it can't start twice.
  mods.commit_result = 1;
  vor_launcher::np_service(f.m.get());
  EXPECT_EQ(f.m->result, 1);
  EXPECT_EQ(f.m->settings.netplay.pending, 1);
  EXPECT_EQ(f.m->settings.netplay.local_slot, 1);
  EXPECT_EQ(f.np.count("clear_launch_pending"), 1);

  // A fill that fails or is not pending hands nothing over.
  for (int fill : {0, 1}) {
    Fixture g;
    g.np.launch_pending = 1;
    g.np.fill_result = fill;
    // With fill 0 the fill itself fails. With fill 1 it succeeds but delivers a launch that isn't
    // pending. Both must leave the result at 0 and the adapter's launch uncleared.
    g.np.launch.pending = 0;
    vor_launcher::np_service(g.m.get());
    EXPECT_EQ(g.m->result, 0) << fill;
    EXPECT_EQ(g.np.count("clear_launch_pending"), 0) << fill;
  }
}

// ---- Joining ---------------------------------------------------------------------------------------------

TEST(NetplayJoin, a_listed_lobby_by_the_adapters_answer) {
  // Only -3 has its own text here. For an open lobby -2 is a plain failure, whereas the password
  // prompt and the direct join report the same code as an incorrect password.
  struct Case {
    int result;
    const char* status;
  } cases[] = {
      {-3, "No LAN/Direct IP lobby at that address. If the host is online, join from the server list."},
      {-2, "Could not join lobby."},
      {-1, "Could not join lobby."},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.np.lobbies = {ScriptedNetplay::lobby("abc", "Pals", 1, 2)};
    f.np.join_result = c.result;
    f.m->np_selected_lobby = 0;
    vor_launcher::np_join_selected(f.m.get());
    EXPECT_STREQ(f.m->netplay_status, c.status) << c.result;
    EXPECT_EQ(f.m->np_selected_lobby, 0) << "the selection stays for a retry";
  }
  Fixture f;
  f.np.lobbies = {ScriptedNetplay::lobby("abc", "Pals", 1, 2), ScriptedNetplay::lobby("lan:10.0.0.2:7790", "", 1, 4)};
  f.m->np_selected_lobby = 1;
  vor_launcher::np_join_selected(f.m.get());
  EXPECT_EQ(f.np.join_id, "lan:10.0.0.2:7790");
  EXPECT_EQ(f.np.join_password, "");
  EXPECT_EQ(f.np.join_bind.rfind("0.0.0.0:", 0), 0u) << f.np.join_bind;
  const int bind_port = std::stoi(f.np.join_bind.substr(8));
  // A guest binds the first usable port of a 32-port range that starts one above the usual host
  // port 7777. Which one is free depends on the machine, so the check accepts the whole range.
  EXPECT_GE(bind_port, 7778);
  EXPECT_LE(bind_port, 7809);
  EXPECT_EQ(f.m->lobby_joined_lan, 1);
  EXPECT_STREQ(f.m->np_lobby_endpoint, "10.0.0.2:7790");
  EXPECT_EQ(f.m->np_lobby_seats, 4);
  f.m->np_selected_lobby = 0;
  // Set to 3 so that the fallback can be told apart from the fixture's 2 and from the 4 seats left
  // by the LAN join.
  f.m->player_count = 3;
  // A maximum of 0 means the lobby states none, so the seat count must come from the game.
  f.np.lobbies[0].max_players = 0;
  vor_launcher::np_join_selected(f.m.get());
  EXPECT_EQ(f.m->lobby_joined_lan, 0) << "an online id clears the LAN state";
  EXPECT_STREQ(f.m->np_lobby_endpoint, "");
  EXPECT_EQ(f.m->np_lobby_seats, 3) << "no maximum: the game's player count";
}

// Follows one fixture through the refusals in turn: nothing selected, a selected lobby that has
// gone, a locked lobby, and no free port for the guest.
TEST(NetplayJoin, selection_locks_and_busy_ports) {
  Fixture f;
  f.np.lobbies = {ScriptedNetplay::lobby("abc", "Pals", 1, 2)};
  vor_launcher::np_join_selected(f.m.get());
  EXPECT_STREQ(f.m->netplay_status, "Select a lobby from the server list.");
  f.m->np_selected_lobby = 0;
  // Makes the lookup of lobby 0 fail while the selection still points at it, as happens when a
  // lobby vanishes between the click and the join.
  f.np.failing_gets = {0};
  vor_launcher::np_join_selected(f.m.get());
  EXPECT_STREQ(f.m->netplay_status, "Selected lobby is no longer available.");
  f.np.failing_gets.clear();

  f.np.lobbies[0].has_password = 1;
  // A password left from an earlier try must be wiped when the prompt opens, or it could be sent
  // to a different lobby.
  std::snprintf(f.m->np_lobby_password, sizeof f.m->np_lobby_password, "old");
  vor_launcher::np_join_selected(f.m.get());
  EXPECT_EQ(f.m->np_join_prompt_open, 1);
  EXPECT_STREQ(f.m->np_lobby_password, "");
  EXPECT_EQ(f.np.count("join"), 0) << "a locked lobby asks for its password first";

  // In the prompt -2 means a wrong password, -3 has a shorter text than in the plain join, and
  // other failures share one message. The success row comes last and must also remove the text
  // left by the row before it.
  struct PromptCase {
    int result;
    const char* status;
  } prompt[] = {{-3, "No LAN/Direct IP lobby at that address."},
                {-2, "Incorrect password."},
                {-5, "Could not join lobby."},
                {0, ""}};
  for (const PromptCase& c : prompt) {
    f.np.join_result = c.result;
    // Opened again for each row, so the check sees what this call did: a failure keeps the prompt
    // open for another try, and success closes it.
    f.m->np_join_prompt_open = 1;
    std::snprintf(f.m->np_lobby_password, sizeof f.m->np_lobby_password, "hunter2");
    vor_launcher::np_join_with_password(f.m.get());
    EXPECT_STREQ(f.m->netplay_status, c.status) << c.result;
    EXPECT_EQ(f.np.join_password, "hunter2");
    EXPECT_EQ(f.m->np_join_prompt_open, c.result == 0 ? 0 : 1) << c.result;
  }

  // Every guest port busy.
  f.np.lobbies[0].has_password = 0;
  // The password joins above were recorded too, so the check compares with this count instead of
  // zero.
  const int joins = f.np.count("join");
  BusyPorts busy(7778, 7809);
  // 7809 - 7778 + 1 is 32 ports. The assert makes sure that all of them stay held by this test
  // while both kinds of join search the range.
  ASSERT_EQ(busy.held.size(), 32u) << "another process holds a port of 7778..7809";
  vor_launcher::np_join_selected(f.m.get());
  EXPECT_STREQ(f.m->netplay_status, "No free UDP port near 7778. Try again.");
  f.m->np_direct_open = 1;
  std::snprintf(f.m->np_direct_address, sizeof f.m->np_direct_address, "10.0.0.9");
  // The direct join uses the same port search and must also stop before the adapter is asked.
  vor_launcher::np_join_direct(f.m.get());
  EXPECT_STREQ(f.m->netplay_status, "No free UDP port near 7778. Try again.");
  EXPECT_EQ(f.np.count("join"), joins);
}

TEST(NetplayJoin, join_direct_forms_the_lan_id) {
  struct Case {
    int result;
    const char* status;
  } cases[] = {
      {-3, "No response from that IP:port. Check the host is in the LAN waiting room, UDP is forwarded, and the "
           "firewall allows the game port."},
      {-2, "Incorrect password."},
      {-1, "Could not join (lobby full, already started, or game/version mismatch)."},
      {0, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.np.join_result = c.result;
    // Zero forces the seat fallback of 2 that the success row checks.
    f.m->player_count = 0;
    f.m->np_direct_open = 1;
    std::snprintf(f.m->np_direct_address, sizeof f.m->np_direct_address, "10.0.0.2");
    std::snprintf(f.m->np_direct_port, sizeof f.m->np_direct_port, "7790");
    std::snprintf(f.m->np_lobby_password, sizeof f.m->np_lobby_password, "pw");
    vor_launcher::np_join_direct(f.m.get());
    EXPECT_EQ(f.np.join_id, "lan:10.0.0.2:7790");
    EXPECT_EQ(f.np.join_password, "pw");
    EXPECT_STREQ(f.m->netplay_status, c.status) << c.result;
    EXPECT_EQ(f.m->np_direct_open, c.result == 0 ? 0 : 1);
    if (c.result == 0) {
      EXPECT_EQ(f.m->lobby_joined_lan, 1);
      EXPECT_STREQ(f.m->np_lobby_endpoint, "10.0.0.2:7790");
      EXPECT_EQ(f.m->np_lobby_seats, 2) << "a game without a player count seats 2";
    }
  }
  Fixture f;
  // The port is still the fixture's valid 7777, so the empty address alone must disable the
  // button.
  f.m->np_direct_address[0] = '\0';
  EXPECT_FALSE(vor_launcher::np_join_direct_enabled(f.m.get()));
  // Zero and 65536 lie just outside the valid range, "7a" has a digit followed by a letter, and
  // the last one is empty.
  for (const char* port : {"0", "65536", "7a", ""}) {
    std::snprintf(f.m->np_direct_address, sizeof f.m->np_direct_address, "10.0.0.2");
    std::snprintf(f.m->np_direct_port, sizeof f.m->np_direct_port, "%s", port);
    EXPECT_FALSE(vor_launcher::np_join_direct_enabled(f.m.get())) << port;
  }
  for (const char* port : {"1", "65535", "7777"}) EXPECT_TRUE(vor_launcher::np_port_text_valid(port)) << port;
}

// ---- Rows and layout ---------------------------------------------------------------------------------------

TEST(NetplayRows, lobby_row_texts) {
  RecompLauncherCNetplayLobby l = ScriptedNetplay::lobby("x", "Pals", 1, 2);
  vor_launcher::NpLobbyRowText row;
  // The four rows cover both flags. Tags follow the name after two spaces, the kind before the
  // lock, and a plain lobby gets no trailing spaces.
  struct Case {
    int kind, locked;
    const char* name;
  } cases[] = {{1, 1, "Pals  [VOR-Oruv] [locked]"}, {1, 0, "Pals  [VOR-Oruv]"}, {0, 1, "Pals  [locked]"}, {0, 0, "Pals"}};
  for (const Case& c : cases) {
    l.kind = c.kind;
    l.has_password = c.locked;
    vor_launcher::np_lobby_row_text(l, &row);
    EXPECT_STREQ(row.name, c.name);
  }
  // A negative latency means unknown and is drawn as a dimmed dash, so it can't be mistaken for a
  // number.
  l.latency_ms = -1;
  l.spectators_allowed = 1;
  l.max_spectators = 4;
  l.spectator_count = 1;
  vor_launcher::np_lobby_row_text(l, &row);
  EXPECT_STREQ(row.latency, "—");
  EXPECT_TRUE(row.latency_dim);
  EXPECT_STREQ(row.spectators, "1/4");
  EXPECT_STREQ(row.players, "1/2");
  // Spectators are still marked as allowed and one is still counted, yet a maximum of 0 alone
  // turns the text into "No".
  l.max_spectators = 0;
  l.latency_ms = 35;
  vor_launcher::np_lobby_row_text(l, &row);
  EXPECT_STREQ(row.spectators, "No");
  EXPECT_STREQ(row.latency, "35 ms");

  // Names and codes that fill their whole fields (no terminator) are cut
  // at the field, never read past it into the next one.
  std::memset(l.name, 'N', sizeof l.name);
  std::memset(l.country, 'D', sizeof l.country);
  // The kind and lock tags are switched off so that the name text must be exactly the 64 letters.
  l.kind = 0;
  l.has_password = 0;
  vor_launcher::np_lobby_row_text(l, &row);
  EXPECT_EQ(std::string(row.name), std::string(64, 'N'));
  // The country field is cut after four letters.
  EXPECT_STREQ(row.country, "DDDD");
  std::memset(l.name, 0, sizeof l.name);
  vor_launcher::np_lobby_row_text(l, &row);
  EXPECT_STREQ(row.name, "Unnamed lobby");
}

// Pins the edges of the layout: the players panel appears from a width of 880 inclusive, and the
// lobby panel gives up height from just above 430.
TEST(NetplayRows, layout_thresholds) {
  Fixture f;
  EXPECT_FALSE(vor_launcher::np_players_panel_shown(f.m.get(), 879.0f));
  EXPECT_TRUE(vor_launcher::np_players_panel_shown(f.m.get(), 880.0f));
  // Without this table entry there is nothing to fill the panel with, so it stays hidden at any
  // width.
  f.np.table.online_player_get = nullptr;
  EXPECT_FALSE(vor_launcher::np_players_panel_shown(f.m.get(), 1200.0f));
  // At 430 the lobby panel keeps the full height. One pixel more makes room for the chat, and the
  // panel drops to 431 - 230 - 10 - 2 = 189. With a second argument of 8 the third term is 16, so
  // 600 gives 352. When the last argument is false, nothing is taken off.
  EXPECT_FLOAT_EQ(vor_launcher::np_lobby_panel_height(430.0f, 4.0f, true), 430.0f);
  EXPECT_FLOAT_EQ(vor_launcher::np_lobby_panel_height(431.0f, 4.0f, true), 431.0f - 230.0f - 10.0f - 2.0f);
  EXPECT_FLOAT_EQ(vor_launcher::np_lobby_panel_height(600.0f, 8.0f, true), 600.0f - 230.0f - 16.0f - 2.0f);
  EXPECT_FLOAT_EQ(vor_launcher::np_lobby_panel_height(600.0f, 8.0f, false), 600.0f);
  // The chat needs both a live connection and a table that offers server_chat_get; each is taken
  // away in turn.
  EXPECT_FALSE(vor_launcher::np_chat_shown(f.m.get())) << "not connected";
  f.np.connected = 1;
  EXPECT_TRUE(vor_launcher::np_chat_shown(f.m.get()));
  f.np.table.server_chat_get = nullptr;
  EXPECT_FALSE(vor_launcher::np_chat_shown(f.m.get()));
}

// ---- Dialogs ---------------------------------------------------------------------------------------------

TEST(NetplayDialogs, player_name_save_and_cancel) {
  Fixture f;
  // np_player_name is the text being edited, and settings.player_name is the stored one. A
  // rejected name must stay in the dialog and never reach the stored field.
  std::snprintf(f.m->np_player_name, sizeof f.m->np_player_name, "Bad");
  f.np.rejected_names = {"Bad"};
  f.m->np_name_open = 1;
  EXPECT_FALSE(vor_launcher::np_player_name_save(f.m.get()));
  EXPECT_STREQ(f.m->np_name_error, "That name can't be used. Please pick another one.");
  EXPECT_EQ(f.m->np_name_open, 1);
  EXPECT_STREQ(f.m->settings.player_name, "");

  // The default lobby name follows a rename; a typed one stays.
  std::snprintf(f.m->np_player_name, sizeof f.m->np_player_name, "Ana");
  EXPECT_TRUE(vor_launcher::np_player_name_save(f.m.get()));
  // The title was empty, so saving the first name fills in the default.
  EXPECT_STREQ(f.m->np_lobby_title, "Ana's Lobby");
  EXPECT_STREQ(f.m->settings.player_name, "Ana");
  EXPECT_TRUE(f.np.called("set_player_name Ana"));
  EXPECT_EQ(f.m->np_name_open, 0);
  EXPECT_STREQ(f.m->np_name_error, "");
  // The title still equals the default for the old name "Ana", so it follows to "Bo's Lobby". That
  // comparison needs the old name, so it must not be made against the new one.
  std::snprintf(f.m->np_player_name, sizeof f.m->np_player_name, "Bo");
  vor_launcher::np_player_name_save(f.m.get());
  EXPECT_STREQ(f.m->np_lobby_title, "Bo's Lobby");
  // This isn't "Bo's Lobby", so it counts as typed by the user and must survive the next rename.
  std::snprintf(f.m->np_lobby_title, sizeof f.m->np_lobby_title, "Friday games");
  std::snprintf(f.m->np_player_name, sizeof f.m->np_player_name, "Cy");
  vor_launcher::np_player_name_save(f.m.get());
  EXPECT_STREQ(f.m->np_lobby_title, "Friday games");

  // Cancel with a stored name stays; with none leaves for the Dashboard.
  f.m->view = 3;
  f.m->np_name_open = 1;
  // Cancel must throw this text away and put the stored "Cy" back into the edit field.
  std::snprintf(f.m->np_player_name, sizeof f.m->np_player_name, "typed");
  vor_launcher::np_player_name_cancel(f.m.get());
  EXPECT_STREQ(f.m->np_player_name, "Cy");
  EXPECT_EQ(f.m->view, 3);
  Fixture g;
  g.m->view = 3;
  // With no stored name the page can't be used, so cancel goes to view 0. It also drops the
  // auto-opened flag, without which the next visit would not ask for the name again.
  g.m->np_name_open = g.m->np_name_auto_opened = 1;
  vor_launcher::np_player_name_cancel(g.m.get());
  EXPECT_EQ(g.m->view, 0);
  EXPECT_EQ(g.m->np_name_auto_opened, 0);
  EXPECT_EQ(g.m->np_name_open, 0);
}

// The host address is chosen in order: the preferred one if it is still in the adapter's list,
// else the first listed, else the single local address, else the text "Unavailable".
TEST(NetplayDialogs, host_addresses_are_refreshed) {
  auto addr = [](const char* a, const char* n) {
    RecompLauncherCNetplayLocalAddress r;
    // Zeroing the whole record leaves no stray bytes in fields that the helper doesn't set.
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.address, sizeof r.address, "%s", a);
    std::snprintf(r.name, sizeof r.name, "%s", n);
    return r;
  };
  Fixture f;
  f.np.addresses = {addr("192.168.1.5", "eth0"), addr("", "empty"), addr("192.168.1.5", "dup"),
                    addr("10.0.0.7", "wlan0")};
  std::snprintf(f.m->np_preferred_address, sizeof f.m->np_preferred_address, "10.0.0.7");
  vor_launcher::np_refresh_host_ip(f.m.get());
  // Four entries shrink to two: the one without an address and the repeated address are dropped,
  // so wlan0 moves from index 3 to index 1. The assert guards the index below.
  ASSERT_EQ(f.m->np_local_address_count, 2);
  EXPECT_STREQ(f.m->np_local_addresses[1].name, "wlan0");
  EXPECT_STREQ(f.m->np_host_address, "10.0.0.7") << "the preferred address is kept";
  // An address missing from the list can't be hosted on, so the first listed one replaces it in
  // both fields. Otherwise the stale value would come back at each refresh.
  std::snprintf(f.m->np_preferred_address, sizeof f.m->np_preferred_address, "172.16.0.1");  // stale, from the file
  vor_launcher::np_refresh_host_ip(f.m.get());
  EXPECT_STREQ(f.m->np_host_address, "192.168.1.5");
  EXPECT_STREQ(f.m->np_preferred_address, "192.168.1.5");

  // A whole-field address is cut to 63 characters.
  f.np.addresses = {addr("", "")};
  // Overwrites the terminator as well, so the copy has to stop by the field's size and leave room
  // for its own terminator.
  std::memset(f.np.addresses[0].address, '7', 64);
  vor_launcher::np_refresh_host_ip(f.m.get());
  EXPECT_EQ(std::string(f.m->np_local_addresses[0].address), std::string(63, '7'));

  Fixture g;
  // No list this time, just the single address, which becomes one entry with a general name.
  g.np.local_ip = "192.168.9.9";
  vor_launcher::np_refresh_host_ip(g.m.get());
  ASSERT_EQ(g.m->np_local_address_count, 1);
  EXPECT_STREQ(g.m->np_local_addresses[0].name, "Local network");
  EXPECT_STREQ(g.m->np_host_address, "192.168.9.9");

  Fixture none;
  vor_launcher::np_refresh_host_ip(none.m.get());
  EXPECT_STREQ(none.m->np_host_address, "Unavailable");
  // The port is valid here, so it is the "Unavailable" text that keeps Create disabled.
  EXPECT_FALSE(vor_launcher::np_create_enabled(none.m.get()));
}

// Starts from a valid address and port, then spoils one condition at a time and restores it before
// the next, so each refusal has a single cause.
TEST(NetplayDialogs, create_enable_rule) {
  Fixture f;
  std::snprintf(f.m->np_host_address, sizeof f.m->np_host_address, "192.168.1.5");
  EXPECT_TRUE(vor_launcher::np_create_enabled(f.m.get()));
  for (const char* port : {"0", "65536", "7a", ""}) {
    std::snprintf(f.m->np_host_port, sizeof f.m->np_host_port, "%s", port);
    EXPECT_FALSE(vor_launcher::np_create_enabled(f.m.get())) << port;
  }
  std::snprintf(f.m->np_host_port, sizeof f.m->np_host_port, "7777");
  // The address field also carries display texts, so these words must be recognised and refused
  // like an empty address.
  for (const char* a : {"", "Unavailable", "Detecting..."}) {
    std::snprintf(f.m->np_host_address, sizeof f.m->np_host_address, "%s", a);
    EXPECT_FALSE(vor_launcher::np_create_enabled(f.m.get())) << a;
  }
  std::snprintf(f.m->np_host_address, sizeof f.m->np_host_address, "192.168.1.5");
  f.m->profile = &launcher_profile_psx;  // a disc game whose disc is not verified
  EXPECT_FALSE(vor_launcher::np_create_enabled(f.m.get()));
}

// Walks one host through the dialog from the missing name to an online lobby. The steps build on
// each other: the title, the port and the open flag left by one step are the input of the next.
TEST(NetplayDialogs, host_lobby_action_and_create) {
  // A successful create writes the network settings file, which must land in a temporary folder.
  InTempFolder dir;
  Fixture f;
  // The action: a name first.
  vor_launcher::np_host_lobby_action(f.m.get());
  EXPECT_EQ(f.m->np_name_open, 1);
  EXPECT_EQ(f.m->np_host_open, 0);
  std::snprintf(f.m->settings.player_name, sizeof f.m->settings.player_name, "Ana");
  f.np.local_ip = "127.0.0.1";
  // Leftovers of an earlier lobby. Opening the dialog must clear both, or a new lobby would
  // silently inherit an old password or the LAN limit.
  std::snprintf(f.m->np_host_password, sizeof f.m->np_host_password, "old");
  f.m->np_host_lan_only = 1;
  vor_launcher::np_host_lobby_action(f.m.get());
  EXPECT_EQ(f.m->np_host_open, 1);
  EXPECT_STREQ(f.m->np_lobby_title, "Ana's Lobby");
  EXPECT_STREQ(f.m->np_host_password, "");
  EXPECT_EQ(f.m->np_host_lan_only, 0);
  EXPECT_STREQ(f.m->np_host_address, "127.0.0.1");

  // A rejected lobby name stops before anything else.
  char err[160] = "";
  // The default title itself is refused here. The error goes to the name field's own text, and the
  // adapter's create is never reached.
  f.np.rejected_names = {"Ana's Lobby"};
  vor_launcher::np_create_lobby(f.m.get(), err, sizeof err);
  EXPECT_STREQ(f.m->np_lobby_name_error, "That lobby name can't be used. Please rename the lobby.");
  EXPECT_EQ(f.np.count("create"), 0);
  f.np.rejected_names.clear();

  // LAN: a busy port refuses; a free one creates.
  f.m->np_host_lan_only = 1;
  // Above the game's 2 players on purpose; the successful create below must pass 2.
  f.m->np_host_max_players = 9;
  {
    // The inner block frees the port again at its end. A LAN lobby uses the typed port or none, so
    // a busy 7777 is refused without looking for another one.
    BusyPorts busy(7777, 7777);
    ASSERT_EQ(busy.held.size(), 1u);
    vor_launcher::np_create_lobby(f.m.get(), err, sizeof err);
    EXPECT_STREQ(err, "Port 7777 is already in use. Choose a different port for this LAN lobby.");
    EXPECT_EQ(f.np.count("create"), 0);
  }
  // The adapter may find the port taken even when the launcher's own check passed. Code -4 must
  // give the same text as that check, and other codes give the general one.
  f.np.create_result = -4;
  vor_launcher::np_create_lobby(f.m.get(), err, sizeof err);
  EXPECT_STREQ(err, "Port 7777 is already in use. Choose a different port for this LAN lobby.") << "-4, LAN";
  f.np.create_result = -9;
  vor_launcher::np_create_lobby(f.m.get(), err, sizeof err);
  EXPECT_STREQ(err, "Could not create lobby.");
  f.np.create_result = 0;
  // Emptied so that the indexes checked below count from the first call of this create.
  f.np.calls.clear();
  vor_launcher::np_create_lobby(f.m.get(), err, sizeof err);
  EXPECT_STREQ(err, "");
  EXPECT_EQ(f.np.create_endpoint, "127.0.0.1:7777");
  EXPECT_EQ(f.np.create_lan, 1);
  EXPECT_EQ(f.np.create_max, 2) << "the maximum within the game's 2 players";
  EXPECT_EQ(f.np.create_name, "Ana's Lobby");
  EXPECT_EQ(f.np.count("request_list"), 0) << "LAN only: no lobby server";
  // Asserted first, because the indexes below would read past the end of a shorter list.
  ASSERT_GE(f.np.calls.size(), 5u);
  EXPECT_EQ(f.np.calls[0], "check_name Ana's Lobby");
  EXPECT_EQ(f.np.calls[1], "rollback_set 0") << "the match settings go first";
  EXPECT_EQ(f.np.calls[2], "input_prediction_set 8");
  EXPECT_EQ(f.np.calls[3], "input_delay_set 0");
  EXPECT_EQ(f.np.calls[4], "create");
  EXPECT_EQ(f.m->np_host_open, 0);
  EXPECT_EQ(f.m->lobby_joined_lan, 1);
  EXPECT_STREQ(f.m->np_lobby_endpoint, "127.0.0.1:7777");
  EXPECT_EQ(f.m->np_lobby_seats, 2);
  // Creating also saves the settings: the URL is empty, and the hosting address is stored as the
  // preferred one.
  EXPECT_EQ(read_file("saves/netplay/network settings"),
            "lobby_url=\npreferred_ip=127.0.0.1\npreferred_port=7777\n");

  // Online: a busy port moves to the next free one; the adapter's final
  // port shows in the port field.
  f.m->np_host_open = 1;
  f.m->np_host_lan_only = 0;
  f.np.connected = 1;
  // An empty title falls back to a general lobby name.
  f.m->np_lobby_title[0] = '\0';
  {
    BusyPorts busy(7777, 7777);
    // The port the adapter reports back differs from the one offered, so 7801 in the port field
    // can come only from the adapter.
    f.np.create_port = 7801;
    vor_launcher::np_create_lobby(f.m.get(), err, sizeof err);
  }
  EXPECT_EQ(f.np.create_endpoint.substr(0, 10), "127.0.0.1:");
  EXPECT_NE(f.np.create_endpoint, "127.0.0.1:7777") << "the busy port was not offered";
  EXPECT_EQ(f.np.create_name, "Netplay Lobby");
  EXPECT_STREQ(f.m->np_host_port, "7801");
  EXPECT_EQ(f.m->lobby_joined_lan, 0) << "connected online lobby";
  // The same -4 gets a different text online, where a whole search has failed. It names the
  // field's current port, now 7801.
  f.np.create_result = -4;
  vor_launcher::np_create_lobby(f.m.get(), err, sizeof err);
  EXPECT_STREQ(err, "No free UDP port near 7801. Try again.") << "-4, online";
}

// Open, cancel and save. Cancel goes back to the URL in use, while save stores the new one,
// connects with it and closes the dialog.
TEST(NetplayDialogs, network_settings_dialog) {
  InTempFolder dir;
  Fixture f;
  vor_launcher::np_open_network_settings(f.m.get());
  // The model's own URL field starts empty, so this text was fetched from the adapter's table.
  EXPECT_STREQ(f.m->np_lobby_url, "wss://lobby.example/ws");
  EXPECT_EQ(f.m->np_settings_open, 1);
  std::snprintf(f.m->np_lobby_url, sizeof f.m->np_lobby_url, "wss://typed");
  vor_launcher::np_network_settings_cancel(f.m.get());
  EXPECT_STREQ(f.m->np_lobby_url, "wss://lobby.example/ws");
  EXPECT_EQ(f.m->np_settings_open, 0);
  f.m->np_settings_open = 1;
  // Saving an empty URL must do nothing and leave the dialog open for a correction.
  f.m->np_lobby_url[0] = '\0';
  vor_launcher::np_network_settings_save(f.m.get());
  EXPECT_EQ(f.m->np_settings_open, 1) << "an empty URL is not saved";
  std::snprintf(f.m->np_lobby_url, sizeof f.m->np_lobby_url, "wss://pals.example/ws");
  // No preferred address is set, so the host address is what lands in the file as preferred_ip.
  std::snprintf(f.m->np_host_address, sizeof f.m->np_host_address, "10.1.1.1");
  vor_launcher::np_network_settings_save(f.m.get());
  EXPECT_TRUE(f.np.called("set_lobby_url wss://pals.example/ws"));
  EXPECT_EQ(f.np.count("request_list"), 1);
  EXPECT_EQ(f.m->np_settings_open, 0);
  EXPECT_EQ(read_file("saves/netplay/network settings"),
            "lobby_url=wss://pals.example/ws\npreferred_ip=10.1.1.1\npreferred_port=7777\n");
}

// ---- The network settings file -----------------------------------------------------------------------------

TEST(NetworkSettingsFile, reading) {
  // The url column is the reader's result: 1 when the file gave a lobby URL, 0 otherwise. Keys
  // must match exactly, so "lobby_url2" and "lobby_url " with a space are ignored, as are lines
  // with no equals sign or no key. The reader cuts values but doesn't judge them: an 18-digit port
  // is kept as its first 15 digits. A nullptr URL isn't compared in the loop.
  struct Case {
    const char* name;
    std::string text;
    int url;
    const char* lobby_url;
    const char* address;
    const char* port;
  } cases[] = {
      {"all three", "lobby_url=wss://a/ws\npreferred_ip=10.0.0.3\npreferred_port=7790\n", 1, "wss://a/ws", "10.0.0.3",
       "7790"},
      {"CRLF", "lobby_url=wss://a/ws\r\npreferred_ip=10.0.0.3\r\npreferred_port=7790\r\n", 1, "wss://a/ws",
       "10.0.0.3", "7790"},
      {"empty value leaves the default", "lobby_url=\npreferred_port=\n", 0, "keep", "keep-ip", "7777"},
      {"a longer key is another key", "lobby_url2=wss://b\nlobby_url =wss://c\nx\n=y\n", 0, "keep", "keep-ip", "7777"},
      {"values are cut to their buffers", "preferred_ip=" + std::string(80, '1') + "\npreferred_port=123456789012345678\n",
       0, "keep", "111111111111111111111111111111111111111111111111111111111111111", "123456789012345"},
      {"a 400-character line is read in pieces",
       "lobby_url=" + std::string(390, 'u') + "\npreferred_port=7791\n", 1,
       nullptr, "keep-ip", "7791"},
      {"the value after the first equals sign", "lobby_url=wss://a/?x=1\n", 1, "wss://a/?x=1", "keep-ip", "7777"},
      {"NUL bytes", std::string(64, '\0') + "\npreferred_port=7795\n" + std::string(8, '\0'), 0, "keep", "keep-ip",
       "7795"},
  };
  for (const Case& c : cases) {
    InTempFolder dir;
    // Binary mode keeps the CRLF endings and NUL bytes exactly as the row gives them.
    std::ofstream("f", std::ios::binary) << c.text;
    Fixture f;
    // Seeds both fields with recognisable text, so a row that expects "keep" proves the reader
    // left them alone. The port is already 7777 from the fixture.
    std::snprintf(f.m->np_lobby_url, sizeof f.m->np_lobby_url, "keep");
    std::snprintf(f.m->np_host_address, sizeof f.m->np_host_address, "keep-ip");
    EXPECT_EQ(vor_launcher::np_read_network_settings(f.m.get(), "f"), c.url) << c.name;
    if (c.lobby_url) {
      EXPECT_STREQ(f.m->np_lobby_url, c.lobby_url) << c.name;
    }
    EXPECT_STREQ(f.m->np_host_address, c.address) << c.name;
    // An address from the file must also become the preferred one, which lets a later address
    // refresh keep it.
    if (std::strcmp(c.address, "keep-ip") != 0) {
      EXPECT_STREQ(f.m->np_preferred_address, c.address) << c.name;
    }
    EXPECT_STREQ(f.m->np_host_port, c.port) << c.name;
  }
  // The 400-character URL: its first piece, cut to 255.
  {
    InTempFolder dir;
    // The key and equals sign take 10 characters, so the line is 400 long. Its later pieces hold
    // just the letter u and no equals sign, so they can't be taken for another setting.
    std::ofstream("f") << "lobby_url=" << std::string(390, 'u') << "\n";
    Fixture f;
    vor_launcher::np_read_network_settings(f.m.get(), "f");
    EXPECT_EQ(std::string(f.m->np_lobby_url), std::string(255, 'u'));
  }
  // No file, a folder, a 10 MB file: defaults or only the three keys.
  {
    InTempFolder dir;
    Fixture f;
    EXPECT_EQ(vor_launcher::np_read_network_settings(f.m.get(), "missing"), 0);
    fs::create_directory("folder");
    // A folder can't be read as a file and must end like a missing one, with 0 and no exception.
    EXPECT_EQ(vor_launcher::np_read_network_settings(f.m.get(), "folder"), 0);
    {
      // The inner block closes the stream, so the whole file is on disk before it is read.
      std::ofstream big("big", std::ios::binary);
      const std::string junk(1023, 'j');
      // Each line is 1023 letters and a newline, 1024 bytes, and 10240 of them make 10 MB. The one
      // real key comes last, so the reader has to get through all of it.
      for (int i = 0; i < 10 * 1024; i++) big << junk << '\n';
      big << "preferred_port=7799\n";
    }
    vor_launcher::np_read_network_settings(f.m.get(), "big");
    EXPECT_STREQ(f.m->np_host_port, "7799");
    EXPECT_STREQ(f.m->np_lobby_url, "");
  }
}

// Checks the exact bytes written, which address wins, that the reader accepts the writer's output,
// and that a failed write does no harm.
TEST(NetworkSettingsFile, writing) {
  InTempFolder dir;
  Fixture f;
  std::snprintf(f.m->np_lobby_url, sizeof f.m->np_lobby_url, "wss://a/ws");
  std::snprintf(f.m->np_host_address, sizeof f.m->np_host_address, "10.0.0.3");
  vor_launcher::np_save_network_settings(f.m.get());
  EXPECT_EQ(read_file("saves/netplay/network settings"),
            "lobby_url=wss://a/ws\npreferred_ip=10.0.0.3\npreferred_port=7777\n")
      << "the advertised address stands in for an empty preferred one";
  // Once a preferred address exists it wins over the host address, which is still 10.0.0.3.
  std::snprintf(f.m->np_preferred_address, sizeof f.m->np_preferred_address, "10.0.0.4");
  vor_launcher::np_save_network_settings(f.m.get());
  EXPECT_EQ(read_file("saves/netplay/network settings"),
            "lobby_url=wss://a/ws\npreferred_ip=10.0.0.4\npreferred_port=7777\n");
  // Read back.
  Fixture g;
  // A second model reads what the first one wrote. The result is 1 because the file holds a URL,
  // and preferred_ip arrives in the host address field.
  EXPECT_EQ(vor_launcher::np_read_network_settings(g.m.get(), vor_launcher::kNpNetworkSettingsPath), 1);
  EXPECT_STREQ(g.m->np_host_address, "10.0.0.4");

  // "saves" a plain file: nothing written, nothing reported.
  InTempFolder plain;
  // A plain file in the way means the folder saves/netplay can't be created. The save must return
  // quietly and leave that file's content untouched.
  std::ofstream("saves") << "not a folder";
  vor_launcher::np_save_network_settings(f.m.get());
  EXPECT_EQ(read_file("saves"), "not a folder");
}

}  // namespace
