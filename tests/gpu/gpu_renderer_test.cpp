// Renderer back-end table: selection and fallback, optional slots, the
// Vulkan entry points, and the software back end's VRAM slots.
#include <cstring>
#include <string>
#include <vector>

#include "gpu_fixture.h"

using namespace gpu_test;

namespace {

class GpuRendererTest : public GpuTest {};

const GpuRendererBackend* no_table() { return nullptr; }

// Copies the software table, so the required slots keep drawing into the same VRAM, and nulls just
// the slots a back end may leave out. The name set here is the one the selection message prints in
// brackets.
GpuRendererBackend make_minimal_table() {
  GpuRendererBackend b = SW_BACKEND;
  b.name = "minimal";
  b.set_precise_triangle = nullptr;
  b.set_perspective_triangle = nullptr;
  b.wide_configure = nullptr;
  b.wide_set_target = nullptr;
  b.wide_disable_target = nullptr;
  b.wide_clear = nullptr;
  b.wide_clear_margins = nullptr;
  b.render_wide_display = nullptr;
  b.wide_dump_full = nullptr;
  return b;
}
// Static storage keeps the table alive after the provider returns its address.
const GpuRendererBackend s_minimal = make_minimal_table();
const GpuRendererBackend* minimal_table() { return &s_minimal; }

// Returns exactly what gr_set_backend printed. Callers that drop the result still use it to keep
// that text out of the test log.
std::string select(int kind) {
  testing::internal::CaptureStdout();
  gr_set_backend(kind);
  return testing::internal::GetCapturedStdout();
}

TEST_F(GpuRendererTest, software_is_in_effect_before_any_selection) {
  EXPECT_EQ(gr_backend(), 0);
  gr_vram_write(1030, 515, 0x1234);  // wraps to (6, 3)
  EXPECT_EQ(gpu_get_vram()[3 * 1024 + 6], 0x1234u);
  EXPECT_EQ(gr_vram_read(6, 3), 0x1234u);
  EXPECT_EQ(gr_scale(), 1);
  EXPECT_EQ(gr_wide_supported(), 1);
  uint32_t out[4] = {};
  // The pitch is in bytes: 16 is four 32-bit pixels. With no wide surface configured the result is
  // 0 rather than a width.
  EXPECT_EQ(gr_render_wide_display(out, 16, 0, 0, 1), 0);
  EXPECT_EQ(gr_wide_dump_full(out, 4, nullptr, nullptr, 0), 0);
  gr_wide_configure(640, 64);  // the software back end keeps native-wide surfaces
  gr_wide_clear(0, 0, 10, 0);
  std::vector<uint32_t> row(640);
  EXPECT_EQ(gr_render_wide_display(row.data(), 640 * 4, 0, 0, 1), 640);
  // A zero size drops the wide surfaces, so the same call that returned 640 now returns 0.
  gr_wide_configure(0, 0);
  EXPECT_EQ(gr_render_wide_display(row.data(), 640 * 4, 0, 0, 1), 0);
}

TEST_F(GpuRendererTest, selection_falls_back_to_software_with_its_message) {
  // One selection: the provider installed first, the kind asked for, then the kind gr_backend must
  // report and the whole of stdout.
  struct Case {
    int kind;
    GpuBackendProvider gl;
    int effective;
    const char* message;
  };
  // A missing provider and a provider returning null must end the same way. Kinds 5, 0 and -1 pick
  // software without a message even though a usable table is on offer.
  const Case cases[] = {
      {2, nullptr, 0,
       "tarvel: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to "
       "software\n"},
      {1, no_table, 0,
       "tarvel: renderer = opengl requested but unavailable \xE2\x80\x94 falling back to "
       "software\n"},
      {1, nullptr, 0,
       "tarvel: renderer = opengl requested but unavailable \xE2\x80\x94 falling back to "
       "software\n"},
      {1, minimal_table, 1, "tarvel: renderer = opengl (minimal)\n"},
      {5, minimal_table, 0, ""},
      {0, minimal_table, 0, ""},
      {-1, minimal_table, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    gr_set_gl_backend_provider(c.gl);
    // Without this step the rows that have a table and expect 0 would pass even if selection did
    // nothing, since software would already be in effect.
    select(1);  // start from a non-software table where one exists
    EXPECT_EQ(select(c.kind), c.message);
    EXPECT_EQ(gr_backend(), c.effective);
  }
}

TEST_F(GpuRendererTest, empty_optional_slots_are_quiet) {
  gr_set_gl_backend_provider(minimal_table);
  select(1);
  EXPECT_EQ(gr_wide_supported(), 0);
  uint32_t out[4] = {};
  EXPECT_EQ(gr_render_wide_display(out, 16, 0, 0, 1), 0);
  // These calls return nothing to check; the test passes if none of them jumps through a null
  // slot.
  gr_wide_configure(640, 64);
  gr_wide_set_target(0);
  gr_wide_clear(0, 0, 10, 0);
  gr_wide_clear_margins(0, 0, 10, 0, 3);
  gr_wide_disable_target();
  EXPECT_EQ(gr_wide_dump_full(out, 4, nullptr, nullptr, 0), 0);
  gr_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
  gr_set_perspective_triangle(1, 1.0f, 1.0f, 1.0f);
  gr_vram_write(2, 2, 7);  // required slots still reach VRAM
  EXPECT_EQ(gpu_get_vram()[2 * 1024 + 2], 7u);
}

TEST_F(GpuRendererTest, vulkan_entry_points_do_nothing) {
  EXPECT_EQ(vk_backend_get(), nullptr);
  EXPECT_EQ(vk_renderer_init_context(nullptr), 0);
  EXPECT_EQ(vk_renderer_present_vram(nullptr, 0, 0, 0), 0);
  EXPECT_EQ(vk_renderer_present_wide(nullptr, 0, 0, 0), 0);
  char buf[4] = {'x', 'x', 'x', 'x'};
  // "[]" needs three bytes with its terminator. A size of 2 gives 0 and leaves the buffer alone,
  // while 3 gives the length 2.
  EXPECT_EQ(vk_perf_json(buf, 2, 0), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(vk_perf_json(buf, 3, 0), 2);
  EXPECT_STREQ(buf, "[]");
}

TEST_F(GpuRendererTest, software_fill_wraps_and_ignores_mask_and_draw_area) {
  // Both mask settings are on and the draw area excludes the corner pixel, so a fill that obeyed
  // either would skip the 0x8000 pixel or store 0x8042.
  gr_set_mask_bits(1, 1);
  gr_set_draw_area(0, 0, 10, 10);
  gpu_get_vram()[511 * 1024 + 1023] = 0x8000;
  gpu_vram_dirty_set_tracking(1);
  gpu_vram_dirty_clear();
  // Columns 1020 to 1027 become 1020 to 1023 and 0 to 3; rows 510 to 513 become 510, 511, 0 and 1.
  // Column 4 is therefore the first one past the wrapped edge, and four rows are dirty.
  gr_fill_rect(1020, 510, 8, 4, 0x0042);
  const uint16_t* v = gpu_get_vram();
  EXPECT_EQ(v[511 * 1024 + 1023], 0x0042u);
  EXPECT_EQ(v[0 * 1024 + 3], 0x0042u);
  EXPECT_EQ(v[1 * 1024 + 4], 0u);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
}

TEST_F(GpuRendererTest, software_copy_honours_mask_bits_row_by_row) {
  uint16_t* v = gpu_get_vram();
  for (int i = 0; i < 4; ++i) v[i] = static_cast<uint16_t>(i + 1);
  v[1024 + 1] = 0x8000;  // protected destination pixel
  gr_set_mask_bits(0, 1);
  gr_copy_rect(0, 0, 0, 1, 4, 1);
  EXPECT_EQ(v[1024 + 0], 1u);
  EXPECT_EQ(v[1024 + 1], 0x8000u);
  EXPECT_EQ(v[1024 + 2], 3u);
  // Checking goes off and setting goes on, so each copied pixel gains bit 15: 1 becomes 0x8001.
  gr_set_mask_bits(1, 0);
  // Copying pixel by pixel in place would carry the first value along and leave 0x8001 in all
  // three targets.
  gr_copy_rect(0, 0, 1, 0, 3, 1);  // overlapping within a row: reads the row first
  EXPECT_EQ(v[1], 0x8001u);
  EXPECT_EQ(v[2], 0x8002u);
  EXPECT_EQ(v[3], 0x8003u);
}

TEST_F(GpuRendererTest, software_transfers_wrap_and_scan_out_expands) {
  const uint16_t in[6] = {1, 2, 3, 4, 5, 6};
  // Three columns from 1022 are 1022, 1023 and 0, and the second row is row 0. The third value
  // stays on row 511, and the fifth lands at column 1023 of row 0.
  gr_vram_transfer_in(1022, 511, 3, 2, in);
  const uint16_t* v = gpu_get_vram();
  EXPECT_EQ(v[511 * 1024 + 1022], 1u);
  EXPECT_EQ(v[511 * 1024 + 0], 3u);
  EXPECT_EQ(v[0 * 1024 + 1023], 5u);
  uint16_t out[6] = {};
  gr_vram_transfer_out(1022, 511, 3, 2, out);
  EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);

  // A transfer of the full 1024 by 512 must not have its size wrapped to zero.
  std::vector<uint16_t> whole(1024 * 512, 0x7FFF);
  gr_vram_transfer_in(0, 0, 1024, 512, whole.data());
  EXPECT_EQ(v[12345], 0x7FFFu);
  // 0x0421 holds 1 in each 5-bit channel, which expands to 8, while 31 expands to 255; alpha is
  // always 0xFF in the pixels checked.
  gpu_get_vram()[0] = 0x0421;
  uint32_t rgba[4] = {};
  EXPECT_EQ(gr_render_display(rgba, 8, 0, 0, 2, 2), 4);
  EXPECT_EQ(rgba[0], 0xFF080808u);
  EXPECT_EQ(rgba[1], 0xFFFFFFFFu);
  EXPECT_EQ(gr_render_display(rgba, 8, 0, 0, 0, 2), 0);

  int x1, y1, x2, y2;
  // Each edge is clamped to VRAM, not wrapped: -5 becomes 0, 2000 becomes 1023 and 900 becomes
  // 511.
  gr_set_draw_area(-5, 3, 2000, 900);
  gr_get_draw_area(&x1, &y1, &x2, &y2);
  EXPECT_EQ(x1, 0);
  EXPECT_EQ(y1, 3);
  EXPECT_EQ(x2, 1023);
  EXPECT_EQ(y2, 511);
}

}  // namespace
