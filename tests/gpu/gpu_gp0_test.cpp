// GP0 command execution: command lengths, drawing commands reaching the
// back end, fills, copies, the drawing-environment commands, the GP0 command
// ring, precise and perspective preparation and the widescreen bookkeeping.
#include <cstring>
#include <map>

#include "gpu_fixture.h"
#include "psx-runtime/gpu/gpu_internal.h"

using namespace gpu_test;

namespace {

// Runs GP0 commands against the recording back end with the clip area opened to all of VRAM. Tests
// that want culling narrow that area themselves.
class GpuGp0Test : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    use_recording_backend();
    // Drawing area over the whole 1024 x 512 VRAM.
    gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u});
  }
  // Drawing calls made by the words, without the state calls around them.
  std::vector<std::string> draws_of(std::initializer_list<uint32_t> words) {
    // Starts from an empty list so that only calls caused by these words are returned.
    rec().draws.clear();
    gp0(words);
    std::vector<std::string> out;
    for (const std::string& d : rec().draws) {
      // rfind with position 0 is a prefix test. Area, mask and texture-window calls share the
      // draws list and would break exact comparisons.
      if (d.rfind("area", 0) != 0 && d.rfind("mask", 0) != 0 && d.rfind("texwin", 0) != 0) {
        out.push_back(d);
      }
    }
    return out;
  }
};

using Draws = std::vector<std::string>;

TEST_F(GpuGp0Test, command_lengths_follow_the_opcode_table) {
  // A length of -1 marks polylines, which run until a terminator. Image transfers count only their
  // three header words, not the pixels. 0x1A0 gives the length of 0xA0, so only the low eight bits
  // of the opcode matter.
  const std::pair<uint32_t, int32_t> cases[] = {
      {0x00, 1}, {0x02, 3},  {0x1F, 1}, {0x20, 4},  {0x24, 7},  {0x28, 5},  {0x2C, 9},
      {0x30, 6}, {0x34, 9},  {0x38, 8}, {0x3C, 12}, {0x3F, 12}, {0x40, 3},  {0x48, -1},
      {0x50, 4}, {0x5F, -1}, {0x60, 3}, {0x64, 4},  {0x68, 2},  {0x6C, 3},  {0x70, 2},
      {0x74, 3}, {0x78, 2},  {0x7C, 3}, {0x80, 4},  {0x9F, 4},  {0xA0, 3},  {0xC0, 3},
      {0xE0, 1}, {0xEF, 1},  {0xF0, 0}, {0xFE, 0},  {0xFF, 1},  {0x1A0, 3},
  };
  for (auto [opcode, words] : cases) EXPECT_EQ(gp0_command_word_count(opcode), words) << opcode;
}

TEST_F(GpuGp0Test, quads_keep_their_valid_half_and_rectangles_take_one_call) {
  // First half (P0, P1, P2) spans 1024 in x; the second (P2, P1, P3) is small.
  EXPECT_EQ(
      draws_of({0x28000000u, vertex(-512, 0), vertex(512, 0), vertex(500, 10), vertex(510, 10)}),
      Draws{"tri 500,10,512,0,510,10,0"});
  // Semi-transparent axis-aligned 10 x 10 square: one rectangle of 10 x 10.
  EXPECT_EQ(draws_of({0x2A00001Fu, vertex(0, 0), vertex(10, 0), vertex(0, 10), vertex(10, 10)}),
            Draws{"rect 0,0,10,10,3"});
  // The same square drawn opaque is not merged and stays two triangles, (P0, P1, P2) and (P2, P1,
  // P3). Its red byte 0x1F becomes 0x1F >> 3 = 3.
  EXPECT_EQ(draws_of({0x2800001Fu, vertex(0, 0), vertex(10, 0), vertex(0, 10), vertex(10, 10)}),
            (Draws{"tri 0,0,10,0,0,10,3", "tri 0,10,10,0,10,10,3"}));
}

TEST_F(GpuGp0Test, fullscreen_flat_quad_skips_the_cull) {
  gpu_write_gp1(0x08000001u);  // 320 wide
  // The horizontal range runs from 608 to 3168, which is 2560 video clocks; at 8 clocks per pixel
  // that is 320 pixels, the width of the quad below.
  gpu_write_gp1(0x06000000u | 3168u << 12 | 608u);
  // A one-pixel drawing area makes the cull visible: a quad that starts at 1,1 lies wholly outside
  // it.
  gp0({0xE3000000u, 0xE4000000u});  // drawing area 0,0 .. 0,0
  // Covering the whole screen turns even this opaque quad into one rectangle, where a smaller one
  // would be split into triangles.
  EXPECT_EQ(draws_of({0x28000000u, vertex(0, 0), vertex(320, 0), vertex(0, 240), vertex(320, 240)}),
            Draws{"rect 0,0,320,240,0"});
  // The same quad one pixel short of the screen is culled.
  EXPECT_EQ(draws_of({0x28000000u, vertex(1, 1), vertex(320, 1), vertex(1, 240), vertex(320, 240)}),
            Draws{});
}

TEST_F(GpuGp0Test, textured_quads_map_to_plain_or_scaled_rectangles) {
  // The CLUT travels in the high half of the first texture word, as y << 6 | x / 16.
  const uint32_t clut = (2u << 6 | 1u) << 16;  // CLUT x 16, y 2
  // The page travels in the high half of the second texture word; 0x85 appears as 133 at the end
  // of the recorded calls.
  const uint32_t page = 0x0085u << 16;         // page x 5, 8-bit
  // u runs 0 to 63 over 64 pixels, so it is not one texel per pixel and must be scaled.
  EXPECT_EQ(draws_of({0x2C808080u, vertex(0, 0), clut | 0, vertex(64, 0), page | 63, vertex(0, 8),
                      8u << 8, vertex(64, 8), 8u << 8 | 63}),
            Draws{"srect 0,0,64,8,0,0,63,8,16,2,133"});
  // Here u grows by 64 over 64 pixels and v by 8 over 8, an exact 1:1 mapping that fits the plain
  // call.
  EXPECT_EQ(draws_of({0x2C808080u, vertex(0, 0), clut | 0, vertex(64, 0), page | 64, vertex(0, 8),
                      8u << 8, vertex(64, 8), 8u << 8 | 64}),
            Draws{"trect 0,0,64,8,0,0,16,2,133"});
  // Mirrored 1:1 (u from 64 at the left edge to 0 at the right, or v upside
  // down) is drawn as its two triangles, which run the texels backwards.
  const Draws mirrored_u = draws_of({0x2C808080u, vertex(0, 0), clut | 64, vertex(64, 0), page | 0,
                                     vertex(0, 8), 8u << 8 | 64, vertex(64, 8), 8u << 8});
  // An assertion rather than an expectation, because the next line indexes the list.
  ASSERT_EQ(mirrored_u.size(), 2u);
  // Checks only the leading numbers, x, y, u, v for each vertex: u is 64 at x 0 and 0 at x 64.
  EXPECT_EQ(mirrored_u[0].rfind("ttri 0,0,64,0,64,0,0,0,0,8,64,8", 0), 0u) << mirrored_u[0];
  const Draws mirrored_v = draws_of({0x2C808080u, vertex(0, 0), clut | 8u << 8, vertex(64, 0),
                                     page | 8u << 8 | 64, vertex(0, 8), 0, vertex(64, 8), 64});
  ASSERT_EQ(mirrored_v.size(), 2u);
  EXPECT_EQ(mirrored_v[0].rfind("ttri ", 0), 0u) << mirrored_v[0];
  // A textured polygon dropped by the size test still sets the texture page.
  gp0({0x24000000u, vertex(-600, 0), 0, vertex(600, 0), 0x01F3u << 16, vertex(0, 5), 0});
  // The low nine bits of GPUSTAT mirror the texture page. The triangle is 1200 pixels wide, so it
  // draws nothing, yet its page 0x1F3 is kept.
  EXPECT_EQ(gpu_read_gpustat() & 0x1FF, 0x1F3u);
}

TEST_F(GpuGp0Test, rectangles_sprites_lines_and_offsets) {
  // The size word has height 0, so nothing is drawn.
  EXPECT_EQ(draws_of({0x60000000u, vertex(0, 0), 0x00000400u}), Draws{});
  // A width field of 0x500 (1280) comes out as 1023 for a flat rectangle.
  EXPECT_EQ(draws_of({0x60000000u, vertex(0, 0), 0x00010500u}), Draws{"rect 0,0,1023,1,0"});
  // A textured rectangle with width field 0x400 draws nothing, though its height is 1.
  EXPECT_EQ(draws_of({0x64000000u, vertex(0, 0), 0, 0x00010400u}), Draws{});
  // The texture word 0x0201 holds u = 1 in its low byte and v = 2 in the next; CLUT and page are
  // 0.
  EXPECT_EQ(draws_of({0x7C000000u, vertex(3, 4), 0x00000201u}), Draws{"trect 3,4,16,16,1,2,0,0,0"});
  EXPECT_EQ(draws_of({0x68000000u, vertex(1023, 511)}), Draws{"rect 1023,511,1,1,0"});
  // A line may span 1023 pixels at most; the next case is one longer and is dropped.
  EXPECT_EQ(draws_of({0x40000000u, vertex(0, 0), vertex(1024 - 1, 0)}),
            Draws{"line 0,0 1023,0 c0"});
  EXPECT_EQ(draws_of({0x40000000u, vertex(-1, 0), vertex(1023, 0)}), Draws{});  // 1024 across
  // Each 8-bit channel keeps its top five bits: red 0xF8 becomes 31, and blue 0xF8 becomes 31 <<
  // 10 = 31744.
  EXPECT_EQ(draws_of({0x30000000u, vertex(0, 0), 0x0000F8u, vertex(4, 0), 0xF80000u, vertex(0, 4)}),
            Draws{"gtri 0,0,0,4,0,31,0,4,31744"});

  // GP0(E5h): x field 0x400 is -1024; y field 0x7FF is -1.
  gpu_write_gp0(0xE5000000u | 0x7FFu << 11 | 0x400u);
  GpuDrawArea area;
  gpu_get_draw_area(&area);
  EXPECT_EQ(area.draw_offset_x, -1024);
  EXPECT_EQ(area.draw_offset_y, -1);
  gpu_write_gp0(0xE5000000u | 2u << 11 | 5u);
  // The dot at 1,1 moves by the offset 5,2 and lands at 6,3.
  EXPECT_EQ(draws_of({0x68000000u, vertex(1, 1)}), Draws{"rect 6,3,1,1,0"});
}

TEST_F(GpuGp0Test, fills_and_copies_take_full_sizes) {
  // x 0x3F7 (1015) is rounded down to 1008 and width 1 is rounded up to 16, because fills work in
  // 16-pixel steps.
  EXPECT_EQ(draws_of({0x020000FFu, 0x3F7u | 5u << 16, 0x00020001u}), Draws{"fill 1008,5,16,2,31"});
  // A size of 0 means the maximum, 1024 x 512.
  EXPECT_EQ(draws_of({0x80000000u, 0, 0, 0}), Draws{"copy 0,0,0,0,1024,512"});
  // Source coordinates wrap at the VRAM size: 1025 becomes 1 and 513 becomes 1.
  EXPECT_EQ(draws_of({0x80000000u, 1025u | 513u << 16, 3u, 2u | 1u << 16}),
            Draws{"copy 1,1,3,0,2,1"});
  uint64_t nop, fill, draw, env, copy;
  gp0({0x00000000u, 0x01000000u});
  gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
  // Opcodes 0x00 and 0x01 both count as NOPs.
  EXPECT_EQ(nop, 2u);
  EXPECT_EQ(fill, 1u);
  EXPECT_EQ(copy, 2u);
  EXPECT_EQ(env, 2u);  // the drawing area of the fixture
  EXPECT_EQ(draw, 0u);
}

// ---- Outside services the ring and the precise preparation read -------------

struct Guest {
  // State of a pretend console that the hook functions below answer from. Each test fills in only
  // what it needs; the guest fixture resets it before and after.
  uint32_t frame = 0;
  uint32_t sp = 0, ra = 0;
  bool geometry_correction = false;
  std::vector<uint8_t> ram;
  std::map<uint32_t, int32_t> precise_x;  // vertex address -> 16.16 x the tracker knows
  std::map<uint32_t, uint16_t> depth;     // word address -> depth the timeline knows
  std::vector<uint32_t> asked;            // addresses the tracker was asked about
};
Guest g_guest;

uint32_t guest_frame() { return g_guest.frame; }
uint32_t guest_store_pc() { return 0x80012344u; }
uint32_t guest_func() { return 0x80011000u; }
void guest_regs(uint32_t out[6]) {
  // Only the stack pointer and return address are modelled; the other four registers read as 0.
  std::memset(out, 0, 6 * sizeof(uint32_t));
  out[0] = g_guest.sp;
  out[1] = g_guest.ra;
}
// Null while a test has given no RAM.
uint8_t* guest_ram() { return g_guest.ram.empty() ? nullptr : g_guest.ram.data(); }
int guest_geometry_correction() { return g_guest.geometry_correction ? 1 : 0; }
// Logs the address, then answers in 16.16 fixed point. An unknown vertex returns 0 but still gets
// its whole-pixel position; a known one returns 2 with the stored x. y is whole-pixel in both
// cases.
int guest_precise_vertex(uint32_t address, uint32_t, int32_t x, int32_t y, int32_t* out_x,
                         int32_t* out_y, int16_t* out_z) {
  g_guest.asked.push_back(address);
  *out_y = static_cast<int32_t>(static_cast<uint32_t>(y) << 16);
  *out_z = 0;
  auto it = g_guest.precise_x.find(address);
  if (it == g_guest.precise_x.end()) {
    *out_x = static_cast<int32_t>(static_cast<uint32_t>(x) << 16);
    return 0;
  }
  *out_x = it->second;
  return 2;
}
// The depth is written only on a hit, so callers must check the result first.
int guest_load_word(uint32_t address, uint32_t, int32_t*, int32_t*, uint16_t* z) {
  auto it = g_guest.depth.find(address);
  if (it == g_guest.depth.end()) return 0;
  *z = it->second;
  return 1;
}

class GpuGp0GuestTest : public GpuGp0Test {
 protected:
  void SetUp() override {
    g_guest = Guest{};
    GpuGp0Test::SetUp();
    // The base SetUp installs the plain fixture hooks, so this extended set has to be installed
    // after it.
    GpuHooks hooks = fixture_hooks();
    hooks.frame_count = guest_frame;
    hooks.last_store_pc = guest_store_pc;
    hooks.debug_current_func_addr = guest_func;
    hooks.debug_guest_regs = guest_regs;
    hooks.ram_ptr = guest_ram;
    hooks.gte_geometry_correction_enabled = guest_geometry_correction;
    hooks.pgxp_get_precise_vertex = guest_precise_vertex;
    hooks.gte_precision_load_word = guest_load_word;
    gpu_set_hooks(&hooks);
  }
  void TearDown() override {
    // The hooks are removed before the state they read is cleared.
    GpuGp0Test::TearDown();
    g_guest = Guest{};
  }
  // The newest ring entry.
  Gp0RingEntry newest() {
    std::vector<Gp0RingEntry> all(16);
    // Entries come oldest first and the dump stops at 16, so the last one is the newest only while
    // the frame holds no more than 16 commands.
    const int32_t n = gpu_gp0_ring_dump_frame(g_guest.frame, all.data(), 16);
    EXPECT_GT(n, 0);
    return n > 0 ? all[static_cast<size_t>(n - 1)] : Gp0RingEntry{};
  }
  // The last back-end state call of a kind.
  static std::string last_state(const std::string& kind) {
    std::string last;
    for (const std::string& st : rec().state) {
      // Later matches overwrite earlier ones, leaving the last; with no match the result is empty.
      if (st.rfind(kind, 0) == 0) last = st;
    }
    return last;
  }
  void put_word(uint32_t address, uint32_t value) {
    // The mask turns a guest address into a word-aligned offset in 2 MiB of RAM: 0x801FFF00
    // becomes 0x1FFF00. RAM must be allocated first.
    std::memcpy(&g_guest.ram[address & 0x1FFFFCu], &value, 4);
  }
};

TEST_F(GpuGp0GuestTest, ring_is_made_at_its_first_record_and_keeps_every_command) {
  // Discards the drawing-area commands that SetUp already sent, so the ring starts empty.
  gpu_module_reset();
  Gp0RingEntry out[4];
  // Starts at 9 so the zeros checked below prove that the call wrote them.
  uint32_t first = 9, last = 9;
  gpu_gp0_ring_frame_span(&first, &last);
  EXPECT_EQ(gpu_gp0_ring_total(), 0u);
  EXPECT_EQ(gpu_gp0_ring_dump_frame(0, out, 4), 0);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(gpu_gp0_ring_capacity(), 1048576u);
  EXPECT_EQ(gpu_gp0_ring_max_words(), 12);

  g_guest.frame = 5;
  g_guest.ra = 0x80010A00u;
  gpu_set_gp0_source(0x80050000u);
  gp0({0x200000FFu, vertex(0, 0), vertex(4, 0), vertex(0, 4)});
  Gp0RingEntry e = newest();
  EXPECT_EQ(e.frame, 5u);
  EXPECT_EQ(e.sequence, 0u);
  EXPECT_EQ(e.source, 0x80050000u);
  EXPECT_EQ(e.last_store_pc, 0x80012344u);
  EXPECT_EQ(e.function, 0x80011000u);
  EXPECT_EQ(e.ra, 0x80010A00u);
  EXPECT_EQ(e.opcode, 0x20u);
  EXPECT_EQ(e.words, 4u);
  EXPECT_EQ(e.ot_rank, 0xFFFFu);
  EXPECT_EQ(e.cmd[0], 0x200000FFu);
  EXPECT_EQ(e.cmd[3], vertex(0, 4));
  // Words beyond the command's length are zero, not left from an earlier entry.
  EXPECT_EQ(e.cmd[4], 0u);
  EXPECT_EQ(e.sp, 0u);

  // The longest command keeps all its twelve words; a polyline start is one word.
  std::vector<uint32_t> quad = {0x3C000000u};
  for (uint32_t i = 1; i < 12; ++i) quad.push_back(i);
  for (uint32_t w : quad) gpu_write_gp0(w);
  e = newest();
  EXPECT_EQ(e.words, 12u);
  EXPECT_EQ(e.cmd[11], 11u);
  // The ring records a polyline when it starts, before its length is known, so the vertices and
  // the 0x55555555 terminator are absent from the entry.
  gp0({0x48000000u, vertex(0, 0), vertex(1, 1), 0x55555555u});
  e = newest();
  EXPECT_EQ(e.opcode, 0x48u);
  EXPECT_EQ(e.words, 1u);
  // Triangle, quad and polyline are records 0, 1 and 2.
  EXPECT_EQ(e.sequence, 2u);

  g_guest.frame = 6;
  // Even a NOP is recorded, which gives frame 6 its only entry and brings the total to 4.
  gpu_write_gp0(0x00000000u);
  EXPECT_EQ(gpu_gp0_ring_total(), 4u);
  EXPECT_EQ(gpu_gp0_ring_dump_frame(5, out, 4), 3);
  EXPECT_EQ(out[0].opcode, 0x20u);  // oldest first
  EXPECT_EQ(out[2].opcode, 0x48u);
  // A smaller limit keeps the oldest entries, not the newest.
  EXPECT_EQ(gpu_gp0_ring_dump_frame(5, out, 1), 1);
  EXPECT_EQ(out[0].opcode, 0x20u);
  EXPECT_EQ(gpu_gp0_ring_dump_frame(5, out, 0), 0);
  // Either output pointer may be null.
  gpu_gp0_ring_frame_span(&first, nullptr);
  gpu_gp0_ring_frame_span(nullptr, &last);
  EXPECT_EQ(first, 5u);
  EXPECT_EQ(last, 6u);
}

TEST_F(GpuGp0GuestTest, vram_copy_records_return_addresses_found_on_the_guest_stack) {
  g_guest.ram.assign(0x200000, 0);
  g_guest.sp = 0x801FFF00u;
  // A MIPS call returns to its own address plus 8, past the delay slot, so a real return address
  // has a call instruction 8 bytes before it.
  put_word(0x80020000u, 3u << 26 | 0x1234u);           // JAL before 0x80020008
  // JALR is opcode 0 with function 9; register 31 in the destination field receives the return
  // address.
  put_word(0x80040008u, 4u << 21 | 31u << 11 | 9u);     // JALR before 0x80040010
  put_word(0x8011FFF8u, 3u << 26);                      // JAL, but 0x80120000 is past the range
  put_word(g_guest.sp + 0, 0x80030000u);                // in range, no call before it
  put_word(g_guest.sp + 8, 0x80020008u);
  put_word(g_guest.sp + 12, 0x80040012u);               // not 4-aligned
  put_word(g_guest.sp + 16, 0x80040010u);
  put_word(g_guest.sp + 20, 0x80120000u);
  gp0({0x80000000u, 0, 0, 0x00010001u});
  Gp0RingEntry e = newest();
  EXPECT_EQ(e.sp, 0x801FFF00u);
  // Only the words at sp + 8 and sp + 16 pass the call check, and they are stored in stack order
  // with the rest of the list left at zero.
  EXPECT_EQ(e.call_stack[0], 0x80020008u);
  EXPECT_EQ(e.call_stack[1], 0x80040010u);
  EXPECT_EQ(e.call_stack[2], 0u);

  // Without any call before them, the first words in the code range stand in.
  put_word(0x80020000u, 0);
  // Erasing both call instructions leaves no confirmed return address, which forces the fallback.
  put_word(0x80040008u, 0);
  gp0({0x80000000u, 0, 0, 0x00010001u});
  e = newest();
  // The fallback drops the call check but not the others: the misaligned word and the one past the
  // range are still left out.
  EXPECT_EQ(e.call_stack[0], 0x80030000u);
  EXPECT_EQ(e.call_stack[1], 0x80020008u);
  EXPECT_EQ(e.call_stack[2], 0x80040010u);
  EXPECT_EQ(e.call_stack[3], 0u);

  // A scratchpad stack is not scanned, though its pointer is kept.
  g_guest.sp = 0x1F800F00u;
  gp0({0x80000000u, 0, 0, 0x00010001u});
  e = newest();
  EXPECT_EQ(e.sp, 0x1F800F00u);
  EXPECT_EQ(e.call_stack[0], 0u);
  // Other commands carry no stack.
  gp0({0x02000000u, 0, 0x00010001u});
  e = newest();
  EXPECT_EQ(e.sp, 0u);
}

TEST_F(GpuGp0GuestTest, precise_positions_carry_the_drawing_offset_in_whole_pixels) {
  // Sets the drawing offset to x 5, y 7, which the expected positions below include.
  gp0({0xE5000000u | 7u << 11 | 5u});
  const uint32_t tri[] = {0x20000000u, vertex(1, 2), vertex(9, 2), vertex(1, 8)};
  // Geometry correction off: no precise positions, the tracker is not asked.
  gpu_set_gp0_source(0x80050000u);
  rec().state.clear();
  for (uint32_t w : tri) gpu_write_gp0(w);
  EXPECT_EQ(last_state("persp"), "persp 0,0,0,0");
  EXPECT_EQ(last_state("precise"), "precise 0,0,0,0,0,0,0");
  EXPECT_TRUE(g_guest.asked.empty());

  // On: the tracker knows the second vertex (word 2) half a pixel to the right.
  g_guest.geometry_correction = true;
  // Vertex word 2 sits 8 bytes after the source address; 0x8000 is half a pixel in 16.16, so x is
  // 9.5.
  g_guest.precise_x[0x80050008u] = (9 << 16) + 0x8000;
  rec().state.clear();
  // Set again so that this triangle's command word is taken to be at 0x80050000, as in the first
  // run.
  gpu_set_gp0_source(0x80050000u);
  for (uint32_t w : tri) gpu_write_gp0(w);
  // The vertices are words 1 to 3, hence source + 4, + 8 and + 12; the command word is not asked
  // about.
  EXPECT_EQ(g_guest.asked, (std::vector<uint32_t>{0x80050004u, 0x80050008u, 0x8005000Cu}));
  // With the offset, x values 1, 9.5, 1 become 6, 14.5, 6 and y values 2, 2, 8 become 9, 9, 15.
  // One known vertex is enough to mark the whole triangle valid.
  const std::string want = "precise 1," + std::to_string(6 << 16) + "," + std::to_string(9 << 16) +
                           "," + std::to_string((14 << 16) + 0x8000) + "," +
                           std::to_string(9 << 16) + "," + std::to_string(6 << 16) + "," +
                           std::to_string(15 << 16);
  EXPECT_EQ(last_state("precise"), want);

  // Unknown source: every vertex is asked about as 0xFFFFFFFF, and none is known.
  g_guest.asked.clear();
  rec().state.clear();
  gpu_set_gp0_source(0xFFFFFFFFu);
  for (uint32_t w : tri) gpu_write_gp0(w);
  EXPECT_EQ(g_guest.asked, (std::vector<uint32_t>(3, 0xFFFFFFFFu)));
  EXPECT_EQ(last_state("precise"), "precise 0,0,0,0,0,0,0");
}

struct PerspectiveCase {
  const char* what;
  bool correction;
  uint32_t source;
  std::vector<uint16_t> depths;  // of the vertex words 1, 3, 5
  const char* weights;
  // Index into the five statistics; entry 0 counts calls.
  int counter;  // the texture-correction counter that grows besides the calls
};

TEST_F(GpuGp0GuestTest, perspective_weights_count_every_outcome) {
  // A weight is the smallest depth divided by the vertex's own: 100/100 = 1, 100/200 = 0.5,
  // 100/400 = 0.25. Each other row disables the weights for a different reason and has its own
  // counter.
  const PerspectiveCase cases[] = {
      {"correction off", false, 0x80050000u, {100, 200, 400}, "persp 0,0,0,0", 2},
      {"no source address", true, 0xFFFFFFFFu, {100, 200, 400}, "persp 0,0,0,0", 3},
      {"nearest vertex weighs 1", true, 0x80050000u, {100, 200, 400}, "persp 1,1,0.5,0.25", 1},
      {"a depth missing", true, 0x80050000u, {100, 0, 400}, "persp 0,0,0,0", 4},
  };
  for (const PerspectiveCase& c : cases) {
    SCOPED_TRACE(c.what);
    gpu_texture_correction_set(c.correction ? 1 : 0);
    g_guest.depth.clear();
    for (size_t k = 0; k < c.depths.size(); ++k) {
      // Texture words alternate with vertices, so vertex words are 8 bytes apart. The key is the
      // address reduced to a RAM offset, and a depth of 0 is left out of the map to act as
      // missing.
      if (c.depths[k]) g_guest.depth[(0x80050004u + 8u * k) & 0x1FFFFCu] = c.depths[k];
    }
    uint64_t before[5], after[5];
    // The counters run on from case to case, so only differences are compared.
    gpu_texture_correction_stats(&before[0], &before[1], &before[2], &before[3], &before[4]);
    rec().state.clear();
    gpu_set_gp0_source(c.source);
    gp0({0x24808080u, vertex(0, 0), 0, vertex(8, 0), 0, vertex(0, 8), 0});
    gpu_texture_correction_stats(&after[0], &after[1], &after[2], &after[3], &after[4]);
    EXPECT_EQ(after[0] - before[0], 1u);
    EXPECT_EQ(after[c.counter] - before[c.counter], 1u);
    EXPECT_EQ(last_state("persp"), c.weights);
  }
}

TEST_F(GpuGp0GuestTest, overhanging_polygons_stamp_the_frame_after_four) {
  // Reaches 100 pixels past the left edge, well over the 24-pixel tolerance.
  const uint32_t over[] = {0x20000000u, vertex(-100, 0), vertex(10, 0), vertex(0, 10)};
  g_guest.frame = 1;
  for (int i = 0; i < 3; ++i) {
    for (uint32_t w : over) gpu_write_gp0(w);
  }
  // Within 24 pixels of the 256-pixel screen (the display width after reset).
  gp0({0x20000000u, vertex(-24, 0), vertex(280, 0), vertex(0, 10)});
  // The polygon from -24 to 280 sits exactly on the limit (256 + 24) and is not counted.
  EXPECT_EQ(gpu_core::gp0_ws_bookkeeping().ws_ovh_count, 3u);
  EXPECT_EQ(gpu_core::gp0_ws_bookkeeping().ws_last_ovh_stamp, static_cast<uint32_t>(-1000));  // never stamped
  // The fourth overhanging polygon of the frame reaches the threshold and stamps frame 1.
  for (uint32_t w : over) gpu_write_gp0(w);
  EXPECT_EQ(gpu_core::gp0_ws_bookkeeping().ws_last_ovh_stamp, 1u);

  // The next frame overhangs four times too: sustained, the previous count kept.
  g_guest.frame = 2;
  for (int i = 0; i < 4; ++i) {
    for (uint32_t w : over) gpu_write_gp0(w);
  }
  EXPECT_EQ(gpu_core::gp0_ws_bookkeeping().ws_ovh_prev, 4u);
  // The sustained stamp needs two frames in a row at the threshold, here frames 1 and 2 with four
  // each.
  EXPECT_EQ(gpu_core::gp0_ws_bookkeeping().ws_sust_ovh_stamp, 2u);
  EXPECT_EQ(gpu_core::gp0_ws_bookkeeping().ws_last_ovh_stamp, 2u);

  // A Gouraud polygon ends the frame's background phase; a new frame starts one.
  EXPECT_FALSE(gpu_core::gp0_ws_bookkeeping().s_bg_phase_over);
  gp0({0x30000000u, vertex(0, 0), 0, vertex(4, 0), 0, vertex(0, 4)});
  EXPECT_TRUE(gpu_core::gp0_ws_bookkeeping().s_bg_phase_over);
  EXPECT_EQ(gpu_core::gp0_ws_bookkeeping().ws_last_3d_stamp, 2u);
  g_guest.frame = 3;
  // Any command can reveal the new frame number; this NOP is enough to restart the background
  // phase.
  gpu_write_gp0(0x00000000u);
  EXPECT_FALSE(gpu_core::gp0_ws_bookkeeping().s_bg_phase_over);
  EXPECT_EQ(gpu_core::gp0_ws_bookkeeping().s_bg_phase_frame, 3u);
}

struct DrawCase {
  const char* what;
  std::vector<uint32_t> words;
  Draws draws;
};

TEST_F(GpuGp0Test, primitives_are_culled_only_wholly_outside_the_drawing_area) {
  // Both corners are inclusive, so x 10 and x 20 are still inside.
  gp0({0xE3000000u | 10u << 10 | 10u, 0xE4000000u | 20u << 10 | 20u});  // 10,10 .. 20,20
  // Edge cases come in pairs. A rectangle at x 0 with width 10 covers 0 to 9 and is dropped; width
  // 11 reaches pixel 10 and is drawn. Rejected primitives have an empty list.
  const DrawCase cases[] = {
      {"rectangle ending at the left edge", {0x60000000u, vertex(0, 10), 0x0001000Au}, {}},
      {"rectangle one pixel in", {0x60000000u, vertex(0, 10), 0x0001000Bu}, {"rect 0,10,11,1,0"}},
      {"rectangle starting right of the area", {0x60000000u, vertex(21, 10), 0x00010001u}, {}},
      {"rectangle at the right edge", {0x60000000u, vertex(20, 20), 0x00010001u},
       {"rect 20,20,1,1,0"}},
      {"rectangle ending at the top", {0x60000000u, vertex(10, 0), 0x000A0001u}, {}},
      {"rectangle below the area", {0x60000000u, vertex(10, 21), 0x00010001u}, {}},
      {"dot left of the area", {0x68000000u, vertex(9, 10)}, {}},
      {"dot at the corner", {0x68000000u, vertex(20, 20)}, {"rect 20,20,1,1,0"}},
      {"8x8 ending at the left edge", {0x70000000u, vertex(2, 10)}, {}},
      {"8x8 one pixel in", {0x70000000u, vertex(3, 10)}, {"rect 3,10,8,8,0"}},
      {"textured 8x8", {0x74000000u, vertex(3, 3), 0x00000201u}, {"trect 3,3,8,8,1,2,0,0,0"}},
      {"16x16 is never culled", {0x78000000u, vertex(100, 100)}, {"rect 100,100,16,16,0"}},
      {"textured 1x1 is never culled", {0x6C000000u, vertex(500, 400), 0x00000201u},
       {"trect 500,400,1,1,1,2,0,0,0"}},
      {"textured rectangle", {0x64000000u, vertex(12, 12), 0x00000201u, 0x00020003u},
       {"trect 12,12,3,2,1,2,0,0,0"}},
      {"triangle left of the area", {0x20000000u, vertex(0, 10), vertex(9, 10), vertex(0, 20)}, {}},
      {"triangle touching the left edge",
       {0x20000000u, vertex(0, 10), vertex(10, 10), vertex(0, 20)},
       {"tri 0,10,10,10,0,20,0"}},
      {"line above the area", {0x40000000u, vertex(10, 0), vertex(20, 9)}, {}},
      {"Gouraud line", {0x50000000u, vertex(10, 10), 0x0000F8u, vertex(20, 12)},
       {"sline 10,10 20,12 c0/31"}},
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.what);
    rec().draws.clear();
    for (uint32_t w : c.words) gpu_write_gp0(w);
    // Compares the unfiltered list, so an extra area, mask or texture-window call would fail the
    // case too.
    EXPECT_EQ(rec().draws, c.draws);
  }
}

TEST_F(GpuGp0Test, gouraud_quads_split_with_their_colours_and_are_captured) {
  gp0({0xE5000000u | 1u << 11 | 2u});
  // Capture has to be armed before the quad is sent.
  gpu_arm_shaded_quad_capture();
  // Colours stay with their vertices through the split: red 31, green 31 << 5 = 992, blue 31744
  // and white 32767. The two middle vertices appear in both triangles.
  EXPECT_EQ(draws_of({0x380000F8u, vertex(0, 0), 0x00F800u, vertex(8, 0), 0xF80000u, vertex(0, 8),
                      0xF8F8F8u, vertex(8, 8)}),
            (Draws{"gtri 2,1,31,10,1,992,2,9,31744", "gtri 2,9,31744,10,1,992,10,9,32767"}));
  const GpuShadedQuadCapture* cap = nullptr;
  // The pointer is dereferenced next, so a missing capture must end the test here.
  ASSERT_EQ(gpu_get_shaded_quad_capture(&cap), 1);
  // The captured corner already includes the offset: 8 + 2 = 10 and 8 + 1 = 9. Colours are kept in
  // their 24-bit form.
  EXPECT_EQ(cap[0].x[3], 10);
  EXPECT_EQ(cap[0].y[3], 9);
  EXPECT_EQ(cap[0].colour[2], 0xF80000u);

  // Gouraud textured quad: (P0, P1, P2) and (P2, P1, P3), 24-bit colours, raw bit.
  const uint32_t clut = 1u << 16, page = 0x0002u << 16;
  // Opcode 0x3D has the raw bit set, which gives the final 1. The colours stay 24-bit, so 0x10,
  // 0x20, 0x30 and 0x40 appear as 16, 32, 48 and 64.
  EXPECT_EQ(draws_of({0x3D000010u, vertex(0, 0), clut | 0x0000u, 0x20u, vertex(8, 0),
                      page | 0x0008u, 0x30u, vertex(0, 8), 0x0800u, 0x40u, vertex(8, 8), 0x0808u}),
            (Draws{"sttri 2,1,0,0,16,10,1,8,0,32,2,9,0,8,48,16,0,2,1",
                   "sttri 2,9,0,8,48,10,1,8,0,32,10,9,8,8,64,16,0,2,1"}));
}

TEST_F(GpuGp0Test, flat_dots_and_sprites_take_their_own_semi_transparency) {
  gp0({0xE1000040u});  // blend mode 2
  for (uint32_t opcode : {0x68u, 0x70u, 0x78u, 0x60u}) {
    SCOPED_TRACE(opcode);
    rec().state.clear();
    // Bit 1 of the opcode requests blending. The third word is the size for 0x60; the fixed-size
    // opcodes take two words, so for them it runs as a separate NOP.
    gp0({(opcode | 2u) << 24, vertex(1, 1), 0x00010001u});
    ASSERT_FALSE(rec().state.empty());
    EXPECT_EQ(rec().state.back(), "semi 1,2");
    rec().state.clear();
    gp0({opcode << 24, vertex(1, 1), 0x00010001u});
    ASSERT_FALSE(rec().state.empty());
    // An opaque primitive switches blending off but still passes the current mode 2.
    EXPECT_EQ(rec().state.back(), "semi 0,2");
  }
}

TEST_F(GpuGp0Test, fills_align_x_to_16_and_take_nine_bits_of_y) {
  // x 1023 aligns down to 1008 and width 1023 rounds up to 1024, while y and height 511 pass
  // unchanged.
  EXPECT_EQ(draws_of({0x02000000u, 0x1FFu << 16 | 0x3FFu, 0x01FF03FFu}),
            Draws{"fill 1008,511,1024,511,0"});
  // y 0x200 needs a tenth bit, so it wraps to row 0.
  EXPECT_EQ(draws_of({0x02000000u, 0x200u << 16 | 16u, 0x00010010u}), Draws{"fill 16,0,16,1,0"});
}

}  // namespace
