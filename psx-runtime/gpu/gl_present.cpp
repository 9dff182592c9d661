// The OpenGL presenter (OpenGL 3.3 core, GLSL 330, functions through
// libepoxy): context set-up on the host's SDL window, the present program
// (full-screen triangle; plain, sharp and bicubic reads; scanlines), the fit
// at the display aspect, CPU-picture, VRAM, blank and hold presents, the
// bezel, the swap with the host's on-screen images and screenshots, and the
// present ring. The host calls it once per frame from the scanout.
//
// [SECTION] State
// [SECTION] Program
// [SECTION] Fit
// [SECTION] Context
// [SECTION] Presents
// [SECTION] Swap with on-screen images
#include "psx-runtime/gpu/gl_present.h"

#include "psx-runtime/gpu/gl_program.h"

#include <SDL3/SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// ---- [SECTION] State ------------------------------------------------------------

constexpr int kRingSize = 4096;
constexpr int kForcedPresents = 8;
constexpr int kVramW = 1024, kVramH = 512;

struct GlPresentState {
  SDL_Window* win = nullptr;
  SDL_GLContext ctx = nullptr;
  GLuint present_tex = 0;
  int present_w = 0, present_h = 0;
  GLuint present_prog = 0, present_vao = 0;
  GLuint osd_tex = 0;
  GLuint bezel_tex = 0;
  GLint u_uv_rect = -1, u_sharp = -1, u_tex_size = -1, u_sharp_scale = -1, u_scanline = -1,
        u_scanline_lines = -1, u_scanline_scale = -1, u_scanline_strength = -1, u_tex = -1;
  // settings
  int swap_interval = 1;
  int aspect_num = 4, aspect_den = 3;
  int scanline_on = 0;
  float scanline_strength = 0.5f;
  int fmv_filter = 0;
  // present state
  int last_path = -1;
  int last_dx = 0, last_dy = 0, last_dw = 0, last_dh = 0;
  int force_remaining = 0;
  uint32_t probe_skip = 0, probe_swap = 0;
  // frame hold: a copy of the window as last drawn (before the on-screen
  // images), shown again while the guest is paused
  bool hold_valid = false;
  GLuint hold_tex = 0;
  int hold_tw = 0, hold_th = 0;
  int probe_cfg = -1;
  std::unique_ptr<GlPresRecord[]> ring;  // allocated at the first record
  uint64_t pres_seq = 0;
  GlPresentHooks hooks{};
  GlPresentTargetSource target{};
};
GlPresentState s_gl;

// ---- [SECTION] Program ------------------------------------------------------------

const char* const kPresentVs = R"(#version 330 core
uniform vec4 u_uv_rect;
out vec2 v_uv;
out float v_v;
void main() {
  vec2 p = vec2((gl_VertexID == 1) ? 2.0 : 0.0, (gl_VertexID == 2) ? 2.0 : 0.0);
  v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.y, u_uv_rect.w, 1.0 - p.y));
  v_v = v_uv.y;
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

const char* const kPresentFs = R"(#version 330 core
uniform sampler2D u_tex;
uniform vec4 u_uv_rect;
uniform int u_sharp;
uniform vec2 u_tex_size;
uniform vec2 u_sharp_scale;
uniform int u_scanline;
uniform float u_scanline_lines;
uniform float u_scanline_scale;
uniform float u_scanline_strength;
in vec2 v_uv;
in float v_v;
out vec4 o_color;
vec4 bicubic(vec2 uv) {
  vec2 sp = uv * u_tex_size;
  vec2 t1 = floor(sp - 0.5) + 0.5;
  vec2 f = sp - t1;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 p0 = (t1 - 1.0) / u_tex_size;
  vec2 p12 = (t1 + w2 / w12) / u_tex_size;
  vec2 p3 = (t1 + 2.0) / u_tex_size;
  vec4 c = vec4(0.0);
  c += texture(u_tex, vec2(p0.x, p0.y)) * w0.x * w0.y;
  c += texture(u_tex, vec2(p12.x, p0.y)) * w12.x * w0.y;
  c += texture(u_tex, vec2(p3.x, p0.y)) * w3.x * w0.y;
  c += texture(u_tex, vec2(p0.x, p12.y)) * w0.x * w12.y;
  c += texture(u_tex, vec2(p12.x, p12.y)) * w12.x * w12.y;
  c += texture(u_tex, vec2(p3.x, p12.y)) * w3.x * w12.y;
  c += texture(u_tex, vec2(p0.x, p3.y)) * w0.x * w3.y;
  c += texture(u_tex, vec2(p12.x, p3.y)) * w12.x * w3.y;
  c += texture(u_tex, vec2(p3.x, p3.y)) * w3.x * w3.y;
  return c;
}
void main() {
  vec4 c;
  if (u_sharp == 1) {
    vec2 texel = v_uv * u_tex_size;
    vec2 tf = floor(texel);
    vec2 d = texel - tf - 0.5;
    vec2 k = max(u_sharp_scale, vec2(1.0));
    vec2 band = 0.5 - 0.5 / k;
    vec2 uv = (tf + (d - clamp(d, -band, band)) * k + 0.5) / u_tex_size;
    uv = clamp(uv, min(u_uv_rect.xy, u_uv_rect.zw), max(u_uv_rect.xy, u_uv_rect.zw));
    c = texture(u_tex, uv);
  } else if (u_sharp == 2) {
    c = bicubic(v_uv);
  } else {
    c = texture(u_tex, v_uv);
  }
  if (u_scanline != 0) {
    float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);
    if (gate > 0.0) {
      float p = fract(v_v * u_scanline_lines);
      float beam = sin(3.14159265 * p);
      c.rgb *= 1.0 - u_scanline_strength * gate * (1.0 - beam);
    }
  }
  o_color = vec4(c.rgb, 1.0);
}
)";

GLuint make_texture() {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  return tex;
}

void set_filter(bool linear) {
  const GLint f = linear ? GL_LINEAR : GL_NEAREST;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
}

bool pipeline_ready() { return s_gl.ctx && s_gl.present_prog && s_gl.present_vao; }

void window_size(int* w, int* h) {
  *w = *h = 0;
  if (s_gl.win) SDL_GetWindowSizeInPixels(s_gl.win, w, h);
}

// Draws with the present program into the bound viewport.
void draw_quad(float u0, float v0, float u1, float v1, int sharp, bool scanlines, float lines, float scale) {
  glUseProgram(s_gl.present_prog);
  glUniform1i(s_gl.u_tex, 0);
  glUniform4f(s_gl.u_uv_rect, u0, v0, u1, v1);
  glUniform1i(s_gl.u_sharp, sharp);
  glUniform1i(s_gl.u_scanline, scanlines ? 1 : 0);
  glUniform1f(s_gl.u_scanline_lines, lines);
  glUniform1f(s_gl.u_scanline_scale, scale);
  glUniform1f(s_gl.u_scanline_strength, s_gl.scanline_strength);
  glBindVertexArray(s_gl.present_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

void pres_record(int path, int sx, int sy, int sw, int sh, int dx, int dy, int dw, int dh) {
  if (s_gl.probe_cfg < 0) {
    const char* v = std::getenv("PSX_GL_PRESENT_PROBE");
    s_gl.probe_cfg = v && v[0] == '1' ? 1 : 0;
  }
  if (!s_gl.ring) s_gl.ring = std::make_unique<GlPresRecord[]>(kRingSize);
  GlPresRecord& r = s_gl.ring[s_gl.pres_seq % kRingSize];
  r = GlPresRecord{};
  r.frame = s_gl.hooks.frame_count ? s_gl.hooks.frame_count() : 0;
  r.time_ms = (uint32_t)SDL_GetTicks();
  r.path = (uint8_t)path;
  r.src_x = (int16_t)sx;
  r.src_y = (int16_t)sy;
  r.src_w = (int16_t)sw;
  r.src_h = (int16_t)sh;
  r.dst_x = (int16_t)dx;
  r.dst_y = (int16_t)dy;
  r.dst_w = (int16_t)dw;
  r.dst_h = (int16_t)dh;
  if (s_gl.probe_cfg == 1) {
    r.gl_error = (uint16_t)glGetError();
    uint8_t px[3] = {};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(dx + dw / 2, dy + dh / 2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, px);
    r.probe_r = px[0];
    r.probe_g = px[1];
    r.probe_b = px[2];
  }
  s_gl.pres_seq++;
}

int swap_with_osd();

void count_drawn_present(int path) {
  s_gl.probe_swap++;
  if (s_gl.force_remaining > 0) s_gl.force_remaining--;
  s_gl.last_path = path;
}

void bind_default_full_window(int W, int H) {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glViewport(0, 0, W, H);
}

// The hold texture, made on first use and re-specified when its size changes.
void hold_ensure_tex(int w, int h) {
  w = std::max(w, 1);
  h = std::max(h, 1);
  if (!s_gl.hold_tex) s_gl.hold_tex = make_texture();
  glBindTexture(GL_TEXTURE_2D, s_gl.hold_tex);
  if (w == s_gl.hold_tw && h == s_gl.hold_th) return;
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  s_gl.hold_tw = w;
  s_gl.hold_th = h;
}

// Copies the window's back buffer as drawn so far into the hold.
void hold_capture_drawable() {
  int W, H;
  window_size(&W, &H);
  if (!s_gl.ctx || W <= 0 || H <= 0) return;
  hold_ensure_tex(W, H);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, W, H);
  s_gl.hold_valid = true;
}

}  // namespace

// ---- [SECTION] Fit ------------------------------------------------------------------

extern "C" GlPresentViewport gl_present_fit(int W, int H, int num, int den, int force43) {
  int w = W, h;
  if (force43) {
    h = W * 3 / 4;
    if (H < h) {
      w = 4 * H / 3;
      h = H;
    }
  } else {
    if (num <= 0 || den <= 0) num = 4, den = 3;
    h = W * den / num;
    if (H < h) {
      w = H * num / den;
      h = H;
    }
  }
  return GlPresentViewport{(W - w) / 2, (H - h) / 2, w, h};
}

extern "C" GlPresentViewport gl_present_picture_viewport(GlPresentViewport fit, int pw, int ph, int crop_w) {
  GlPresentViewport v = fit;
  if (ph >= 1 && ph <= 191) {
    v.h = std::max(ph * fit.h / 240, 1);
    v.y = fit.y + (fit.h - v.h) / 2;
  }
  if (crop_w > 0 && crop_w < pw) v.w = std::max(crop_w * fit.w / pw, 1);
  return v;
}

// ---- [SECTION] Context --------------------------------------------------------------

extern "C" void gl_present_set_hooks(const GlPresentHooks* hooks) { s_gl.hooks = hooks ? *hooks : GlPresentHooks{}; }

extern "C" int gl_renderer_active(void) { return s_gl.ctx ? 1 : 0; }

extern "C" void gl_present_set_target_source(const GlPresentTargetSource* source) {
  s_gl.target = source ? *source : GlPresentTargetSource{};
}

extern "C" int gl_present_has_target_source(void) { return s_gl.target.scaled_target ? 1 : 0; }

static void apply_swap_interval() {
  if (!s_gl.ctx) return;
  if (!SDL_GL_SetSwapInterval(s_gl.swap_interval) && s_gl.swap_interval < 0) {
    SDL_GL_SetSwapInterval(1);
    s_gl.swap_interval = 1;
  }
}

extern "C" void gl_renderer_set_swap_interval(int interval) {
  s_gl.swap_interval = interval;
  apply_swap_interval();
}

extern "C" int gl_renderer_swap_interval(void) { return s_gl.swap_interval; }

static void destroy_objects() {
  if (s_gl.present_tex) glDeleteTextures(1, &s_gl.present_tex);
  if (s_gl.osd_tex) glDeleteTextures(1, &s_gl.osd_tex);
  if (s_gl.bezel_tex) glDeleteTextures(1, &s_gl.bezel_tex);
  if (s_gl.present_prog) glDeleteProgram(s_gl.present_prog);
  if (s_gl.present_vao) glDeleteVertexArrays(1, &s_gl.present_vao);
  if (s_gl.hold_tex) glDeleteTextures(1, &s_gl.hold_tex);
  s_gl.present_tex = s_gl.osd_tex = s_gl.bezel_tex = s_gl.present_prog = s_gl.present_vao = 0;
  s_gl.hold_tex = 0;
  s_gl.hold_tw = s_gl.hold_th = 0;
  s_gl.hold_valid = false;
}

extern "C" int gl_renderer_init_context(SDL_Window* window) {
  s_gl.win = window;
  s_gl.present_w = s_gl.present_h = 0;
  if (!window) return 0;
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  s_gl.ctx = SDL_GL_CreateContext(window);
  if (!s_gl.ctx) {
    std::fprintf(stderr, "tarvel: GL context creation failed (%s)\n", SDL_GetError());
    return 0;
  }
  if (!SDL_GL_MakeCurrent(window, s_gl.ctx)) {
    std::fprintf(stderr, "tarvel: MakeCurrent failed (%s)\n", SDL_GetError());
    SDL_GL_DestroyContext(s_gl.ctx);
    s_gl.ctx = nullptr;
    return 0;
  }
  apply_swap_interval();
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  const GLubyte* version = glGetString(GL_VERSION);
  std::printf("tarvel: OpenGL context created (%s)\n", version ? reinterpret_cast<const char*>(version) : "?");
  bool ok = epoxy_gl_version() >= 33;
  if (ok) {
    s_gl.present_tex = make_texture();
    s_gl.present_prog = gl_program_build(kPresentVs, kPresentFs, 0);
    glGenVertexArrays(1, &s_gl.present_vao);
    ok = s_gl.present_tex && s_gl.present_prog && s_gl.present_vao;
  }
  if (ok) {
    const GLuint p = s_gl.present_prog;
    s_gl.u_tex = glGetUniformLocation(p, "u_tex");
    s_gl.u_uv_rect = glGetUniformLocation(p, "u_uv_rect");
    s_gl.u_sharp = glGetUniformLocation(p, "u_sharp");
    s_gl.u_tex_size = glGetUniformLocation(p, "u_tex_size");
    s_gl.u_sharp_scale = glGetUniformLocation(p, "u_sharp_scale");
    s_gl.u_scanline = glGetUniformLocation(p, "u_scanline");
    s_gl.u_scanline_lines = glGetUniformLocation(p, "u_scanline_lines");
    s_gl.u_scanline_scale = glGetUniformLocation(p, "u_scanline_scale");
    s_gl.u_scanline_strength = glGetUniformLocation(p, "u_scanline_strength");
    s_gl.osd_tex = make_texture();
  }
  if (!ok) {
    std::fprintf(stderr, "tarvel: GL pipeline init failed — falling back to software renderer\n");
    destroy_objects();
    SDL_GL_DestroyContext(s_gl.ctx);
    s_gl.ctx = nullptr;
    return 0;
  }
  return 1;
}

extern "C" void gl_renderer_shutdown(void) {
  if (s_gl.ctx) {
    SDL_GL_MakeCurrent(s_gl.win, s_gl.ctx);
    destroy_objects();
    SDL_GL_DestroyContext(s_gl.ctx);
    s_gl.ctx = nullptr;
  }
  s_gl.present_w = s_gl.present_h = 0;
  s_gl.hold_valid = false;
  s_gl.win = nullptr;
}

extern "C" void gl_renderer_set_display_aspect(int num, int den) {
  if (num > 0 && den > 0) {
    s_gl.aspect_num = num;
    s_gl.aspect_den = den;
  } else {
    s_gl.aspect_num = 4;
    s_gl.aspect_den = 3;
  }
}

extern "C" int gl_renderer_set_scanlines(int on, float strength) {
  s_gl.scanline_on = on != 0;
  s_gl.scanline_strength = std::clamp(std::isnan(strength) ? 0.0f : strength, 0.0f, 1.0f);
  return s_gl.scanline_on;
}

extern "C" int gl_renderer_get_scanlines(float* strength) {
  if (strength) *strength = s_gl.scanline_strength;
  return s_gl.scanline_on;
}

extern "C" void gl_renderer_set_fmv_filter(int kind) {
  if (kind >= 0 && kind <= 3) s_gl.fmv_filter = kind;
}

extern "C" int gl_renderer_set_bezel(const uint8_t* rgba, int w, int h) {
  if (s_gl.bezel_tex && s_gl.ctx) glDeleteTextures(1, &s_gl.bezel_tex);
  s_gl.bezel_tex = 0;
  if (w < 1 || h < 1 || !rgba) return 1;
  if (!pipeline_ready()) return 0;
  glGenTextures(1, &s_gl.bezel_tex);
  if (!s_gl.bezel_tex) return 0;
  glBindTexture(GL_TEXTURE_2D, s_gl.bezel_tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  set_filter(true);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  return 1;
}

extern "C" int gl_renderer_has_bezel(void) { return s_gl.bezel_tex ? 1 : 0; }

// ---- [SECTION] Presents -------------------------------------------------------------

static void present_bezel(int W, int H, const GlPresentViewport& v) {
  if (!s_gl.bezel_tex || (v.x <= 0 && v.y <= 0 && v.w >= W && v.h >= H)) return;
  glViewport(0, 0, W, H);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_gl.bezel_tex);
  draw_quad(0.0f, 0.0f, 1.0f, 1.0f, 0, false, 0.0f, 0.0f);
}

extern "C" void gl_renderer_present_vram(int x, int y, int w, int h, int linear, int force43) {
  if (!pipeline_ready()) return;
  uint32_t target = 0;
  int scale = 1;
  // Without a GL drawing back end there is no scaled target to show.
  if (!s_gl.target.scaled_target || !s_gl.target.scaled_target(&target, &scale) || !target) return;
  // Primitives still batched and CPU writes still queued belong to this
  // frame; flushing them also marks the tiles they change.
  if (s_gl.target.flush) s_gl.target.flush();
  const bool same = s_gl.last_path == GL_PRESENT_PATH_VRAM && x == s_gl.last_dx && y == s_gl.last_dy &&
                    w == s_gl.last_dw && h == s_gl.last_dh;
  if (s_gl.force_remaining < 1 && same) {
    const bool dirty = w > 0 && h > 0 && s_gl.target.vram_rect_dirty && s_gl.target.vram_rect_dirty(x, y, w, h);
    const bool osd = s_gl.hooks.osd_needs_present && s_gl.hooks.osd_needs_present();
    const bool vsync = s_gl.hooks.vsync_owns_cadence && s_gl.hooks.vsync_owns_cadence();
    if (!dirty && !osd && !vsync) {
      s_gl.probe_skip++;
      return;
    }
  }
  int W, H;
  window_size(&W, &H);
  const GlPresentViewport v = gl_present_fit(W, H, s_gl.aspect_num, s_gl.aspect_den, force43);
  bind_default_full_window(W, H);
  if (v.w != W || v.h != H) {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  present_bezel(W, H, v);
  glViewport(v.x, v.y, v.w, v.h);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, target);
  set_filter(linear != 0);
  const bool scan = s_gl.scanline_on && h > 0 && v.h > 0;
  draw_quad((x + 0.5f) / kVramW, (y + 0.5f) / kVramH, (x + w - 0.5f) / kVramW, (y + h - 0.5f) / kVramH, 0, scan,
            (float)kVramH, h > 0 ? (float)v.h / (float)h : 0.0f);
  pres_record(GL_PRESENT_PATH_VRAM, x, y, w, h, v.x, v.y, v.w, v.h);
  hold_capture_drawable();
  if (s_gl.hooks.latency_mark) s_gl.hooks.latency_mark(2);
  swap_with_osd();
  if (s_gl.hooks.latency_mark) s_gl.hooks.latency_mark(3);
  if (s_gl.target.vram_rect_clear_dirty) s_gl.target.vram_rect_clear_dirty(x, y, w, h);
  count_drawn_present(GL_PRESENT_PATH_VRAM);
  s_gl.last_dx = x;
  s_gl.last_dy = y;
  s_gl.last_dw = w;
  s_gl.last_dh = h;
  if (s_gl.target.note_present) s_gl.target.note_present(x, y, x + w - 1, y + h - 1);
}

extern "C" int gl_renderer_present_wide_fbo(int base_x, int y, int h, int linear) {
  (void)base_x;
  (void)y;
  (void)h;
  (void)linear;
  return 0;  // native-wide surfaces are made by the GL drawing back end; none exists here
}

// Draws the picture already in present_tex into the fitted viewport.
static void draw_cpu_picture(int pw, int ph, int linear_in, int force43, int crop_w, GlPresentViewport* out) {
  int W, H;
  window_size(&W, &H);
  bind_default_full_window(W, H);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  const GlPresentViewport fit = gl_present_fit(W, H, s_gl.aspect_num, s_gl.aspect_den, force43);
  const GlPresentViewport v = gl_present_picture_viewport(fit, pw, ph, crop_w);
  const bool linear = linear_in && s_gl.fmv_filter >= 1;
  const bool empty = pw <= 0 || ph <= 0;
  const int sharp = linear && !empty ? s_gl.fmv_filter - 1 : 0;
  glViewport(v.x, v.y, v.w, v.h);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_gl.present_tex);
  set_filter(linear);
  glUseProgram(s_gl.present_prog);
  if (sharp) {
    glUniform2f(s_gl.u_tex_size, (float)pw, (float)ph);
    glUniform2f(s_gl.u_sharp_scale, (float)v.w / (float)pw, (float)v.h / (float)ph);
  }
  float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
  if (!empty) {
    u0 = 0.5f / pw;
    v0 = 0.5f / ph;
    u1 = (crop_w > 0 && crop_w < pw) ? (float)crop_w / pw - 0.5f / pw : 1.0f - 0.5f / pw;
    v1 = 1.0f - 0.5f / ph;
  }
  const bool scan = s_gl.scanline_on && ph >= 1 && v.h >= 1;
  draw_quad(u0, v0, u1, v1, sharp, scan, (float)ph, ph > 0 ? (float)v.h / (float)ph : 0.0f);
  *out = v;
}

extern "C" void gl_renderer_present(const uint32_t* pixels, int pw, int ph, int linear, int force43, int crop_w) {
  if (!pipeline_ready()) return;
  glBindTexture(GL_TEXTURE_2D, s_gl.present_tex);
  if (pixels && pw > 0 && ph > 0) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (pw == s_gl.present_w && ph == s_gl.present_h) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pw, ph, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, pw, ph, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
      s_gl.present_w = pw;
      s_gl.present_h = ph;
    }
  }
  GlPresentViewport v{};
  draw_cpu_picture(pw, ph, linear, force43, crop_w, &v);
  pres_record(GL_PRESENT_PATH_CPU, 0, 0, pw, ph, v.x, v.y, v.w, v.h);
  hold_capture_drawable();
  if (s_gl.hooks.latency_mark) s_gl.hooks.latency_mark(2);
  swap_with_osd();
  if (s_gl.hooks.latency_mark) s_gl.hooks.latency_mark(3);
  count_drawn_present(GL_PRESENT_PATH_CPU);
}

extern "C" void gl_renderer_present_blank(void) {
  if (!pipeline_ready()) return;
  int W, H;
  window_size(&W, &H);
  bind_default_full_window(W, H);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  pres_record(GL_PRESENT_PATH_BLANK, 0, 0, 0, 0, 0, 0, W, H);
  hold_capture_drawable();
  if (s_gl.hooks.latency_mark) s_gl.hooks.latency_mark(2);
  swap_with_osd();
  if (s_gl.hooks.latency_mark) s_gl.hooks.latency_mark(3);
  count_drawn_present(GL_PRESENT_PATH_BLANK);
}

// The held window copy again, fitted into the window at its own
// proportions, with the on-screen images drawn over it. No ring record; the
// last path and the forced presents stay as they are.
extern "C" int gl_renderer_present_hold_last(void) {
  int W, H;
  window_size(&W, &H);
  if (!pipeline_ready() || !s_gl.hold_valid || !s_gl.hold_tex || W <= 0 || H <= 0) return 0;
  bind_default_full_window(W, H);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  const int tw = s_gl.hold_tw, th = s_gl.hold_th;
  GlPresentViewport v{0, 0, W, H};
  if ((int64_t)tw * H < (int64_t)th * W) {
    v.w = std::max(tw * H / th, 1);
    v.x = (W - v.w) / 2;
  } else if ((int64_t)tw * H > (int64_t)th * W) {
    v.h = std::max(th * W / tw, 1);
    v.y = (H - v.h) / 2;
  }
  glViewport(v.x, v.y, v.w, v.h);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_gl.hold_tex);
  set_filter(false);
  // A window copy's row 0 is the bottom line.
  draw_quad(0.5f / tw, (th - 0.5f) / th, (tw - 0.5f) / tw, 0.5f / th, 0, false, 0.0f, 0.0f);
  if (s_gl.hooks.latency_mark) s_gl.hooks.latency_mark(2);
  swap_with_osd();
  if (s_gl.hooks.latency_mark) s_gl.hooks.latency_mark(3);
  s_gl.probe_swap++;
  return 1;
}

// Nothing presented before counts as shown: every tile is dirty again.
extern "C" void gl_renderer_invalidate_present(void) {
  if (s_gl.target.mark_all_dirty) s_gl.target.mark_all_dirty();
  s_gl.last_path = -1;
  s_gl.force_remaining = kForcedPresents;
  s_gl.hold_valid = false;
}

static uint32_t take_dirty_marks() {
  return s_gl.target.take_dirty_marks ? (uint32_t)std::min<uint64_t>(s_gl.target.take_dirty_marks(), UINT32_MAX) : 0;
}

extern "C" void gl_renderer_present_probe_reset(void) {
  s_gl.probe_skip = s_gl.probe_swap = 0;
  take_dirty_marks();
}

extern "C" void gl_renderer_present_probe_take(uint32_t* skipped, uint32_t* swapped, uint32_t* dirty_marks,
                                               int* forced_left) {
  if (skipped) *skipped = s_gl.probe_skip;
  if (swapped) *swapped = s_gl.probe_swap;
  const uint32_t marks = take_dirty_marks();
  if (dirty_marks) *dirty_marks = marks;
  if (forced_left) *forced_left = s_gl.force_remaining;
  s_gl.probe_skip = s_gl.probe_swap = 0;
}

extern "C" uint64_t gl_renderer_pres_total(void) { return s_gl.pres_seq; }

extern "C" int gl_renderer_pres_get(uint64_t index, GlPresRecord* out) {
  if (!out || index >= s_gl.pres_seq || s_gl.pres_seq - index > (uint64_t)kRingSize) return 0;
  *out = s_gl.ring[index % kRingSize];
  return 1;
}

extern "C" void gl_present_reset(void) {
  if (s_gl.ctx) gl_renderer_shutdown();
  s_gl.~GlPresentState();
  new (&s_gl) GlPresentState();
}

// ---- [SECTION] Swap with on-screen images -----------------------------------------

namespace {

// Draws an ARGB image opaque into a viewport given from the window's top-left.
void draw_overlay(const uint32_t* px, int iw, int ih, int x, int y, int w, int h, int W, int H) {
  if (!px || iw <= 0 || ih <= 0 || w <= 0 || h <= 0) return;
  // limit to the window
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, W), y1 = std::min(y + h, H);
  if (x1 <= x0 || y1 <= y0) return;
  glBindTexture(GL_TEXTURE_2D, s_gl.osd_tex);
  set_filter(false);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, iw, ih, 0, GL_BGRA, GL_UNSIGNED_BYTE, px);
  glViewport(x0, H - y1, x1 - x0, y1 - y0);
  draw_quad(0.0f, 0.0f, 1.0f, 1.0f, 0, false, 0.0f, 0.0f);
}

void take_screenshot(int W, int H) {
  if (!s_gl.hooks.shot_take) return;
  char path[512];
  if (!s_gl.hooks.shot_take(path, (int)sizeof path)) return;
  int ok = 0;
  if (W > 0 && H > 0) {
    std::vector<uint8_t> rgb((size_t)W * H * 3), flipped((size_t)W * H * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, W, H, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    for (int y = 0; y < H; y++)
      std::memcpy(flipped.data() + (size_t)y * W * 3, rgb.data() + (size_t)(H - 1 - y) * W * 3, (size_t)W * 3);
    ok = s_gl.hooks.shot_write_png ? s_gl.hooks.shot_write_png(path, flipped.data(), (uint32_t)W, (uint32_t)H) : 0;
  }
  if (s_gl.hooks.shot_done) s_gl.hooks.shot_done(ok);
}

int swap_with_osd() {
  int W, H;
  window_size(&W, &H);
  const GlPresentHooks& hk = s_gl.hooks;
  if (s_gl.present_prog && s_gl.ctx && W > 0 && H > 0) {
    const int k = std::clamp(H / 480, 1, 8), m = 8 * k;
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glActiveTexture(GL_TEXTURE0);
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    if (hk.osd_image && hk.osd_image(&px, &w, &h)) draw_overlay(px, w, h, m, m, k * w, k * h, W, H);
    if (hk.osd_volume_image && hk.osd_volume_image(&px, &w, &h)) {
      const int x = W - k * w - m > 0 ? W - k * w - m : m;
      const int y = H > k * h ? (H - k * h) / 2 : m;
      draw_overlay(px, w, h, x, y, k * w, k * h, W, H);
    }
    if (hk.rewind_overlay_image && hk.rewind_overlay_image(&px, &w, &h)) {
      const int hs = h * H < 3840 ? h : h * H / 480;
      const float slide = hk.rewind_slide ? std::clamp(hk.rewind_slide(), 0.0f, 1.0f) : 1.0f;
      draw_overlay(px, w, h, 0, H - (int)std::lround(hs * slide), W, hs, W, H);
    }
    if (hk.savestate_menu_overlay_image && hk.savestate_menu_overlay_image(&px, &w, &h))
      draw_overlay(px, w, h, 0, 0, W, H, W, H);
  }
  if (hk.osd_present_done) hk.osd_present_done();
  take_screenshot(W, H);
  return SDL_GL_SwapWindow(s_gl.win) ? 1 : 0;
}

}  // namespace
