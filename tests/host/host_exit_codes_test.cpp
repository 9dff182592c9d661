// The player started as a child process (argument vector, bounded wait): the
// exit code and the message of every start-up failure path, and exit code 0
// for the built-in default.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;
using disc_fixtures::TempDir;
using disc_fixtures::write_file;

struct ExitCase {
  const char* name;
  std::vector<std::string> args;  // after the program; "@" is replaced by the fixture folder
  int exit_code;
  std::vector<std::string> messages;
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
  };
  const std::string player = std::string(VOR_BINARY_DIR) + "/host/Varoth_Orvane_Recompiled";
  const std::string here = dir.path.string();
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {player};
    for (std::string a : c.args) {
      if (a[0] == '@') a = here + a.substr(1);
      words.push_back(a);
    }
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    // The missing-BIOS case runs the player from a copy beside no bios/
    // folder; the netplay case from a copy with the BIOS but no game.toml
    // (its own install tree, so the fixture's game.toml above is not found).
    std::string cwd = std::string(VOR_BINARY_DIR) + "/host";
    const std::string name = c.name;
    const bool alone = name == "missing bundled BIOS";
    const bool bare = name.rfind("netplay without", 0) == 0;
    if (alone || bare) {
      const fs::path folder = dir / (alone ? "alone" : "bare");
      fs::create_directories(folder);
      fs::copy_file(player, folder / "Varoth_Orvane_Recompiled", fs::copy_options::overwrite_existing);
      if (bare) {
        fs::create_directories(folder / "bios");
        fs::copy_file(std::string(VOR_BINARY_DIR) + "/host/bios/openbios.bin", folder / "bios/openbios.bin",
                      fs::copy_options::overwrite_existing);
        write_file(folder / ".git", "x");
      }
      words[0] = (folder / "Varoth_Orvane_Recompiled").string();
      argv[0] = words[0].c_str();
      cwd = folder.string();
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
  }
}

}  // namespace
