// game.toml's widescreen tables: [widescreen] with its signed-bound sites,
// [widescreen.cull] with the forced compares, angle loads and the aspect
// cone, and the bg2d, backdrop and dome tables: defaults, values, and every
// refusal with its exact message.
#include <gtest/gtest.h>

#include <string>

#include "tests/config/config_fixture.h"

using namespace TarvelV4;
using cfgtest::Project;

namespace {

// A complete, valid cone that the refusal cases change in one place. The first site, 29020200, is
// an SLTI whose immediate 0x0200 gives the threshold 512; the second, 0109102A, is an SLT, which
// has no immediate and so needs its own cosine_threshold. The masks 3, C and 30 use separate bits.
// The cone's own keys must stand before the first sites header, because keys after it belong to
// that site. cone_with relies on one key per line with " = " between key and value.
const std::string kCone = R"(
[widescreen.cull.aspect_cone]
forward_addr = "1F800100"
object_type_offset = 6
object_reg = 16
x_reg = 8
z_reg = 9
y_reg = 10
hysteresis_pixels = 12
queue_reserve = 2
queue_count_addrs = ["80090000", "80090002", "80090004"]
queue_capacities = [32, 16, 8]
queue_type_masks = ["3", "C", "30"]
[[widescreen.cull.aspect_cone.sites]]
address = "80020000"
expected = "29020200"
[[widescreen.cull.aspect_cone.sites]]
address = "80020010"
expected = "0109102A"
cosine_threshold = 900
x_reg = 11
queue_guard = false
)";

// Covers two kinds of absence: no widescreen table at all, and a [widescreen] table without its
// sub-tables.
TEST(GameConfigWidescreen, AbsentTablesGiveTheDefaults) {
  Project p;
  // An empty extra leaves only the fixture's [game] and [recompiler] tables.
  const GameConfig c = p.load("");
  // These two are on by default, so a file has to turn them off by name, while the ultrawide offer
  // has to be turned on.
  EXPECT_TRUE(c.ws_native_wide);
  EXPECT_TRUE(c.ws_offer);
  EXPECT_FALSE(c.ws_offer_ultrawide);
  // Zero stands for no anchor; the refusal cases show that writing "0" in the file is treated like
  // leaving it out.
  EXPECT_EQ(c.ws_sprite_anchor_addr, 0u);
  EXPECT_TRUE(c.ws_gameplay_state_values.empty());
  // The layout addresses and sizes have built-in values. The site and function addresses, checked
  // further down, are 0 instead.
  EXPECT_EQ(c.bg2d_layer_base, 0x800971F8u);
  EXPECT_EQ(c.bg2d_ring_base, 0x800A21B8u);
  EXPECT_EQ(c.bg2d_map_size_addr, 0x800CD338u);
  EXPECT_EQ(c.bg2d_layer_stride_addr, 0x8008EC10u);
  EXPECT_EQ(c.bg2d_ring_cols, 64u);
  EXPECT_EQ(c.bg2d_layer_count, 3u);
  EXPECT_EQ(c.bg2d_layer_struct_stride, 84u);
  EXPECT_EQ(c.bg2d_packet_cap, 1000u);
  // The screen sizes are the only cull lists that are not empty by default; the code-generation
  // hash of a default record contains the same numbers.
  EXPECT_EQ(c.cull_screen_w_imms, (std::vector<uint32_t>{320, 321}));
  EXPECT_EQ(c.cull_screen_h_imms, (std::vector<uint32_t>{224, 241}));
  EXPECT_TRUE(c.cull_bias_sites.empty() && c.cull_keep_sites.empty() && c.aspect_cone_sites.empty());
  EXPECT_EQ(c.cull_guard_pixels, 0u);
  EXPECT_EQ(c.cull_activation_guard_pixels, 0u);
  // [widescreen] without sub-tables: the bg2d sites are 0, the layout built in.
  const GameConfig d = p.load("[widescreen]\nfull_2d = true\n");
  EXPECT_TRUE(d.ws_full_2d);
  // Opening the parent table must not disturb the sub-table defaults: no site is set, and the ring
  // still has 64 columns.
  EXPECT_EQ(d.bg2d_count_site, 0u);
  EXPECT_EQ(d.bg2d_init_func, 0u);
  EXPECT_EQ(d.bg2d_ring_cols, 64u);
  EXPECT_EQ(d.cull_screen_w_imms.size(), 2u);
}

// Loads one large text and follows its keys into the record. Most values differ from the defaults,
// so a key that is not read leaves the default behind and fails its check.
TEST(GameConfigWidescreen, EveryKeyReachesItsField) {
  Project p;
  // Switches that are on by default are set to false here and the others to true. Some numbers sit
  // on the edge of their range: the edge scale 400, guard_pixels 256, the packet cap 4294967295.
  // The cone comes last because its text ends inside a sites entry, and keys added after it would
  // belong to that entry.
  const GameConfig c = p.load(R"([widescreen]
sprite_tag_funcs = ["80011000", "80011100"]
sprite_anchor_addr = "800F0000"
hud_sprt_squash = true
auto_ui_squash = true
gte_game_mode = true
precise_nclip = true
gameplay_state_addr = "800E0000"
gameplay_state_values = ["1", "2"]
native_wide = false
nw_hud_corners = true
nw_left_hud_packet_lo = "80100000"
nw_left_hud_packet_hi = "80100800"
nw_backdrop = true
clear_reveal = true
nw_flat_backdrop = true
nw_phase_backdrop = true
nw_textured_edges = true
nw_textured_edge_scale = 400
nw_full_mirror = true
offer = false
offer_ultrawide = true
adaptive_view = true
[[widescreen.signed_x_bound]]
address = "80030000"
expected = "3C0A0140"
[[widescreen.signed_x_bound]]
address = "80030008"
expected = "3C2B0140"
[widescreen.bg2d]
count_site = "80040000"
cap_site = "80040018"
ring_base = "80200000"
ring_cols = 128
packet_cap = 4294967295
init_func = "80041000"
[widescreen.backdrop]
x_sites = ["80050000"]
unsquash_funcs = ["80051000"]
[widescreen.dome]
call_sites = ["80060000", "80060010"]
[widescreen.cull]
bias_sites = ["80070000"]
range_sites = ["80070004"]
vxrange_sites = ["80070008"]
branch_keep_sites = ["8007000C"]
guard_pixels = 256
activation_guard_pixels = 4
screen_w_imms = []
screen_h_imms = ["F0"]
auto_screen_x = true
[[widescreen.cull.keep]]
address = "80070100"
expected = "0109102B"
result = 1
[[widescreen.cull.angle]]
address = "80070200"
expected = "240203FF"
)" + kCone);
  EXPECT_EQ(c.ws_sprite_tag_funcs, (std::vector<uint32_t>{0x80011000, 0x80011100}));
  EXPECT_EQ(c.ws_sprite_anchor_addr, 0x800F0000u);
  EXPECT_TRUE(c.ws_hud_sprt_squash && c.ws_auto_ui_squash && c.ws_gte_game_mode && c.ws_precise_nclip);
  EXPECT_EQ(c.ws_gameplay_state_addr, 0x800E0000u);
  // Hex strings in the file, numbers in the record, in the order written.
  EXPECT_EQ(c.ws_gameplay_state_values, (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(c.ws_native_wide);
  EXPECT_EQ(c.ws_nw_left_hud_packet_lo, 0x80100000u);
  // The upper end must lie above the lower one; equal or reversed ends are refused.
  EXPECT_EQ(c.ws_nw_left_hud_packet_hi, 0x80100800u);
  EXPECT_TRUE(c.ws_nw_hud_corners && c.ws_nw_backdrop && c.ws_clear_reveal && c.ws_nw_flat_backdrop &&
              c.ws_nw_phase_backdrop && c.ws_nw_textured_edges && c.ws_nw_full_mirror);
  // The largest scale accepted; 401 is refused below.
  EXPECT_EQ(c.ws_nw_textured_edge_scale, 400u);
  EXPECT_FALSE(c.ws_offer);
  EXPECT_TRUE(c.ws_offer_ultrawide && c.ws_adaptive_view);
  // Stops the test if a site is missing, since the next line indexes the second one.
  ASSERT_EQ(c.signed_x_bound_sites.size(), 2u);
  // 3C2B0140 has opcode 0x0F, which is LUI, and register field rs = 1. A check that also required
  // rs to be 0 would refuse it.
  EXPECT_EQ(c.signed_x_bound_sites[1].expected, 0x3C2B0140u);  // LUI with rs set: only the opcode is tested
  EXPECT_EQ(c.bg2d_count_site, 0x80040000u);
  EXPECT_EQ(c.bg2d_cap_site, 0x80040018u);
  // Not in the text, so it stays 0 although its table is present and other sites in it are set.
  EXPECT_EQ(c.bg2d_startx_site, 0u);
  EXPECT_EQ(c.bg2d_ring_base, 0x80200000u);
  // Each layout key is replaced alone: ring_base was given and changed, layer_base was not and
  // keeps its built-in address.
  EXPECT_EQ(c.bg2d_layer_base, 0x800971F8u);
  EXPECT_EQ(c.bg2d_ring_cols, 128u);
  // The largest 32-bit number, which has to pass without turning negative; one more, 4294967296,
  // is refused.
  EXPECT_EQ(c.bg2d_packet_cap, 0xFFFFFFFFu);
  EXPECT_EQ(c.bg2d_init_func, 0x80041000u);
  EXPECT_EQ(c.backdrop_x_sites, (std::vector<uint32_t>{0x80050000}));
  EXPECT_EQ(c.backdrop_unsquash_funcs, (std::vector<uint32_t>{0x80051000}));
  EXPECT_EQ(c.dome_call_sites, (std::vector<uint32_t>{0x80060000, 0x80060010}));
  EXPECT_EQ(c.cull_bias_sites, (std::vector<uint32_t>{0x80070000}));
  EXPECT_EQ(c.cull_range_sites, (std::vector<uint32_t>{0x80070004}));
  EXPECT_EQ(c.cull_vxrange_sites, (std::vector<uint32_t>{0x80070008}));
  EXPECT_EQ(c.cull_branch_keep_sites, (std::vector<uint32_t>{0x8007000C}));
  EXPECT_EQ(c.cull_guard_pixels, 256u);
  EXPECT_EQ(c.cull_activation_guard_pixels, 4u);
  EXPECT_TRUE(c.cull_screen_w_imms.empty());  // an empty array drops the default
  // The immediates are hex strings, so "F0" is 240. The list replaces the default pair and is not
  // added to it.
  EXPECT_EQ(c.cull_screen_h_imms, (std::vector<uint32_t>{0xF0}));
  EXPECT_TRUE(c.cull_auto_screen_x);
  // The neighbouring switch is absent from the text, so setting auto_screen_x must not turn it on
  // as well.
  EXPECT_FALSE(c.cull_auto_backdrop);
  ASSERT_EQ(c.cull_keep_sites.size(), 1u);
  // 0109102B ends in function code 0x2B, the unsigned register compare, so the forced result is
  // not limited to the forms with an immediate.
  EXPECT_EQ(c.cull_keep_sites[0].result, 1);  // SLTU with result 1
  ASSERT_EQ(c.cull_angle_sites.size(), 1u);
  // An ADDIU into register 2 from register zero, with 0x3FF, the largest angle accepted.
  EXPECT_EQ(c.cull_angle_sites[0].expected, 0x240203FFu);  // imm 1023
  EXPECT_EQ(c.aspect_cone_forward_addr, 0x1F800100u);
  EXPECT_EQ(c.aspect_cone_object_type_offset, 6u);
  EXPECT_EQ(c.aspect_cone_hysteresis_pixels, 12u);
  EXPECT_EQ(c.aspect_cone_queue_reserve, 2u);
  // The last of the three queue addresses; like the next two checks it shows that the position in
  // the file's array is kept.
  EXPECT_EQ(c.aspect_cone_queue_count_addrs[2], 0x80090004u);
  EXPECT_EQ(c.aspect_cone_queue_capacities[1], 16u);
  // The mask is a hex string, so "30" sets bits 4 and 5, while the capacities are plain TOML
  // integers.
  EXPECT_EQ(c.aspect_cone_queue_type_masks[2], 0x30u);
  ASSERT_EQ(c.aspect_cone_sites.size(), 2u);
  // The first site gives only address and instruction. Its registers come from the cone's own
  // keys, its threshold from the instruction, and its queue guard is on by default.
  const WidescreenAspectConeSite& a = c.aspect_cone_sites[0];
  EXPECT_EQ(a.cosine_threshold, 512);  // SLTI immediate 0x0200
  EXPECT_EQ(a.object_reg, 16);
  EXPECT_EQ(a.x_reg, 8);
  EXPECT_TRUE(a.queue_guard);
  // The second site overrides what it names and takes the rest from the cone: x_reg is 11 instead
  // of 8, but z_reg is still the cone's 9.
  const WidescreenAspectConeSite& b = c.aspect_cone_sites[1];
  EXPECT_EQ(b.cosine_threshold, 900);
  EXPECT_EQ(b.x_reg, 11);
  EXPECT_EQ(b.z_reg, 9);
  EXPECT_FALSE(b.queue_guard);
}

// The aspect cone with one key replaced (or removed when value is empty).
std::string cone_with(const std::string& key, const std::string& value, const std::string& base = kCone) {
  std::string text = base;
  // The newline before the key keeps x_reg from matching inside a longer name, and " = " keeps it
  // from matching a name that only begins with it. The first match is taken, so for keys that a
  // site may repeat it is the cone's own line that goes and not the site's.
  const size_t at = text.find("\n" + key + " = ");
  // Erases the whole line with its newline. With the newline before the key at 10 and the next at
  // 30, 20 characters go, from 11 to 30. The newline before the key stays and still ends the line
  // above.
  if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
  if (value.empty()) return text;
  // The new line goes directly below the cone's header. Appended at the end of the text it would
  // fall into the last sites entry and not into the cone.
  const size_t header = text.find("\n", text.find("[widescreen.cull.aspect_cone]"));
  // The changed text can serve as the base of another call, which is how one case sets the
  // capacities and the reserve together.
  return text.insert(header + 1, key + " = " + value + "\n");
}

// One text per refusal, compared with the whole message. Limits are approached from just outside,
// such as 99 and 401 for a range of 100 to 400.
TEST(GameConfigWidescreen, RefusalsWithTheirMessages) {
  Project p;
  // Some messages begin with the path and others only with the key's name, so each case builds its
  // full text itself.
  const std::string path = p.config.string();
  const std::string ws = "[widescreen]\n";
  // Used without a [widescreen] header before it: TOML creates the parent table by itself, and the
  // reader must find the sub-table all the same.
  const std::string cull = "[widescreen.cull]\n";
  // Common start of the cone's own messages. Those about a single site name the sites table
  // instead and are written out in full.
  const std::string cone = path + ": [widescreen.cull.aspect_cone] ";
  struct Case {
    const char* what;
    std::string text;
    // Compared whole; unlike the table in game_config_test.cpp, this one has no shortened form
    // ending in dots.
    std::string message;
  };
  // Duplicates are found by physical address but printed as written: 0x80030000 and 0xA0030000
  // both mean 0x00030000, and the message shows 0xA0030000. A ring of 48 columns is positive but
  // no power of two, so it gets another message than 0 or -1. Capacities have two checks as well:
  // -4 is called negative, while 0 and 32768 miss the range 1 to 32767. 2402FFFF holds the
  // immediate -1. 0109106A is an SLT except that its shift field is 1, and that is enough to
  // refuse it.
  const Case cases[] = {
      {"tag funcs without anchor", ws + "sprite_tag_funcs = [\"80010000\"]\n",
       path + ": [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {"tag funcs with anchor 0", ws + "sprite_tag_funcs = [\"80010000\"]\nsprite_anchor_addr = \"0\"\n",
       path + ": [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {"gate address alone", ws + "gameplay_state_addr = \"800E0000\"\n",
       path + ": [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
      {"gate values alone", ws + "gameplay_state_values = [\"1\"]\n",
       path + ": [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
      {"gate values empty", ws + "gameplay_state_addr = \"800E0000\"\ngameplay_state_values = []\n",
       path + ": [widescreen] gameplay_state_values must not be empty"},
      {"gate value bad hex", ws + "gameplay_state_addr = \"800E0000\"\ngameplay_state_values = [\"g\"]\n",
       "config field 'widescreen.gameplay_state_values': expected hex string, got 'g' (invalid stoul argument)"},
      {"hud lo alone", ws + "nw_left_hud_packet_lo = \"80100000\"\n",
       path + ": [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
      {"hud range empty", ws + "nw_left_hud_packet_lo = \"80100000\"\nnw_left_hud_packet_hi = \"80100000\"\n",
       path + ": [widescreen] nw_left_hud_packet range is empty or reversed"},
      {"hud range reversed", ws + "nw_left_hud_packet_lo = \"80100800\"\nnw_left_hud_packet_hi = \"80100000\"\n",
       path + ": [widescreen] nw_left_hud_packet range is empty or reversed"},
      {"edge scale 99", ws + "nw_textured_edge_scale = 99\n",
       path + ": [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {"edge scale 401", ws + "nw_textured_edge_scale = 401\n",
       path + ": [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {"bound not LUI", ws + "[[widescreen.signed_x_bound]]\naddress = \"80030000\"\nexpected = \"240A0140\"\n",
       path + ": [[widescreen.signed_x_bound]] expected must be LUI"},
      {"bound duplicate across segments",
       ws + "[[widescreen.signed_x_bound]]\naddress = \"80030000\"\nexpected = \"3C0A0140\"\n"
            "[[widescreen.signed_x_bound]]\naddress = \"A0030000\"\nexpected = \"3C0A0140\"\n",
       path + ": duplicate [[widescreen.signed_x_bound]] address 0xA0030000"},
      {"bound address bad hex", ws + "[[widescreen.signed_x_bound]]\naddress = \"x\"\nexpected = \"3C0A0140\"\n",
       "config field 'widescreen.signed_x_bound.address': expected hex string, got 'x' (invalid stoul argument)"},
      {"ring cols 48", ws + "[widescreen.bg2d]\nring_cols = 48\n", "widescreen.bg2d.ring_cols must be a power of two"},
      {"ring cols 0", ws + "[widescreen.bg2d]\nring_cols = 0\n",
       "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {"ring cols -1", ws + "[widescreen.bg2d]\nring_cols = -1\n",
       "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {"packet cap above 32 bits", ws + "[widescreen.bg2d]\npacket_cap = 4294967296\n",
       "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
      {"bg2d site bad hex", ws + "[widescreen.bg2d]\nstartx_site = \"?\"\n",
       "config field 'widescreen.bg2d.startx_site': expected hex string, got '?' (invalid stoul argument)"},
      {"backdrop site bad hex", ws + "[widescreen.backdrop]\nx_sites = [\"?\"]\n",
       "config field 'widescreen.backdrop.x_sites': expected hex string, got '?' (invalid stoul argument)"},
      {"dome site bad hex", ws + "[widescreen.dome]\ncall_sites = [\"?\"]\n",
       "config field 'widescreen.dome.call_sites': expected hex string, got '?' (invalid stoul argument)"},
      {"cull list bad hex", cull + "negsub_sites = [\"?\"]\n",
       "config field 'widescreen.cull.negsub_sites': expected hex string, got '?' (invalid stoul argument)"},
      {"keep not a compare", cull + "[[widescreen.cull.keep]]\naddress = \"80070100\"\nexpected = \"24020001\"\nresult = 1\n",
       path + ": [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
      {"keep result 2", cull + "[[widescreen.cull.keep]]\naddress = \"80070100\"\nexpected = \"2C420140\"\nresult = 2\n",
       path + ": [[widescreen.cull.keep]] result must be 0 or 1"},
      {"keep result -1", cull + "[[widescreen.cull.keep]]\naddress = \"80070100\"\nexpected = \"2C420140\"\nresult = -1\n",
       path + ": [[widescreen.cull.keep]] result must be 0 or 1"},
      {"keep duplicate",
       cull + "[[widescreen.cull.keep]]\naddress = \"80070100\"\nexpected = \"2C420140\"\nresult = 1\n"
              "[[widescreen.cull.keep]]\naddress = \"00070100\"\nexpected = \"2C420140\"\nresult = 0\n",
       path + ": duplicate [[widescreen.cull.keep]] address 0x00070100"},
      {"angle imm 0", cull + "[[widescreen.cull.angle]]\naddress = \"80070200\"\nexpected = \"24020000\"\n",
       path + ": [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {"angle imm 1024", cull + "[[widescreen.cull.angle]]\naddress = \"80070200\"\nexpected = \"24020400\"\n",
       path + ": [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {"angle negative imm", cull + "[[widescreen.cull.angle]]\naddress = \"80070200\"\nexpected = \"2402FFFF\"\n",
       path + ": [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {"angle rs set", cull + "[[widescreen.cull.angle]]\naddress = \"80070200\"\nexpected = \"24220100\"\n",
       path + ": [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {"angle SLTI", cull + "[[widescreen.cull.angle]]\naddress = \"80070200\"\nexpected = \"28020100\"\n",
       path + ": [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {"angle unaligned", cull + "[[widescreen.cull.angle]]\naddress = \"80070202\"\nexpected = \"20020100\"\n",
       path + ": cull-angle address 0x80070202 is not instruction-aligned"},
      {"angle duplicate",
       cull + "[[widescreen.cull.angle]]\naddress = \"80070200\"\nexpected = \"24020100\"\n"
              "[[widescreen.cull.angle]]\naddress = \"00070200\"\nexpected = \"24020100\"\n",
       path + ": duplicate cull-angle address 0x00070200"},
      {"cone type offset", cone_with("object_type_offset", "65536"), cone + "object_type_offset must be in [0, 65535]"},
      {"cone register", cone_with("z_reg", "32"), cone + "register indices must be in [0, 31]"},
      {"cone hysteresis", cone_with("hysteresis_pixels", "257"),
       cone + "hysteresis_pixels and queue_reserve must be in [0, 256]"},
      {"cone reserve negative", cone_with("queue_reserve", "-1"),
       cone + "hysteresis_pixels and queue_reserve must be in [0, 256]"},
      {"cone forward odd", cone_with("forward_addr", "\"1F800101\""), cone + "forward_addr must be halfword-aligned"},
      {"cone counts two", cone_with("queue_count_addrs", "[\"80090000\", \"80090002\"]"),
       cone + "queue_count_addrs must contain exactly three values"},
      {"cone capacities two", cone_with("queue_capacities", "[4, 4]"),
       cone + "queue_capacities must contain exactly three values"},
      {"cone capacity negative", cone_with("queue_capacities", "[4, -4, 4]"),
       cone + "queue_capacities values must be non-negative"},
      {"cone masks four", cone_with("queue_type_masks", "[\"1\", \"2\", \"4\", \"8\"]"),
       cone + "queue_type_masks must contain exactly three values"},
      {"cone count odd", cone_with("queue_count_addrs", "[\"80090000\", \"80090003\", \"80090004\"]"),
       cone + "queue_count_addrs values must be halfword-aligned"},
      {"cone capacity 0", cone_with("queue_capacities", "[32, 0, 8]"),
       cone + "queue_capacities values must be in [1, 32767]"},
      {"cone capacity 32768", cone_with("queue_capacities", "[32768, 16, 8]"),
       cone + "queue_capacities values must be in [1, 32767]"},
      {"cone reserve equals capacity", cone_with("queue_reserve", "4", cone_with("queue_capacities", "[4, 4, 4]")),
       cone + "queue_reserve must be smaller than every queue capacity"},
      {"cone masks overlap", cone_with("queue_type_masks", "[\"1\", \"2\", \"3\"]"),
       cone + "queue_type_masks must not overlap"},
      {"cone masks 0 and 1 overlap", cone_with("queue_type_masks", "[\"3\", \"2\", \"4\"]"),
       cone + "queue_type_masks must not overlap"},
      {"cone without sites", kCone.substr(0, kCone.find("[[widescreen.cull.aspect_cone.sites]]")),
       cone + "requires at least one [[...sites]] entry"},
      {"cone empty sites",
       kCone.substr(0, kCone.find("[[widescreen.cull.aspect_cone.sites]]")) + "sites = []\n",
       cone + "requires at least one [[...sites]] entry"},
      {"cone site SLTU", kCone + "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020020\"\nexpected = \"0109102B\"\n"
                                 "cosine_threshold = 500\n",
       path + ": [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"},
      {"cone site SLT shift set", kCone + "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020020\"\n"
                                          "expected = \"0109106A\"\ncosine_threshold = 500\n",
       path + ": [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"},
      {"cone SLT without threshold", kCone + "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020020\"\n"
                                             "expected = \"0109102A\"\n",
       path + ": [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {"cone threshold 1024", kCone + "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020020\"\n"
                                      "expected = \"29020200\"\ncosine_threshold = 1024\n",
       path + ": [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {"cone site register", kCone + "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020020\"\n"
                                     "expected = \"29020200\"\nx_reg = 40\n",
       path + ": [[widescreen.cull.aspect_cone.sites]] x_reg must be in [0, 31]"},
      {"cone site unaligned", kCone + "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020022\"\n"
                                      "expected = \"29020200\"\n",
       path + ": aspect-cone address 0x80020022 is not instruction-aligned"},
      {"cone site duplicate", kCone + "[[widescreen.cull.aspect_cone.sites]]\naddress = \"00020000\"\n"
                                      "expected = \"29020200\"\n",
       path + ": duplicate aspect-cone address 0x00020000"},
      {"guard 257", cull + "guard_pixels = 257\n", path + ": [widescreen.cull] guard_pixels must be in [0, 256]"},
      {"guard -1", cull + "guard_pixels = -1\n", path + ": [widescreen.cull] guard_pixels must be in [0, 256]"},
      {"activation guard 300", cull + "activation_guard_pixels = 300\n",
       path + ": [widescreen.cull] activation_guard_pixels must be in [0, 256]"},
      {"screen imm bad hex", cull + "screen_w_imms = [\"?\"]\n",
       "config field 'widescreen.cull.screen_w_imms': expected hex string, got '?' (invalid stoul argument)"},
  };
  // All cases share one project, because each load overwrites game.toml. A text that is accepted
  // by mistake shows up as "(accepted)" next to the name of its case.
  for (const Case& c : cases) EXPECT_EQ(p.refusal(c.text), c.message) << c.what;
}

// Guards against a fixed limit in the reader: a list longer than the engine may use must still
// arrive complete and in the order of the file.
TEST(GameConfigWidescreen, ListsAreStoredWholeAndAppendInFileOrder) {
  Project p;
  std::string sites;
  // Joins "8007" with the decimal numbers 1000 to 1069, giving the strings "80071000" to
  // "80071069". They are then read as hex, so the entry after 80071009 is 80071010. The addresses
  // are distinct but many are not multiples of four, and this list accepts them.
  for (int i = 0; i < 70; ++i) sites += (i ? ", " : "") + std::string("\"8007") + std::to_string(1000 + i) + "\"";
  const GameConfig c = p.load("[widescreen.cull]\nslti_sites = [" + sites + "]\n");
  // Has to be an assert, because the next line reads entry 69 and a shorter list would be read
  // past its end.
  ASSERT_EQ(c.cull_slti_sites.size(), 70u);  // the engine's limit is its own
  // Entry 69 comes from 1000 + 69 = 1069, whose digits are now the hex digits 1069. Finding it in
  // the last place shows that nothing was cut off or moved.
  EXPECT_EQ(c.cull_slti_sites[69], 0x80071069u);
}

}  // namespace
