// Widescreen cull and bound sites: the widened tests at M = 53 and M = 0,
// the aspect-cone keep table (liveness, hysteresis, queue reserve, latch),
// the automatic recognisers on synthetic windows with their caches, list
// limits, and an interpreted snippet with a site of every kind. Runs on the
// real memory bus and interpreter step; the margin comes from a stand-in
// engine table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "psx-runtime/core/ws_sites.h"
#include "tests/core/bare_bus.h"

namespace {

constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t R(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct) {
  return (rs << 21) | (rt << 16) | (rd << 11) | funct;
}
constexpr uint32_t ADDIU(uint32_t rt, uint32_t rs, int16_t imm) { return I(0x09, rs, rt, (uint16_t)imm); }
constexpr uint32_t SLTI(uint32_t rt, uint32_t rs, int16_t imm) { return I(0x0A, rs, rt, (uint16_t)imm); }
constexpr uint32_t SLTIU(uint32_t rt, uint32_t rs, int16_t imm) { return I(0x0B, rs, rt, (uint16_t)imm); }
constexpr uint32_t LUI(uint32_t rt, uint32_t imm) { return I(0x0F, 0, rt, imm); }
constexpr uint32_t LW(uint32_t rt, int16_t off, uint32_t base) { return I(0x23, base, rt, (uint16_t)off); }
constexpr uint32_t BLTZ(uint32_t rs, int16_t off) { return I(0x01, rs, 0, (uint16_t)off); }
constexpr uint32_t SLT(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0x2A); }
constexpr uint32_t ADDU(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0x21); }
constexpr uint32_t SUBU(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0x23); }
constexpr uint32_t NOP = 0;

constexpr uint32_t kCode = 0x80100100;
constexpr uint32_t kData = 0x80180000;  // forward vector, queue counts, objects
constexpr uint32_t kForward = kData, kQueue0 = kData + 0x10, kObjects = kData + 0x1000;

int32_t s_margin = 0, s_activation = 0, s_guard = 0;
uint32_t s_frame = 0;

int32_t engine_margin() { return s_margin; }
int32_t engine_activation() { return s_margin > 0 ? s_margin + s_activation : 0; }
int32_t engine_guard() { return s_guard; }
void engine_aspect(int32_t* num, int32_t* den) { *num = 16, *den = 9; }
uint32_t engine_frame() { return s_frame; }

uint8_t* ram() { return memory_get_ram_ptr(); }
void poke(uint32_t address, uint32_t word) { std::memcpy(ram() + (address & 0x1FFFFC), &word, 4); }
void poke_half(uint32_t address, uint16_t v) { std::memcpy(ram() + (address & 0x1FFFFE), &v, 2); }

class WsSites : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::boot_bare_bus(ctx, "ws_sites");
    if (HasFatalFailure()) return;
    psx_ws_sites_reset();
    s_margin = s_activation = s_guard = 0;
    s_frame = 0;
    const PsxWsEngineHooks hooks = {engine_margin, engine_activation, engine_guard, engine_aspect, engine_frame,
                                    nullptr, nullptr};
    psx_ws_set_engine_hooks(&hooks);
  }
  void TearDown() override {
    psx_ws_set_engine_hooks(nullptr);
    psx_ws_sites_reset();
  }
  // Runs the words as straight-line interpreted code at kCode.
  void run(const std::vector<uint32_t>& code) {
    for (size_t k = 0; k < code.size(); k++) poke(kCode + 4 * (uint32_t)k, code[k]);
    uint32_t pc = kCode;
    for (size_t k = 0; k < code.size(); k++) {
      uint32_t next = 0;
      ASSERT_EQ(exec_one_fetched(&ctx, pc, code[k], &next), 0);
      pc = next;
    }
  }
  // A view cone looking down +z (forward (0, 4096, 0)) at 45 degrees (cosine 724).
  void cone(int32_t hysteresis, int32_t reserve, uint32_t capacity, int32_t count, uint8_t guard = 1) {
    poke_half(kForward, 0);
    poke_half(kForward + 2, 4096);
    poke_half(kForward + 4, 0);
    poke_half(kQueue0, (uint16_t)count);
    const uint32_t address = kSite, expected = SLTI(25, 26, 724);
    const int32_t cosine = 724;
    const uint8_t obj = 27, x = 28, z = 29, y = 30;
    const uint32_t counts[3] = {kQueue0, 0, 0}, caps[3] = {capacity, 0, 0}, masks[3] = {0x2, 0, 0};
    gpu_ws_set_aspect_cone(&address, &expected, &cosine, &obj, &x, &z, &y, &guard, 1, kForward, 4, hysteresis,
                           reserve, counts, caps, masks);
  }
  // An object of type 1 (queue 0's mask) at kObjects + 16 * n.
  static uint32_t object(int n) {
    const uint32_t o = kObjects + 16u * (uint32_t)n;
    ram()[(o + 4) & 0x1FFFFF] = 1;
    return o;
  }
  static int32_t ask(uint32_t object, int32_t x) { return psx_ws_aspect_cone_result((int32_t)kSite, 1, object, x, 100, 0); }

  static constexpr uint32_t kSite = kCode + 52;  // the snippet's cone compare
  CPUState ctx;
};

TEST_F(WsSites, WidenedTestsAtMargin53AndWithout) {
  struct Case {
    const char* what;
    uint32_t at53, at0;
    uint32_t (*f)();
  };
  const Case cases[] = {
      {"SLTI 320 accepts 372", 1, 0, [] { return psx_ws_cull_slti(372, 320); }},
      {"SLTI 320 refuses 373", 0, 0, [] { return psx_ws_cull_slti(373, 320); }},
      {"SLTI-lower 320 at 267", 0, 1, [] { return psx_ws_cull_slti_lower(267, SLTI(1, 2, 320)); }},
      {"SLTI-lower 320 at 266", 1, 1, [] { return psx_ws_cull_slti_lower(266, SLTI(1, 2, 320)); }},
      {"auto SLTIU accepts -53", 1, 0, [] { return psx_ws_cull_sltiu((uint32_t)-53, 320); }},
      {"auto SLTIU refuses -54", 0, 0, [] { return psx_ws_cull_sltiu((uint32_t)-54, 320); }},
      {"auto SLTIU accepts 372", 1, 0, [] { return psx_ws_cull_sltiu(372, 320); }},
      {"auto SLTIU refuses 373", 0, 0, [] { return psx_ws_cull_sltiu(373, 320); }},
      {"auto SLTIU looks at the low half", 1, 1, [] { return psx_ws_cull_sltiu(0x12340005u, 320); }},
      {"vertex range accepts -53", 1, 0, [] { return psx_ws_cull_vxrange(0xFFFFFFCBu, SLTIU(1, 2, 320)); }},
      {"vertex range refuses 373", 0, 0, [] { return psx_ws_cull_vxrange(373, SLTIU(1, 2, 320)); }},
      {"BLTZ -53 not taken", 0, 1, [] { return (uint32_t)psx_ws_cull_bltz((uint32_t)-53); }},
      {"BLTZ -54 taken", 1, 1, [] { return (uint32_t)psx_ws_cull_bltz((uint32_t)-54); }},
      {"angle 512 widens to 604", 604, 512, [] { return psx_ws_angle_widen(512); }},
      {"angle 1023 stays", 1023, 1023, [] { return psx_ws_angle_widen(1023); }},
      {"angle 0 stays", 0, 0, [] { return psx_ws_angle_widen(0); }},
      {"angle 2000 clamps", 1023, 2000, [] { return psx_ws_angle_widen(2000); }},
      {"depth -100 scales to -133", (uint32_t)-133, (uint32_t)-100, [] { return (uint32_t)psx_ws_depth_bound(-100); }},
      {"depth 100 scales to 133", 133, 100, [] { return (uint32_t)psx_ws_depth_bound(100); }},
      {"plane normal 3000", 2250, 3000, [] { return psx_ws_plane_nx(3000); }},
      {"plane normal -1001", (uint32_t)-751, (uint32_t)-1001, [] { return psx_ws_plane_nx((uint32_t)-1001); }},
      {"x clip bound removed", 0x7FFFFFFFu, 40, [] { return psx_ws_xclip_bound(40); }},
      {"player bound", 0x01AA0000u, 0x01400000u, [] { return psx_ws_player_x_bound(0x01400000u); }},
      {"negative player bound", (uint32_t)-27918336, 0xFEC00000u, [] { return psx_ws_player_x_bound(0xFEC00000u); }},
      {"keep forced", 1, 0, [] { return (uint32_t)psx_ws_cull_keep_result(0, 1); }},
      {"keep forced 0", 0, 1, [] { return (uint32_t)psx_ws_cull_keep_result(1, 0); }},
      {"margin", 53, 0, [] { return (uint32_t)psx_ws_x_margin(); }},
  };
  for (int32_t m : {53, 0}) {
    s_margin = m;
    for (const Case& c : cases) EXPECT_EQ(c.f(), m ? c.at53 : c.at0) << c.what << " at M " << m;
  }
  // A range site accepts the activation margin on both sides.
  s_margin = 53;
  const uint32_t range = kCode;
  gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, &range, 1);
  run({SLTIU(2, 3, 320)});
  ctx.r[3] = 425;
  run({SLTIU(2, 3, 320)});
  EXPECT_EQ(ctx.r[2], 1u);
  ctx.r[3] = 426;
  run({SLTIU(2, 3, 320)});
  EXPECT_EQ(ctx.r[2], 0u);
  // Angle counters: calls, identities, largest seen.
  PsxWsSiteCounters c;
  psx_ws_site_counters(&c);
  EXPECT_EQ(c.angle_calls, 8u);
  EXPECT_EQ(c.angle_identity, 4u);
  EXPECT_EQ(c.angle_max_out, 1023u);
}

TEST_F(WsSites, AspectConeKeepsVisibleGuardAndHysteresis) {
  s_margin = 53;
  s_guard = 10;  // inner cone at 43
  cone(20, 0, 0, 0);
  const uint32_t a = object(0), b = object(1);
  EXPECT_EQ(psx_ws_aspect_cone_result((int32_t)kSite, 0, a, 500, 100, 0), 0);  // vanilla keep
  EXPECT_EQ(ask(a, 120), 0);  // inside the inner cone
  EXPECT_EQ(ask(a, 130), 0);  // guard band
  EXPECT_EQ(ask(a, 140), 0);  // beyond the guard, kept last time: hysteresis
  EXPECT_EQ(ask(b, 140), 1);  // the same place without history
  EXPECT_EQ(ask(a, 150), 1);  // beyond the hysteresis
  EXPECT_EQ(ask(a, 140), 1);  // rejected last time: no hysteresis now
  EXPECT_EQ(psx_ws_aspect_cone_result((int32_t)kSite, 1, a, 0, -5, 0), 1);  // behind the viewer
  uint64_t d[9];
  ASSERT_EQ(gpu_ws_get_aspect_cone_site_debug(kSite, d), 1);
  EXPECT_EQ(d[0], (kSite & 0x1FFFFFFFu) | 0x80000000u);
  const uint64_t expected[8] = {8, 0, 1, 1, 1, 1, 4, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(d[1 + i], expected[i]) << "counter " << i;
  EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(kSite + 4, d), 0);
  EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(kSite, nullptr), 0);
  // Margin 0: the vanilla answer, and the latch empties the table.
  s_margin = 0;
  EXPECT_EQ(ask(a, 0), 1);
  ASSERT_EQ(gpu_ws_get_aspect_cone_site_debug(kSite, d), 1);
  EXPECT_EQ(d[2], 1u);
  s_margin = 53;
  EXPECT_EQ(ask(a, 130), 0);
  s_margin = 0;
  EXPECT_EQ(ask(a, 130), 1);
  s_margin = 53;
  EXPECT_EQ(ask(a, 140), 1);  // a return to widescreen starts without hysteresis
}

TEST_F(WsSites, KeepSlotsLiveFor121FramesAndAreClaimedAfter) {
  s_margin = 53;
  s_guard = 10;
  cone(20, 0, 0, 0);
  const uint32_t a = object(0);
  const uint32_t c = a + 2048;  // probes the same slots as a
  EXPECT_EQ(ask(a, 130), 0);
  s_frame = 500;  // long unseen, but nobody claimed the slot
  EXPECT_EQ(ask(a, 140), 0);
  s_frame = 620;
  EXPECT_EQ(ask(c, 50), 0);  // 120 frames: a's slot is live, c takes the next
  s_frame = 741;
  EXPECT_EQ(ask(c, 50), 0);
  EXPECT_EQ(ask(a, 140), 0);  // a's own slot is found though unseen for 241 frames
  s_frame = 862;              // both unseen for 121 frames
  EXPECT_EQ(psx_ws_aspect_cone_result((int32_t)kSite, 1, a + 4096, 50, 100, 0), 0);  // claims a's slot
  EXPECT_EQ(ask(a, 140), 1);  // a returns without its kept flag
}

TEST_F(WsSites, QueueReserveRejectsWhatOnlyTheWideConeKeeps) {
  s_margin = 53;
  s_guard = 10;
  cone(0, 2, 10, 8);  // count 8 reached capacity 10 - reserve 2
  const uint32_t a = object(0);
  EXPECT_EQ(ask(a, 120), 0);  // inside the 4:3-plus-inner cone: kept
  EXPECT_EQ(ask(a, 130), 1);  // only the widened cone keeps it: the queue is full
  EXPECT_EQ(ask(0, 130), 1);  // no object: rejected
  poke_half(kQueue0, 7);
  EXPECT_EQ(ask(a, 130), 0);
  PsxWsSiteCounters c;
  psx_ws_site_counters(&c);
  EXPECT_EQ(c.cone[7], 2u);
  EXPECT_EQ(c.cone_queue_high[0], 8u);
  // Objects of types outside every mask and sites without the guard pass.
  ram()[(a + 4) & 0x1FFFFF] = 5;
  poke_half(kQueue0, 9);
  EXPECT_EQ(ask(a, 130), 0);
  ram()[(a + 4) & 0x1FFFFF] = 1;
  cone(0, 2, 10, 9, 0);
  EXPECT_EQ(ask(a, 130), 0);
}

TEST_F(WsSites, ConeTestGeometry) {
  // 45-degree cone looking down +z, depth 100: half width 100 at M = 0.
  EXPECT_TRUE(psx_ws_aspect_cone_contains(100, 100, 0, 0, 4096, 0, 724, 0));
  EXPECT_FALSE(psx_ws_aspect_cone_contains(101, 100, 0, 0, 4096, 0, 724, 0));
  EXPECT_TRUE(psx_ws_aspect_cone_contains(-133, 100, 0, 0, 4096, 0, 724, 53));
  EXPECT_FALSE(psx_ws_aspect_cone_contains(0, 100, 101, 0, 4096, 0, 724, 53));  // above the cone
  EXPECT_FALSE(psx_ws_aspect_cone_contains(0, 100, 0, 0, 0, 4096, 724, 53));    // forward straight up
  EXPECT_FALSE(psx_ws_aspect_cone_contains(0, 100, 0, 0, 4096, 0, 0, 53));
  EXPECT_FALSE(psx_ws_aspect_cone_contains(0, 100, 0, 0, 4096, 0, 1024, 53));
  EXPECT_FALSE(psx_ws_aspect_cone_contains(0, 100, 0, 0, 4096, 0, 724, -1));
  EXPECT_EQ(psx_ws_widen_angle_q12(512, 53), 604u);
}

TEST_F(WsSites, RecognisersOnSyntheticWindows) {
  const std::vector<uint32_t> cull = {NOP, SLTIU(2, 4, 320), NOP, SLTI(3, 5, 224), NOP};
  EXPECT_TRUE(psx_ws_func_has_screen_cull(cull.data(), 5));
  EXPECT_FALSE(psx_ws_func_has_screen_cull(cull.data(), 3));  // width only
  const std::vector<uint32_t> imm_in_both = {SLTI(2, 4, 320)};
  const uint32_t both[2] = {320, 321};
  gpu_ws_set_cull_imms(nullptr, 0, both, 2);  // 320 is a width and a height
  EXPECT_FALSE(psx_ws_func_has_screen_cull(imm_in_both.data(), 1));
  const std::vector<uint32_t> two = {SLTI(2, 4, 320), SLTIU(3, 5, 321)};
  EXPECT_TRUE(psx_ws_func_has_screen_cull(two.data(), 2));
  const uint32_t heights[2] = {224, 241};
  gpu_ws_set_cull_imms(nullptr, 5, heights, 2);
  // BLTZ followed by the width test; the add-then-subtract form; neither.
  const std::vector<uint32_t> direct = {BLTZ(4, 8), SLTIU(2, 4, 320)};
  EXPECT_TRUE(psx_ws_cull_bltz_at(direct.data(), 2, 0));
  const std::vector<uint32_t> pair = {ADDU(8, 4, 5), BLTZ(8, 8), NOP, SUBU(9, 4, 5), NOP, SLTI(2, 9, 321)};
  EXPECT_TRUE(psx_ws_cull_bltz_at(pair.data(), 6, 1));
  const std::vector<uint32_t> other_sub = {ADDU(8, 4, 5), BLTZ(8, 8), SUBU(9, 4, 6), SLTI(2, 9, 321)};
  EXPECT_FALSE(psx_ws_cull_bltz_at(other_sub.data(), 4, 1));
  const std::vector<uint32_t> other_dest = {ADDU(7, 4, 5), BLTZ(8, 8), SUBU(9, 4, 5), SLTI(2, 9, 321)};
  EXPECT_FALSE(psx_ws_cull_bltz_at(other_dest.data(), 4, 1));
  const std::vector<uint32_t> first = {BLTZ(4, 8), NOP, SLTIU(2, 4, 320)};
  EXPECT_FALSE(psx_ws_cull_bltz_at(first.data(), 3, 0));  // first word, next word no test
  EXPECT_FALSE(psx_ws_cull_bltz_at(cull.data(), 5, 1));   // not a BLTZ
}

TEST_F(WsSites, AutomaticSitesAreCachedAgainstCodeChanges) {
  gpu_ws_set_auto_hooks(1, 0);
  EXPECT_EQ(psx_ws_auto_cull_on(), 1);
  EXPECT_EQ(psx_ws_auto_backdrop_on(), 0);
  EXPECT_EQ(psx_ws_is_cull_w_imm(320), 1);
  EXPECT_EQ(psx_ws_is_cull_w_imm(322), 0);
  poke(kCode, SLTIU(2, 4, 320));
  poke(kCode + 4, BLTZ(4, 8));
  poke(kCode + 8, SLTI(3, 4, 321));
  EXPECT_EQ(ws_cull_site(kCode), 0);  // no height test near
  poke(kCode + 0x1F0, SLTI(6, 7, 241));
  EXPECT_EQ(ws_cull_site(kCode), 0);  // cached: same word, same code generation
  poke(kCode, SLTIU(2, 4, 320) + 0x10000);  // the site's own word changes
  EXPECT_EQ(ws_cull_site(kCode), 1);
  EXPECT_EQ(ws_cull_bltz_site(kCode + 4), 1);
  poke(kCode + 0x1F0, NOP);
  g_dirty_ram_code_gen += 1;
  EXPECT_EQ(ws_cull_bltz_site(kCode + 4), 0);
  poke(kCode + 0x1F0, SLTI(6, 7, 241));
  g_dirty_ram_code_gen += 1;
  EXPECT_EQ(ws_cull_bltz_site(kCode + 4), 1);
  EXPECT_EQ(ws_cull_site(0xBFC00000u), 0);  // outside main RAM
  EXPECT_EQ(ws_cull_site(0x80000000u), 0);  // window clipped at 0
  EXPECT_EQ(ws_cull_site(0x801FFFFCu), 0);  // and at the end of RAM
}

TEST_F(WsSites, ListsKeepTheFirst64AndCompareAddressesPhysically) {
  std::vector<uint32_t> many;
  for (uint32_t i = 0; i < 70; ++i) many.push_back(0x80010000u + 4 * i);
  gpu_ws_set_slti_lower_cull_sites(many.data(), 70);
  EXPECT_EQ(psx_ws_is_cull_slti_lower_site(0x80010000u + 4 * 63), 1);
  EXPECT_EQ(psx_ws_is_cull_slti_lower_site(0x80010000u + 4 * 64), 0);
  EXPECT_EQ(psx_ws_is_cull_slti_lower_site(0xA0010000u), 1);  // KSEG1 alias
  EXPECT_EQ(psx_ws_is_cull_slti_lower_site(0x00010000u), 1);
  gpu_ws_set_slti_lower_cull_sites(many.data(), 0);
  EXPECT_EQ(psx_ws_is_cull_slti_lower_site(0x80010000u), 0);
  const uint32_t addr = 0x80020000u, word = LUI(2, 0x140);
  gpu_ws_set_signed_x_bound_sites(&addr, &word, 1);
  EXPECT_EQ(psx_ws_is_signed_x_bound_site(addr, word), 1);
  EXPECT_EQ(psx_ws_is_signed_x_bound_site(addr, word + 1), 0);  // the expected word must match
  // Screen immediates: a null or empty list keeps the old one; at most 8.
  const uint32_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  gpu_ws_set_cull_imms(nine, 9, nullptr, 0);
  EXPECT_EQ(psx_ws_is_cull_w_imm(8), 1);
  EXPECT_EQ(psx_ws_is_cull_w_imm(9), 0);
  EXPECT_EQ(psx_ws_is_cull_w_imm(320), 0);
}

TEST_F(WsSites, UnmappedConeAddressesReadAsTheMapDefines) {
  s_margin = 53;
  const uint32_t address = kSite, expected = SLTI(25, 26, 724), capacity = 4, mask = 2;
  const int32_t cosine = 724;
  const uint8_t obj = 27, x = 28, z = 29, y = 30;
  const uint32_t unmapped = 0x1F700000u;
  gpu_ws_set_aspect_cone(&address, &expected, &cosine, &obj, &x, &z, &y, nullptr, 1, unmapped, 4, 0, 0, &unmapped,
                         &capacity, &mask);
  const int32_t answer = ask(object(0), 0);
  EXPECT_TRUE(answer == 0 || answer == 1);
  PsxWsSiteCounters c;
  psx_ws_site_counters(&c);
  EXPECT_EQ(c.cone_queue_high[0], (uint32_t)psx_read_half(unmapped));
  EXPECT_EQ(c.cone[0], 1u);
}

TEST_F(WsSites, InterpretedSnippetWithASiteOfEveryKind) {
  const std::vector<uint32_t> code = {
      ADDIU(2, 0, 512),      // 0 angle
      ADDIU(3, 4, 5),        // 1 bias
      SLTI(5, 6, 320),       // 2 SLTI
      SLTIU(7, 8, 320),      // 3 range
      SLTIU(9, 10, 320),     // 4 vertex-x range
      SLTI(11, 12, -100),    // 5 depth
      SUBU(13, 0, 14),       // 6 negate-subtract
      LUI(15, 0x0140),       // 7 signed x bound
      LW(16, 0, 20),         // 8 clip-plane normal
      LW(17, 4, 20),         // 9 x-clip load
      SLT(18, 19, 21),       // 10 keep
      SLTI(22, 23, 320),     // 11 SLTI-lower
      SLTIU(24, 1, 320),     // 12 automatic (a height test follows)
      SLTI(25, 26, 724),     // 13 aspect cone
      SLTI(31, 0, 224),      // 14 the height test
  };
  const uint32_t at[15] = {kCode, kCode + 4, kCode + 8, kCode + 12, kCode + 16, kCode + 20, kCode + 24,
                           kCode + 28, kCode + 32, kCode + 36, kCode + 40, kCode + 44};
  gpu_ws_set_angle_sites(&at[0], &code[0], 1);
  gpu_ws_set_explicit_cull_sites(&at[1], 1, &at[2], 1, &at[3], 1);
  gpu_ws_set_vxrange_cull_sites(&at[4], 1);
  gpu_ws_set_depth_cull_sites(&at[5], 1);
  gpu_ws_set_negsub_cull_sites(&at[6], 1);
  const uint32_t lui = code[7];
  gpu_ws_set_signed_x_bound_sites(&at[7], &lui, 1);
  gpu_ws_set_plane_nx_sites(&at[8], 1);
  gpu_ws_set_xclip_load_sites(&at[9], 1);
  const uint32_t forced = 1;
  gpu_ws_set_cull_keep_sites(&at[10], &code[10], &forced, 1);
  gpu_ws_set_slti_lower_cull_sites(&at[11], 1);
  gpu_ws_set_auto_hooks(1, 0);
  cone(0, 0, 0, 0);
  s_activation = 2;
  poke(kData + 0x100, 3000);
  poke(kData + 0x104, 40);
  struct Want {
    int reg;
    uint32_t at53, at0;
  };
  const Want wants[] = {
      {2, 604, 512},  {3, 100 + 5 + 55, 105},     {5, 1, 0},  {7, 1, 0},         {9, 1, 0},
      {11, 0, 1},     {13, (uint32_t)-63, (uint32_t)-10},    {15, 0x01AA0000u, 0x01400000u},
      {16, 2250, 3000}, {17, 0x7FFFFFFFu, 40},    {18, 1, 0}, {22, 0, 1},        {24, 1, 0},
      {25, 0, 1},
  };
  for (int32_t m : {53, 0}) {
    s_margin = m;
    std::memset(ctx.r, 0, sizeof ctx.r);
    ctx.r[4] = 100;
    ctx.r[6] = 372;
    ctx.r[8] = 425 + 4;  // range: below 320 + 2 x (53 + 2)
    ctx.r[10] = (uint32_t)-53;
    ctx.r[12] = (uint32_t)-110;
    ctx.r[14] = 10;
    ctx.r[20] = kData + 0x100;
    ctx.r[19] = 5, ctx.r[21] = 1;
    ctx.r[23] = 300;
    ctx.r[1] = (uint32_t)-53;
    ctx.r[26] = 0, ctx.r[27] = object(0), ctx.r[28] = 130, ctx.r[29] = 100, ctx.r[30] = 0;
    run(code);
    for (const Want& w : wants) EXPECT_EQ(ctx.r[w.reg], m ? w.at53 : w.at0) << "r" << w.reg << " at M " << m;
  }
}

}  // namespace
