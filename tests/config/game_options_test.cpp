// Game options: the schema reader with its refusals, arming and reading the
// ".options" file, the store filter across address views, the exit-time
// save (skipped after an unrecoverable stop and when nothing would change)
// and the bounded, escaped JSON report. Guest RAM is a small fake.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <vector>

#include "config_fixture.h"
#ifdef VOR_TEST_WITH_CORE
#include "psx-runtime/core/psx_runtime.h"
#endif

using namespace TarvelV4;
using namespace cfgtest;

namespace {

uint8_t g_ram[0x10000];
int g_stopped;
uint8_t fake_read(uint32_t address) { return g_ram[address & 0xFFFF]; }
int fake_stop() { return g_stopped; }

struct Armed {
  TempDir dir;
  fs::path file = dir.path / "VO.options";
  Armed() {
    std::memset(g_ram, 0, sizeof g_ram);
    g_stopped = 0;
    const GameOptionsGuest guest = {fake_read, fake_stop};
    game_options_bind_guest(&guest);
  }
  ~Armed() {
    game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    game_options_bind_guest(nullptr);
  }
  // volume: one byte at 0x80001000, 0..100; speed: two bytes at 0x80001010, no range.
  void arm() {
    const uint32_t addrs[] = {0x80001000, 0x80001010};
    const uint8_t sizes[] = {1, 2};
    const char* names[] = {"volume", "speed"};
    const int32_t mins[] = {0, INT32_MIN}, maxs[] = {100, INT32_MAX};
    game_options_configure(file.c_str(), addrs, sizes, names, mins, maxs, 2);
  }
  nlohmann::json report() {
    char buf[3072];
    const int32_t n = game_options_debug_json(buf, sizeof buf);
    EXPECT_LT(n, (int32_t)sizeof buf);
    return nlohmann::json::parse(buf);
  }
};

TEST(GameOptions, SchemaReadAndRefused) {
  TempDir d;
  const fs::path f = d.path / "game_options.toml";
  write(f, "[[option]]\nname = \"volume\"\naddr = \"0x80001000\"\nsize = 1\ninit_store_pc = \"80020000\"\nmax = 100\n"
           "[[option]]\nname = \"speed\"\naddr = \"80001010\"\nsize = 2\nmin = 5\n");
  const GameOptions g = load_game_options(f);
  ASSERT_EQ(g.options.size(), 2u);
  EXPECT_EQ(g.options[0].addr, 0x80001000u);
  EXPECT_EQ(g.options[0].init_store_pc, 0x80020000u);
  EXPECT_TRUE(g.options[0].has_range);
  EXPECT_EQ(g.options[0].min, 0);  // max without min: from 0
  EXPECT_EQ(g.options[0].max, 100);
  EXPECT_FALSE(g.options[1].has_range);  // min without max: no range
  EXPECT_TRUE(load_game_options(d.path / "none.toml").options.empty());
  write(f, "title = 1\n");
  EXPECT_TRUE(load_game_options(f).options.empty());

  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"[[option]]\nname = \"big\"\naddr = \"0\"\nsize = 3\n", "game_options [[option]] 'big' size must be 1 or 2: 3"},
      {"[[option]]\nname = \"a\"\naddr = \"zz\"\nsize = 1\n",
       "config field 'game_options [[option]] 'a' addr': expected hex string, got 'zz' (invalid stoul argument)"},
      {"[[option]]\nname = \"a\"\naddr = \"0\"\nsize = 1\ninit_store_pc = \"\"\n",
       "config field 'game_options 'a' init_store_pc': expected hex string, got '' (invalid stoul argument)"},
      {"[[option]]\nname = \"a\"\naddr = \"0\"\nsize = 1\nmin = 5\nmax = 4\n", "game_options 'a' max (4) < min (5)"},
  };
  for (const Case& c : cases) {
    write(f, c.text);
    try {
      load_game_options(f);
      ADD_FAILURE() << c.text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  for (const char* text : {"option = 3\n", "[[option]]\naddr = \"0\"\nsize = 1\n", "[[option]]\nname = \"a\"\nsize = 1\n",
                           "[[option\n"}) {
    write(f, text);
    EXPECT_ANY_THROW(load_game_options(f)) << text;
  }
}

TEST(GameOptions, FileReadBackAndFilter) {
  Armed a;
  write(a.file, "# comment\n\nformat_version=1\nvolume=0x10\nspeed =7\nspeed=70000\nother=3\nvolume\n");
  a.arm();
  nlohmann::json r = a.report();
  EXPECT_EQ(r["count"], 2);
  EXPECT_EQ(r["have_file"], 1);
  EXPECT_EQ(r["fopen"], 1);
  EXPECT_EQ(r["matched"], 2);  // volume 16 and speed 70000 (no range)
  EXPECT_EQ(r["rejected"], 0);
  EXPECT_EQ(r["fields"][0]["loaded"], 16);
  EXPECT_EQ(r["fields"][0]["addr"], "0x80001000");
  // The filter matches any view of the same RAM byte.
  EXPECT_EQ(psx_game_option_store(0x00001000, 99), 16u);
  EXPECT_EQ(psx_game_option_store(0xA0001000, 99), 16u);
  EXPECT_EQ(psx_game_option_store(0x80001010, 1), 70000u);
  EXPECT_EQ(psx_game_option_store(0x80001004, 5), 5u);

  // Out of range: rejected and not held.
  write(a.file, "volume=101\nspeed=-2\n");
  a.arm();
  r = a.report();
  EXPECT_EQ(r["rejected"], 1);
  EXPECT_EQ(r["matched"], 1);
  EXPECT_EQ(psx_game_option_store(0x80001000, 42), 42u);

  // A newer format is not used at all.
  write(a.file, "format_version=2\nvolume=5\n");
  a.arm();
  r = a.report();
  EXPECT_EQ(r["version_rejected"], 1);
  EXPECT_EQ(r["have_file"], 0);
  EXPECT_EQ(psx_game_option_store(0x80001000, 42), 42u);

  // 40 declared: 32 armed; names cut to 31 characters.
  std::vector<uint32_t> addrs(40, 0x80002000);
  std::vector<uint8_t> sizes(40, 1);
  const std::string longname(40, 'n');
  std::vector<const char*> names(40, longname.c_str());
  game_options_configure(a.file.c_str(), addrs.data(), sizes.data(), names.data(), nullptr, nullptr, 40);
  char big[16384];
  game_options_debug_json(big, sizeof big);
  r = nlohmann::json::parse(big);
  EXPECT_EQ(r["count"], 32);
  EXPECT_EQ(r["fields"][0]["name"], std::string(31, 'n'));
  EXPECT_EQ(r["fields"][0]["min"], INT32_MIN);
}

TEST(GameOptions, SaveAtExit) {
  Armed a;
  a.arm();  // no file yet
  game_options_save_now();
  EXPECT_FALSE(fs::exists(a.file));  // nothing loaded and every value 0
  g_ram[0x1010] = 0x34;
  g_ram[0x1011] = 0x12;
  g_ram[0x1000] = 7;
  game_options_save_now();
  const std::string expected =
      "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\nvolume=7\nspeed=4660\n";
  EXPECT_EQ(read(a.file), expected);
  EXPECT_FALSE(fs::exists(a.file.string() + ".tmp"));

  // Loaded, then all zero: written anyway.
  a.arm();
  std::memset(g_ram, 0, sizeof g_ram);
  game_options_save_now();
  EXPECT_EQ(read(a.file), "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n"
                          "volume=0\nspeed=0\n");

  // Same values: the file is not rewritten (its time stamp stays).
  const auto stamp = fs::last_write_time(a.file) - std::chrono::hours(1);
  fs::last_write_time(a.file, stamp);
  game_options_save_now();
  EXPECT_EQ(fs::last_write_time(a.file), stamp);

  // After an unrecoverable stop guest RAM is not saved.
  g_ram[0x1000] = 9;
  g_stopped = 1;
  game_options_save_now();
  EXPECT_NE(read(a.file).find("volume=0"), std::string::npos);
  g_stopped = 0;

  // A file that cannot be replaced is left as it was.
  fs::create_directories(a.file.string() + ".tmp");
  game_options_save_now();
  EXPECT_NE(read(a.file).find("volume=0"), std::string::npos);
  fs::remove(a.file.string() + ".tmp");
  game_options_save_now();
  EXPECT_NE(read(a.file).find("volume=9"), std::string::npos);

  // Unbound guest memory: nothing is read, nothing saved.
  game_options_bind_guest(nullptr);
  g_ram[0x1000] = 1;
  game_options_save_now();
  EXPECT_NE(read(a.file).find("volume=9"), std::string::npos);
}

#ifdef VOR_TEST_WITH_CORE
// The exit handler runs inside exit(), which the unrecoverable stop calls:
// with the core's stop mark bound it must leave the file alone.
void stop_with_a_changed_option() {
  GameOptionsGuest guest;
  guest.read_byte = fake_read;
  guest.unrecoverable_stop = psx_fatal_halt_entered;
  game_options_bind_guest(&guest);
  g_ram[0x1000] = 5;
  std::atexit(game_options_save_now);
  psx_fatal_halt("stopped");
}

TEST(GameOptionsDeathTest, NoSaveAfterAnUnrecoverableStop) {
  Armed a;
  a.arm();
  EXPECT_EXIT(stop_with_a_changed_option(), testing::ExitedWithCode(1), "FATAL: stopped");
  EXPECT_FALSE(fs::exists(a.file));
  // The same handler after a normal exit saves.
  EXPECT_EXIT(
      {
        g_ram[0x1000] = 5;
        std::atexit(game_options_save_now);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_NE(read(a.file).find("volume=5"), std::string::npos);
}
#endif

TEST(GameOptions, ReportIsBoundedAndEscaped) {
  Armed a;
  const uint32_t addrs[] = {0x80001000};
  const uint8_t sizes[] = {1};
  const char* names[] = {"a\"b\\c\x01"};
  const fs::path odd = a.dir.path / "x\"y.options";
  game_options_configure(odd.c_str(), addrs, sizes, names, nullptr, nullptr, 1);
  g_ram[0x1000] = 200;
  char buf[1024];
  const int32_t full = game_options_debug_json(buf, sizeof buf);
  ASSERT_EQ(full, (int32_t)std::strlen(buf));
  const nlohmann::json r = nlohmann::json::parse(buf);
  EXPECT_EQ(r["fields"][0]["name"], "a\"b\\c\x01");
  EXPECT_EQ(r["path"], odd.string());
  EXPECT_EQ(r["fields"][0]["cur"], 200);
  EXPECT_EQ(r["format_version"], 1);
  // Cut short: the text stops at the capacity, entries are no longer
  // formatted, and the result exceeds the capacity.
  char small[40];
  std::memset(small, 'X', sizeof small);
  EXPECT_GT(game_options_debug_json(small, sizeof small), (int32_t)sizeof small);
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
  EXPECT_EQ(std::string(small), std::string(buf).substr(0, sizeof small - 1));
  EXPECT_GT(game_options_debug_json(nullptr, 0), 0);
}

}  // namespace
