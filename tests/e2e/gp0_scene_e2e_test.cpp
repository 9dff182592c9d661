// The GP0 scene program through the whole runtime: its word stores to GP0,
// made by generated code (and again by the interpreter), reach the renderer
// as the scene's primitive sequence. A recording back end takes the drawing
// calls and hands fills, copies and VRAM access on to the software back end,
// so the program's read-back of its copy sees real VRAM.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gp0_scene.h"
#include "mailbox.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/gpu/gpu.h"
#include "tests/e2e/harness.h"

namespace {

constexpr uint32_t kSceneWords[] = GP0_SCENE_WORDS;
constexpr int kScenePackets[] = GP0_SCENE_PACKETS;
static_assert(sizeof kSceneWords / sizeof kSceneWords[0] == GP0_SCENE_WORD_COUNT);
static_assert(sizeof kScenePackets / sizeof kScenePackets[0] == GP0_SCENE_PACKET_COUNT);
constexpr int packet_words() {
  int n = 0;
  for (int p : kScenePackets) n += p;
  return n;
}
static_assert(packet_words() == GP0_SCENE_WORD_COUNT);

std::vector<std::string> s_calls;

std::string ints(std::initializer_list<long> v) {
  std::string out;
  for (long x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
  return out;
}

void rec_fill(int x, int y, int w, int h, uint16_t c) {
  s_calls.push_back("fill " + ints({x, y, w, h, c}));
  SW_BACKEND.fill_rect(x, y, w, h, c);
}
void rec_copy(int sx, int sy, int dx, int dy, int w, int h) {
  s_calls.push_back("copy " + ints({sx, sy, dx, dy, w, h}));
  SW_BACKEND.copy_rect(sx, sy, dx, dy, w, h);
}
void rec_transfer_in(int x, int y, int w, int h, const uint16_t* src) {
  s_calls.push_back("in " + ints({x, y, w, h}));
  SW_BACKEND.vram_transfer_in(x, y, w, h, src);
}
void rec_flat_tri(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
  s_calls.push_back("tri " + ints({x0, y0, x1, y1, x2, y2, c}));
}
void rec_gouraud_tri(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                     uint16_t c2) {
  s_calls.push_back("gtri " + ints({x0, y0, c0, x1, y1, c1, x2, y2, c2}));
}
void rec_tex_tri(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                 int u2, int v2, int cx, int cy, int page) {
  s_calls.push_back("ttri " + ints({x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, page}));
}
void rec_shaded_tex_tri(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                        int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int cx,
                        int cy, int page, int raw) {
  s_calls.push_back("sttri " + ints({x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                     cx, cy, page, raw}));
}
void rec_flat_rect(int x, int y, int w, int h, uint16_t c) {
  s_calls.push_back("rect " + ints({x, y, w, h, c}));
}
void rec_tex_rect(int x, int y, int w, int h, int u, int v, int cx, int cy, int page) {
  s_calls.push_back("trect " + ints({x, y, w, h, u, v, cx, cy, page}));
}
void rec_tex_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int cx, int cy,
                         int page) {
  s_calls.push_back("srect " + ints({x, y, w, h, u0, v0, u1, v1, cx, cy, page}));
}
void rec_line(int x0, int y0, int x1, int y1, uint16_t c) {
  s_calls.push_back("line " + ints({x0, y0, x1, y1, c}));
}
void rec_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  s_calls.push_back("sline " + ints({x0, y0, c0, x1, y1, c1}));
}

GpuRendererBackend make_recorder() {
  GpuRendererBackend b = SW_BACKEND;
  b.name = "recording";
  b.fill_rect = rec_fill;
  b.copy_rect = rec_copy;
  b.vram_transfer_in = rec_transfer_in;
  b.draw_flat_triangle = rec_flat_tri;
  b.draw_gouraud_triangle = rec_gouraud_tri;
  b.draw_textured_triangle = rec_tex_tri;
  b.draw_shaded_textured_triangle = rec_shaded_tex_tri;
  b.draw_flat_rect = rec_flat_rect;
  b.draw_textured_rect = rec_tex_rect;
  b.draw_textured_rect_scaled = rec_tex_rect_scaled;
  b.draw_line = rec_line;
  b.draw_shaded_line = rec_shaded_line;
  return b;
}

const GpuRendererBackend kRecorder = make_recorder();

// What the renderer is handed for the scene, in order (15-bit colours as
// VRAM pixels, 24-bit ones as 0x00BBGGRR, texture page 0x105 = 261), after
// the GPU's VRAM-clearing reset at start-up, which reaches the renderer as a
// whole-VRAM transfer.
const std::vector<std::string> kExpected = {
    "in 0,0,1024,512",
    "fill 0,0,320,240,4296",
    "in 320,0,8,8",
    "copy 320,0,320,8,8,8",
    "gtri 20,20,31,100,20,992,60,80,31744",
    "gtri 120,20,16912,200,20,1023,120,80,32736",
    "gtri 120,80,32736,200,20,1023,200,80,31775",
    "ttri 220,20,0,0,300,20,7,0,220,80,0,7,0,0,261",
    "trect 20,100,8,8,0,0,0,0,261",
    "sttri 40,100,0,0,8421504,100,100,7,0,4210752,40,160,0,7,12632256,0,0,261,0",
    "rect 120,100,20,20,992",
    "rect 160,100,30,10,31",
    "trect 200,100,8,8,0,0,0,0,261",
    "rect 210,100,1,1,32767",
    "rect 220,100,8,8,31744",
    "trect 230,100,8,8,0,0,0,0,261",
    "rect 240,100,16,16,1023",
    "trect 260,100,16,16,0,0,0,0,261",
    "line 20,180,100,200,32767",
    "sline 20,200,31,100,220,31744",
    "line 120,180,160,200,992",
    "line 160,200,200,180,992",
    "sline 220,180,31744,260,200,992",
    "sline 260,200,992,300,180,31",
};

uint32_t mailbox(int i) { return vor_e2e::read_word(MAILBOX_ADDR + 4u * (uint32_t)i); }

std::vector<std::string> run_scene(bool interpreted) {
  s_calls.clear();
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.with_gpu = true;
  o.gpu_backend = &kRecorder;
  o.force_interp = interpreted;
  testing::internal::CaptureStdout();  // the renderer selection line
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.init_error, 0);
  EXPECT_EQ(mailbox(2), (uint32_t)MB_DONE);
  EXPECT_EQ(mailbox(4), 0u) << "first failed check " << mailbox(5);
  EXPECT_EQ(mailbox(3), (uint32_t)MB_CHECKS_GP0_SCENE);
  return s_calls;
}

TEST(E2E_gp0_scene_primitives, RendererSeesTheScenesPrimitiveSequence) {
  EXPECT_EQ(run_scene(false), kExpected);
  uint64_t nop, fill, draw, env, copy;
  gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
  EXPECT_EQ(nop, 0u);
  EXPECT_EQ(fill, 1u);
  EXPECT_EQ(draw, 17u);  // polylines included
  EXPECT_EQ(env, 6u);
  EXPECT_EQ(copy, 3u);   // the copy, the upload and the read-back
  EXPECT_EQ(gpu_gp0_ring_total(), 27u);
}

TEST(E2E_gp0_scene_primitives, InterpretedStoresGiveTheSameSequence) {
  EXPECT_EQ(run_scene(true), kExpected);
  EXPECT_GT(g_dirty_ram_insns_run, 100u);  // the stores came from the interpreter
}

}  // namespace
