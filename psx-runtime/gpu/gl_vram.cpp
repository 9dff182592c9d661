// VRAM coherence of the OpenGL back end: which copy is authoritative (single
// GL or dual with the software twin), the upload queue to GL, packing the
// scaled target into the raw 16-bit image, read-back into the CPU array, the
// 24-bit movie policy, present-dirty tiles, the coherence ring and the
// diagnostics reads.
//
// [SECTION] Coherence ring and tiles
// [SECTION] Upload queue
// [SECTION] Packing and read-back
// [SECTION] CPU transfers and the 24-bit display
// [SECTION] Public functions
#include <epoxy/gl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl_internal.h"
#include "gpu_internal.h"
#include "platform/platform.h"

namespace gl_core {

namespace {

// Resolved on first use and cached in s_gl.perf_diag, where -1 means not read yet. Unset, empty or
// a value starting with '0' gives off, so "01" is off too.
bool perf_diag_on() {
  if (s_gl.perf_diag < 0) {
    const char* v = std::getenv("PSX_RUNTIME_PERF_DIAG");
    s_gl.perf_diag = (v && v[0] && v[0] != '0') ? 1 : 0;
  }
  return s_gl.perf_diag == 1;
}

uint64_t ticks() { return plat_mono_ns(); }

// The scanned-out band of a 24-bit display in VRAM pixels.
Rect scanout_band() {
  // Three bytes per 24-bit pixel over two bytes per VRAM pixel: a width of 320 gives (320 * 3 + 1)
  // >> 1 = 480 VRAM columns. The band is cut at the VRAM edge instead of wrapping, so callers get
  // a plain rectangle.
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const int x = static_cast<int>(info.display_x & 1023), y = static_cast<int>(info.display_y & 511);
  const int bw = std::max(static_cast<int>((info.width * 3 + 1) >> 1), 8);
  const int bh = std::max(static_cast<int>(info.height), 1);
  return Rect{x, y, std::min(x + bw - 1, 1023), std::min(y + bh - 1, 511)};
}

}  // namespace

// ---- [SECTION] Coherence ring and tiles ------------------------------------------------

void coh_record(int kind, int x1, int y1, int x2, int y2) {
  // The ring is allocated by the first record. If that fails the event is dropped and coh_seq
  // stays put, so readers still see an empty ring.
  if (!s_gl.coh) {
    s_gl.coh = static_cast<GlCohRecord*>(std::calloc(kCohRing, sizeof(GlCohRecord)));
    if (!s_gl.coh) return;
  }
  // coh_seq counts up without wrapping to the ring size; the modulo picks the slot and overwrites
  // the oldest record once the ring is full.
  GlCohRecord& r = s_gl.coh[s_gl.coh_seq % kCohRing];
  r.frame = gpu_core::s_hooks.frame_count();
  r.kind = static_cast<uint8_t>(kind);
  r.x1 = static_cast<int16_t>(x1);
  r.y1 = static_cast<int16_t>(y1);
  r.x2 = static_cast<int16_t>(x2);
  r.y2 = static_cast<int16_t>(y2);
  s_gl.coh_seq += 1;
}

// Marks the 16x16 tiles a rectangle touches: one 64-bit word per tile row, one bit per tile
// column. Input may lie partly or wholly outside VRAM; the probe counter advances even when
// nothing is left after clamping.
void present_mark(int x1, int y1, int x2, int y2) {
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, 1023);
  y2 = std::min(y2, 511);
  s_gl.probe_dirty_marks += 1;
  if (x2 < x1 || y2 < y1) return;
  const int k1 = x1 >> 4, k2 = x2 >> 4;
  // Columns 20..50 are tiles 1..3, so the mask is ((1 << 3) - 1) << 1 = 0b1110. The full 64-tile
  // case is separate because shifting a 64-bit value by 64 is undefined.
  const uint64_t bits = (k2 - k1 == 63 ? ~0ull : ((1ull << (k2 - k1 + 1)) - 1)) << k1;
  for (int j = y1 >> 4; j <= y2 >> 4; ++j) s_gl.present_dirty[j] |= bits;
}

// Grows one bounding box of VRAM that the raw image still lacks from the scaled target. Two
// distant rectangles therefore also cover the gap between them, which costs extra packing but
// loses nothing. Callers pass inclusive, already clamped corners.
void pack_join(int x1, int y1, int x2, int y2) {
  if (!s_gl.pack_valid) {
    s_gl.pack = Rect{x1, y1, x2, y2};
    s_gl.pack_valid = 1;
    return;
  }
  s_gl.pack.x1 = std::min(s_gl.pack.x1, x1);
  s_gl.pack.y1 = std::min(s_gl.pack.y1, y1);
  s_gl.pack.x2 = std::max(s_gl.pack.x2, x2);
  s_gl.pack.y2 = std::max(s_gl.pack.y2, y2);
}

void mark_prim_dirty(const int* xs, const int* ys, int count) {
  s_gl.scene_prims += 1;
  s_gl.bdg_prims += 1;
  int min_x = xs[0], max_x = xs[0], min_y = ys[0], max_y = ys[0];
  for (int i = 1; i < count; ++i) {
    min_x = std::min(min_x, xs[i]);
    max_x = std::max(max_x, xs[i]);
    min_y = std::min(min_y, ys[i]);
    max_y = std::max(max_y, ys[i]);
  }
  // With pc_valid set, the box is widened by one pixel to the right and below before it is cut to
  // the drawing area.
  const int p = s_gl.pc_valid ? 1 : 0;
  const int x1 = std::max(min_x, s_gl.area_x1), y1 = std::max(min_y, s_gl.area_y1);
  const int x2 = std::min(max_x + p, s_gl.area_x2), y2 = std::min(max_y + p, s_gl.area_y2);
  const int cx1 = std::max(x1, 0), cy1 = std::max(y1, 0);
  const int cx2 = std::min(x2, 1023), cy2 = std::min(y2, 511);
  const bool empty = cx2 < cx1 || cy2 < cy1;
  // The box is cut twice, by the drawing area and then by VRAM. A primitive that falls outside
  // still counts and is logged with its unclamped box, but adds no packing work and no tiles.
  if (!empty) pack_join(cx1, cy1, cx2, cy2);
  // In dual mode the CPU array is authoritative, so GL drawing must not request a read-back over
  // it.
  if (!s_gl.cpu_auth_dual) s_gl.gpu_dirty = 1;
  coh_record(5, x1, y1, x2, y2);
  if (!empty) present_mark(cx1, cy1, cx2, cy2);
}

// ---- [SECTION] Upload queue -------------------------------------------------------------

void up_add(int x1, int y1, int x2, int y2) {
  if (x2 < x1 || y2 < y1) return;
  // A zero result means the queue is full and the rectangle fits no existing entry. With GL ready
  // the queue is sent, which empties it, and the second join then finds a free slot. Without GL
  // everything shrinks to one bounding box until an upload is possible.
  if (up_queue_join(&s_gl.up, x1, y1, x2, y2)) return;
  if (s_gl.raster_ok && s_gl.vram) {
    flush_cpu_upload();
    up_queue_join(&s_gl.up, x1, y1, x2, y2);
  } else {
    up_queue_collapse(&s_gl.up, x1, y1, x2, y2);
  }
}

void up_add_transfer(int x, int y, int w, int h) {
  // A transfer wrapping both edges becomes four rectangles. For example x = 1000, w = 48 covers
  // columns 1000..1023 and 0..23, because queue entries cannot wrap.
  Rect parts[4];
  const int n = up_transfer_split(x, y, w, h, parts);
  for (int i = 0; i < n; ++i) up_add(parts[i].x1, parts[i].y1, parts[i].x2, parts[i].y2);
}

void flush_cpu_upload() {
  if (s_gl.up.count == 0 || !s_gl.raster_ok || !s_gl.vram) return;
  // Batched primitives go out first, so that the uploaded pixels land on top of them and not
  // underneath.
  flush_batches();
  // The queue is copied and emptied before sending; both loops below work on the copy.
  UpQueue q = s_gl.up;
  s_gl.up.count = 0;
  const bool diag = perf_diag_on();
  uint64_t t_conv = 0, t_up = 0, t_blit = 0;
  if (diag) s_gl.rt_up_diag[0] += 1;
  const int s = s_gl.scale;
  glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
  for (int i = 0; i < q.count; ++i) {
    // Every rectangle goes to two textures: up_tex in 8-bit RGBA as the source of the scaled blit,
    // and raw_tex as untouched 16-bit words. The raw image is thus current here without a packing
    // pass.
    const UpRect& r = q.rects[i];
    coh_record(1, r.x1, r.y1, r.x2, r.y2);
    present_mark(r.x1, r.y1, r.x2, r.y2);
    const int w = r.x2 - r.x1 + 1, h = r.y2 - r.y1 + 1;
    const uint64_t t0 = diag ? ticks() : 0;
    uint32_t* out = s_gl.conv;
    for (int y = r.y1; y <= r.y2; ++y) {
      const uint16_t* row = s_gl.vram + static_cast<size_t>(y) * 1024;
      for (int x = r.x1; x <= r.x2; ++x) {
        // Each 5-bit channel moves to the top of its byte and bit 15 becomes alpha 255 or 0:
        // 0x801F turns into 0xFF0000F8, full red with the mask bit set.
        const uint32_t c = row[x];
        *out++ = ((c & 31) << 3) | (((c >> 5) & 31) << 11) | (((c >> 10) & 31) << 19) |
                 ((c & 0x8000) ? 0xFF000000u : 0u);
      }
    }
    const uint64_t t1 = diag ? ticks() : 0;
    glBindTexture(GL_TEXTURE_2D, s_gl.up_tex);
    // The converted pixels are packed tightly at the rectangle's own width, so the row length goes
    // back to 0 here.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, w, h, GL_RGBA, GL_UNSIGNED_BYTE, s_gl.conv);
    glBindTexture(GL_TEXTURE_2D, s_gl.raw_tex);
    // The raw words come straight from the CPU array, whose lines are 1024 pixels apart whatever
    // the rectangle's width; the pointer starts at its top-left pixel.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                    s_gl.vram + static_cast<size_t>(r.y1) * 1024 + r.x1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (diag) {
      const uint64_t t2 = ticks();
      t_conv += t1 - t0;
      t_up += t2 - t1;
      // Slots of rt_up_diag: 0 flushes, 1 rectangles, 2 pixels, then nanoseconds for 3 conversion,
      // 4 texture upload and 5 blit. They measure time spent in the calls, not when the GPU
      // finishes.
      s_gl.rt_up_diag[1] += 1;
      s_gl.rt_up_diag[2] += static_cast<uint64_t>(w) * h;
    }
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  const uint64_t tb = diag ? ticks() : 0;
  begin_blit_pass(s_gl.up_tex, 0, s);
  glUniform2i(s_gl.blit_loc.src_off, 0, 0);
  const GLint pass = s_gl.blit_loc.stp_pass;
  // Stencil bit 0 is set along with the colour. One draw can write a single reference value, so
  // each rectangle is drawn twice, with reference 0 for pass 1 and 1 for pass 2; stp_pass tells
  // the shader which one is running.
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  for (int i = 0; i < q.count; ++i) {
    const UpRect& r = q.rects[i];
    blit_quad(r.x1, r.y1, r.x2 - r.x1 + 1, r.y2 - r.y1 + 1);
    glStencilFunc(GL_ALWAYS, 0, 1);
    glUniform1i(pass, 1);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    glStencilFunc(GL_ALWAYS, 1, 1);
    glUniform1i(pass, 2);
    glDrawArrays(GL_TRIANGLES, 0, 6);
  }
  reset_gl_state();
  if (diag) {
    t_blit = ticks() - tb;
    s_gl.rt_up_diag[3] += t_conv;
    s_gl.rt_up_diag[4] += t_up;
    s_gl.rt_up_diag[5] += t_blit;
  }
}

// ---- [SECTION] Packing and read-back ------------------------------------------------------

void pack_flush() {
  if (!s_gl.raster_ok || !s_gl.pack_valid) return;
  const Rect r = s_gl.pack;
  coh_record(6, r.x1, r.y1, r.x2, r.y2);
  s_gl.pack_valid = 0;
  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.raw_fbo);
  glViewport(0, 0, 1024, 512);
  glEnable(GL_SCISSOR_TEST);
  glScissor(r.x1, r.y1, r.x2 - r.x1 + 1, r.y2 - r.y1 + 1);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glUseProgram(s_gl.pack_prog);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_gl.hr_tex);
  glUniform1i(s_gl.pack_loc.scale, s_gl.scale);
  glBindVertexArray(s_gl.empty_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  reset_gl_state();
}

namespace {

void read_raw(int x, int y, int w, int h, uint16_t* out) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_gl.raw_fbo);
  // Rows of 16-bit pixels can end off a 4-byte boundary: a width of 3 gives 6 bytes, which the
  // default alignment of 4 would pad to 8, shifting later rows in the output.
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace

// GL-only pixels are read back whenever a CPU-side read needs VRAM, netplay
// or not: dropping them would leave the authoritative array without them.
void ensure_cpu() {
  if (!s_gl.raster_ok || !s_gl.gpu_dirty || !s_gl.vram) return;
  // Order matters: draws, then queued CPU writes, then packing, then the read. The read replaces
  // the whole CPU array, so a queued write not yet sent to GL would be overwritten by the older GL
  // pixels.
  flush_batches();
  flush_cpu_upload();
  pack_flush();
  read_raw(0, 0, 1024, 512, s_gl.vram);
  s_gl.gpu_dirty = 0;
  coh_record(7, 0, 0, 1023, 511);
}

// ---- [SECTION] CPU transfers and the 24-bit display ------------------------------------------

void depth24_mark_scanout_band() {
  // Accumulates the area whose GL copy is out of date because movie frames bypassed the upload.
  // Its union over all frames is cleared when the display leaves 24-bit mode.
  if (!gpu_display_is_depth24()) return;
  const Rect b = scanout_band();
  if (!s_gl.d24_valid) {
    s_gl.d24 = b;
    s_gl.d24_valid = 1;
    return;
  }
  s_gl.d24.x1 = std::min(s_gl.d24.x1, b.x1);
  s_gl.d24.y1 = std::min(s_gl.d24.y1, b.y1);
  s_gl.d24.x2 = std::max(s_gl.d24.x2, b.x2);
  s_gl.d24.y2 = std::max(s_gl.d24.y2, b.y2);
}

void depth24_upload_policy() {
  const int depth24 = gpu_display_is_depth24() ? 1 : 0;
  if (depth24 && !s_gl.depth24_skip_up) {
    // The host presents a 24-bit picture from the CPU array.
    ensure_cpu();
    s_gl.up.count = 0;
    s_gl.d24_valid = 0;
  } else if (!depth24 && s_gl.depth24_skip_up) {
    // Leaving 24-bit mode: the skipped band holds old GL pixels, so it is blanked in the scaled
    // target and in the raw image, then marked for packing and presenting.
    if (s_gl.raster_ok && s_gl.d24_valid) {
      flush_batches();
      const Rect b = s_gl.d24;
      const int s = s_gl.scale;
      glEnable(GL_SCISSOR_TEST);
      // glClear obeys the stencil write mask and the scissor, so both are set before clearing.
      glStencilMask(0xFF);
      glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hr_fbo);
      glScissor(s * b.x1, s * b.y1, s * (b.x2 - b.x1 + 1), s * (b.y2 - b.y1 + 1));
      glClearColor(0, 0, 0, 0);
      glClearStencil(0);
      glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
      glBindFramebuffer(GL_FRAMEBUFFER, s_gl.raw_fbo);
      glScissor(b.x1, b.y1, b.x2 - b.x1 + 1, b.y2 - b.y1 + 1);
      // The raw target has an integer format, which needs the unsigned-integer clear; glClear with
      // a float colour is undefined there.
      const GLuint zero[4] = {0, 0, 0, 0};
      glClearBufferuiv(GL_COLOR, 0, zero);
      reset_gl_state();
      pack_join(b.x1, b.y1, b.x2, b.y2);
      present_mark(b.x1, b.y1, b.x2, b.y2);
      s_gl.d24_valid = 0;
    }
    // Sent after the blanking, so that uploads queued during the movie stay visible on top of the
    // cleared band.
    flush_cpu_upload();
    gpu_depth24_upload_span_reset();
    present_mark(0, 0, 1023, 511);
    if (s_gl.invalidate_present) s_gl.invalidate_present();
  }
  s_gl.depth24_skip_up = depth24;
}

void vram_transfer_in_rules(int x, int y, int w, int h) {
  if (!s_gl.depth24_skip_up) {
    up_add_transfer(x, y, w, h);
  } else {
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    const int disp_x = static_cast<int>(info.display_x & 1023);
    const int disp_y = static_cast<int>(info.display_y & 511);
    const int bw = std::max(static_cast<int>((info.width * 3 + 1) >> 1), 8);
    const int bh = std::max(static_cast<int>(info.height), 1);
    const int tx = x & 1023, ty = y & 511;
    // Recognises a movie frame: one side over 256, overlap with the scanned-out band, and either
    // nearly the display's size or at least half its area. At 320x240 the band is 480x240, so a
    // 480x240 transfer passes, while a 24x240 strip fails the size test and is uploaded normally.
    const bool movie = gpu_display_is_depth24() && w > 0 && h > 0 && (w > 256 || h > 256) &&
                       ty < disp_y + bh && disp_y < ty + h && disp_x < tx + w && tx < disp_x + bw &&
                       ((h >= bh - 8 && h <= bh + 16 && w >= (3 * bw) >> 2) ||
                        w * h >= (bw * bh) >> 1);
    // A movie frame is left out of GL and its band noted. A transfer of the full 1024x512 replaces
    // everything, so it is uploaded and the noted band no longer needs clearing.
    if (movie && !(w >= 1024 && h >= 512)) {
      depth24_mark_scanout_band();
    } else {
      if (movie) s_gl.d24_valid = 0;
      up_add_transfer(x, y, w, h);
    }
  }
  coh_record(9, x, y, x + w - 1, y + h - 1);
}

void coherence_setup() {
  s_gl.pack_valid = 0;
  s_gl.up.count = 0;
  // GL starts with no content, so the whole CPU array is queued and every tile is marked for
  // presenting.
  up_add(0, 0, 1023, 511);
  s_gl.gpu_dirty = 0;
  s_gl.stencil_valid = 0;
  for (uint64_t& w : s_gl.present_dirty) w = ~0ull;
}

void coherence_shutdown() {
  std::free(s_gl.conv);
  s_gl.conv = nullptr;
  s_gl.depth24_skip_up = 0;
  s_gl.d24_valid = 0;
}

}  // namespace gl_core

// ---- [SECTION] Public functions ----------------------------------------------------------------

using gl_core::s_gl;

extern "C" {

void gl_renderer_set_cpu_auth_dual(int flag) {
  // What GL alone holds reaches the CPU array before it becomes authoritative.
  if (flag && !s_gl.cpu_auth_dual) gl_core::ensure_cpu();
  // Changed after the read-back, while gpu_dirty still tells ensure_cpu that GL holds newer
  // pixels.
  s_gl.cpu_auth_dual = flag != 0;
  if (s_gl.cpu_auth_dual) s_gl.gpu_dirty = 0;
}

int gl_renderer_cpu_auth_dual(void) { return s_gl.cpu_auth_dual; }

void gl_renderer_sync_cpu(void) { gl_core::ensure_cpu(); }

void gl_renderer_flush_cpu_uploads(void) {
  if (!s_gl.raster_ok) return;
  // Flushed here explicitly because flush_cpu_upload returns early on an empty queue and would
  // leave the batches waiting.
  gl_core::flush_flat_batch();
  gl_core::flush_tex_batch();
  gl_core::flush_cpu_upload();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void gl_renderer_restage_vram_after_savestate(void) {
  if (!s_gl.raster_ok || !s_gl.vram) return;
  // The loaded CPU array replaces what GL had, so older queue entries and the movie band are
  // dropped and the full image is sent. If the restored display is 24-bit, the skip mode starts
  // again with a fresh band.
  s_gl.up.count = 0;
  s_gl.d24_valid = 0;
  s_gl.depth24_skip_up = 0;
  gl_core::up_add(0, 0, 1023, 511);
  gl_core::flush_cpu_upload();
  if (gpu_display_is_depth24()) {
    s_gl.depth24_skip_up = 1;
    gl_core::depth24_mark_scanout_band();
  }
  if (s_gl.cpu_auth_dual) s_gl.gpu_dirty = 0;
}

int gl_renderer_present_rect_dirty(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0 || !s_gl.raster_ok) return 0;
  const int x1 = std::max(x, 0), y1 = std::max(y, 0);
  const int x2 = std::min(x + w - 1, 1023), y2 = std::min(y + h - 1, 511);
  if (x2 < x1 || y2 < y1) return 0;
  // One marked tile is enough. A rectangle outside VRAM reports clean, as does a renderer that is
  // not ready.
  for (int j = y1 >> 4; j <= y2 >> 4; ++j)
    for (int k = x1 >> 4; k <= x2 >> 4; ++k)
      if (s_gl.present_dirty[j] >> k & 1) return 1;
  return 0;
}

void gl_renderer_present_clear_rect(int x1, int y1, int x2, int y2) {
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, 1023);
  y2 = std::min(y2, 511);
  if (x2 < x1 || y2 < y1) return;
  // Works on whole tiles: columns 0..15 clear tile 0, columns 0..16 clear tiles 0 and 1.
  for (int j = y1 >> 4; j <= y2 >> 4; ++j)
    for (int k = x1 >> 4; k <= x2 >> 4; ++k) s_gl.present_dirty[j] &= ~(1ull << k);
}

void gl_renderer_present_mark_all(void) {
  for (uint64_t& w : s_gl.present_dirty) w = ~0ull;
}

uint64_t gl_renderer_probe_dirty_marks(void) { return s_gl.probe_dirty_marks; }
void gl_renderer_probe_dirty_marks_reset(void) { s_gl.probe_dirty_marks = 0; }

void gl_backend_set_invalidate_present_hook(void (*hook)(void)) { s_gl.invalidate_present = hook; }

uint64_t gl_renderer_coh_total(void) { return s_gl.coh_seq; }

int gl_renderer_coh_get(uint64_t index, GlCohRecord* out) {
  // The index is an absolute sequence number, not a slot. Valid values run from coh_seq -
  // GL_COH_RING_CAPACITY to coh_seq - 1; older ones have been overwritten. The capacity must equal
  // the kCohRing used for writing, or slots would not match.
  if (!out || !s_gl.coh || index >= s_gl.coh_seq || s_gl.coh_seq - index > GL_COH_RING_CAPACITY)
    return 0;
  *out = s_gl.coh[index % GL_COH_RING_CAPACITY];
  return 1;
}

void gl_renderer_coh_record(int kind, int x1, int y1, int x2, int y2) {
  gl_core::coh_record(kind, x1, y1, x2, y2);
}

int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out) {
  // Out-of-range rectangles are refused, not clamped, because out is filled as exactly w * h
  // pixels.
  if (!s_gl.raster_ok || !out || w < 1 || h < 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512)
    return 0;
  gl_core::flush_cpu_upload();
  gl_core::flush_batches();
  gl_core::pack_join(x, y, x + w - 1, y + h - 1);
  gl_core::pack_flush();
  gl_core::coh_record(10, x, y, x + w - 1, y + h - 1);
  gl_core::read_raw(x, y, w, h, out);
  return 1;
}

int gl_renderer_vram_diff(int* out_count, int out_box[4], int out_xy[16], uint16_t out_values[16]) {
  if (!s_gl.raster_ok || !s_gl.vram) return 0;
  std::vector<uint16_t> gl_words;
  // An allocation failure is turned into 0 here, so that no exception leaves a C-linkage function.
  try {
    gl_words.resize(1024 * 512);
  } catch (...) {
    return 0;
  }
  gl_core::flush_cpu_upload();
  gl_core::flush_batches();
  gl_core::pack_join(0, 0, 1023, 511);
  gl_core::pack_flush();
  gl_core::coh_record(11, 0, 0, 1023, 511);
  gl_core::read_raw(0, 0, 1024, 512, gl_words.data());
  int count = 0, samples = 0;
  // Starts inverted, so the first difference sets all four sides. With no difference it is
  // returned as {1024, 512, -1, -1}.
  int box[4] = {1024, 512, -1, -1};
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 1024; ++x) {
      const size_t i = static_cast<size_t>(y) * 1024 + x;
      if (gl_words[i] == s_gl.vram[i]) continue;
      ++count;
      box[0] = std::min(box[0], x);
      box[1] = std::min(box[1], y);
      box[2] = std::max(box[2], x);
      box[3] = std::max(box[3], y);
      // Samples the 1st, 978th, 1955th difference and so on, up to eight, so a large mismatch is
      // not described by its first few neighbours alone. Eight pairs fill the 16-entry outputs.
      if (count % 977 == 1 && samples < 8) {
        if (out_xy) {
          out_xy[2 * samples] = x;
          out_xy[2 * samples + 1] = y;
        }
        if (out_values) {
          out_values[2 * samples] = gl_words[i];
          out_values[2 * samples + 1] = s_gl.vram[i];
        }
        ++samples;
      }
    }
  }
  if (out_count) *out_count = count;
  if (out_box) std::memcpy(out_box, box, sizeof box);
  // One more than the number of samples: 0 is kept for failure, 1 means no difference and 9 is the
  // maximum.
  return samples + 1;
}

void gl_renderer_diag(int* out_dirty, int out_up[5], int out_pack[5]) {
  if (out_dirty) *out_dirty = s_gl.gpu_dirty;
  if (out_up) {
    const gl_core::UpQueue& q = s_gl.up;
    out_up[0] = q.count;
    out_up[1] = out_up[2] = out_up[3] = out_up[4] = 0;
    for (int i = 0; i < q.count; ++i) {
      const gl_core::UpRect& r = q.rects[i];
      // The first entry seeds the bounding box and later ones widen it; an empty queue reports
      // zeros.
      out_up[1] = i ? std::min(out_up[1], r.x1) : r.x1;
      out_up[2] = i ? std::min(out_up[2], r.y1) : r.y1;
      out_up[3] = i ? std::max(out_up[3], r.x2) : r.x2;
      out_up[4] = i ? std::max(out_up[4], r.y2) : r.y2;
    }
  }
  if (out_pack) {
    // pack_flush clears the flag but leaves the rectangle, so the four coordinates count only
    // while out_pack[0] is nonzero.
    out_pack[0] = s_gl.pack_valid;
    out_pack[1] = s_gl.pack.x1;
    out_pack[2] = s_gl.pack.y1;
    out_pack[3] = s_gl.pack.x2;
    out_pack[4] = s_gl.pack.y2;
  }
}

void gl_renderer_runtime_diag(uint64_t out[6]) {
  if (out) std::memcpy(out, s_gl.rt_up_diag, sizeof s_gl.rt_up_diag);
}

}  // extern "C"
