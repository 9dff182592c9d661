// The player's command line as a table: each case is an argument vector and
// the paths that exist, and the start-up values the parser leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "launcher/recomp_launcher.h"

namespace {

using vor_host::StartupValues;

// Checks what start-up values come out of the command line and the environment. One table feeds
// argument vectors to the parser with a made-up set of existing paths and compares every resulting
// value. A second table runs the netplay block through its layers in order: defaults, environment,
// options, launch record, then the host's own step. Later layers overwrite earlier ones, so that
// order must be kept. Tests that change the environment or its source undo this before they end,
// because both are shared by the whole process.
struct CliCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  // The parser asks about paths through a callback that looks only in this set, so no case depends
  // on files on disk.
  std::set<std::string> existing;
  // From here on, the initial values are what the parser leaves when nothing is given. A case
  // spells out only what its arguments change.
  std::string bios = "bios/SCPH1001.BIN";
  bool bios_given = false;
  std::string game, disc, memcard, title;  // empty: absent
  int renderer = -1;
  bool headless = false, skip = false, force = false;
  int netplay = 0;
  int delay = 2;
  int slot = 0;
  std::string bind = "0.0.0.0:7777";
  uint32_t session = 1;
};

// The store belongs to the caller, so strings the parser puts there outlive this call and can
// still be compared through the returned values.
StartupValues parse(const CliCase& c, std::vector<std::string>& store) {
  std::vector<std::string> words = {"Varoth_Orvane_Recompiled"};
  words.insert(words.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once words is complete, since a later insertion could move the
  // strings. No null pointer closes the array, so the parser must go by the count.
  for (std::string& w : words) argv.push_back(w.data());
  StartupValues v;
  vor_host::parse_command_line((int)argv.size(), argv.data(),
                               [&](const std::string& p) { return c.existing.count(p) != 0; }, store, v);
  return v;
}

// With the four extra letters the test passes 67 characters, and the bind field must keep exactly
// these 63.
const std::string k63(63, 'x');

TEST(HostCommandLine, table_of_argument_vectors) {
  // Designated initialisers must follow the member order of CliCase. In the memcard case, "cards
  // x" exists, so both words become the directory. The title takes just T, which leaves U as the
  // first bare word and therefore the BIOS.
  const std::vector<CliCase> cases = {
      {.name = "no arguments keep every default", .args = {}},
      {.name = "first bare word is the BIOS", .args = {"my.bin"}, .bios = "my.bin", .bios_given = true},
      {.name = "unquoted blank path as bare words: first word only",
       .args = {"My", "Bios.bin"}, .existing = {"My Bios.bin"}, .bios = "My", .bios_given = true},
      {.name = "same path after --bios is joined when it exists",
       .args = {"--bios", "My", "Bios.bin"}, .existing = {"My Bios.bin"}, .bios = "My Bios.bin", .bios_given = true},
      {.name = "--disc a b with neither existing: a, then b is a bare word (BIOS)",
       .args = {"--disc", "a", "b"}, .bios = "b", .bios_given = true, .disc = "a"},
      {.name = "--bios directly followed by --headless takes the word as the path",
       .args = {"--bios", "--headless"}, .bios = "--headless", .bios_given = true},
      {.name = "--debug-port value is skipped, --headless still counts",
       .args = {"--debug-port", "4370", "--headless"}, .headless = true, .skip = true},
      {.name = "--renderer with an unknown word keeps -1", .args = {"--renderer", "metal"}},
      {.name = "--renderer vulkan", .args = {"--renderer", "vulkan"}, .renderer = 2},
      {.name = "--renderer as the last word is ignored", .args = {"--renderer"}},
      {.name = "--net-delay as the last word leaves netplay off", .args = {"--net-delay"}},
      {.name = "--net-delay with a value enables netplay", .args = {"--net-delay", "5"}, .netplay = 1, .delay = 5},
      {.name = "--net-slot without digits gives 0", .args = {"--net-slot", "x"}, .netplay = 1, .slot = 0},
      {.name = "--net-bind is cut to 63 characters",
       .args = {"--net-bind", k63 + "yyyy"}, .netplay = 1, .bind = k63},
      {.name = "--net-session-id unsigned", .args = {"--net-session-id", "4000000000"}, .netplay = 1,
       .session = 4000000000u},
      {.name = "last --bios wins; later bare word refused",
       .args = {"--bios", "a.bin", "--bios", "b.bin", "c.bin"}, .bios = "b.bin", .bios_given = true},
      {.name = "game, memcard dir and one-word title",
       .args = {"--game", "g.toml", "--memcard-dir", "cards", "x", "--window-title", "T", "U"},
       .existing = {"cards x"}, .bios = "U", .bios_given = true, .game = "g.toml", .memcard = "cards x",
       .title = "T"},
      {.name = "launcher switches", .args = {"--launcher", "--no-launcher"}, .skip = true, .force = true},
      {.name = "unknown options are ignored", .args = {"--frobnicate", "-x"}},
      {.name = "joined value stops at a word beginning with --",
       .args = {"--disc", "a", "--netplay", "b"}, .existing = {"a --netplay b"}, .bios = "b", .bios_given = true,
       .disc = "a", .netplay = 1},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an empty store, so no string carries over from the one before.
    std::vector<std::string> store;
    const StartupValues v = parse(c, store);
    EXPECT_EQ(v.bios_path, c.bios);
    EXPECT_EQ(v.bios_given, c.bios_given);
    // value_or("") makes an absent option and one given an empty value look alike, so this table
    // cannot tell them apart.
    EXPECT_EQ(v.game_path.value_or(""), c.game);
    EXPECT_EQ(v.disc_path.value_or(""), c.disc);
    EXPECT_EQ(v.memcard_dir.value_or(""), c.memcard);
    EXPECT_EQ(v.window_title.value_or(""), c.title);
    EXPECT_EQ(v.renderer_request, c.renderer);
    EXPECT_EQ(v.headless, c.headless);
    EXPECT_EQ(v.skip_launcher, c.skip);
    EXPECT_EQ(v.force_launcher, c.force);
    EXPECT_EQ(v.netplay.enabled, c.netplay);
    EXPECT_EQ(v.netplay.input_delay, c.delay);
    EXPECT_EQ(v.netplay.local_slot, c.slot);
    // Wrapping the field in a string compares the text and not the address.
    EXPECT_EQ(std::string(v.netplay.bind), c.bind);
    EXPECT_EQ(v.netplay.session_id, c.session);
  }
}

TEST(HostCommandLine, later_bare_word_is_refused_with_its_message) {
  testing::internal::CaptureStderr();
  std::vector<std::string> store;
  // The first bare word keeps the BIOS slot. The second is dropped with a warning and does not
  // stop the parse.
  const StartupValues v = parse({.name = "", .args = {"a.bin", "b.bin"}}, store);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(v.bios_path, "a.bin");
  EXPECT_NE(err.find("tarvel: ignoring unexpected positional argument after BIOS selection: b.bin"),
            std::string::npos);
}

TEST(HostCommandLine, headless_switch_needs_a_value_not_beginning_with_zero) {
  // Only the first character decides: "yes" is on, while "00" is off just like "0". An empty value
  // counts as unset.
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}, {"00", false}};
  for (const auto& c : cases) {
    setenv("PSX_HEADLESS", c.value, 1);
    EXPECT_EQ(vor_host::env_switch_on("PSX_HEADLESS"), c.on) << c.value;
  }
  // Covers the unset variable and also keeps the setting from reaching later tests.
  unsetenv("PSX_HEADLESS");
  EXPECT_FALSE(vor_host::env_switch_on("PSX_HEADLESS"));
}

TEST(HostCommandLine, netplay_environment_comes_first_and_options_override_it) {
  // These go into the real process environment, so this test needs the netplay driver to be on its
  // normal environment source.
  setenv("PSX_NETPLAY", "1", 1);
  setenv("PSX_NET_DELAY", "7", 1);
  setenv("PSX_NET_TRANSPORT", "ice", 1);
  StartupValues v;
  // The defaults fill the block and must come first, or they would wipe out what the environment
  // set.
  psx_netplay_config_defaults(&v.netplay);
  psx_netplay_apply_env(&v.netplay);
  EXPECT_EQ(v.netplay.enabled, 1);
  EXPECT_EQ(v.netplay.input_delay, 7);
  EXPECT_EQ(v.netplay.transport, 1);
  std::vector<std::string> words = {"p", "--net-delay", "3"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  std::vector<std::string> store;
  vor_host::parse_command_line(3, argv.data(), vor_host::path_exists_any, store, v);
  // The option's 3 replaces the 7 from PSX_NET_DELAY.
  EXPECT_EQ(v.netplay.input_delay, 3);
  unsetenv("PSX_NETPLAY");
  unsetenv("PSX_NET_DELAY");
  unsetenv("PSX_NET_TRANSPORT");
}

// ---- The netplay block's layers ------------------------------------------------------
// Environment (through the netplay driver's environment source), then the
// command line, then a lobby's launch record, then the host's own step
// before a start.

std::map<std::string, std::string>& layer_env() {
  // The environment source is a plain function pointer and cannot carry data, so the current
  // case's variables live in this one shared map.
  static std::map<std::string, std::string> values;
  return values;
}
const char* layer_getenv(const char* name) {
  // A missing name gives null and a variable set to nothing gives "", a difference the empty bind
  // case relies on. The pointer is valid only until the map is replaced for the next case.
  auto it = layer_env().find(name);
  return it == layer_env().end() ? nullptr : it->second.c_str();
}

struct LayerCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::function<void(RecompLauncherCNetplayLaunch&)> launch;  // null: no launch record
  // Controller devices by port, which the host's step consults when the requested pad is out of
  // range.
  vor_host::PortSettings ports;
  bool ready = true;                                   // the host's step accepts the block
  // Null only where the block is refused, since no comparison follows then.
  std::function<void(PsxNetplayConfig&)> want;         // changes against the defaults
};

TEST(HostNetplayLayers, each_layer_overrides_the_one_before) {
  vor_host::PortSettings pad2_only;
  // With the first port empty, an out-of-range pad has to resolve to port 1 instead of 0.
  pad2_only.device[0] = "none";
  pad2_only.device[1] = "gamepad";
  // Every expectation sets input_player, even where no layer asked for a pad, because the host's
  // step always settles on one. "--net-slot 1x" gives 1, as reading stops at the first character
  // that is not a digit.
  const LayerCase cases[] = {
      {"defaults only", {}, {}, nullptr, {}, true, [](PsxNetplayConfig& c) { c.input_player = 0; }},
      {"environment", {{"PSX_NETPLAY", "1"}, {"PSX_NET_DELAY", "7"}, {"PSX_NET_TRANSPORT", "ice"}}, {}, nullptr, {},
       true, [](PsxNetplayConfig& c) { c.enabled = 1, c.input_delay = 7, c.transport = 1, c.input_player = 0; }},
      {"options over the environment", {{"PSX_NET_DELAY", "7"}, {"PSX_NET_SLOT", "0"}},
       {"--net-delay", "3", "--net-slot", "1x", "--net-session-id", "9"}, nullptr, {}, true,
       [](PsxNetplayConfig& c) { c.enabled = 1, c.input_delay = 3, c.local_slot = 1, c.session_id = 9, c.input_player = 0; }},
      {"a value option standing last is ignored", {}, {"--net-delay"}, nullptr, {}, true,
       [](PsxNetplayConfig& c) { c.input_player = 0; }},
      {"--netplay alone", {}, {"--netplay"}, nullptr, {}, true,
       [](PsxNetplayConfig& c) { c.enabled = 1, c.input_player = 0; }},
      {"the launch record over both", {{"PSX_NET_SLOT", "0"}, {"PSX_NET_TRANSPORT", "lan"}, {"PSX_NET_PREDICTION", "9"}},
       {"--net-slot", "0", "--net-bind", "1.2.3.4:5"},
       [](RecompLauncherCNetplayLaunch& l) {
         l.local_slot = 1, l.input_player = 1, l.session_id = 77, l.input_delay = 4, l.prediction = 6;
         // These values are out of range on purpose. The expected block has slots cut from 5 to 2,
         // a player count of 0 turned into 2, and the flags 9, 7 and 2 reduced to 1.
         l.slots = 5, l.player_count = 0, l.slot_mask = 3, l.force_input_relay = 9, l.force_turn = 7, l.rollback = 2;
         std::snprintf(l.bind, sizeof l.bind, "10.0.0.1:7777");
         std::snprintf(l.peer, sizeof l.peer, "10.0.0.2:7777");
       },
       {}, true,
       [](PsxNetplayConfig& c) {
         c.enabled = 1, c.local_slot = 1, c.input_player = 1, c.session_id = 77, c.input_delay = 4, c.prediction = 6;
         c.slots = 2, c.player_count = 2, c.slot_mask = 3, c.force_input_relay = 1, c.force_turn = 1, c.rollback = 1;
         c.transport = 2;  // kept from the environment
         std::snprintf(c.bind, sizeof c.bind, "10.0.0.1:7777");
         std::snprintf(c.peer, sizeof c.peer, "10.0.0.2:7777");
       }},
      {"a record's zero relay flags clear the environment's", {{"PSX_NET_FORCE_TURN", "1"}, {"PSX_NET_MODE", "rb"}}, {},
       [](RecompLauncherCNetplayLaunch& l) { l.player_count = 3, l.input_player = -1, l.session_id = 1, l.input_delay = 2, l.prediction = 4;
                                             // The record starts zeroed, so its force_turn of 0
                                             // replaces the 1 from PSX_NET_FORCE_TURN. The
                                             // expectation does not mention that field, which
                                             // means it must be back at its default. A player
                                             // count of 3 is kept as it is.
                                             std::snprintf(l.bind, sizeof l.bind, "0.0.0.0:7777"); },
       {}, true, [](PsxNetplayConfig& c) { c.enabled = 1, c.player_count = 3, c.input_player = 0; }},
      {"an empty bind is refused", {{"PSX_NET_BIND", ""}}, {"--net-bind", ""}, nullptr, {}, false, nullptr},
      {"a pad outside 0..1 takes the port with a device", {{"PSX_NET_INPUT_PLAYER", "5"}}, {}, nullptr, pad2_only, true,
       [](PsxNetplayConfig& c) { c.input_player = 1; }},
      {"the first port by default", {}, {"--net-input-player", "-3"}, nullptr, {}, true,
       [](PsxNetplayConfig& c) { c.enabled = 1, c.input_player = 0; }},
      {"an input pad in range stays", {}, {"--net-input-player", "1"}, nullptr, {}, true,
       [](PsxNetplayConfig& c) { c.enabled = 1, c.input_player = 1; }},
      {"slots at most 2", {{"PSX_NET_SLOTS", "6"}}, {}, nullptr, {}, true,
       [](PsxNetplayConfig& c) { c.slots = 2, c.input_player = 0; }},
      {"fewer slots stay", {{"PSX_NET_SLOTS", "1"}}, {}, nullptr, {}, true,
       [](PsxNetplayConfig& c) { c.slots = 1, c.input_player = 0; }},
  };
  // From here the driver reads the table's map, so PSX_NET variables set in the developer's shell
  // cannot disturb the cases.
  psx_netplay_set_env_source(layer_getenv);
  for (const LayerCase& c : cases) {
    // Must be replaced before psx_netplay_apply_env reads it below.
    layer_env() = c.env;
    StartupValues v;
    psx_netplay_config_defaults(&v.netplay);
    psx_netplay_apply_env(&v.netplay);
    std::vector<std::string> words = {"p"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::vector<std::string> store;
    vor_host::parse_command_line((int)argv.size(), argv.data(), vor_host::path_exists_any, store, v);
    // Without a launch function this layer is skipped altogether. Applying a zeroed record instead
    // would overwrite the block.
    if (c.launch) {
      RecompLauncherCNetplayLaunch l{};
      c.launch(l);
      psx_netplay_apply_launch(&v.netplay, &l);
    }
    testing::internal::CaptureStderr();
    // Changes the block in place as well as judging it: this is the only call that sees the ports,
    // so the pad is settled here.
    const bool ready = vor_host::netplay_block_ready(v.netplay, c.ports);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ready, c.ready) << c.name;
    if (!c.ready) {
      EXPECT_NE(err.find("tarvel: netplay refused — empty bind (bind='' peer='' session=1)\n"), std::string::npos)
          << c.name << ": " << err;
      continue;
    }
    PsxNetplayConfig want;
    psx_netplay_config_defaults(&want);
    if (c.want) c.want(want);
    // Compares every byte, including those behind the terminator in bind and peer. That is why
    // want starts from the same defaults call, and why a field missing from an expectation still
    // gets checked.
    EXPECT_EQ(std::memcmp(&v.netplay, &want, sizeof want), 0)
        << c.name << ": slot=" << v.netplay.local_slot << " pad=" << v.netplay.input_player
        << " delay=" << v.netplay.input_delay << " transport=" << v.netplay.transport << " bind=" << v.netplay.bind;
  }
  // Detaches the map, so tests that run later do not read the last case's variables.
  psx_netplay_set_env_source(nullptr);
}

}  // namespace
