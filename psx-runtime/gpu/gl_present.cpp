// The OpenGL presenter (OpenGL 3.3 core, GLSL 330, functions through
// libepoxy): context set-up on the host's SDL window, the present and blend
// programs (full-screen triangle; plain, sharp and bicubic reads; scanlines;
// linear and change-adaptive cross-fades), the fit at the display aspect,
// CPU-picture, VRAM, native-wide, blank and hold presents, temporal frame
// blending (captures, blended presents paced by gl_present_schedule.cpp),
// the frame hold, the bezel, the swap with the host's on-screen images and
// screenshots, and the present ring. The host calls it once per frame from
// the scanout.
//
// [SECTION] State
// [SECTION] Program
// [SECTION] Frame hold
// [SECTION] Fit
// [SECTION] Context
// [SECTION] Presents
// [SECTION] Temporal frame blending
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
#include <utility>
#include <vector>

namespace {

// ---- [SECTION] State ------------------------------------------------------------

constexpr int kRingSize = 4096;
constexpr int kForcedPresents = 8;
constexpr int kVramW = 1024, kVramH = 512;

// The scanline uniforms of a program (VOR_GL_SCANLINE_FN below).
struct ScanlineLoc {
  GLint on = -1, lines = -1, scale = -1, strength = -1;
};

struct GlPresentState {
  SDL_Window* win = nullptr;
  SDL_GLContext ctx = nullptr;
  GLuint present_tex = 0;
  int present_w = 0, present_h = 0;
  GLuint present_prog = 0, present_vao = 0;
  GLuint osd_tex = 0;
  GLuint bezel_tex = 0;
  GLint u_uv_rect = -1, u_sharp = -1, u_tex_size = -1, u_sharp_scale = -1, u_tex = -1;
  ScanlineLoc u_scan;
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
  // frame hold, shown again while the guest is paused: 0 nothing, 1 a copy of
  // the window as last drawn (before the on-screen images), 2 the last
  // blended capture's source rectangle at the internal scale
  int hold_kind = 0;
  GLuint hold_tex = 0, hold_fbo = 0;
  int hold_tw = 0, hold_th = 0;
  int hold_src_w = 0, hold_src_h = 0;  // kind 2: the rectangle in native pixels
  int hold_force43 = 0, hold_linear = 0;
  GLuint read_fbo = 0;  // a source texture attached for captures
  // temporal frame blending
  GLuint interp_prog = 0;
  GLint ui_prev = -1, ui_curr = -1, ui_alpha = -1, ui_blend_mode = -1, ui_uv_rect = -1;
  ScanlineLoc ui_scan;
  GLuint interp_tex[3] = {};
  int interp_enabled = 0, interp_suspended = 0;
  double interp_host_hz = 0.0, interp_target_hz = 0.0, interp_source_hz = 0.0;
  int interp_blend_mode = 0;
  int interp_diag = 0;
  int interp_w = 0, interp_h = 0;  // capture size in target pixels
  int interp_cur = 0, interp_prev = 0;
  int interp_valid = 0;  // frames captured: 0, 1 or 2
  int interp_linear = 0, interp_force43 = 0, interp_source_path = -1;
  uint64_t interp_captures = 0, interp_swaps = 0;
  FrameInterpolationSchedule interp_schedule{};
  bool cadence_started = false;
  uint64_t cadence_time = 0, cadence_captures = 0, cadence_swaps = 0;
  int probe_cfg = -1;
  std::unique_ptr<GlPresRecord[]> ring;  // allocated at the first record
  uint64_t pres_seq = 0;
  GlPresentHooks hooks{};
  GlPresentTargetSource target{};
};
GlPresentState s_gl;

// ---- [SECTION] Program ------------------------------------------------------------

// The scanline effect of the present and blend programs, on the unclamped
// vertical texture coordinate v_v: lines darken between source lines, fading
// in as each source line grows from one to two window pixels.
#define VOR_GL_SCANLINE_FN \
  "uniform int u_scanline;\n"                                                 \
  "uniform float u_scanline_lines;\n"                                         \
  "uniform float u_scanline_scale;\n"                                         \
  "uniform float u_scanline_strength;\n"                                      \
  "in float v_v;\n"                                                           \
  "vec3 scanlines(vec3 c) {\n"                                                \
  "  if (u_scanline == 0) return c;\n"                                        \
  "  float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);\n"                 \
  "  if (gate <= 0.0) return c;\n"                                            \
  "  float beam = sin(3.14159265 * fract(v_v * u_scanline_lines));\n"         \
  "  return c * (1.0 - u_scanline_strength * gate * (1.0 - beam));\n"         \
  "}\n"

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

const char* const kPresentFs = "#version 330 core\n" VOR_GL_SCANLINE_FN R"(
uniform sampler2D u_tex;
uniform vec4 u_uv_rect;
uniform int u_sharp;
uniform vec2 u_tex_size;
uniform vec2 u_sharp_scale;
in vec2 v_uv;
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
  o_color = vec4(scanlines(c.rgb), 1.0);
}
)";

// The blend program: the previous and the current capture read at the same
// coordinate and cross-faded by u_alpha. Change-adaptive mode (1) lets pixels
// that change little cross-fade and switches those that change much at the
// midpoint. Then the present program's scanlines.
const char* const kInterpFs = "#version 330 core\n" VOR_GL_SCANLINE_FN R"(
uniform sampler2D u_prev;
uniform sampler2D u_curr;
uniform float u_alpha;
uniform int u_blend_mode;
in vec2 v_uv;
out vec4 o_color;
void main() {
  vec4 p = texture(u_prev, v_uv);
  vec4 c = texture(u_curr, v_uv);
  float a = u_alpha;
  if (u_blend_mode == 1) {
    vec3 d = abs(p.rgb - c.rgb);
    float change = max(d.r, max(d.g, d.b));
    float safe = 1.0 - smoothstep(0.08, 0.20, change);
    a = mix(step(0.5, u_alpha), u_alpha, safe);
  }
  o_color = vec4(scanlines(mix(p, c, a).rgb), 1.0);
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

ScanlineLoc scanline_locations(GLuint prog) {
  return ScanlineLoc{glGetUniformLocation(prog, "u_scanline"), glGetUniformLocation(prog, "u_scanline_lines"),
                     glGetUniformLocation(prog, "u_scanline_scale"), glGetUniformLocation(prog, "u_scanline_strength")};
}

// The program in use draws scanlines when on: one dark band per source line
// (lines of them over the texture), scale window pixels per source line.
void set_scanlines(const ScanlineLoc& loc, bool on, float lines, float scale) {
  glUniform1i(loc.on, on ? 1 : 0);
  glUniform1f(loc.lines, lines);
  glUniform1f(loc.scale, scale);
  glUniform1f(loc.strength, s_gl.scanline_strength);
}

// Draws with the present program into the bound viewport.
void draw_quad(float u0, float v0, float u1, float v1, int sharp, bool scanlines, float lines, float scale) {
  glUseProgram(s_gl.present_prog);
  glUniform1i(s_gl.u_tex, 0);
  glUniform4f(s_gl.u_uv_rect, u0, v0, u1, v1);
  glUniform1i(s_gl.u_sharp, sharp);
  set_scanlines(s_gl.u_scan, scanlines, lines, scale);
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

// Draws a source rectangle of a texture (tex_w by tex_h in the rectangle's
// units) into a window viewport with the present program. top_down: the
// texture's row 0 is the picture's top line (VRAM surfaces, native
// captures; scanlines apply), else its bottom line (window captures). The
// half-texel insets put the edge texel centres on the viewport edges.
void present_target_quad(GLuint texture, int tex_w, int tex_h, int sx, int sy, int sw, int sh, bool linear,
                         const GlPresentViewport& v, bool top_down) {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(v.x, v.y, v.w, v.h);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  set_filter(linear);
  const float tw = (float)tex_w, th = (float)tex_h;
  const float u0 = (sx + 0.5f) / tw, u1 = (sx + sw - 0.5f) / tw;
  float v0 = (sy + 0.5f) / th, v1 = (sy + sh - 0.5f) / th;
  if (!top_down) std::swap(v0, v1);
  const bool scan = s_gl.scanline_on && top_down && tex_h > 0 && sh > 0 && v.h > 0;
  draw_quad(u0, v0, u1, v1, 0, scan, th, sh > 0 ? (float)v.h / (float)sh : 0.0f);
}

}  // namespace

// ---- [SECTION] Frame hold ------------------------------------------------------------

namespace {

// The hold texture and its frame buffer, made on first use; the texture is
// re-specified when its size changes.
void hold_ensure_tex(int w, int h) {
  w = std::max(w, 1);
  h = std::max(h, 1);
  if (!s_gl.hold_tex) s_gl.hold_tex = make_texture();
  if (!s_gl.hold_fbo) glGenFramebuffers(1, &s_gl.hold_fbo);
  glBindTexture(GL_TEXTURE_2D, s_gl.hold_tex);
  if (w == s_gl.hold_tw && h == s_gl.hold_th) return;
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hold_fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_gl.hold_tex, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  s_gl.hold_tw = w;
  s_gl.hold_th = h;
}

void hold_forget() {
  if (s_gl.ctx) {
    if (s_gl.hold_tex) glDeleteTextures(1, &s_gl.hold_tex);
    if (s_gl.hold_fbo) glDeleteFramebuffers(1, &s_gl.hold_fbo);
  }
  s_gl.hold_kind = 0;
  s_gl.hold_tex = s_gl.hold_fbo = 0;
  s_gl.hold_tw = s_gl.hold_th = 0;
}

// Copies the window's back buffer as drawn so far into the hold (kind 1).
void hold_capture_drawable() {
  int W, H;
  window_size(&W, &H);
  if (!s_gl.ctx || W <= 0 || H <= 0) return;
  hold_ensure_tex(W, H);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, W, H);
  s_gl.hold_kind = 1;
  s_gl.hold_force43 = 0;
  s_gl.hold_linear = 0;
}

// The presenter's read frame buffer with a source texture attached.
void bind_read_source(GLuint texture) {
  if (!s_gl.read_fbo) glGenFramebuffers(1, &s_gl.read_fbo);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_gl.read_fbo);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
}

// Copies the source rectangle (x, y, w, h, native pixels) of a surface at
// the internal scale into the hold (kind 2).
void hold_capture_native(GLuint texture, int scale, int x, int y, int w, int h, int force43, int linear) {
  if (w <= 0 || h <= 0 || !texture || !s_gl.ctx) return;
  const int s = std::max(scale, 1);
  hold_ensure_tex(w * s, h * s);
  bind_read_source(texture);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_gl.hold_fbo);
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(s * x, s * y, s * (x + w), s * (y + h), 0, 0, w * s, h * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  s_gl.hold_kind = 2;
  s_gl.hold_src_w = w;
  s_gl.hold_src_h = h;
  s_gl.hold_force43 = force43;
  s_gl.hold_linear = linear;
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

static void interp_reset();

static void destroy_objects() {
  if (s_gl.present_tex) glDeleteTextures(1, &s_gl.present_tex);
  if (s_gl.osd_tex) glDeleteTextures(1, &s_gl.osd_tex);
  if (s_gl.bezel_tex) glDeleteTextures(1, &s_gl.bezel_tex);
  if (s_gl.present_prog) glDeleteProgram(s_gl.present_prog);
  if (s_gl.interp_prog) glDeleteProgram(s_gl.interp_prog);
  if (s_gl.present_vao) glDeleteVertexArrays(1, &s_gl.present_vao);
  for (GLuint& t : s_gl.interp_tex)
    if (t) glDeleteTextures(1, &t);
  if (s_gl.read_fbo) glDeleteFramebuffers(1, &s_gl.read_fbo);
  hold_forget();
  s_gl.present_tex = s_gl.osd_tex = s_gl.bezel_tex = s_gl.present_prog = s_gl.present_vao = 0;
  s_gl.interp_prog = s_gl.read_fbo = 0;
  for (GLuint& t : s_gl.interp_tex) t = 0;
  interp_reset();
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
    s_gl.interp_prog = gl_program_build(kPresentVs, kInterpFs, 0);
    glGenVertexArrays(1, &s_gl.present_vao);
    ok = s_gl.present_tex && s_gl.present_prog && s_gl.interp_prog && s_gl.present_vao;
  }
  if (ok) {
    const GLuint p = s_gl.present_prog;
    s_gl.u_tex = glGetUniformLocation(p, "u_tex");
    s_gl.u_uv_rect = glGetUniformLocation(p, "u_uv_rect");
    s_gl.u_sharp = glGetUniformLocation(p, "u_sharp");
    s_gl.u_tex_size = glGetUniformLocation(p, "u_tex_size");
    s_gl.u_sharp_scale = glGetUniformLocation(p, "u_sharp_scale");
    s_gl.u_scan = scanline_locations(p);
    const GLuint ip = s_gl.interp_prog;
    s_gl.ui_prev = glGetUniformLocation(ip, "u_prev");
    s_gl.ui_curr = glGetUniformLocation(ip, "u_curr");
    s_gl.ui_alpha = glGetUniformLocation(ip, "u_alpha");
    s_gl.ui_blend_mode = glGetUniformLocation(ip, "u_blend_mode");
    s_gl.ui_uv_rect = glGetUniformLocation(ip, "u_uv_rect");
    s_gl.ui_scan = scanline_locations(ip);
    s_gl.osd_tex = make_texture();
    for (GLuint& t : s_gl.interp_tex) t = make_texture();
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
  hold_forget();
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

static bool interp_active();
static int interp_capture(GLuint texture, int scale, int x, int y, int w, int h, int linear, int force43, int path);
static void interp_present_source_interval();

static void swap_with_latency_marks() {
  if (s_gl.hooks.latency_mark) s_gl.hooks.latency_mark(2);
  swap_with_osd();
  if (s_gl.hooks.latency_mark) s_gl.hooks.latency_mark(3);
}

// An unchanged frame of the same path and rectangle, with no forced
// presents owed, no on-screen element showing, and neither vertical sync nor
// frame blending pacing the frames, is not drawn again.
static bool present_can_skip(int path, int x, int y, int w, int h, bool dirty) {
  const bool same = s_gl.last_path == path && x == s_gl.last_dx && y == s_gl.last_dy && w == s_gl.last_dw &&
                    h == s_gl.last_dh;
  if (s_gl.force_remaining >= 1 || !same || dirty) return false;
  const bool osd = s_gl.hooks.osd_needs_present && s_gl.hooks.osd_needs_present();
  const bool vsync = s_gl.hooks.vsync_owns_cadence && s_gl.hooks.vsync_owns_cadence();
  return !osd && !vsync && !interp_active();
}

static void note_drawn_rect(int path, int x, int y, int w, int h) {
  if (s_gl.force_remaining > 0) s_gl.force_remaining--;
  s_gl.last_path = path;
  s_gl.last_dx = x;
  s_gl.last_dy = y;
  s_gl.last_dw = w;
  s_gl.last_dh = h;
}

// The widescreen gate's and the back end's backdrop figures of the frame
// being presented (or skipped).
static void frame_gate_snapshot() {
  if (s_gl.hooks.frame_gate_snapshot) s_gl.hooks.frame_gate_snapshot();
  if (s_gl.target.publish_backdrop) s_gl.target.publish_backdrop();
}

// The window cleared to black around a fitted picture.
static void clear_window(int W, int H, const GlPresentViewport& v) {
  bind_default_full_window(W, H);
  if (v.w != W || v.h != H) {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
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
  const bool dirty = w > 0 && h > 0 && s_gl.target.vram_rect_dirty && s_gl.target.vram_rect_dirty(x, y, w, h);
  frame_gate_snapshot();
  if (present_can_skip(GL_PRESENT_PATH_VRAM, x, y, w, h, dirty)) {
    s_gl.probe_skip++;
    return;
  }
  int W, H;
  window_size(&W, &H);
  const GlPresentViewport v = gl_present_fit(W, H, s_gl.aspect_num, s_gl.aspect_den, force43);
  clear_window(W, H, v);
  if (interp_capture(target, scale, x, y, w, h, linear, force43, 0)) {
    hold_capture_native(target, scale, x, y, w, h, force43, linear);
    interp_present_source_interval();
  } else {
    present_bezel(W, H, v);
    present_target_quad(target, kVramW, kVramH, x, y, w, h, linear != 0, v, true);
    pres_record(GL_PRESENT_PATH_VRAM, x, y, w, h, v.x, v.y, v.w, v.h);
    hold_capture_drawable();
    swap_with_latency_marks();
    s_gl.probe_swap++;
    if (s_gl.target.note_present) s_gl.target.note_present(x, y, x + w - 1, y + h - 1);
  }
  if (s_gl.target.vram_rect_clear_dirty) s_gl.target.vram_rect_clear_dirty(x, y, w, h);
  note_drawn_rect(GL_PRESENT_PATH_VRAM, x, y, w, h);
}

// Rows y..y+h-1 of the native-wide surface of base, fitted at the display
// aspect (never 4:3), without a bezel; any present-dirty tile on those rows
// counts as a change.
extern "C" int gl_renderer_present_wide_fbo(int base_x, int y, int h, int linear) {
  if (!pipeline_ready() || !s_gl.target.wide_surface || !s_gl.target.scaled_target) return 0;
  int width = 0, scale = 1;
  uint32_t scaled = 0;
  if (!s_gl.target.scaled_target(&scaled, &scale) || !scaled) return 0;
  const uint32_t surface = s_gl.target.wide_surface(base_x, &width);
  if (!surface || width <= 0) return 0;
  if (s_gl.target.flush) s_gl.target.flush();
  const bool dirty = h > 0 && s_gl.target.vram_rect_dirty && s_gl.target.vram_rect_dirty(0, y, kVramW, h);
  frame_gate_snapshot();
  if (present_can_skip(GL_PRESENT_PATH_WIDE, base_x, y, width, h, dirty)) {
    s_gl.probe_skip++;
    return 1;
  }
  int W, H;
  window_size(&W, &H);
  const GlPresentViewport v = gl_present_fit(W, H, s_gl.aspect_num, s_gl.aspect_den, 0);
  if (s_gl.target.wide_window_blit) s_gl.target.wide_window_blit(base_x);
  clear_window(W, H, v);
  if (interp_capture(surface, scale, 0, y, width, h, linear, 0, 1)) {
    hold_capture_native(surface, scale, 0, y, width, h, 0, linear);
    interp_present_source_interval();
  } else {
    present_target_quad(surface, width, kVramH, 0, y, width, h, linear != 0, v, true);
    pres_record(GL_PRESENT_PATH_WIDE, 0, y, width, h, v.x, v.y, v.w, v.h);
    hold_capture_drawable();
    swap_with_latency_marks();
    s_gl.probe_swap++;
    if (s_gl.target.note_present) s_gl.target.note_present(0, y, width - 1, y + h - 1);
  }
  if (s_gl.target.vram_rect_clear_dirty && h > 0)
    s_gl.target.vram_rect_clear_dirty(0, y, kVramW, std::min(y + h, kVramH) - y);
  note_drawn_rect(GL_PRESENT_PATH_WIDE, base_x, y, width, h);
  return 1;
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
  interp_reset();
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
  swap_with_latency_marks();
  count_drawn_present(GL_PRESENT_PATH_CPU);
}

extern "C" void gl_renderer_present_blank(void) {
  if (!pipeline_ready()) return;
  interp_reset();
  int W, H;
  window_size(&W, &H);
  bind_default_full_window(W, H);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  pres_record(GL_PRESENT_PATH_BLANK, 0, 0, 0, 0, 0, 0, W, H);
  hold_capture_drawable();
  swap_with_latency_marks();
  count_drawn_present(GL_PRESENT_PATH_BLANK);
}

// The held picture again with the on-screen images drawn over it: a window
// copy fitted at its own proportions, or a blended capture fitted like the
// live picture (then held as the window copy it became). No ring record; the
// last path and the forced presents stay as they are.
extern "C" int gl_renderer_present_hold_last(void) {
  int W, H;
  window_size(&W, &H);
  if (!pipeline_ready() || s_gl.hold_kind == 0 || !s_gl.hold_tex || W <= 0 || H <= 0) return 0;
  bind_default_full_window(W, H);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  if (s_gl.hold_kind == 1) {
    const int tw = s_gl.hold_tw, th = s_gl.hold_th;
    GlPresentViewport v{0, 0, W, H};
    if ((int64_t)tw * H < (int64_t)th * W) {
      v.w = std::max(tw * H / th, 1);
      v.x = (W - v.w) / 2;
    } else if ((int64_t)tw * H > (int64_t)th * W) {
      v.h = std::max(th * W / tw, 1);
      v.y = (H - v.h) / 2;
    }
    present_target_quad(s_gl.hold_tex, tw, th, 0, 0, tw, th, false, v, false);
  } else {
    const GlPresentViewport v = gl_present_fit(W, H, s_gl.aspect_num, s_gl.aspect_den, s_gl.hold_force43);
    const int w = s_gl.hold_src_w, h = s_gl.hold_src_h;
    present_target_quad(s_gl.hold_tex, w, h, 0, 0, w, h, s_gl.hold_linear != 0, v, true);
    hold_capture_drawable();
  }
  swap_with_latency_marks();
  s_gl.probe_swap++;
  return 1;
}

// Nothing presented before counts as shown: every tile is dirty again, the
// hold and the captured frames are forgotten.
extern "C" void gl_renderer_invalidate_present(void) {
  if (s_gl.target.mark_all_dirty) s_gl.target.mark_all_dirty();
  s_gl.last_path = -1;
  s_gl.force_remaining = kForcedPresents;
  s_gl.hold_kind = 0;
  interp_reset();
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

extern "C" uint32_t gl_renderer_pres_now_ms(void) { return (uint32_t)SDL_GetTicks(); }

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

// ---- [SECTION] Temporal frame blending -----------------------------------------------
// Each new guest frame is captured (GPU to GPU) from the surface it was drawn
// into; until the next one the presenter shows cross-fades from the previous
// capture to it at the present rate, waiting for each present's time, so it
// sets the frame cadence while blending is on.

static uint64_t perf_counter() {
  return s_gl.hooks.perf_counter ? s_gl.hooks.perf_counter() : SDL_GetPerformanceCounter();
}
static uint64_t perf_frequency() {
  return s_gl.hooks.perf_frequency ? s_gl.hooks.perf_frequency() : SDL_GetPerformanceFrequency();
}

// Sleeps whole milliseconds until about 2 ms before the tick time, then spins.
static void wait_until(uint64_t t, uint64_t freq) {
  if (t == 0 || freq == 0) return;
  for (;;) {
    const uint64_t now = perf_counter();
    if (now >= t) return;
    const uint64_t ms = (t - now) * 1000 / freq;
    if (ms >= 2) {
      const uint32_t sleep = (uint32_t)std::min<uint64_t>(ms - 1, UINT32_MAX);
      if (s_gl.hooks.sleep_ms)
        s_gl.hooks.sleep_ms(sleep);
      else
        SDL_Delay(sleep);
    }
  }
}

static void interp_reset() {
  s_gl.interp_valid = 0;
  s_gl.interp_w = s_gl.interp_h = 0;
  s_gl.interp_source_path = -1;
  frame_interpolation_schedule_reset(&s_gl.interp_schedule);
}

static bool interp_active() { return s_gl.ctx && s_gl.interp_enabled && !s_gl.interp_suspended; }

// Captures the source rectangle (native pixels) of a surface at the internal
// scale into the texture after the current one; 1 when captured. A change of
// size, source path or 4:3 fit restarts with fresh textures.
static int interp_capture(GLuint texture, int scale, int x, int y, int w, int h, int linear, int force43, int path) {
  if (h < 1 || w < 1 || !texture || !interp_active() || !s_gl.interp_tex[0]) return 0;
  const int s = std::max(scale, 1);
  const int W = w * s, H = h * s;
  if (W != s_gl.interp_w || H != s_gl.interp_h || path != s_gl.interp_source_path ||
      force43 != s_gl.interp_force43) {
    s_gl.interp_valid = 0;
    s_gl.interp_w = W;
    s_gl.interp_h = H;
    s_gl.interp_cur = s_gl.interp_prev = 0;
    for (GLuint t : s_gl.interp_tex) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
  }
  const int index = s_gl.interp_valid == 0 ? 0 : s_gl.interp_valid == 1 ? (s_gl.interp_cur + 1) % 3 : s_gl.interp_prev;
  bind_read_source(texture);
  glDisable(GL_SCISSOR_TEST);
  glBindTexture(GL_TEXTURE_2D, s_gl.interp_tex[index]);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, s * x, s * y, W, H);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (s_gl.interp_valid > 0) {
    s_gl.interp_prev = s_gl.interp_cur;
    s_gl.interp_valid = 2;
  } else {
    s_gl.interp_valid = 1;
  }
  s_gl.interp_cur = index;
  s_gl.interp_linear = linear;
  s_gl.interp_force43 = force43;
  s_gl.interp_source_path = path;
  s_gl.interp_captures++;
  return 1;
}

// One cross-fade at fraction alpha into the fitted viewport, then the swap.
static void interp_draw(float alpha) {
  int W, H;
  window_size(&W, &H);
  const GlPresentViewport v = gl_present_fit(W, H, s_gl.aspect_num, s_gl.aspect_den, s_gl.interp_force43);
  clear_window(W, H, v);
  present_bezel(W, H, v);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(v.x, v.y, v.w, v.h);
  const bool linear = s_gl.interp_linear != 0;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_gl.interp_tex[s_gl.interp_prev]);
  set_filter(linear);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, s_gl.interp_tex[s_gl.interp_cur]);
  set_filter(linear);
  glUseProgram(s_gl.interp_prog);
  glUniform1i(s_gl.ui_prev, 0);
  glUniform1i(s_gl.ui_curr, 1);
  glUniform1f(s_gl.ui_alpha, alpha);
  glUniform1i(s_gl.ui_blend_mode, s_gl.interp_blend_mode);
  glUniform4f(s_gl.ui_uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  const int ch = s_gl.interp_h;
  const bool scan = s_gl.scanline_on && ch >= 1 && v.h >= 1;
  set_scanlines(s_gl.ui_scan, scan, (float)ch, ch > 0 ? (float)v.h / (float)ch : 0.0f);
  glBindVertexArray(s_gl.present_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glActiveTexture(GL_TEXTURE0);
  pres_record(GL_PRESENT_PATH_BLEND, 0, 0, s_gl.interp_w, s_gl.interp_h, v.x, v.y, v.w, v.h);
  swap_with_osd();
  s_gl.interp_swaps++;
}

static void interp_cadence_report(uint64_t now, uint64_t freq) {
  if (!s_gl.cadence_started) {
    s_gl.cadence_started = true;
    s_gl.cadence_time = now;
    s_gl.cadence_captures = s_gl.interp_captures;
    s_gl.cadence_swaps = s_gl.interp_swaps;
    return;
  }
  if (!s_gl.interp_diag || now < s_gl.cadence_time || now - s_gl.cadence_time < 5 * freq) return;
  const double seconds = (double)(now - s_gl.cadence_time) / (double)freq;
  std::printf("tarvel: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
              (double)(s_gl.interp_captures - s_gl.cadence_captures) / seconds,
              (double)(s_gl.interp_swaps - s_gl.cadence_swaps) / seconds);
  std::fflush(stdout);
  s_gl.cadence_time = now;
  s_gl.cadence_captures = s_gl.interp_captures;
  s_gl.cadence_swaps = s_gl.interp_swaps;
}

// The blended presents of the source frame just captured, each at its time,
// then a wait for the frame's end. Presents the schedule could not keep are
// dropped; without a capture the schedule still paces.
static void interp_present_source_interval() {
  const uint64_t freq = perf_frequency();
  if (!frame_interpolation_schedule_begin(&s_gl.interp_schedule, perf_counter(), freq, s_gl.interp_source_hz,
                                          s_gl.interp_target_hz))
    return;
  uint64_t t = 0;
  float alpha = 0.0f;
  while (frame_interpolation_schedule_next(&s_gl.interp_schedule, perf_counter(), &t, &alpha)) {
    wait_until(t, freq);
    if (s_gl.hooks.latency_mark) s_gl.hooks.latency_mark(2);
    if (interp_active() && s_gl.interp_valid > 0) interp_draw(alpha);
    if (s_gl.hooks.latency_mark) s_gl.hooks.latency_mark(3);
  }
  wait_until(frame_interpolation_schedule_end(&s_gl.interp_schedule), freq);
  interp_cadence_report(perf_counter(), freq);
}

extern "C" int gl_renderer_set_interpolation(int enabled, double host_hz, double target_hz, double source_hz,
                                             int blend_mode) {
  const char* diag = std::getenv("PSX_GL_INTERP_DIAG");
  s_gl.interp_diag = diag && diag[0] && diag[0] != '0' ? 1 : 0;
  double target = target_hz > 0.0 ? target_hz : host_hz;
  target = std::max(target, source_hz);
  // Comparisons with a rate that is not a number fail: such rates are invalid.
  const bool valid = target <= 1000.0 && source_hz <= target && source_hz <= 1000.0 && source_hz >= 1.0 && enabled;
  if ((valid ? 1 : 0) != s_gl.interp_enabled || source_hz != s_gl.interp_source_hz || target != s_gl.interp_target_hz)
    interp_reset();
  s_gl.interp_enabled = valid ? 1 : 0;
  s_gl.interp_host_hz = host_hz;
  s_gl.interp_target_hz = valid ? target : 0.0;
  s_gl.interp_source_hz = valid ? source_hz : 0.0;
  s_gl.interp_blend_mode = blend_mode == 1 ? 1 : 0;
  if (valid)
    return std::printf(
        "tarvel: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the render thread "
        "(%s blend; no motion vectors)\n",
        target, source_hz, s_gl.interp_blend_mode ? "change-adaptive" : "linear");
  return std::printf("tarvel: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
}

extern "C" void gl_renderer_set_interpolation_suspended(int suspended) {
  const int flag = suspended ? 1 : 0;
  if (flag != s_gl.interp_suspended) interp_reset();
  s_gl.interp_suspended = flag;
}

extern "C" int gl_renderer_interpolation_owns_cadence(void) { return interp_active() ? 1 : 0; }

extern "C" void gl_renderer_interpolation_diag(int* enabled, int* suspended, int* valid, double* host_hz,
                                               double* target_hz, uint64_t* blended_presents) {
  if (enabled) *enabled = s_gl.interp_enabled;
  if (suspended) *suspended = s_gl.interp_suspended;
  if (valid) *valid = s_gl.interp_valid;
  if (host_hz) *host_hz = s_gl.interp_host_hz;
  if (target_hz) *target_hz = s_gl.interp_target_hz;
  if (blended_presents) *blended_presents = s_gl.interp_swaps;
}

extern "C" void gl_renderer_interpolation_slots(int* current, int* previous, uint64_t* captures) {
  if (current) *current = s_gl.interp_cur;
  if (previous) *previous = s_gl.interp_prev;
  if (captures) *captures = s_gl.interp_captures;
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
