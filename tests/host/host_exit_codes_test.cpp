// The player started as a child process (argument vector, bounded wait): the
// exit code and the message of every start-up failure path, exit code 0 for
// the built-in default, hostile files named by a game.toml, a damaged disc,
// a run ended by an unknown dispatch, a frozen guest, and the built player
// folder run from a moved copy.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/cdrom/disc_fixtures.h"
#include "tests/support/fifo_trap.h"

namespace {

namespace fs = std::filesystem;
using disc_fixtures::Bytes;
using disc_fixtures::TempDir;
using disc_fixtures::write_file;

const std::string kPlayerFolder = std::string(VOR_BINARY_DIR) + "/host";
const std::string kPlayer = kPlayerFolder + "/Varoth_Orvane_Recompiled";

// A PS-X EXE of the given code at 0x80010000 (one 2,048-byte page).
Bytes exe_of(const std::vector<uint32_t>& code) {
  Bytes b(4096, 0);
  std::memcpy(b.data(), "PS-X EXE", 8);
  const auto put = [&b](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  put(0x10, 0x80010000u);  // entry
  put(0x18, 0x80010000u);  // load address
  put(0x1C, 2048);         // text size
  put(0x30, 0x801FFF00u);  // stack
  for (size_t i = 0; i < code.size(); i++) put(0x800 + 4 * i, code[i]);
  return b;
}

// A folder with a game.toml (exe FIX.EXE, load address and text size given)
// and its disc fixture.iso, whose SYSTEM.CNF boots the given EXE; ".git"
// makes the folder the project root its paths are relative to.
bool make_game(const fs::path& folder, const Bytes& boot_exe, std::string* error) {
  const Bytes iso = disc_fixtures::make_iso(
      folder, {{"SYSTEM.CNF", "BOOT = cdrom:\\SLUS_012.34;1\r\n"}, {"SLUS_012.34", std::string(boot_exe.begin(), boot_exe.end())}},
      "FIXTURE", error);
  if (iso.empty()) return false;
  write_file(folder / "fixture.iso", iso);
  write_file(folder / "game.toml", "[game]\nname = \"Fixture\"\nid = \"SLUS-01234\"\nexe = \"FIX.EXE\"\n"
                                   "load_address = \"80010000\"\ntext_size = \"1000\"\ndisc = \"fixture.iso\"\n"
                                   "[recompiler]\nseeds = \"s.txt\"\n");
  write_file(folder / ".git", "x");
  return true;
}

std::string read_text(const fs::path& p) {
  const Bytes b = disc_fixtures::read_file(p);
  return std::string(b.begin(), b.end());
}

// Copies the player with what it needs beside it (libraries, and the BIOS
// when asked) into folder.
void copy_player(const fs::path& folder, bool with_bios) {
  fs::create_directories(folder);
  fs::copy_file(kPlayer, folder / "Varoth_Orvane_Recompiled", fs::copy_options::overwrite_existing);
  fs::copy(kPlayerFolder + "/lib", folder / "lib",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
  if (with_bios) {
    fs::create_directories(folder / "bios");
    fs::copy_file(kPlayerFolder + "/bios/openbios.bin", folder / "bios/openbios.bin",
                  fs::copy_options::overwrite_existing);
  }
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;  // after the program; "@" is replaced by the fixture folder
  int exit_code;
  std::vector<std::string> messages;
  const char* cwd = nullptr;              // under the fixture folder; null: the player's folder
  std::vector<std::string> report = {};   // texts psx_last_run_report.json there must hold
};

TEST(HostExitCodes, every_failure_path_and_the_default_run) {
  TempDir dir;
  write_file(dir / "bad.toml", "[game]\nname = \"x\"\nexe = \n");
  write_file(dir / "noise.bin", disc_fixtures::Bytes(4096, 0x11));
  write_file(dir / "plain-file", "x");
  write_file(dir / "game.toml", "[game]\nname = \"Fixture\"\nexe = \"FIX.EXE\"\nload_address = \"80010000\"\n"
                                 "text_size = \"1000\"\n[recompiler]\nseeds = \"s.txt\"\n");
  write_file(dir / ".git", "x");
  std::string error;
  const disc_fixtures::Bytes iso = disc_fixtures::make_iso(
      dir.path, {{"SYSTEM.CNF", "BOOT = cdrom:\\SLUS_012.34;1\r\n"}, {"SLUS_012.34", std::string(6000, 'e')}},
      "FIXTURE", &error);
  ASSERT_FALSE(iso.empty()) << error;
  write_file(dir / "disc/fixture.iso", iso);
  write_file(dir / "disc/game.toml", "[game]\nname = \"Fixture\"\nid = \"SLUS-01234\"\nexe = \"FIX.EXE\"\n"
                                      "load_address = \"80010000\"\ntext_size = \"1000\"\ndisc = \"fixture.iso\"\n"
                                      "[recompiler]\nseeds = \"s.txt\"\n[runtime]\ndisc_speed = \"2x\"\n");
  write_file(dir / "disc/.git", "x");
  write_file(dir / "closed/game.toml", "[game]\nname = \"Closed\"\nexe = \"C.EXE\"\nload_address = \"80010000\"\n"
                                        "text_size = \"1000\"\n[recompiler]\nseeds = \"s\"\n[runtime]\nopenbios = false\n");
  // Hostile local EXEs: a FIFO and a 3 GB (sparse) file; the disc's own EXE
  // guards the text instead.
  const Bytes ends = exe_of({0x03E00008u, 0});  // jr ra; nop: back to the BIOS, which ends the run
  for (const char* game : {"fifo", "huge", "cut", "unknown"}) {
    // lui t0, 0xBFC7; ori t0, 0xFF00; jr t0; nop: a jump to ROM with no code
    const Bytes boot = std::string(game) == "unknown" ? exe_of({0x3C08BFC7u, 0x3508FF00u, 0x01000008u, 0}) : ends;
    ASSERT_TRUE(make_game(dir / game, boot, &error)) << error;
  }
  write_file(dir / "huge/FIX.EXE", "PS-X EXE");
  fs::resize_file(dir / "huge/FIX.EXE", 3ull << 30);
  // A track file cut inside a sector.
  const Bytes whole = disc_fixtures::read_file(dir / "cut/fixture.iso");
  write_file(dir / "cut/fixture.iso", Bytes(whole.begin(), whole.end() - 100));
  const ExitCase cases[] = {
      {"built-in default: the demo game",
       {"--headless"},
       0,
       {"tarvel: loaded game config " VOR_BINARY_DIR "/host/game.toml (Varoth Orvane Demo, VORD-00001)",
        "tarvel runtime: execution completed, PC=0x00000000"}},
      {"game configuration with its disc: the boot executable guards the text",
       {"--headless", "--game", "@/disc/game.toml"}, 0,
       {"tarvel: disc region NTSC-U (serial SLUS-01234)", "tarvel: text image guard armed (0x00010000..0x00010F70, disc",
        "tarvel: disc speed divisor=2 (applied post-BIOS, instant budget ", "tarvel runtime: execution completed"}},
      {"game that does not allow the built-in BIOS", {"--headless", "--game", "@/closed/game.toml"}, 1,
       {"tarvel: headless — cannot prompt for", "tarvel: no BIOS selected; exiting."}},
      {"unreadable game.toml", {"--headless", "--game", "@/bad.toml"}, 1,
       {"tarvel: failed to load --game @/bad.toml: "}},
      {"missing game.toml named with --game", {"--headless", "--game", "@/none.toml"}, 1,
       {"tarvel: failed to load --game @/none.toml: "}},
      {"missing bundled BIOS", {"--headless"}, 1,
       {"Bundled BIOS Missing: This build ships its own BIOS", "tarvel: no BIOS selected; exiting."}},
      {"bad disc with a game configuration", {"--headless", "--game", "@/game.toml", "--disc", "@/missing.cue"}, 1,
       {"Disc Image Not Found: ", "tarvel: no disc image selected; exiting."}},
      {"game configuration without any disc", {"--headless", "--game", "@/game.toml"}, 1,
       {"tarvel: headless — cannot prompt for", "tarvel: no disc image selected; exiting."}},
      {"memory-card folder that cannot be made", {"--headless", "--memcard-dir", "@/plain-file/cards"}, 1,
       {"tarvel: cannot create --memcard-dir @/plain-file/cards: "}},
      {"netplay without a verified disc (built-in BIOS, no game, no disc)", {"--headless", "--netplay"}, 1,
       {"tarvel: netplay refused — no verified disc TOC fingerprint"}},
      {"game.toml naming a FIFO as its EXE", {"--headless", "--game", "@/fifo/game.toml"}, 0,
       {"tarvel: local EXE @/fifo/FIX.EXE not used for the text image guard (not a regular file)",
        "tarvel: text image guard armed (0x00010000..0x00010800, disc", "tarvel runtime: execution completed"}},
      {"game.toml naming a 3 GB EXE", {"--headless", "--game", "@/huge/game.toml"}, 0,
       {"tarvel: local EXE @/huge/FIX.EXE not used for the text image guard (too large)",
        "tarvel: text image guard armed (0x00010000..0x00010800, disc", "tarvel runtime: execution completed"}},
      {"disc image cut inside a sector", {"--headless", "--game", "@/cut/game.toml"}, 0,
       {"tarvel: WARNING: the disc image is damaged: @/cut/fixture.iso ends inside a sector",
        "tarvel: text image guard armed (0x00010000..0x00010800, disc", "tarvel runtime: execution completed"}},
      {"run ended by an unknown dispatch", {"--headless", "--game", "@/unknown/game.toml"}, 1,
       {"FAIL-FAST unknown dispatch: addr=0xBFC7FF00"}, "unknown",
       {"\"reason\": \"FAIL-FAST unknown dispatch: addr=0xBFC7FF00",
        "\"unknown_dispatch_tail\": {\n    \"total\": 1,",
        "\"entries\": [{\"seq\":0,\"addr\":\"0xBFC7FF00\",\"phys\":\"0x1FC7FF00\""}},
      {"no display and no --headless", {"--game", "@/cut/game.toml"}, 1,
       {"tarvel: no display was found, so the game window cannot open", "tarvel: run with --headless"}},
  };
  const std::string here = dir.path.string();
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    // Without a display: the player started with DISPLAY and WAYLAND_DISPLAY
    // taken out of its environment.
    const bool no_display = name.rfind("no display", 0) == 0;
    std::vector<std::string> words;
    if (no_display) words = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    const size_t player_word = words.size();
    words.push_back(kPlayer);
    for (std::string a : c.args) {
      if (a[0] == '@') a = here + a.substr(1);
      words.push_back(a);
    }
    // The missing-BIOS case runs the player from a copy beside no bios/
    // folder; the netplay case from a copy with the BIOS but no game.toml
    // (its own install tree, so the fixture's game.toml above is not found).
    std::string cwd = c.cwd ? (dir / c.cwd).string() : kPlayerFolder;
    const bool alone = name == "missing bundled BIOS";
    const bool bare = name.rfind("netplay without", 0) == 0;
    if (alone || bare) {
      const fs::path folder = dir / (alone ? "alone" : "bare");
      copy_player(folder, bare);
      if (bare) write_file(folder / ".git", "x");
      words[player_word] = (folder / "Varoth_Orvane_Recompiled").string();
      cwd = folder.string();
    }
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    // The FIFO the game.toml names: should the player wait on it, the trap
    // opens its other end and the case fails instead of hanging.
    std::unique_ptr<test_support::FifoTrap> fifo;
    if (name == "game.toml naming a FIFO as its EXE") {
      fifo = std::make_unique<test_support::FifoTrap>(dir / "fifo/FIX.EXE", std::chrono::seconds(30));
      ASSERT_TRUE(fifo->made());
    }
    static char out[1 << 16];
    int code = -1;
    const int rc = plat_run_capture(argv.data(), cwd.c_str(), 120000, &code, out, sizeof out);
    ASSERT_EQ(rc, 1) << out;
    EXPECT_EQ(code, c.exit_code) << out;
    for (std::string m : c.messages) {
      const size_t at = m.find('@');
      if (at != std::string::npos) m = m.substr(0, at) + here + m.substr(at + 1);
      EXPECT_NE(std::string(out).find(m), std::string::npos) << m << "\n---\n" << out;
    }
    if (fifo) {
      fifo->disarm();
      EXPECT_FALSE(fifo->tripped()) << "the player waited on the FIFO named by game.toml";
    }
    if (!c.report.empty()) {
      const std::string report = read_text(fs::path(cwd) / "psx_last_run_report.json");
      for (const std::string& m : c.report) EXPECT_NE(report.find(m), std::string::npos) << m << "\n---\n" << report;
    }
  }
}

// A guest that never gets anywhere (an endless jump loop): the watchdog the
// session starts rewrites the heartbeat file and writes a freeze dump; the
// player is killed once the dump is there.
TEST(HostExitCodes, frozen_guest_leaves_a_heartbeat_and_a_freeze_dump) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_game(dir / "frozen", exe_of({0x08004000u, 0}), &error)) << error;  // j 0x80010000; nop
  const std::string game = (dir / "frozen/game.toml").string();
  const char* argv[] = {kPlayer.c_str(), "--headless", "--game", game.c_str(), nullptr};
  const std::string cwd = (dir / "frozen").string();
  PlatSpawnOptions options{};
  options.cwd = cwd.c_str();
  options.stdout_path = "/dev/null";
  options.stderr_path = "/dev/null";
  options.stdin_null = 1;
  char err[256] = "";
  PlatProcess* player = plat_spawn(argv, &options, err, sizeof err);
  ASSERT_NE(player, nullptr) << err;
  // The dump of the hard freeze (a slow-frames one may come first).
  auto hard_freeze_dump = [&]() -> std::string {
    for (const auto& e : fs::directory_iterator(dir / "frozen")) {
      const std::string name = e.path().filename().string();
      if (name.rfind("psx_freeze_dump_psx-runtime_", 0) != 0 || e.path().extension() != ".json") continue;
      const std::string text = read_text(e.path());
      if (text.find("\"wedge_kind_name\": \"hard_freeze\"") != std::string::npos) return text;
    }
    return {};
  };
  std::string dump;
  bool exited = false;
  for (int waited = 0; waited < 60000 && dump.empty() && !exited; waited += 100) {
    int code = 0;
    exited = plat_process_wait(player, 100, &code) == 1;
    dump = hard_freeze_dump();
  }
  EXPECT_FALSE(exited) << "the frozen guest ended";
  plat_process_wait(player, 300, nullptr);  // a few more ticks of the heartbeat
  plat_process_kill(player);
  plat_process_close(player);
  ASSERT_FALSE(dump.empty()) << "no hard-freeze dump in " << cwd;
  EXPECT_NE(dump.find("\"heartbeat_ring\": ["), std::string::npos) << dump.substr(0, 2000);
  const std::string heartbeat = read_text(dir / "frozen/psx_freeze_heartbeat.json");
  EXPECT_NE(heartbeat.find("\"backend\":\"psx-runtime\""), std::string::npos) << heartbeat.substr(0, 500);
  EXPECT_EQ(heartbeat.find("\"automatic_freeze_dumps\":0"), std::string::npos) << heartbeat.substr(0, 2000);
}

// Copies a folder whole while other tests' player runs add and remove their
// files in it (cards, dumps, reports): an entry that vanishes between the
// listing and its copy is left out, any other failure fails the test.
void copy_live_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::recursive_directory_iterator it(from, ec), end;
  ASSERT_FALSE(ec) << ec.message();
  for (; it != end; it.increment(ec)) {
    ASSERT_FALSE(ec && ec != std::errc::no_such_file_or_directory) << ec.message();
    const fs::path target = to / it->path().lexically_relative(from);
    std::error_code step;
    const fs::file_status st = it->symlink_status(step);
    if (step) continue;  // gone already
    if (fs::is_symlink(st))
      fs::copy_symlink(it->path(), target, step);
    else if (fs::is_directory(st))
      fs::create_directories(target, step);
    else
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, step);
    ASSERT_TRUE(!step || step == std::errc::no_such_file_or_directory) << it->path() << ": " << step.message();
  }
}

// The built player folder, copied elsewhere whole, runs the demo from there:
// the libraries beside it are found relative to the player, and the
// game.toml beside it names its files relative to its folder.
TEST(HostExitCodes, built_player_folder_runs_from_a_moved_copy) {
  TempDir dir;
  const fs::path moved = dir / "moved player";
  copy_live_folder(kPlayerFolder, moved);
  const std::string copy = (moved / "Varoth_Orvane_Recompiled").string();
  static char out[1 << 16];
  int code = -1;
  const char* readelf[] = {"readelf", "-d", copy.c_str(), nullptr};
  ASSERT_EQ(plat_run_capture(readelf, dir.path.c_str(), 60000, &code, out, sizeof out), 1) << out;
  EXPECT_NE(std::string(out).find("Library runpath: [$ORIGIN/lib]"), std::string::npos) << out;
  const char* ldd[] = {"ldd", copy.c_str(), nullptr};
  ASSERT_EQ(plat_run_capture(ldd, dir.path.c_str(), 60000, &code, out, sizeof out), 1) << out;
  for (const char* lib : {"libSDL3.so.0 => ", "libchdr.so.0 => "}) {
    const std::string text = out;
    const size_t at = text.find(lib);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.compare(at + std::strlen(lib), moved.string().size(), moved.string()), 0) << text;
  }
  const char* run[] = {copy.c_str(), "--headless", nullptr};
  ASSERT_EQ(plat_run_capture(run, dir.path.c_str(), 120000, &code, out, sizeof out), 1) << out;
  EXPECT_EQ(code, 0) << out;
  const std::string text = out;
  EXPECT_NE(text.find("tarvel: loaded game config " + (moved / "game.toml").string() + " (Varoth Orvane Demo, VORD-00001)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tarvel runtime: execution completed, PC=0x00000000"), std::string::npos) << text;
}

}  // namespace
