// The player's own launcher under a private Xvfb: a copy of the player
// folder runs with --launcher at 1280 x 720, shoots the Dashboard and quits
// with exit code 0. The shot matches the golden in tests/launcher/goldens
// (each channel within 2 on all but 0.1 % of the pixels; a failure writes
// the actual and difference images; VOR_UPDATE_GOLDENS=1 rewrites it), and
// passes a check no golden can hide: inside the rectangles of two items only
// the Dashboard has ("Skip launcher on boot" and "Settings", laid out by the
// real views in this process at the same size) the shot differs from the
// backdrop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "launcher/launcher_views_internal.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "tests/launcher/support/golden_png.h"
#include "tests/launcher/support/launcher_view_fakes.h"
#include "tests/launcher/support/lobby_script.h"
#include "tests/launcher/support/netplay_script.h"
#include "tests/launcher/support/player_copy.h"
#include "tests/launcher/support/scripted_views.h"
#include "tests/launcher/support/view_driver.h"
#include "tests/support/netns.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;

namespace {

using vor_test::load_png;
using Image = vor_test::RgbImage;

using vor_test::TempPlayer;

// The row's backdrop colour, from the window's left edge where nothing draws.
bool differs_from_backdrop(const Image& shot, const vor_test::RecordedItem& item, int* differing) {
  int n = 0;
  for (int y = (int)item.y0; y < (int)item.y1 && y < shot.h; y++) {
    const uint8_t* bg = shot.at(1, y);
    for (int x = (int)item.x0; x < (int)item.x1 && x < shot.w; x++) {
      const uint8_t* p = shot.at(x, y);
      if (std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) > 48) n++;
    }
  }
  *differing = n;
  return n >= 20;
}

TEST(LauncherShot, the_players_launcher_shows_the_dashboard_at_1280x720) {
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  TempPlayer player;
  const fs::path shot = player.dir / "dashboard.png";
  const std::string script = "size:1280x720;wait:4;shot:" + shot.string() + ";quit";
  setenv("LNG_SCRIPT", script.c_str(), 1);
  setenv("LNG_FORCE_USABLE_BOUNDS", "1280x800", 1);
  const std::string exe = (player.dir / "Varoth_Orvane_Recompiled").string();
  const char* argv[] = {exe.c_str(), "--launcher", nullptr};
  static char out[1 << 16];
  int code = -1;
  const int ran = plat_run_capture(argv, player.dir.c_str(), 120000, &code, out, sizeof out);
  unsetenv("LNG_SCRIPT");
  ASSERT_EQ(ran, 1) << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(std::string(out).find("tarvel: launcher closed; exiting."), std::string::npos) << out;
  Image actual;
  ASSERT_TRUE(load_png(shot.string(), actual)) << out;
  ASSERT_EQ(actual.w, 1280);
  ASSERT_EQ(actual.h, 720);

  // The golden-free check, with the rectangles of the real views here.
  SDL_setenv_unsafe("LNG_SCRIPT", "size:1280x720;wait:3", 1);
  SDL_setenv_unsafe("LNG_FORCE_USABLE_BOUNDS", "1280x800", 1);
  vor_launcher::frame_reset();
  vor_test::ViewDriver d;
  std::vector<vor_test::RecordedItem> items;
  // The player's host offers mods: its header has Mods beside Settings.
  vor_test::FakeModProvider mods;
  d.setup = [&](LauncherModel* m) {
    m->profile = &launcher_profile_psx;
    m->mods = &mods.table;
  };
  // The script's size command applies after the first frame and the script
  // ends the run a few frames later: the last frame's items count.
  int w = 0, h = 0;
  d.step = [&](int frame, LauncherModel*) {
    if (frame >= 2 && !d.last_items.empty()) {
      items = d.last_items;
      w = (int)ImGui::GetIO().DisplaySize.x, h = (int)ImGui::GetIO().DisplaySize.y;
    }
    return true;
  };
  const int rc = d.run();
  SDL_unsetenv_unsafe("LNG_SCRIPT");
  EXPECT_EQ(rc, RECOMP_LAUNCHER_EXIT);
  SDL_unsetenv_unsafe("LNG_FORCE_USABLE_BOUNDS");
  unsetenv("LNG_FORCE_USABLE_BOUNDS");
  ASSERT_EQ(w, 1280);
  ASSERT_EQ(h, 720);
  for (const char* label : {"Skip launcher on boot", "Settings"}) {
    const vor_test::RecordedItem* item = nullptr;
    for (const vor_test::RecordedItem& i : items)
      if (i.label == label) item = &i;
    std::string seen;
    for (const vor_test::RecordedItem& i : items) seen += "[" + i.label + "]";
    ASSERT_NE(item, nullptr) << label << " among " << seen;
    int differing = 0;
    EXPECT_TRUE(differs_from_backdrop(actual, *item, &differing))
        << label << " at " << item->x0 << "," << item->y0 << ": " << differing << " pixels differ";
  }

  // The golden.
  vor_test::expect_golden(actual, "dashboard");
}


// ---- The player's Netplay page in network namespaces ------------------------------------

std::string read_text(const fs::path& file) {
  std::string text;
  plat_file_read_string(file.string(), 1 << 20, text);
  return text;
}

// Waits until the file holds what; its text then (or at the time limit).
std::string wait_for_text(const fs::path& file, const std::string& what, uint64_t ms) {
  std::string text;
  for (const uint64_t until = plat_mono_ms() + ms; plat_mono_ms() < until; plat_sleep_ms(20)) {
    text = read_text(file);
    if (text.find(what) != std::string::npos) break;
  }
  return text;
}

// The player of a copied folder with --launcher in namespace side, driven
// by LNG_SCRIPT, its output in run.out of the folder; the X server is
// reached through its socket file.
struct NsPlayer {
  fs::path dir;
  PlatProcess* process = nullptr;
  std::string error;
  NsPlayer(const vor_netns::Namespaces& ns, int side, const vor_test::PrivateXvfb& xvfb, const fs::path& folder,
           const std::string& script)
      : dir(folder) {
    const std::string run = "cd \"$0\" && exec ./Varoth_Orvane_Recompiled --launcher";
    process = ns.spawn(side, "/bin/sh", {"-c", run, dir.string()},
                       {"DISPLAY=" + xvfb.display(), "LNG_FORCE_USABLE_BOUNDS=1280x800", "LNG_SCRIPT=" + script},
                       (dir / "run.out").string(), &error);
  }
  ~NsPlayer() { end(0); }
  // Waits up to ms for the exit (then ends it); true when it exited by itself.
  bool end(int64_t ms, int* code = nullptr) {
    if (!process) return false;
    int c = -1;
    const bool ended = ms > 0 && plat_process_wait(process, ms, &c) == 1;
    if (!ended) plat_process_kill(process);
    plat_process_close(process);
    process = nullptr;
    if (code) *code = c;
    return ended;
  }
  std::string output() const { return read_text(dir / "run.out"); }
  // Waits for the player to quit as its script ends: its output, and in
  // *failure why not (it did not end, or ended with another code than 0).
  std::string finish(std::string* failure) {
    int code = -1;
    const bool ended = end(120000, &code);
    const std::string text = output();
    if (!ended)
      *failure = "the player did not end\n" + text;
    else if (code != 0)
      *failure = "exit code " + std::to_string(code) + "\n" + text;
    return text;
  }
};

// The player's own launcher on its Netplay page, over the player's own
// netplay adapter, in a network namespace of its own (nothing it sends or
// broadcasts leaves it; the X server is reached through its socket file).
// The lobby URL comes from "saves/netplay/network settings" and points at a
// closed port: the page says it could not reach the server, lists no lobby
// and opens Player Name for the empty name (golden).
TEST(LauncherShot, the_players_netplay_page_runs_over_its_adapter) {
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  vor_netns::Namespaces ns(1);
  ASSERT_TRUE(ns.usable()) << ns.why();
  TempPlayer player;
  fs::create_directories(player.dir / "saves/netplay");
  const std::string settings = "lobby_url=ws://127.0.0.1:9/ws\n";
  std::ofstream(player.dir / "saves/netplay/network settings") << settings;
  const fs::path shot = player.dir / "netplay.png";
  NsPlayer run(ns, 0, xvfb, player.dir, "view:netplay;wait:40;shot:" + shot.string() + ";quit");
  ASSERT_NE(run.process, nullptr) << run.error;
  std::string failure;
  const std::string text = run.finish(&failure);
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_NE(text.find("tarvel: launcher closed; exiting."), std::string::npos) << text;
  EXPECT_EQ(read_text(player.dir / "saves/netplay/network settings"), settings) << "read, not rewritten";
  Image actual;
  ASSERT_TRUE(load_png(shot.string(), actual)) << text;
  vor_test::expect_golden(actual, "netplay_player");
}

// The stand-in lobby server (lobby mode) in namespace 0 on 127.0.0.1, and
// its scripted client hosting the given lobbies (a JSON list of create
// fields) until the fixture goes.
struct StandInLobbies {
  fs::path dir;
  PlatProcess* server = nullptr;
  PlatProcess* client = nullptr;
  int port = 0;
  std::string error;
  StandInLobbies(const vor_netns::Namespaces& ns, const fs::path& folder, const std::string& lobbies) : dir(folder) {
    server = ns.spawn_listening(0, LOBBY_PYTHON, {LOBBY_SERVER_PY, "lobby", "--log", (dir / "server.log").string()},
                                (dir / "server.out").string(), &port, &error);
    if (!server) return;
    client = ns.spawn(0, LOBBY_PYTHON,
                      {LOBBY_SERVER_PY, "client", "--url", url(), "--lobbies", lobbies, "--log",
                       (dir / "client.log").string()},
                      {}, (dir / "client.out").string(), &error);
    if (client && wait_for_text(dir / "client.out", "ready", 10000).find("ready") == std::string::npos)
      error = "the scripted client did not create its lobbies: " + read_text(dir / "client.out");
  }
  ~StandInLobbies() {
    for (PlatProcess* p : {client, server}) {
      if (!p) continue;
      plat_process_kill(p);
      plat_process_close(p);
    }
  }
  bool ok() const { return server && client && error.empty(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
};

// Where the player must click: the same views in this process at the
// player's window size, over a scripted table shaped as the player's
// adapter (slots 46 to 89 null) and answering as the adapter will. A step
// clicks an item (its shown text, or "##id"), erases the active field's
// text (End, then a Backspace for each character the model's field holds)
// or types a text. The steps come back as the player's LNG_SCRIPT commands.
struct UiStep {
  std::string click;
  std::string text;
  std::function<size_t(const LauncherModel*)> erase;
};

void shape_as_adapter(vor_test::ScriptedNetplay& np) {
  constexpr size_t first_null = offsetof(RecompLauncherCNetplayCallbacks, connecting) + sizeof np.table.connecting;
  std::memset(reinterpret_cast<char*>(&np.table) + first_null, 0, sizeof np.table - first_null);
}

// The script of steps, or "" with the reason in *failure; *size the
// window's size in this process. settings: the player's network settings
// file.
// more: anything the model needs besides (the Lobby page's own state).
std::string script_for(vor_test::ScriptedNetplay& np, const std::vector<UiStep>& steps, const std::string& settings,
                       std::string* failure, int* size_w, int* size_h,
                       const std::function<void(LauncherModel*)>& more = nullptr) {
  shape_as_adapter(np);
  // The views read and write the network settings file in the current folder.
  const fs::path kept = fs::current_path();
  const fs::path here = fs::temp_directory_path() / ("vor_shot_views_" + std::to_string(::getpid()));
  fs::remove_all(here);
  fs::create_directories(here / "saves/netplay");
  std::ofstream(here / "saves/netplay/network settings") << settings;
  fs::current_path(here);
  vor_test::ScriptedViews v("view:netplay;wait:40");
  v.waits = {40, 6, 8, 2, 8};
  v.d.frame_cap = 2000;
  v.d.setup = [&](LauncherModel* m) {
    m->profile = &launcher_profile_psx;
    m->offer_netplay = 1;
    m->netplay = &np.table;
    m->view = 3;
    // The player's demo disc is verified for netplay at start.
    m->rom_selected = 1;
    m->disc_verdict = 1;
    m->disc_netplay_ok = 1;
    std::snprintf(m->disc_fingerprint, sizeof m->disc_fingerprint, "%s", "ab");
    if (more) more(m);
  };
  for (const UiStep& s : steps)
    v.steps.push_back([&v, &s](LauncherModel* m) {
      if (!s.click.empty()) {
        const vor_test::RecordedItem* i = v.d.find(s.click);
        v.click_item(i ? i : v.find(s.click), s.click);
      } else if (s.erase) {
        v.key(ImGuiKey_End, "End", 4);
        for (size_t n = s.erase(m); n > 0; n--) v.key(ImGuiKey_Backspace, "Backspace");
      } else {
        v.type(s.text);
      }
    });
  bool finished = false;
  v.then = [&](LauncherModel*) {
    finished = true;
    *size_w = (int)ImGui::GetIO().DisplaySize.x, *size_h = (int)ImGui::GetIO().DisplaySize.y;
    return false;
  };
  v.run("1280x800", nullptr);
  fs::current_path(kept);
  fs::remove_all(here);
  *failure = v.failure;
  if (failure->empty() && !finished) *failure = "the views in this process ended early";
  return failure->empty() ? v.script : "";
}

// Player Name, opened for the empty name: its field clicked, the name
// typed, Save.
void name_steps(std::vector<UiStep>& steps, const char* name) {
  steps.push_back({"##player_name", "", nullptr});
  steps.push_back({"", name, nullptr});
  steps.push_back({"Save", "", nullptr});
}

// The game's name and version as the player's adapter gives them to the
// lobby server (the online client's version when the host gives none).
std::string game_identity_fields(const fs::path& player) {
  std::string name = "PSX";
  std::ifstream toml(player / "game.toml");
  for (std::string line; std::getline(toml, line);) {
    if (line.rfind("name = \"", 0) != 0) continue;
    name = line.substr(8, line.rfind('"') - 8);
    break;
  }
  return "\"game_name\":\"" + name + "\",\"game_version\":\"0.1.0\"";
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The stand-in server holds "Pals 🎮" (country DE) and a locked lobby, both
// hosted by the scripted client. The player, with the server's address in
// its network settings file, lists them: Player Name opens for the empty
// name, its field is clicked, a name typed and saved, and both rows show
// (golden: the names as the lobby font draws them, 🎮 in the monochrome
// font's form, "  [locked]" behind the second, no measured latency). Network
// Settings -> Save writes the file anew and lists again.
TEST(LauncherShot, the_players_netplay_page_lists_the_stand_in_servers_lobbies) {
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  vor_netns::Namespaces ns(1);
  ASSERT_TRUE(ns.usable()) << ns.why();
  TempPlayer player;
  const std::string game = game_identity_fields(player.dir);
  StandInLobbies lobbies(ns, player.dir,
                         "[{\"display_name\":\"Kai\",\"name\":\"Pals 🎮\",\"country\":\"DE\"," + game +
                             "},{\"display_name\":\"Uli\",\"name\":\"Night Owls\",\"password\":\"owl\"," + game + "}]");
  ASSERT_TRUE(lobbies.ok()) << lobbies.error;
  fs::create_directories(player.dir / "saves/netplay");
  const fs::path settings_file = player.dir / "saves/netplay/network settings";
  const std::string settings = "lobby_url=" + lobbies.url() + "\r\n";
  std::ofstream(settings_file) << settings;

  vor_test::ScriptedNetplay np;
  np.url = lobbies.url();
  np.connected = 1;
  np.lobbies = {vor_test::ScriptedNetplay::lobby("L0001", "Pals 🎮", 1, 2),
                vor_test::ScriptedNetplay::lobby("L0002", "Night Owls", 1, 2)};
  np.lobbies[1].has_password = 1;
  std::vector<UiStep> steps;
  name_steps(steps, "Ann");
  steps.push_back({"Network Settings", "", nullptr});
  steps.push_back({"Save", "", nullptr});
  std::string failure;
  int w = 0, h = 0;
  std::string script = script_for(np, steps, settings, &failure, &w, &h);
  ASSERT_TRUE(failure.empty()) << failure;
  std::string calls;
  for (const std::string& c : np.calls)
    if (c != "pump" && c.rfind("list_", 0) != 0) calls += "[" + c + "]";
  ASSERT_TRUE(np.called("set_player_name Ann")) << "the name was saved in this process: " << calls;
  ASSERT_EQ(np.count("set_lobby_url"), 2) << "the file's URL at the first visit, then Network Settings saved";
  // The rows are shot once the name is saved, before Network Settings opens.
  const fs::path shot = player.dir / "lobbies.png";
  const size_t settings_click = script.find(";click:", script.find(";text:") + 1);
  ASSERT_NE(settings_click, std::string::npos);
  const size_t after_save = script.find(";click:", settings_click + 1);
  ASSERT_NE(after_save, std::string::npos) << script;
  script.insert(after_save, ";wait:30;shot:" + shot.string());
  script += ";wait:30;quit";

  NsPlayer run(ns, 0, xvfb, player.dir, script);
  ASSERT_NE(run.process, nullptr) << run.error;
  const std::string text = run.finish(&failure);
  ASSERT_TRUE(failure.empty()) << failure;
  const std::string log = read_text(player.dir / "server.log");
  EXPECT_GE(count_of(log, "\"op\":\"list\""), 2) << "listed on arrival and after Save\n" << log;
  const std::string rewritten = read_text(settings_file);
  EXPECT_EQ(rewritten.rfind("lobby_url=" + lobbies.url() + "\npreferred_ip=", 0), 0u) << rewritten;
  EXPECT_NE(read_text(player.dir / "settings.toml").find("\"Ann\""), std::string::npos) << "the name is kept";

  Image actual;
  ASSERT_TRUE(load_png(shot.string(), actual)) << text;
  EXPECT_EQ(actual.w, w);
  EXPECT_EQ(actual.h, h);
  vor_test::expect_golden(actual, "netplay_player_lobbies");
}

// The pair of the LAN lobby tests: A ("Ann") hosts a "LAN/Direct IP Only"
// lobby at its pair address (the preferred address and port of its network
// settings file), B ("Bob") joins it with Join Direct at that address and
// port. The folders get the settings file; the scripts come from the views
// in this process.
struct LanPair {
  TempPlayer a{"a"}, b{"b"};
  std::string host_ip = vor_netns::Namespaces::address(0), port = "7790";
  std::string settings = "lobby_url=ws://127.0.0.1:9/ws\npreferred_ip=" + host_ip + "\npreferred_port=" + port + "\n";
  std::string host_script, guest_script, failure;
  LanPair() {
    for (const TempPlayer* p : {&a, &b}) {
      fs::create_directories(p->dir / "saves/netplay");
      std::ofstream(p->dir / "saves/netplay/network settings") << settings;
    }
    int w = 0, h = 0;
    vor_test::ScriptedNetplay host;
    RecompLauncherCNetplayLocalAddress pair{};
    std::snprintf(pair.address, sizeof pair.address, "%s", host_ip.c_str());
    host.addresses = {pair};
    std::vector<UiStep> host_steps;
    name_steps(host_steps, "Ann");
    host_steps.push_back({"Host Lobby", "", nullptr});
    host_steps.push_back({"LAN/Direct IP Only", "", nullptr});
    host_steps.push_back({"Create Lobby", "", nullptr});
    host_script = script_for(host, host_steps, settings, &failure, &w, &h);
    if (!failure.empty()) return;
    if (host.create_lan != 1 || host.create_endpoint != host_ip + ":" + port) {
      failure = "A's create: lan " + std::to_string(host.create_lan) + " at " + host.create_endpoint;
      return;
    }
    vor_test::ScriptedNetplay guest;
    std::vector<UiStep> guest_steps;
    name_steps(guest_steps, "Bob");
    guest_steps.push_back({"Join Direct", "", nullptr});
    // Both fields come filled (127.0.0.1 and 7777): erased, then typed.
    guest_steps.push_back({"Host IP", "", nullptr});
    guest_steps.push_back({"", "", [](const LauncherModel* m) { return std::strlen(m->np_direct_address); }});
    guest_steps.push_back({"", host_ip, nullptr});
    guest_steps.push_back({"Port", "", nullptr});
    guest_steps.push_back({"", "", [](const LauncherModel* m) { return std::strlen(m->np_direct_port); }});
    guest_steps.push_back({"", port, nullptr});
    guest_steps.push_back({"Join Direct##direct_join", "", nullptr});
    guest_script = script_for(guest, guest_steps, settings, &failure, &w, &h);
    if (failure.empty() && guest.join_id != "lan:" + host_ip + ":" + port) failure = "B's join id " + guest.join_id;
  }
};

// Two players in the namespace pair: A hosts a "LAN/Direct IP Only" lobby
// at its pair address (the preferred address and port of its network
// settings file), B joins it with Join Direct at that address and port.
// Both reach the Lobby page: the router shows it while the adapter says
// the player is in a lobby, and A's lobby state file names them both, B
// seated by A's lobby after B's join was accepted.
TEST(LauncherShot, two_players_meet_in_a_lan_lobby_through_host_lobby_and_join_direct) {
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  vor_netns::Namespaces ns(2);
  ASSERT_TRUE(ns.usable()) << ns.why();
  LanPair pair;
  ASSERT_TRUE(pair.failure.empty()) << pair.failure;
  const TempPlayer &a = pair.a, &b = pair.b;
  const std::string &host_ip = pair.host_ip, &port = pair.port, &host_script = pair.host_script,
                    &guest_script = pair.guest_script;
  std::string failure;
  // A hosts and stays in its lobby until the test ends it.
  NsPlayer host_run(ns, 0, xvfb, a.dir, host_script + ";wait:1000000");
  ASSERT_NE(host_run.process, nullptr) << host_run.error;
  const fs::path lobby_file = a.dir / "netplay_lan_lobby.txt";
  const std::string hosted = wait_for_text(lobby_file, "Ann", 60000);
  ASSERT_NE(hosted.find("Ann"), std::string::npos) << "A hosts no LAN lobby\n" << host_run.output();
  EXPECT_NE(hosted.find(host_ip + ":" + port), std::string::npos) << hosted;

  const fs::path guest_shot = b.dir / "guest.png";
  NsPlayer guest_run(ns, 1, xvfb, b.dir, guest_script + ";wait:60;shot:" + guest_shot.string() + ";quit");
  ASSERT_NE(guest_run.process, nullptr) << guest_run.error;
  const std::string seated = wait_for_text(lobby_file, "Bob", 60000);
  EXPECT_NE(seated.find("Bob"), std::string::npos) << "B was not seated in A's lobby\n"
                                                  << seated << "\n--- B:\n"
                                                  << guest_run.output() << "\n--- A:\n"
                                                  << host_run.output();
  guest_run.finish(&failure);
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(read_text(b.dir / "netplay_lan_lobby.txt"), "") << "B joined over the network, not through a file";
}

// The Lobby page's clicks in the player, laid out by the same views in this
// process over a lobby shaped as A's (LAN, A hosting with B seated): each
// step's ";click:x,y;wait:8" command in order.
std::vector<std::string> lobby_clicks(const LanPair& pair, const std::vector<std::string>& labels,
                                      std::string* failure) {
  vor_test::ScriptedLobby lobby;
  lobby.host = 1;
  lobby.members = {vor_test::ScriptedLobby::member(0, "Ann", 1, 1, 1, -1),
                   vor_test::ScriptedLobby::member(1, "Bob", 0, 0, 1, -1)};
  std::vector<UiStep> steps;
  for (const std::string& l : labels) steps.push_back({l, "", nullptr});
  int w = 0, h = 0;
  const std::string script = script_for(lobby, steps, pair.settings, failure, &w, &h, [&](LauncherModel* m) {
    m->lobby_joined_lan = 1;
    m->np_has_lobby_endpoint = 1;
    std::snprintf(m->np_lobby_endpoint, sizeof m->np_lobby_endpoint, "%s:%s", pair.host_ip.c_str(),
                  pair.port.c_str());
  });
  std::vector<std::string> clicks;
  for (size_t at = script.find(";click:"); at != std::string::npos;) {
    const size_t next = script.find(";click:", at + 1);
    clicks.push_back(script.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  if (failure->empty() && clicks.size() != labels.size()) *failure = "clicks: " + script;
  return clicks;
}

// The same pair on to the match: both Lobby pages show two seats,
// "  2 / 2 seated" and the BIOS line (goldens of host and guest); A opens
// Settings (the room's LAN address and port, the public address, the match
// settings; golden), closes it and presses PLAY, which the adapter's ready
// guest enables. Both leave the launcher with the agreed launch and start
// the demo over the LAN transport, A in seat 0 and B in seat 1.
TEST(LauncherShot, two_players_in_a_lan_lobby_go_from_the_lobby_page_to_the_match) {
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  vor_netns::Namespaces ns(2);
  ASSERT_TRUE(ns.usable()) << ns.why();
  LanPair pair;
  ASSERT_TRUE(pair.failure.empty()) << pair.failure;
  std::string failure;
  const std::vector<std::string> clicks = lobby_clicks(pair, {"Settings", "Close", "##lobby_play"}, &failure);
  ASSERT_TRUE(failure.empty()) << failure;

  const fs::path host_shot = pair.a.dir / "host_lobby.png", settings_shot = pair.a.dir / "host_settings.png",
                 guest_shot = pair.b.dir / "guest_lobby.png";
  // A waits in its lobby long enough for B to join (frames of at most 16 ms
  // wait each), then shoots, opens Settings, shoots, closes it and plays.
  const std::string host_tail = ";wait:1200;shot:" + host_shot.string() + clicks[0] + ";wait:30;shot:" +
                                settings_shot.string() + clicks[1] + clicks[2] + ";wait:1000000";
  NsPlayer host_run(ns, 0, xvfb, pair.a.dir, pair.host_script + host_tail);
  ASSERT_NE(host_run.process, nullptr) << host_run.error;
  const fs::path lobby_file = pair.a.dir / "netplay_lan_lobby.txt";
  ASSERT_NE(wait_for_text(lobby_file, "Ann", 60000).find("Ann"), std::string::npos)
      << "A hosts no LAN lobby\n" << host_run.output();
  NsPlayer guest_run(ns, 1, xvfb, pair.b.dir,
                     pair.guest_script + ";wait:200;shot:" + guest_shot.string() + ";wait:1000000");
  ASSERT_NE(guest_run.process, nullptr) << guest_run.error;

  // Both start the match.
  const std::string e = pair.host_ip + ":" + pair.port;
  const std::string host_out =
      wait_for_text(pair.a.dir / "run.out", "psx_netplay: started transport=lan slot=0 ", 180000);
  const std::string guest_out =
      wait_for_text(pair.b.dir / "run.out", "psx_netplay: started transport=lan slot=1 ", 60000);
  // The launch records as the sessions took them (seat, bind, peer).
  EXPECT_NE(host_out.find("psx_netplay: started transport=lan slot=0 "), std::string::npos) << host_out;
  EXPECT_NE(host_out.find(" bind=0.0.0.0:" + pair.port + " peer=\n"), std::string::npos) << host_out;
  EXPECT_NE(guest_out.find("psx_netplay: started transport=lan slot=1 "), std::string::npos) << guest_out;
  EXPECT_NE(guest_out.find(" bind=0.0.0.0:0 peer=" + e + "\n"), std::string::npos) << guest_out;
  host_run.end(0);
  guest_run.end(0);

  const std::pair<fs::path, const char*> shots[] = {
      {host_shot, "lobby_player_host"}, {settings_shot, "lobby_player_settings"}, {guest_shot, "lobby_player_guest"}};
  for (const auto& [file, golden] : shots) {
    Image actual;
    ASSERT_TRUE(load_png(file.string(), actual)) << golden << "\n" << host_out << "\n---\n" << guest_out;
    vor_test::expect_golden(actual, golden);
  }
}

}  // namespace
