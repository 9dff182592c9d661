// The widescreen primitive transforms through GP0: the HUD pivot squash of
// fixed sprites at 16:9 stretch, the thirds at their exact borders, sprite
// tags found by either spelling of the packet address and aging out, the
// native-wide HUD shift of the outer thirds and the backdrop quad stretch.
#include "psx-runtime/core/interp.h"
#include "psx-runtime/gpu/gpu_ws.h"
#include "tests/gpu/gpu_ws_machine.h"

namespace {

using namespace gpu_test;

class WsPrims : public WsMachine {
 protected:
  // A textured 16x16 sprite (0x7C) at x.
  static void sprite16(uint32_t source, int x) { gp0_from(source, {0x7C808080u, xy(x, 50), 0x12340000u}); }
};

TEST_F(WsPrims, HudSpritesPivotOnTheirThird) {
  stretch(false, 0, 1);
  sprite16(0x4000, 300);
  sprite16(0x4010, 0);
  sprite16(0x4020, 152);
  const std::vector<std::string> s = draws_of("srect");
  ASSERT_EQ(s.size(), 3u) << ::testing::PrintToString(rec().draws);
  EXPECT_EQ(s[0].rfind("srect 305,50,12,16,", 0), 0u) << s[0];
  EXPECT_EQ(s[1].rfind("srect 0,50,12,16,", 0), 0u) << s[1];
  EXPECT_EQ(s[2].rfind("srect 154,50,12,16,", 0), 0u) << s[2];
  // At 4:3 nothing changes.
  rec().draws.clear();
  gpu_ws_configure(4, 3, 0, 1, 1);
  sprite16(0x4000, 300);
  EXPECT_TRUE(draws_of("srect").empty());
  EXPECT_EQ(draws_of("trect").size(), 1u);
}

TEST_F(WsPrims, ThirdsAtTheirBordersAnchorOnTheCentre) {
  struct Case {
    int x, w, anchor;
  };
  // Screen 300: c6 = 6x + 3w against 600 and 1200.
  for (const Case& c : {Case{94, 10, 0}, Case{95, 10, 150}, Case{195, 10, 150}, Case{195, 11, 300}})
    EXPECT_EQ(gpu_ws::ws_ui_anchor_for_bounds(c.x, c.w, 300), c.anchor) << c.x << " " << c.w;
  stretch(false);
  EXPECT_EQ(gpu_ws::ws_hud_pivot(0, 16), 0);
  EXPECT_EQ(gpu_ws::ws_hud_pivot(150, 16), 160);
  EXPECT_EQ(gpu_ws::ws_hud_pivot(300, 16), 320);
}

TEST_F(WsPrims, TagsByEitherAddressAgeOutAfterThreeFrames) {
  constexpr uint32_t kAnchorAddr = 0x80090000u;
  stretch(false, kAnchorAddr);
  poke(kAnchorAddr, 0xABCD0000u | 320u);  // the game's pivot: the low half
  CPUState ctx;
  psx_cpu_state_init(&ctx);
  // The game tags the header or the word after it; the command's source is
  // the word after the header.
  const std::pair<uint32_t, uint32_t> spellings[] = {{0x80042000u, 0x42004u}, {0x80052004u, 0x52004u}};
  for (const auto& [tagged, source] : spellings) {
    rec().draws.clear();
    ctx.r[4] = tagged;
    psx_ws_sprite_tag(&ctx);
    gp0_from(source, trect(300, 6, 16, 12));
    ASSERT_EQ(draws_of("srect").size(), 1u) << std::hex << tagged;
    EXPECT_EQ(draws_of("srect")[0].rfind("srect 305,6,12,12,", 0), 0u) << draws_of("srect")[0];
  }
  GpuWsDebugInfo info;
  gpu_ws_get_debug(&info);
  EXPECT_EQ(info.last_tag_frame, g_ws_frame);
  gpu_set_gp0_source(0x42004);
  gpu_write_gp0(0x00000000u);
  EXPECT_EQ(gpu_ws::psx_ws_prim_is_tagged(), 1);
  g_ws_frame += 2;
  EXPECT_EQ(gpu_ws::psx_ws_prim_is_tagged(), 1);
  g_ws_frame += 1;
  EXPECT_EQ(gpu_ws::psx_ws_prim_is_tagged(), 0);
  // No anchor address configured: no tag is recorded.
  gpu_ws_configure(16, 9, 0, 0, 1);
  ctx.r[4] = 0x80043000u;
  psx_ws_sprite_tag(&ctx);
  gpu_set_gp0_source(0x43004);
  gpu_write_gp0(0x00000000u);
  EXPECT_EQ(gpu_ws::psx_ws_prim_is_tagged(), 0);
}

TEST_F(WsPrims, EightCollidingTagsReuseTheOldestSlot) {
  stretch(false, 0x80090000u);
  // Packets 16 KiB apart share a hash; eight fill the probe window.
  for (uint32_t k = 0; k < 8; ++k) gpu_ws::ws_sprite_tag(0x10000u + k * 0x4000u, static_cast<int32_t>(k));
  g_ws_frame += 3;
  gpu_ws::ws_sprite_tag(0x40000u + 0x4000u, 99);  // a ninth: the last old slot
  gpu_set_gp0_source(0x40000u + 0x4000u);
  gpu_write_gp0(0);
  int32_t anchor = 0;
  ASSERT_EQ(gpu_ws::ws_tagged_anchor(&anchor), 1);
  EXPECT_EQ(anchor, 99);
}

TEST_F(WsPrims, NativeWideHudThirdsShiftOut) {
  native_wide();
  gpu_ws_set_nw_hud_corners(1);
  for (const int x : {8, 150, 300}) gp0_from(0x5000, frect(x, 200, 16, 8));
  std::vector<std::string> r = draws_of("rect");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].rfind("rect -45,200,16,8,", 0), 0u) << r[0];
  EXPECT_EQ(r[1].rfind("rect 150,200,16,8,", 0), 0u) << r[1];
  EXPECT_EQ(r[2].rfind("rect 353,200,16,8,", 0), 0u) << r[2];
  // Without the corner switch only the left-HUD packet range shifts.
  gpu_ws_set_nw_hud_corners(0);
  gpu_ws_set_nw_left_hud_packet_range(0x80005000u, 0x80005010u);
  rec().draws.clear();
  for (const uint32_t at : {0x5000u, 0x6000u}) gp0_from(at, frect(8, 200, 16, 8));
  r = draws_of("rect");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].rfind("rect -45,", 0), 0u) << r[0];
  EXPECT_EQ(r[1].rfind("rect 8,", 0), 0u) << r[1];
}

TEST_F(WsPrims, BackdropQuadsStretchAcrossTheWideSurfaceFromSixtyFourRowsUp) {
  native_wide();
  gpu_ws_set_nw_backdrop(1);
  for (const int h : {60, 64}) {
    rec().draws.clear();
    gp0({0x28203040u, xy(0, 20), xy(320, 20), xy(0, 20 + h), xy(320, 20 + h)});
    const std::vector<std::string> t = draws_of("tri");
    ASSERT_EQ(t.size(), 2u) << h;
    const std::string want = h == 60 ? "tri 0,20,320,20,0,80," : "tri -53,20,373,20,-53,84,";
    EXPECT_EQ(t[0].rfind(want, 0), 0u) << t[0];
  }
}

}  // namespace
