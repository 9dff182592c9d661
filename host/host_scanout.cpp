// Scanout paths: the last stage of every vblank turns the GPU's current
// display into a picture on the window, through the OpenGL presenter (from
// the GL back end's target, or from a CPU scan into the staging buffer) or
// the SDL software renderer. Also the 24-bit movie staging with its cutover
// blanking, 60 FPS smoothing, frame blending and the present ring.
//
// [SECTION] State and present ring
// [SECTION] Depth-24 staging and cutover
// [SECTION] Smooth-60 and frame blend
// [SECTION] SDL software present
// [SECTION] Presentation
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/host_handover.h"
#include "host/host_netplay.h"
#include "host/host_video_internal.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/gpu/gl_present.h"
#include "psx-runtime/gpu/gpu_widescreen.h"

namespace vor_host {

// Zero makes smooth_60_present drop its history and pass pictures through. Nonzero also keeps the
// PSX_FRAME_BLEND pass off, so a picture is never mixed twice.
int g_smooth_60fps = 0;
int g_present_slow_count = 0;

namespace {

// ---- [SECTION] State and present ring --------------------------------------------

constexpr uint32_t kRingSize = 4096;
// Equal to 640 x 512 pixels. frame_blend_apply leaves larger pictures untouched, so a full 640 x
// 576 staging picture goes out unblended.
constexpr uint32_t kBlendPixels = 327680;
constexpr uint32_t kStagingW = 640, kStagingH = 576;
// Sampling target, not an exact count: 320 x 240 is 76,800 pixels, which gives a stride of 18 and
// 4,267 samples.
constexpr uint64_t kSmoothSamples = 4096;
constexpr uint64_t kFnvBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
// Both limits are in channel_delta units, where one pixel can differ by at most 765.
constexpr int kCutDelta = 320, kCutMeanDelta = 360;
constexpr uint32_t kSlowPresentMs = 251;
constexpr int kSlowPresentsBeforeVsyncOff = 3;
constexpr int kDepth24BlankFrames = 2;

// History for spotting a guest that shows each picture twice. prev holds the last picture as
// scanned, before any blending, and repeat says that the latest picture matched it.
struct Smooth60 {
  std::vector<uint32_t> prev;
  uint64_t hash = 0;
  uint32_t w = 0, h = 0;
  bool valid = false, repeat = false, logged = false;
};

struct ScanoutState {
  std::unique_ptr<PresentRingRecord[]> ring;  // allocated at the first record
  // Counts every record ever made and doubles as the next sequence number; the slot is this value
  // modulo kRingSize.
  uint64_t ring_total = 0;
  bool disabled_frame_presented = false;
  bool force_present_after_load = false;
  int d24_prev_mdec = 0;
  int d24_cutover_blank = 0;
  // Set once decoding has been quiet for the long window or the display has left 24-bit mode. It
  // arms the next cutover blank, and starting a blank clears it.
  bool d24_saw_gap = true;
  Smooth60 smooth;
  // -1 means PSX_FRAME_BLEND has not been read yet; afterwards 0 or 1 is kept until
  // host_scanout_reset.
  int blend_cfg = -1;
  std::vector<uint32_t> blend_prev;
  uint32_t blend_prev_px = 0;
  IntRect hold_src{}, hold_dst{};
  bool hold_valid = false;
  int last_scale_mode = -1;
  // Borrowed pointer into the video staging buffer, so its contents change with the next CPU scan.
  const uint32_t* last_pixels = nullptr;
  uint32_t last_w = 0, last_h = 0;
};
ScanoutState s_scan;

// Halving before adding keeps each channel within eight bits, and the mask drops the bit shifted
// in from the channel above. The lost low bits make 255 and 255 give 254; alpha is forced opaque.
uint32_t blend_pixel(uint32_t a, uint32_t b) {
  return 0xFF000000u | (((a >> 1) & 0x7F7F7Fu) + ((b >> 1) & 0x7F7F7Fu));
}

int channel_delta(uint32_t a, uint32_t b) {
  const int dr = (int)((a >> 16) & 0xFF) - (int)((b >> 16) & 0xFF);
  const int dg = (int)((a >> 8) & 0xFF) - (int)((b >> 8) & 0xFF);
  const int db = (int)(a & 0xFF) - (int)(b & 0xFF);
  return std::abs(dr) + std::abs(dg) + std::abs(db);
}

}  // namespace

// Returns the live slot so that the caller can correct the record later in the same frame. The
// slot is reused after 4,096 further commits, so the pointer must not be kept.
PresentRingRecord* present_ring_commit(uint8_t kind, uint16_t width, uint16_t present_h, uint16_t present_w) {
  if (!s_scan.ring) s_scan.ring = std::make_unique<PresentRingRecord[]>(kRingSize);
  PresentRingRecord& r = s_scan.ring[s_scan.ring_total % kRingSize];
  r = PresentRingRecord{};
  r.frame = (uint32_t)host_frame_count();
  r.width = width;
  r.present_h = present_h;
  r.present_w = present_w;
  r.kind = kind;
  GpuWsDebugInfo ws;
  gpu_ws_get_debug(&ws);
  r.extra_w = (uint16_t)std::max(ws.nw_extra, 0);
  r.ws_game_mode = (uint8_t)ws.game_mode;
  r.native43 = (uint8_t)ws.present_native_43;
  // The subtraction is unsigned, so a tag later than the current frame wraps to a huge number: 5
  // minus 7 gives 0xFFFFFFFE, which is stored as 0x7FFFFFFF.
  const uint32_t since_tag = (uint32_t)ws.cur_frame - ws.last_tag_frame;
  r.frames_since_tag = since_tag > 0x7FFFFFFFu ? 0x7FFFFFFFu : since_tag;
  r.gte_prev_verts = (uint16_t)std::min<uint32_t>(ws.gte_verts, 0xFFFF);
  r.ovh_prev = (uint16_t)std::min<uint32_t>(ws.ovh_prims, 0xFFFF);
  s_scan.ring_total++;
  return &r;
}

uint64_t present_ring_total() { return s_scan.ring_total; }

int present_ring_get(uint64_t seq, PresentRingRecord* out) {
  // Rejects records not yet written and those already overwritten. With a total of 5,000,
  // sequences 904 to 4,999 can be read. An empty ring fails here too, before the unallocated array
  // is touched.
  if (!out || seq >= s_scan.ring_total || s_scan.ring_total - seq > kRingSize) return 0;
  *out = s_scan.ring[seq % kRingSize];
  return 1;
}

// ---- [SECTION] Depth-24 staging and cutover ----------------------------------------

void depth24_cutover_tick(int is_depth24) {
  // Leaving 24-bit mode forgets the movie, so the next one gets its blank even if it starts at
  // once.
  if (!is_depth24) {
    s_scan.d24_prev_mdec = 0;
    s_scan.d24_cutover_blank = 0;
    s_scan.d24_saw_gap = true;
    return;
  }
  // Two windows separate a new movie from a stutter. After a short pause the 3-frame test falls
  // and rises again while the 30-frame test stays true, and with no gap noted that rise starts no
  // second blank.
  const int recent = mdec_recently_active(3) ? 1 : 0;
  const bool long_active = mdec_recently_active(30) != 0;
  bool trigger;
  if (!long_active) {
    s_scan.d24_saw_gap = true;
    trigger = recent;
  } else {
    trigger = recent && s_scan.d24_saw_gap;
  }
  // Acts on the rising edge of recent decoding, so a movie that keeps decoding does not restart
  // the blank on every tick.
  if (trigger && s_scan.d24_prev_mdec == 0) {
    s_scan.d24_cutover_blank = kDepth24BlankFrames;
    s_scan.d24_saw_gap = false;
  }
  s_scan.d24_prev_mdec = recent;
}

void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* buffer, uint32_t w) {
  // w is both the picture width and the row pitch of the buffer, in pixels.
  if (!info || !buffer || w == 0 || info->frame_height == 0) return;
  const uint32_t fh = std::min(info->frame_height, kStagingH);
  w = std::min(w, kStagingW);
  // The whole frame starts black because the row loop writes just the picture rows; the padding
  // above and below keeps this fill.
  std::fill(buffer, buffer + (size_t)w * fh, 0xFF000000u);
  // Also keeps the unsigned fh - top_pad below from wrapping.
  if (info->top_pad >= fh) return;
  const uint32_t rows = std::min(info->height, fh - info->top_pad);
  for (uint32_t j = 0; j < rows; j++)
    gpu_depth24_present_row(info, info->skipped_lines + j, buffer + (size_t)(info->top_pad + j) * w, w);
  // Guards the unsigned w - 8 below.
  if (w < 8) return;
  uint32_t from = 0;
  // While the cutover count runs, from stays 0 and whole rows turn black. Each staged frame uses
  // up one count.
  if (s_scan.d24_cutover_blank > 0) {
    s_scan.d24_cutover_blank--;
  } else {
    // Otherwise the right edge is blanked, by at least eight pixels. At width 320 a limit of 300
    // blacks out columns 300 to 319, while a limit of 0 or of 312 and above blacks out 312 to 319.
    const uint32_t limit = gpu_depth24_rgb_limit(info->display_x, w);
    from = (limit != 0 && limit < w - 8) ? limit : w - 8;
  }
  for (uint32_t j = 0; j < rows; j++) {
    uint32_t* row = buffer + (size_t)(info->top_pad + j) * w;
    std::fill(row + from, row + w, 0xFF000000u);
  }
}

// ---- [SECTION] Smooth-60 and frame blend ---------------------------------------------

void smooth_60_present(uint32_t* pixels, uint32_t width, uint32_t height, bool eligible) {
  Smooth60& st = s_scan.smooth;
  const uint64_t n = (uint64_t)width * height;
  // An ineligible picture ends the history, so smoothing never mixes across a stretch it did not
  // see.
  if (!eligible || !pixels || !g_smooth_60fps || n == 0) {
    if (st.valid) {
      st.valid = st.repeat = false;
      st.prev.clear();
    }
    return;
  }
  const uint64_t stride = std::max<uint64_t>(1, n / kSmoothSamples);
  uint64_t h = kFnvBasis;
  for (uint64_t i = 0; i < n; i += stride) h = (h ^ pixels[i]) * kFnvPrime;
  // The pixel count goes into the hash as well as the samples.
  h = (h ^ n) * kFnvPrime;
  // A first picture or a new size has nothing to blend with, so it is just recorded.
  if (!st.valid || st.w != width || st.h != height) {
    st.prev.assign(pixels, pixels + n);
    st.hash = h;
    st.w = width;
    st.h = height;
    st.valid = true;
    st.repeat = false;
    return;
  }
  // The sampled hash is a cheap filter; the full compare is needed because a change between sample
  // points leaves the hash equal.
  if (h == st.hash && std::memcmp(st.prev.data(), pixels, n * 4) == 0) {
    st.repeat = true;
    return;
  }
  // Two changes in a row mean the guest is already drawing a new picture each time, so nothing is
  // blended.
  if (!st.repeat) {
    st.prev.assign(pixels, pixels + n);
    st.hash = h;
    return;
  }
  uint64_t samples = 0, changed = 0, sum = 0;
  for (uint64_t i = 0; i < n; i += stride) {
    const int d = channel_delta(pixels[i], st.prev[i]);
    samples++;
    sum += (uint64_t)d;
    if (d > kCutDelta) changed++;
  }
  st.repeat = false;
  st.hash = h;
  // Both tests must pass: over three quarters of the samples changed strongly and the mean
  // difference is above 360. With 4,267 samples that takes at least 3,201 changed ones. The new
  // picture is then shown unmixed, as blending would ghost two scenes.
  if (changed * 4 > samples * 3 && sum > (uint64_t)kCutMeanDelta * samples) {  // a scene cut
    st.prev.assign(pixels, pixels + n);
    return;
  }
  if (!st.logged) {
    std::printf("tarvel: 60 FPS smoothing active (guest timing preserved)\n");
    st.logged = true;
  }
  // prev takes the unblended pixel, so the guest's repeat of this picture still matches and is
  // shown pure. Input A, A, B, B comes out as A, A, the mix of A and B, then B.
  for (uint64_t i = 0; i < n; i++) {
    const uint32_t fresh = pixels[i];
    pixels[i] = blend_pixel(fresh, st.prev[i]);
    st.prev[i] = fresh;
  }
}

void frame_blend_apply(uint32_t* pixels, uint32_t count) {
  if (!pixels || count == 0 || count > kBlendPixels) return;
  if (s_scan.blend_prev.size() != kBlendPixels) s_scan.blend_prev.assign(kBlendPixels, 0);
  // A different pixel count restarts the history, and that picture passes unchanged.
  if (count != s_scan.blend_prev_px) {
    std::memcpy(s_scan.blend_prev.data(), pixels, (size_t)count * 4);
    s_scan.blend_prev_px = count;
    return;
  }
  // History keeps the fresh pixel rather than the mix, so each output holds two pictures and
  // trails do not build up.
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t fresh = pixels[i];
    pixels[i] = blend_pixel(fresh, s_scan.blend_prev[i]);
    s_scan.blend_prev[i] = fresh;
  }
}

// ---- [SECTION] SDL software present ------------------------------------------------------

void slow_present_fallback(uint32_t present_ms, bool (*vsync_off)(void* user), void* user) {
  // A present of 250 ms or less does not touch the count, so slow presents need not be consecutive
  // to add up.
  if (present_ms < kSlowPresentMs || g_present_vsync_disabled) return;
  // From the third slow present on, vsync goes off for good; a refused
  // switch is tried again at the next slow present. The count never resets.
  if (++g_present_slow_count >= kSlowPresentsBeforeVsyncOff && vsync_off(user)) g_present_vsync_disabled = 1;
}

// A null src means the whole texture and a null dst the whole render target, as in SDL itself.
void psx_sdl_render_copy(SDL_Renderer* renderer, SDL_Texture* texture, const IntRect* src, const IntRect* dst) {
  SDL_FRect fs, fd;
  if (src) fs = SDL_FRect{(float)src->x, (float)src->y, (float)src->w, (float)src->h};
  if (dst) fd = SDL_FRect{(float)dst->x, (float)dst->y, (float)dst->w, (float)dst->h};
  SDL_RenderTexture(renderer, texture, src ? &fs : nullptr, dst ? &fd : nullptr);
}

IntRect sw_present_dest_rect(bool frame43, int logical_w, int k, int present_h) {
  IntRect r{0, 0, logical_w, 480 * k};
  if (frame43) {
    r.w = 640 * k;
    r.x = (logical_w - 640 * k) / 2;
    // Short 4:3 pictures keep their line height and are centred. With k = 1, 224 lines become 448
    // rows with 16 black rows above and below. Zero, or 240 and more, fills the full height.
    if (present_h >= 1 && present_h <= 239) {
      r.h = std::max(present_h * 480 * k / 240, 1);
      r.y = (480 * k - r.h) / 2;
    }
  }
  return r;
}

namespace {

bool sdl_vsync_off(void* renderer) { return SDL_SetRenderVSync(static_cast<SDL_Renderer*>(renderer), 0); }

void sw_present(const uint32_t* pixels, int width, int height, int present_h, bool frame43, bool depth24) {
  HostVideo& v = host_video();
  if (!ensure_sw_sdl_present()) return;
  const int cap_w = (int)(kStagingW * v.pixel_buf_scale), cap_h = (int)(kStagingH * v.pixel_buf_scale);
  // The texture is sized for the full staging area at the buffer scale; a larger picture is
  // dropped rather than cropped.
  if (width <= 0 || height <= 0 || width > cap_w || height > cap_h) return;
  const SDL_Rect up{0, 0, width, height};
  SDL_UpdateTexture(v.texture, &up, pixels, width * 4);
  const int k = (int)v.pixel_buf_scale;
  // The texture keeps rows from earlier, taller pictures. One black row under the new one stops
  // linear filtering from pulling those into the bottom edge.
  if (height < cap_h) {
    static const std::vector<uint32_t> black(2560, 0xFF000000u);
    const SDL_Rect row{0, height, std::min(width, 2560), 1};
    SDL_UpdateTexture(v.texture, &row, black.data(), row.w * 4);
  }
  const IntRect dst = sw_present_dest_rect(frame43, v.logical_w, k, present_h);
  const int mode = (depth24 || !v.aa) ? 0 : 1;
  // The mode is cached to skip needless SDL calls, so last_scale_mode must return to -1 when a new
  // texture may be in use.
  if (mode != s_scan.last_scale_mode) {
    SDL_SetTextureScaleMode(v.texture, mode ? SDL_SCALEMODE_LINEAR : SDL_SCALEMODE_NEAREST);
    s_scan.last_scale_mode = mode;
  }
  SDL_SetRenderDrawColor(v.renderer_sdl, 0, 0, 0, 255);
  SDL_RenderClear(v.renderer_sdl);
  const IntRect src{0, 0, width, height};
  psx_sdl_render_copy(v.renderer_sdl, v.texture, &src, &dst);
  host_osd_draw_sdl(v.renderer_sdl);
  // Taken after the on-screen display is drawn, so shots include it, and before the present, after
  // which the back buffer's contents are no longer defined.
  sdl_present_take_shot(v.renderer_sdl);
  s_scan.hold_src = src;
  s_scan.hold_dst = dst;
  s_scan.hold_valid = true;
  latency_ring_mark(2);
  // Times the present call alone, including any vsync wait, so scan and upload time cannot trigger
  // the vsync fallback.
  const uint64_t t0 = SDL_GetPerformanceCounter();
  SDL_RenderPresent(v.renderer_sdl);
  const uint64_t t1 = SDL_GetPerformanceCounter();
  latency_ring_mark(3);
  netplay_note_present();
  const uint64_t freq = SDL_GetPerformanceFrequency();
  if (freq) slow_present_fallback((uint32_t)std::min<uint64_t>((t1 - t0) * 1000 / freq, 0xFFFFFFFFu), sdl_vsync_off, v.renderer_sdl);
}

void present_blank_frame() {
  HostVideo& v = host_video();
  if (v.gl_active) {
    gl_renderer_present_blank();
    return;
  }
  if (!ensure_sw_sdl_present()) return;
  SDL_SetRenderDrawColor(v.renderer_sdl, 0, 0, 0, 255);
  SDL_RenderClear(v.renderer_sdl);
  host_osd_draw_sdl(v.renderer_sdl);
  sdl_present_take_shot(v.renderer_sdl);
  SDL_RenderPresent(v.renderer_sdl);
}

}  // namespace

// ---- [SECTION] Presentation ------------------------------------------------------------

CpuScanPlan cpu_scan_plan(bool depth24, int video_scale, bool netplay_mode, bool dual_quality) {
  CpuScanPlan p{};
  // A 15-bit picture at scale 4 outside netplay keeps 4. A 24-bit one, a scale below 2 or any
  // netplay mode ends at 1x, since hires below also refuses netplay.
  int s = (netplay_mode && !dual_quality) ? 1 : (depth24 || video_scale < 2) ? 1 : video_scale;
  // The per-pixel scan runs at 1x; the picture is then declared at 1x too,
  // so its size always matches the rows actually scanned.
  p.hires = !(s < 2 || netplay_mode);
  p.scale = p.hires ? s : 1;
  return p;
}

// Runs once per presented vblank: it reads the display state, settles the framing and logs it in
// the ring, then takes the GL target path or scans into the staging buffer. Later steps use the
// width, scale and framing chosen earlier, so their order matters.
void host_present_frame() {
  HostVideo& v = host_video();
  if (s_scan.force_present_after_load && v.gl_active) gl_renderer_flush_cpu_uploads();
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  const bool depth24 = info.depth24 != 0;
  // Ticks ahead of the blank-display return, so the movie state follows the guest even through
  // disabled frames.
  depth24_cutover_tick(depth24);
  const uint32_t W = std::min(info.width, kStagingW);
  const uint32_t H = std::min(info.height, kStagingH);
  if (W == 0 || H == 0 || info.disabled) {
    smooth_60_present(nullptr, 0, 0, false);
    present_ring_commit(PRESENT_BLANK, (uint16_t)W, (uint16_t)H, 0);
    // Black is already on the window, so further disabled frames are logged but not presented. A
    // state load overrides this once, to replace the picture from before the load.
    if (s_scan.disabled_frame_presented && !s_scan.force_present_after_load) return;
    s_scan.disabled_frame_presented = true;
    s_scan.force_present_after_load = false;
    present_blank_frame();
    return;
  }
  s_scan.disabled_frame_presented = false;
  s_scan.force_present_after_load = false;
  // A 24-bit picture uses the full frame height, padding included, which depth24_stage_scanout
  // fills in.
  const uint32_t PH = std::min((depth24 && info.frame_height != 0) ? info.frame_height : H, kStagingH);
  // A 24-bit display is always shown at 4:3, and so is every frame while
  // widescreen waits for the game to start; otherwise a 15-bit one when the
  // widescreen engine says so for this frame. Frame interpolation pauses for
  // 4:3 frames and recent movie decoding.
  const bool engaged = host_frontend_switches()->ws_engaged != 0;
  const bool n43 = depth24 || engaged || gpu_ws_present_native_43() != 0;
  if (v.gl_active) gl_renderer_set_interpolation_suspended(n43 || mdec_recently_active(2) ? 1 : 0);
  // The wide surface is presented when native wide is in effect and the
  // back end draws one (and it fits the staging buffer).
  uint32_t present_w = W;
  bool wide = false;
  if (!n43 && ws_native_wide_active() && gr_wide_supported()) {
    const uint32_t wide_w = W + (uint32_t)std::max(ws_nw_extra(), 0);
    if (wide_w <= kStagingW) {
      wide = true;
      present_w = wide_w;
    }
  }
  // Logged before drawing; the pointer is kept so a failed wide render can be corrected below.
  PresentRingRecord* ring =
      present_ring_commit(n43 ? PRESENT_NATIVE43 : wide ? PRESENT_WIDE : PRESENT_CANONICAL, (uint16_t)W,
                          (uint16_t)PH, (uint16_t)present_w);
  // Native wide configured while widescreen is engaged (or the frame is not
  // widened) frames at 4:3.
  const bool native_wide_cfg = host_frontend_switches()->ws_native_wide != 0;
  // Straight from the GL back end's target when one is registered with the
  // presenter; otherwise every picture is a CPU scan.
  if (v.gl_active && gr_backend() == GPU_BACKEND_OPENGL && gl_present_has_target_source() && !depth24) {
    if (wide && gl_renderer_present_wide_fbo((int)info.display_x, (int)info.display_y, (int)PH, v.aa)) {
      netplay_note_present();
      return;
    }
    gl_renderer_present_vram((int)info.display_x, (int)info.display_y, (int)W, (int)PH, v.aa,
                             n43 || (native_wide_cfg && !wide) ? 1 : 0);
    netplay_note_present();
    return;
  }
  // The CPU scan needs GL-drawn pixels in the CPU array; a 24-bit movie is
  // shown from the CPU array as written, so GL never overwrites its band.
  if (v.gl_active && gr_backend() == GPU_BACKEND_OPENGL && !depth24) gl_renderer_sync_cpu();
  if (!v.pixel_buf) return;
  const CpuScanPlan plan =
      cpu_scan_plan(depth24, v.scale, host_video_netplay_mode(), netplay_gl_dual_quality() != 0);
  // The staging buffer was sized for pixel_buf_scale, so a larger planned scale is lowered to fit.
  uint32_t s = std::min<uint32_t>((uint32_t)plan.scale, v.pixel_buf_scale);
  uint32_t* buf = v.pixel_buf;
  bool wide_rendered = false;
  if (wide) {
    const uint32_t ws = (uint32_t)std::max(gr_scale(), 1);
    if (ws <= v.pixel_buf_scale &&
        gr_render_wide_display(buf, (int)(ws * present_w * 4), (int)info.display_x, (int)info.display_y, (int)PH) > 0) {
      wide_rendered = true;
      s = ws;
    } else {
      // The wide render failed or would not fit, so the frame falls back to its normal width, and
      // the record must say what is really shown.
      ring->kind = PRESENT_CANONICAL;
      ring->fallback = 1;
      ring->present_w = (uint16_t)W;
      present_w = W;
    }
  }
  const bool frame43 = n43 || (native_wide_cfg && !wide_rendered);
  if (wide_rendered) {
    // The wide picture is already in the buffer at its own scale.
  } else if (!plan.hires || s < 2) {
    if (depth24) {
      depth24_stage_scanout(&info, buf, W);
    } else {
      for (uint32_t y = 0; y < H; y++) gpu_display_row_argb(&info, y, buf + (size_t)y * W, W);
    }
  } else {
    gr_render_display_hires(buf, (int)(W * s * 4), (int)info.display_x, (int)info.display_y, (int)W, (int)H);
  }
  const uint32_t scan_s = wide_rendered ? s : (!plan.hires || s < 2) ? 1 : s;
  // Final size in buffer pixels: a 320 x 240 display scanned at 2x gives 640 x 480.
  const uint32_t pw = present_w * scan_s, ph = (depth24 || wide_rendered ? PH : H) * scan_s;
  smooth_60_present(buf, pw, ph, !depth24 && !n43 && !v.gl_active);
  if (s_scan.blend_cfg < 0) {
    const char* e = std::getenv("PSX_FRAME_BLEND");
    s_scan.blend_cfg = e && e[0] == '1' ? 1 : 0;
  }
  // Needs a 1x scan and no 60 FPS smoothing, as both passes edit the buffer in place.
  if (s_scan.blend_cfg == 1 && !v.gl_active && !depth24 && scan_s == 1 && !g_smooth_60fps) frame_blend_apply(buf, pw * ph);
  // Saved after smoothing and blending, so host_scanout_last_picture hands out the processed
  // picture. Frames shown straight from the GL target do not update it.
  s_scan.last_pixels = buf;
  s_scan.last_w = pw;
  s_scan.last_h = ph;
  if (v.gl_active) {
    gl_renderer_set_fmv_filter(v.fmv_filter);
    gl_renderer_present(buf, (int)pw, (int)ph, v.aa, frame43 ? 1 : 0, 0);
    netplay_note_present();
    return;
  }
  sw_present(buf, (int)pw, (int)ph, (int)(depth24 ? PH : H), frame43, depth24);
}

// Clears what belongs to one session. The present ring, blend history and slow-present count carry
// over to a rematch.
void host_scanout_session_reset() {
  s_scan.disabled_frame_presented = false;
  s_scan.force_present_after_load = false;
  s_scan.hold_valid = false;
  s_scan.d24_prev_mdec = 0;
  s_scan.d24_cutover_blank = 0;
  s_scan.d24_saw_gap = true;
  s_scan.smooth = Smooth60{};
  s_scan.last_scale_mode = -1;
}

void scanout_note_savestate_loaded(bool empty_smooth60_history) {
  s_scan.disabled_frame_presented = false;
  // Makes the next frame flush pending GL uploads and present even if the display is disabled.
  s_scan.force_present_after_load = true;
  if (empty_smooth60_history) s_scan.smooth = Smooth60{};
}

void scanout_depth24_after_load(bool full, bool depth24) {
  s_scan.d24_cutover_blank = 0;
  // A partial load just cancels a running blank and leaves the movie tracking as it was.
  if (!full) return;
  // A restored movie goes on without a cut-over blank.
  s_scan.d24_saw_gap = false;
  // Pretends decoding was already recent, so the first tick after the load sees no rising edge.
  s_scan.d24_prev_mdec = depth24 ? 1 : 0;
}

void host_scanout_last_picture(const uint32_t** pixels, uint32_t* width, uint32_t* height) {
  *pixels = s_scan.last_pixels;
  *width = s_scan.last_w;
  *height = s_scan.last_h;
}

bool host_scanout_hold(IntRect* src, IntRect* dst) {
  // False until a software present has happened in this session; the outputs are then left
  // untouched.
  if (!s_scan.hold_valid) return false;
  *src = s_scan.hold_src;
  *dst = s_scan.hold_dst;
  return true;
}

void host_scanout_reset() {
  // Rebuilding in place returns every field to its initializer and frees the ring and histories,
  // so record pointers from present_ring_commit become invalid.
  s_scan.~ScanoutState();
  new (&s_scan) ScanoutState();
  g_smooth_60fps = 0;
  g_present_slow_count = 0;
}

}  // namespace vor_host
