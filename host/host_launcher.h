// The host's launcher hand-off: whether the launcher runs, the settings
// snapshot and the two records the launcher receives, the host callbacks it
// calls while open (BIOS, disc, memory card, disc conversion), and what the
// host does with the result. The record builders and the block readers are
// functions of their own: a return to the lobby runs the launcher again
// with them. Only host/ and tests/host/ include it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "launcher/recomp_launcher.h"
#include "psx-runtime/config/user_settings.h"

// ---- Host callbacks placed in the configuration record -----------------------------
extern "C" {
int zq_bios_verify(const char* path, RecompLauncherCBiosVerify* out);
int zq_disc_verify(const char* path, RecompLauncherCDiscVerify* out);
int zq_memcard_inspect(const char* path, RecompLauncherCMemcard* out);
// Converts a 2,448-byte-per-sector dump with tools/prepare_disc.py; the
// last two arguments (progress function, job handle) are ignored.
int zq_prepare_disc(const char* source, char* out, int out_capacity, char* error, int error_capacity,
                    RecompLauncherCProgressFn progress, void* job);
}

namespace vor_host {

// "(USA)", "(Europe)", "(Japan)" or "" from a boot serial.
std::string region_label_from_serial(const std::string& serial);

// What the lobby adapter and the callbacks read of the game: set when the
// records are built.
struct LauncherAdapterValues {
  std::string expected_serial;  // the game id
  uint32_t expected_crc = 0;    // image CRC-32 from game.toml
  bool has_crc = false;
  std::string argv0;
  int32_t game_players = 2;
  bool netplay_available = false;  // the game has exactly two players
  std::string netplay_game_name = "PSX";
  bool multitap_analog = true;
  // the last verified disc's fingerprint and its netplay verdict
  std::string session_disc_fp;
  bool session_netplay_disc_ok = false;
};
LauncherAdapterValues& launcher_adapter_values();

// The settings snapshot: settings.toml as it is on disk with the values the
// host carries laid over it, so keys the block does not carry keep theirs.
struct LauncherSnapshot {
  TarvelV4::UserSettings s;
  bool renderer_from_file = false;  // settings.toml chose the renderer
};

// Everything one launcher call receives; the configuration record points
// into this record, which must outlive the call.
struct LauncherRecords {
  LauncherSnapshot snapshot;
  RecompLauncherCSettings block{};
  RecompLauncherCConfig config{};
  std::string title;
  std::string initial_disc;  // the game file handed to the launcher
  bool bios_offered = false;
  bool bios_ready = false;
  std::string game_name, region, config_ini, keybinds_ini, icon;
  std::vector<std::string> language_names;
  std::vector<const char*> language_labels;
  std::vector<std::string> roster_paths;
  std::vector<RecompLauncherCDisc> roster;
};

// Step 1: the launcher runs when asked for, else unless something skips it.
bool launcher_should_run(const StartupValues& values);
// Steps 2 to 4: the snapshot and the initial disc.
void launcher_build_snapshot(const StartupValues& values, LauncherRecords& records);
// Step 5: the settings block from the snapshot.
void launcher_fill_settings_block(LauncherRecords& records);
// Step 6: the configuration record and the adapter values.
void launcher_fill_config(LauncherRecords& records);
// Step 7: the BIOS and disc checks behind first_run_setup, then the setup host.
void launcher_setup_checks(LauncherRecords& records);

// The lobby adapter's values and BIOS lookups from the host, before each
// launcher run.
void launcher_install_lobby_adapter(const LauncherRecords& records);

// Step 10's readers of the returned block into the snapshot and the host.
void launcher_read_devices(const RecompLauncherCSettings& block, LauncherSnapshot& snapshot);
void launcher_read_cards_and_multitap(const RecompLauncherCSettings& block, LauncherSnapshot& snapshot);
void launcher_read_language(const RecompLauncherCSettings& block, LauncherSnapshot& snapshot);
// The netplay launch block: the lobby's match settings, the session BIOS and
// the netplay parameter block. Returns an exit code when the launch cannot
// go on, else -1. A rematch words its session-BIOS lines as one.
int launcher_read_netplay_launch(RecompLauncherCSettings& block, LauncherSnapshot& snapshot, StartupValues& values,
                                 bool rematch = false);

// The whole hand-off: -1 to go on to the sessions, else the exit code.
int host_launcher_run(StartupValues& values);

// After a match ended in a return to the lobby (the session torn down): the
// launcher again, open on the lobby, and its result applied for the next
// session. -1 to start the rematch, else the exit code.
int host_launcher_return_to_lobby(StartupValues& values);

}  // namespace vor_host
