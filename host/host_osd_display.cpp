// On-screen display (host_osd.h): toast, status line and volume bar state,
// their expiry on the millisecond tick, the text and volume rasteriser, and
// the SDL renderer path that draws the notices with the rewind strip and the
// save-state menu. The OpenGL presenter takes the same images instead.
//
// [SECTION] state  [SECTION] rasteriser  [SECTION] notices  [SECTION] SDL drawing
#include "host/host_osd.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/host_handover.h"
#include "psx-runtime/savestate/savestate.h"

namespace {

// ---- [SECTION] state -----------------------------------------------------------
constexpr int kMaxTextChars = 64;  // the rasteriser's bound; stored texts hold 63
constexpr int kTextImageMaxW = 16 * kMaxTextChars + 8;
constexpr int kVolumeFrame = 4;
constexpr int kVolumeInterior = HOST_OSD_VOLUME_H - 2 * kVolumeFrame;  // 232 rows
constexpr int kBaseHeight = 480;  // the SDL path scales by output height / 480
constexpr int kMaxScale = 8;

enum TextureSlot { kSlotText, kSlotVolume, kSlotRewind, kSlotMenu, kSlotCount };
struct SdlSlot {
  SDL_Texture* texture = nullptr;
  int w = 0, h = 0;
};

uint32_t sdl_ticks() { return (uint32_t)SDL_GetTicks(); }

struct OsdState {
  uint32_t (*now)() = sdl_ticks;
  char msg[HOST_OSD_TEXT_MAX + 1] = {};
  uint32_t expire_ms = 0;
  bool active = false;
  char status_msg[HOST_OSD_TEXT_MAX + 1] = {};
  bool status_active = false;
  bool img_from_status = false;  // the text image was last drawn from the status
  bool img_valid = false;
  uint32_t img[kTextImageMaxW * HOST_OSD_TEXT_HEIGHT] = {};
  int img_w = 0;
  int vol_pct = 0;
  uint32_t vol_expire_ms = 0;
  bool vol_active = false;
  bool vol_current = false;
  uint32_t vol_img[HOST_OSD_VOLUME_W * HOST_OSD_VOLUME_H] = {};
  bool needs_clear = false;
  int volume = 100;
  SDL_Renderer* sdl_ren = nullptr;
  SdlSlot slots[kSlotCount];
};

OsdState s_osd;

int clamp_percent(int v) { return std::clamp(v, 0, 100); }
int duration_or_default(int ms) { return ms < 1 ? HOST_OSD_DEFAULT_MS : ms; }
bool tick_passed(uint32_t now, uint32_t deadline) { return (int32_t)(now - deadline) >= 0; }

// The length of the well-formed UTF-8 sequence at s (1 to 4 bytes), or 0 when
// the byte there starts none.
size_t utf8_sequence_length(const char* s) {
  const auto b = [s](size_t k) { return (unsigned char)s[k]; };
  const unsigned lead = b(0);
  size_t len = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) len = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) len = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) len = 4;
  else return 0;
  for (size_t k = 1; k < len; k++)
    if ((b(k) & 0xC0) != 0x80) return 0;  // also stops at the terminating NUL
  // Overlong three- and four-byte forms, surrogates and code points past U+10FFFF.
  if ((lead == 0xE0 && b(1) < 0xA0) || (lead == 0xED && b(1) > 0x9F) || (lead == 0xF0 && b(1) < 0x90) ||
      (lead == 0xF4 && b(1) > 0x8F))
    return 0;
  return len;
}

uint32_t utf8_code_point(const char* s, size_t len) {
  const auto b = [s](size_t k) { return (uint32_t)(unsigned char)s[k]; };
  if (len == 1) return b(0);
  uint32_t cp = b(0) & (0x7Fu >> len);
  for (size_t k = 1; k < len; k++) cp = cp << 6 | (b(k) & 0x3F);
  return cp;
}

// Keeps the first HOST_OSD_TEXT_MAX bytes, without cutting a character short.
void copy_text(char* dst, const char* src) {
  size_t n = std::strlen(src);
  if (n > HOST_OSD_TEXT_MAX) {
    n = HOST_OSD_TEXT_MAX;
    // src[n] continues a character: drop that character (at most 3 bytes back).
    for (int k = 0; k < 3 && ((unsigned char)src[n] & 0xC0) == 0x80; k++) n--;
  }
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Clears an expired toast or volume bar; true when the bar expired just now.
bool expire_notices() {
  const uint32_t now = s_osd.now();
  if (s_osd.active && tick_passed(now, s_osd.expire_ms)) {
    s_osd.msg[0] = '\0';
    s_osd.active = false;
    s_osd.img_valid = false;
    s_osd.needs_clear = true;
  }
  if (s_osd.vol_active && tick_passed(now, s_osd.vol_expire_ms)) {
    s_osd.vol_active = false;
    s_osd.vol_current = false;
    s_osd.needs_clear = true;
    return true;
  }
  return false;
}

// ---- [SECTION] rasteriser ------------------------------------------------------
void rasterize_volume() {
  uint32_t* px = s_osd.vol_img;
  for (int y = 0; y < HOST_OSD_VOLUME_H; y++) {
    for (int x = 0; x < HOST_OSD_VOLUME_W; x++) {
      const bool frame = y < kVolumeFrame || y >= HOST_OSD_VOLUME_H - kVolumeFrame || x < kVolumeFrame ||
                         x >= HOST_OSD_VOLUME_W - kVolumeFrame;
      px[y * HOST_OSD_VOLUME_W + x] = frame ? HOST_OSD_FRAME_ARGB : HOST_OSD_BOX_ARGB;
    }
  }
  const int rows = std::min((s_osd.vol_pct * kVolumeInterior + 50) / 100, kVolumeInterior);
  const int bottom = HOST_OSD_VOLUME_H - kVolumeFrame - 1;  // row 235
  for (int r = 0; r < rows; r++)
    for (int x = kVolumeFrame; x < HOST_OSD_VOLUME_W - kVolumeFrame; x++)
      px[(bottom - r) * HOST_OSD_VOLUME_W + x] = HOST_OSD_INK_ARGB;
  s_osd.vol_current = true;
}

// Picks the image for this frame: the toast, else the status line.
bool current_text_image() {
  if (s_osd.active) {
    if (!s_osd.img_valid) {
      s_osd.img_w = host_osd_rasterize_text(s_osd.msg, s_osd.img);
      s_osd.img_valid = true;
      s_osd.img_from_status = false;
    }
    return true;
  }
  if (s_osd.status_active) {
    if (!s_osd.img_valid || !s_osd.img_from_status) {
      s_osd.img_w = host_osd_rasterize_text(s_osd.status_msg, s_osd.img);
      s_osd.img_valid = true;
      s_osd.img_from_status = true;
    }
    return true;
  }
  return false;
}

// ---- [SECTION] SDL drawing -----------------------------------------------------
// Uploads pixels into the slot's streaming texture (made anew when the size
// or the renderer changed) and draws it; a texture that fails is skipped.
void sdl_blit_argb(SDL_Renderer* renderer, SdlSlot& slot, const uint32_t* pixels, int w, int h, float x, float y,
                   float draw_w, float draw_h) {
  if (!pixels || w <= 0 || h <= 0) return;
  if (!slot.texture || slot.w != w || slot.h != h) {
    if (slot.texture) SDL_DestroyTexture(slot.texture);
    slot = SdlSlot{};
    SDL_Texture* t = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    if (!t) return;
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(t, SDL_SCALEMODE_NEAREST);  // whole-number scales keep the font crisp
    slot.texture = t;
    slot.w = w;
    slot.h = h;
  }
  void* dst = nullptr;
  int pitch = 0;
  if (!SDL_LockTexture(slot.texture, nullptr, &dst, &pitch)) return;
  for (int row = 0; row < h; row++)
    std::memcpy((uint8_t*)dst + (size_t)row * (size_t)pitch, pixels + (size_t)row * (size_t)w, (size_t)w * 4);
  SDL_UnlockTexture(slot.texture);
  const SDL_FRect rect{x, y, draw_w < 1 ? (float)w : draw_w, draw_h < 1 ? (float)h : draw_h};
  SDL_RenderTexture(renderer, slot.texture, nullptr, &rect);
}

}  // namespace

extern "C" {

// ---- [SECTION] rasteriser (public) --------------------------------------------
int host_osd_rasterize_text(const char* text, uint32_t* out) {
  // One cell per character: a well-formed UTF-8 sequence is one character,
  // a byte that starts none is one too (drawn as "?").
  uint32_t chars[kMaxTextChars];
  int n = 0;
  for (size_t i = 0; text && text[i] && n < kMaxTextChars;) {
    size_t len = utf8_sequence_length(text + i);
    chars[n++] = len ? utf8_code_point(text + i, len) : 0;
    i += len ? len : 1;
  }
  const int w = 16 * n + 8;
  std::fill(out, out + (size_t)w * HOST_OSD_TEXT_HEIGHT, HOST_OSD_BOX_ARGB);
  for (int i = 0; i < n; i++) {
    const uint8_t* glyph = host_osd_glyph(chars[i]);
    for (int k = 0; k < 8; k++) {
      for (int b = 0; b < 8; b++) {
        if (!(glyph[k] >> b & 1)) continue;
        const int x0 = 16 * i + 4 + 2 * b, y0 = 4 + 2 * k;
        for (int dy = 0; dy < 2; dy++)
          for (int dx = 0; dx < 2 && x0 + dx < w; dx++) out[(y0 + dy) * w + x0 + dx] = HOST_OSD_INK_ARGB;
      }
    }
  }
  return w;
}

// ---- [SECTION] notices ---------------------------------------------------------
void host_osd_push(const char* text, int duration_ms) {
  if (!text || !*text) return;
  copy_text(s_osd.msg, text);
  s_osd.expire_ms = s_osd.now() + (uint32_t)duration_or_default(duration_ms);
  s_osd.active = true;
  s_osd.img_valid = false;
  s_osd.needs_clear = false;
}

void host_osd_set_status(const char* text) {
  if (text && *text) {
    copy_text(s_osd.status_msg, text);
    s_osd.status_active = true;
    s_osd.img_from_status = false;
    s_osd.needs_clear = false;
    return;
  }
  if (s_osd.status_active) s_osd.needs_clear = true;
  s_osd.status_msg[0] = '\0';
  s_osd.status_active = false;
  s_osd.img_from_status = false;
}

void host_osd_show_volume(int percent, int duration_ms) {
  s_osd.vol_pct = clamp_percent(percent);
  s_osd.vol_expire_ms = s_osd.now() + (uint32_t)duration_or_default(duration_ms);
  s_osd.vol_active = true;
  s_osd.vol_current = false;
  s_osd.needs_clear = false;
}

int host_volume_get(void) { return s_osd.volume; }
void host_volume_set(int volume) { s_osd.volume = clamp_percent(volume); }
int host_volume_adjust(int delta) {
  s_osd.volume = clamp_percent(s_osd.volume + delta);
  host_osd_show_volume(s_osd.volume, HOST_OSD_DEFAULT_MS);
  return s_osd.volume;
}

int host_osd_needs_present(void) {
  const bool bar_just_expired = expire_notices();
  if (psx_rewind_needs_present() || psx_savestate_menu_needs_present()) return 1;
  if (s_osd.active || s_osd.status_active || s_osd.vol_active || bar_just_expired) return 1;
  return s_osd.needs_clear ? 1 : 0;
}

int host_osd_image(const uint32_t** pixels, int* width, int* height) {
  expire_notices();
  const bool have = current_text_image();
  if (pixels) *pixels = have ? s_osd.img : nullptr;
  if (width) *width = have ? s_osd.img_w : 0;
  if (height) *height = have ? HOST_OSD_TEXT_HEIGHT : 0;
  return have ? 1 : 0;
}

int host_osd_volume_image(const uint32_t** pixels, int* width, int* height) {
  expire_notices();
  const bool have = s_osd.vol_active;
  if (have && !s_osd.vol_current) rasterize_volume();
  if (pixels) *pixels = have ? s_osd.vol_img : nullptr;
  if (width) *width = have ? HOST_OSD_VOLUME_W : 0;
  if (height) *height = have ? HOST_OSD_VOLUME_H : 0;
  return have ? 1 : 0;
}

void host_osd_present_done(void) {
  if (!s_osd.active && !s_osd.status_active && !s_osd.vol_active) s_osd.needs_clear = false;
}

void host_osd_draw_sdl(SDL_Renderer* renderer) {
  if (!renderer) return;
  if (renderer != s_osd.sdl_ren) {
    // Textures of another renderer went with it; never destroy them here.
    for (SdlSlot& slot : s_osd.slots) slot = SdlSlot{};
    s_osd.sdl_ren = renderer;
  }
  int out_w = 0, out_h = 0;
  SDL_RendererLogicalPresentation mode = SDL_LOGICAL_PRESENTATION_DISABLED;
  if (!SDL_GetRenderLogicalPresentation(renderer, &out_w, &out_h, &mode) || out_w <= 0 || out_h <= 0) {
    if (!SDL_GetRenderOutputSize(renderer, &out_w, &out_h) || out_w <= 0 || out_h <= 0) {
      out_w = 640;
      out_h = 480;
    }
  }
  const int s = std::clamp(out_h / kBaseHeight, 1, kMaxScale);
  const int m = 8 * s;
  expire_notices();
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  if (host_osd_image(&px, &w, &h))
    sdl_blit_argb(renderer, s_osd.slots[kSlotText], px, w, h, (float)m, (float)m, (float)(w * s), (float)(h * s));
  if (host_osd_volume_image(&px, &w, &h)) {
    int x = out_w - m - w * s;
    if (x < 0) x = m;
    int y = (out_h - h * s) / 2;
    if (y < 0) y = m;
    sdl_blit_argb(renderer, s_osd.slots[kSlotVolume], px, w, h, (float)x, (float)y, (float)(w * s), (float)(h * s));
  }
  host_osd_present_done();
  if (psx_rewind_overlay_image(&px, &w, &h)) {
    const long long product = (long long)out_h * h;
    const int u = product >= 3840 ? (int)(product / kBaseHeight) : h;
    const float slide = psx_rewind_slide();
    const float y = (float)out_h - std::round((float)u * slide);
    sdl_blit_argb(renderer, s_osd.slots[kSlotRewind], px, w, h, 0.0f, y, (float)out_w, (float)u);
  }
  if (psx_savestate_menu_overlay_image(&px, &w, &h))
    sdl_blit_argb(renderer, s_osd.slots[kSlotMenu], px, w, h, 0.0f, 0.0f, (float)out_w, (float)out_h);
}

void host_osd_release_sdl(void) {
  for (SdlSlot& slot : s_osd.slots) {
    if (slot.texture) SDL_DestroyTexture(slot.texture);
    slot = SdlSlot{};
  }
  s_osd.sdl_ren = nullptr;
}

void host_osd_reset(void) {
  host_osd_release_sdl();
  s_osd = OsdState{};
}

void host_osd_set_clock(uint32_t (*now_ms)(void)) { s_osd.now = now_ms ? now_ms : sdl_ticks; }

}  // extern "C"
