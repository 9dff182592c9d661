// From a lobby to a netplay session and back: two players, each the host
// program with a scripted launcher on the demo disc, headless, in two
// network namespaces joined by a veth pair. The host creates a LAN lobby,
// the guest joins its "lan:" row, both sessions run; the host asks for the
// lobby, both tear down and see the launcher again with the lobby held, a
// rematch runs, and the third launcher run closes: the lobby is left and
// both exit with 0. Needs root for the namespaces (CI runs as root).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file.h"
#include "platform/platform.h"
#include "tests/cdrom/disc_fixtures.h"
#include "tests/support/netns.h"

namespace {

namespace fs = std::filesystem;

// A player's folder: the demo's game.toml, EXE and disc beside the built-in
// BIOS, and the scripted player under the shipped program's name (settings,
// bios.cfg and disc.cfg live beside the executable).
fs::path make_home(const fs::path& root, const char* name) {
  const fs::path home = root / name;
  const fs::path player_folder = std::string(VOR_BINARY_DIR) + "/host";
  fs::create_directories(home / "bios");
  fs::create_directories(home / "cards");
  fs::copy_file(player_folder / "bios/openbios.bin", home / "bios/openbios.bin");
  for (const char* item : {"game.toml", ".gitignore", "DEMO.EXE", "disc"})
    fs::copy(player_folder / item, home / item, fs::copy_options::recursive);
  std::error_code ec;
  fs::create_hard_link(LOBBY_PLAYER_EXE, home / "Varoth_Orvane_Recompiled", ec);
  if (ec) fs::copy_file(LOBBY_PLAYER_EXE, home / "Varoth_Orvane_Recompiled");
  return home;
}

struct Player {
  PlatProcess* process = nullptr;
  fs::path out;
  int code = -1;
  bool done = false;
  std::string text() const {
    std::string t;
    plat_file_read_string(out.string(), 1 << 24, t);
    return t;
  }
};

// The lines appear in this order in text.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing after offset " << at << ": " << line << "\n" << text;
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

// Both players to the end (at most 400 s), each in its namespace.
struct Pair {
  Player runs[2];
  std::string host, guest;
};
// A mods package enabled by default whose plugin, once activated, selects
// 8x load acceleration (the player prints its choice).
const char* const kFastLoadingManifest =
    "format_version = 6\nid = \"psx.enhancement.fast-loading\"\nversion = \"1.0.0\"\n"
    "name = \"psx.enhancement.fast-loading\"\n[[target]]\ngame_id = \"*\"\n"
    "[[feature]]\nid = \"fast-loading\"\nname = \"Feature fast-loading\"\ndefault_enabled = true\n"
    "[[option]]\nfeature = \"fast-loading\"\nid = \"multiplier\"\nlabel = \"multiplier\"\ntype = \"choice\"\n"
    "default = \"8\"\nchoice = [{value = \"8\", label = \"multiplier\"}]\n"
    "[[plugin]]\nfeature = \"fast-loading\"\nid = \"psx.fast-loading\"\n";

// With host_only, the guest is ended once the host has; with host_mods, the
// host's folder holds the fast-loading package.
void run_pair(const vor_netns::Namespaces& ns, const disc_fixtures::TempDir& dir,
              const std::vector<std::string>& extra_env, Pair& pair, bool host_only = false, bool host_mods = false) {
  Player* runs = pair.runs;
  const char* roles[2] = {"host", "guest"};
  for (int side = 0; side < 2; side++) {
    const fs::path home = make_home(dir.path, roles[side]);
    if (side == 0 && host_mods) {
      const fs::path package = home / "mods/installed/psx.enhancement.fast-loading/1.0.0";
      fs::create_directories(package);
      disc_fixtures::write_file(package / "manifest.toml", std::string(kFastLoadingManifest));
    }
    runs[side].out = dir.path / (std::string(roles[side]) + ".out");
    std::vector<std::string> env = {"VOR_LP_HOME=" + home.string(), std::string("VOR_LP_ROLE=") + roles[side],
                                    "VOR_LP_TICKS=150", "SDL_VIDEO_DRIVER=dummy",
                                    "SDL_AUDIO_DRIVER=dummy"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::string err;
    // One open file for both streams, so their lines keep their order.
    runs[side].process = ns.spawn(side, "/bin/sh", {"-c", "exec \"$0\" 2>&1", (home / "Varoth_Orvane_Recompiled").string()},
                                  env, runs[side].out.string(), &err);
    ASSERT_NE(runs[side].process, nullptr) << err;
  }
  const uint64_t until = plat_mono_ms() + 400000;
  while (plat_mono_ms() < until && !(runs[0].done && (host_only || runs[1].done))) {
    for (int i = 0; i < 2; i++)
      if (!runs[i].done && plat_process_wait(runs[i].process, 100, &runs[i].code) == 1) runs[i].done = true;
  }
  for (int i = 0; i < 2; i++) {
    if (!runs[i].done) plat_process_kill(runs[i].process);
    plat_process_close(runs[i].process);
  }
  pair.host = runs[0].text();
  pair.guest = runs[1].text();
  if (std::getenv("VOR_LP_SHOW")) std::printf("HOST\n%s\nGUEST\n%s\n", pair.host.c_str(), pair.guest.c_str());
  ASSERT_TRUE(runs[0].done && (host_only || runs[1].done)) << "a player did not end in time\nHOST\n"
                                            << pair.host << "\nGUEST\n"
                                            << pair.guest;
}

TEST(HostLobbyMatch, lan_lobby_to_a_match_back_to_the_lobby_for_a_rematch_and_closed) {
  vor_netns::Namespaces ns(2);
  ASSERT_TRUE(ns.usable()) << ns.why();
  disc_fixtures::TempDir dir;
  Pair pair;
  run_pair(ns, dir, {"VOR_LP_KIND=lan", "VOR_LP_PLAYS=2"}, pair);
  if (HasFatalFailure()) return;
  const Player* runs = pair.runs;
  const std::string& host = pair.host;
  const std::string& guest = pair.guest;
  const std::string e = vor_netns::Namespaces::address(0) + ":7777";
  EXPECT_TRUE(in_order(host, {
                                 "LP run 1 start_in_lobby=0",
                                 "LP create rc=0 endpoint=0.0.0.0:7777\n",
                                 "LP start rc=0\n",
                                 "LP launch filled=1 slot=0 bind=0.0.0.0:7777 peer= mask=3 count=2 ",
                                 "tarvel: launcher netplay slot=0 slots=2 mask=0x3 bind=0.0.0.0:7777 peer= ",
                                 "psx_netplay: started transport=lan slot=0 ",
                                 "LP asking for the lobby at tick 150\n",
                                 "LP run 2 start_in_lobby=1 view=3 lobby_endpoint=0.0.0.0:7777 table=1\n",
                                 "LP run 2 in_lobby=1 is_host=1 members=2 launch_pending=0\n",
                                 "LP start rc=0\n",
                                 "LP launch filled=1 slot=0 bind=0.0.0.0:7777 peer= mask=3 count=2 ",
                                 "tarvel: rematch from lobby (netplay=1)\n",
                                 "tarvel runtime: loading BIOS from " + (dir.path / "host/bios/openbios.bin").string() +
                                     " (rematch)\n",
                                 "psx_netplay: started transport=lan slot=0 ",
                                 "LP asking for the lobby at tick 150\n",
                                 "LP run 3 closes\n",
                                 "LP exit rc=0\n",
                             }));
  EXPECT_TRUE(in_order(guest, {
                                  "LP join id=lan:" + e + " rc=0",
                                  "LP launch filled=1 slot=1 bind=0.0.0.0:0 peer=" + e + " mask=3 count=2 ",
                                  "tarvel: launcher netplay slot=1 slots=2 mask=0x3 bind=0.0.0.0:0 peer=" + e,
                                  "psx_netplay: started transport=lan slot=1 ",
                                  "tarvel: netplay ended (netplay_peer_disconnect) — returning to lobby\n",
                                  "LP run 2 start_in_lobby=1 view=3",
                                  "LP run 2 in_lobby=1 is_host=0 members=2 launch_pending=0\n",
                                  "LP launch filled=1 slot=1 bind=0.0.0.0:0 peer=" + e,
                                  "tarvel: rematch from lobby (netplay=1)\n",
                                  " (rematch)\n",
                                  "psx_netplay: started transport=lan slot=1 ",
                                  "LP run 3 closes\n",
                                  "LP exit rc=0\n",
                              }));
  EXPECT_EQ(runs[0].code, 0) << host;
  EXPECT_EQ(runs[1].code, 0) << guest;
  EXPECT_FALSE(fs::exists(dir.path / "host" / "netplay_lan_lobby.txt")) << "the host left its lobby";
  // The rematch's choices were kept: hot-key 50 is not a code and became its
  // default, 105 and 2000 stay; rewind was switched; no BIOS of its own.
  std::string settings;
  plat_file_read_string((dir.path / "host/settings.toml").string(), 1 << 20, settings);
  EXPECT_NE(settings.find("rewind_pad = 1272\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("save_state_menu_pad = 105\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("fast_forward_pad = 2000\n"), std::string::npos) << settings;
  const bool rewind_now = host.find("LP run 2 rewind 0 -> 1\n") != std::string::npos;
  EXPECT_TRUE(rewind_now || host.find("LP run 2 rewind 1 -> 0\n") != std::string::npos) << host;
  EXPECT_NE(settings.find(std::string("rewind            = ") + (rewind_now ? "true\n" : "false\n")),
            std::string::npos)
      << settings;
  std::string bios_cfg;
  plat_file_read_string((dir.path / "host/bios.cfg").string(), 1 << 20, bios_cfg);
  EXPECT_EQ(bios_cfg, "\n");
}

// A return asked for while the start barrier waits never runs the guest
// code: the host goes straight back to the lobby, and its next launcher run
// closes. (The guest, still at its own barrier, would follow after the
// barrier's 90 s without a running session; it is ended here.)
TEST(HostLobbyMatch, a_return_at_the_start_barrier_skips_the_guest_code) {
  vor_netns::Namespaces ns(2);
  ASSERT_TRUE(ns.usable()) << ns.why();
  disc_fixtures::TempDir dir;
  Pair pair;
  run_pair(ns, dir, {"VOR_LP_KIND=lan", "VOR_LP_PLAYS=1", "VOR_LP_BARRIER_RETURN=1"}, pair, true);
  if (HasFatalFailure()) return;
  const std::string& host = pair.host;
  EXPECT_TRUE(in_order(host, {"psx_netplay: started transport=lan slot=0 ",
                              "tarvel: netplay waiting for peer START + tick-0 admit…\n",
                              "LP asking for the lobby at the start barrier\n",
                              "LP run 2 start_in_lobby=1 view=3 lobby_endpoint=0.0.0.0:7777 table=1\n",
                              "LP run 2 closes\n", "LP exit rc=0\n"}));
  EXPECT_EQ(host.find("tarvel: netplay lockstep armed"), std::string::npos) << host;
  EXPECT_EQ(host.find("tarvel runtime: execution completed"), std::string::npos) << host;
  EXPECT_EQ(pair.runs[0].code, 0) << host;
}

// Play after leaving the lobby: the next session is an offline one, not a
// netplay session on the last match's endpoints, and its mods start as a
// first offline session's do: the match ran without them, the offline
// session activates their plugins.
TEST(HostLobbyMatch, play_after_leaving_the_lobby_runs_the_next_session_offline) {
  vor_netns::Namespaces ns(2);
  ASSERT_TRUE(ns.usable()) << ns.why();
  disc_fixtures::TempDir dir;
  Pair pair;
  run_pair(ns, dir, {"VOR_LP_KIND=lan", "VOR_LP_PLAYS=2", "VOR_LP_REMATCH_OFFLINE=1"}, pair, true, true);
  if (HasFatalFailure()) return;
  const std::string& host = pair.host;
  const std::string kPluginChoice = "tarvel: mod selected 8x load acceleration";
  EXPECT_TRUE(in_order(host, {"psx_netplay: started transport=lan slot=0 ", "LP asking for the lobby at tick 150\n",
                              "LP run 2 leaves and plays offline\n", kPluginChoice,
                              "tarvel: rematch from lobby (netplay=0)\n", " (rematch)\n",
                              "tarvel runtime: execution completed", "LP exit rc=0\n"}));
  const std::string second = host.substr(host.find("LP run 2 "));
  EXPECT_EQ(second.find("psx_netplay: started"), std::string::npos) << second;
  EXPECT_EQ(host.substr(0, host.find("LP run 2 ")).find(kPluginChoice), std::string::npos) << "the match had no mods";
  EXPECT_EQ(pair.runs[0].code, 0) << host;
  EXPECT_FALSE(fs::exists(dir.path / "host" / "netplay_lan_lobby.txt")) << "the lobby was left";
}

// The online lobby through the stand-in lobby server in the host's
// namespace: create, join, automatic ready, start; both launch records come
// from the join state and the match settings, both sessions run, and the
// rematch finds the lobby with ready cleared.
TEST(HostLobbyMatch, online_lobby_to_a_match_and_a_rematch) {
  vor_netns::Namespaces ns(2);
  ASSERT_TRUE(ns.usable()) << ns.why();
  disc_fixtures::TempDir dir;
  const fs::path server_out = dir.path / "server.out", server_log = dir.path / "server.log";
  std::string err;
  int port = 0;
  PlatProcess* server = ns.spawn_listening(
      0, LOBBY_PYTHON, {LOBBY_SERVER_PY, "lobby", "--listen", vor_netns::Namespaces::address(0), "--log",
                        server_log.string()},
      server_out.string(), &port, &err);
  ASSERT_NE(server, nullptr) << err;
  const std::string url = "ws://" + vor_netns::Namespaces::address(0) + ":" + std::to_string(port);
  Pair pair;
  run_pair(ns, dir, {"VOR_LP_KIND=online", "VOR_LP_PLAYS=2", "VOR_LP_URL=" + url}, pair);
  plat_process_kill(server);
  plat_process_close(server);
  if (HasFatalFailure()) return;
  const std::string& host = pair.host;
  const std::string& guest = pair.guest;
  const std::string a = vor_netns::Namespaces::address(0), b = vor_netns::Namespaces::address(1);
  const std::string host_launch = "LP launch filled=1 slot=0 bind=0.0.0.0:7777 peer=" + b +
                                  ":7778 mask=3 count=2 session=";
  const std::string guest_launch = "LP launch filled=1 slot=1 bind=0.0.0.0:7778 peer=" + a +
                                   ":7777 mask=3 count=2 session=";
  EXPECT_TRUE(in_order(host, {"LP create rc=0 endpoint=0.0.0.0:7777\n", "tarvel: lobby settled session BIOS = openbios\n",
                              "LP start rc=0\n", host_launch, "delay=2 prediction=4 rollback=1 relay=0\n",
                              "psx_netplay: started transport=lan slot=0 ", "LP asking for the lobby at tick 150\n",
                              "LP run 2 start_in_lobby=1 view=3 lobby_endpoint=- table=1\n",
                              "LP run 2 in_lobby=1 is_host=1 members=2 launch_pending=0\n", "LP start rc=0\n",
                              host_launch, "tarvel: rematch from lobby (netplay=1)\n",
                              "psx_netplay: started transport=lan slot=0 ", "LP run 3 closes\n", "LP exit rc=0\n"}));
  EXPECT_TRUE(in_order(guest, {"LP join id=", guest_launch, "delay=2 prediction=4 rollback=1 relay=0\n",
                               "tarvel: netplay session BIOS = OpenBIOS (match only; preference unchanged)\n",
                               "psx_netplay: started transport=lan slot=1 ",
                               "LP run 2 in_lobby=1 is_host=0 members=2 launch_pending=0\n", guest_launch,
                               "tarvel: rematch session BIOS = OpenBIOS (preference unchanged)\n",
                               "tarvel: rematch from lobby (netplay=1)\n", "psx_netplay: started transport=lan slot=1 ",
                               "LP run 3 closes\n", "LP exit rc=0\n"}));
  EXPECT_EQ(pair.runs[0].code, 0) << host;
  EXPECT_EQ(pair.runs[1].code, 0) << guest;
  // The guest's ready was sent by its pump alone, and cleared between the matches.
  std::string log;
  plat_file_read_string(server_log.string(), 1 << 24, log);
  EXPECT_TRUE(in_order(log, {"\"op\":\"set_ready\",\"ready\":true", "\"op\":\"start\"",
                             "\"op\":\"set_ready\",\"ready\":false", "\"op\":\"set_ready\",\"ready\":true",
                             "\"op\":\"start\"", "\"op\":\"leave\""}));
}

}  // namespace
