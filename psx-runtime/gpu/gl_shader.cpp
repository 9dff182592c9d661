// GLSL 330 programs of the OpenGL drawing back end: geometry (flat and Gouraud),
// textured (integer fetches from the raw 16-bit VRAM image, palettes, texture
// window, limits, bilinear filter, modulation, dual-source semi-transparency),
// blit (uploads and copies with the bit-15 passes), pack (scaled target back
// to 16-bit words) and stencil (stencil from alpha), plus uniform helpers.
#include <epoxy/gl.h>

#include "gl_internal.h"
#include "psx-runtime/gpu/gl_program.h"

namespace gl_core {

namespace {

// VRAM position to clip space, shared by the geometry and textured programs:
// backdrop stretch of x, then the native-wide translation and the sample shift.
#define VOR_GL_POSITION_FN                                                           \
  "uniform float u_shift;\n"                                                         \
  "uniform float u_xscale;\n"                                                        \
  "uniform float u_xcenter;\n"                                                       \
  "uniform float u_xoff;\n"                                                          \
  "uniform float u_xhalf;\n"                                                         \
  "vec2 vram_to_ndc(vec2 p) {\n"                                                     \
  "  float x = p.x;\n"                                                               \
  "  if (u_xscale >= 0.0) {\n"                                                       \
  "    x = (x - u_xcenter) * u_xscale + u_xcenter;\n"                                \
  "  } else {\n"                                                                     \
  "    float f = -u_xscale; float h = u_xhalf / f;\n"                                \
  "    float l = u_xcenter - h; float r = u_xcenter + h;\n"                          \
  "    if (x < l) x = l + (x - l) * f; else if (x > r) x = r + (x - r) * f;\n"       \
  "  }\n"                                                                            \
  "  return vec2((x + u_shift + u_xoff) / u_xhalf - 1.0, (p.y + u_shift) / 256.0 - 1.0);\n" \
  "}\n"

// VRAM x from 0 to 2 * u_xhalf and y from 0 to 512 span clip space, row 0 at -1. A negative
// u_xscale keeps a middle band and stretches only what lies outside it: with -2 and both u_xcenter
// and u_xhalf at 512, the band is 256..768 and x = 100 moves to 256 - 156 * 2 = -56. Uniforms are
// 0 after linking, so u_xhalf, a divisor, and u_xscale, where 0 collapses x onto u_xcenter, must
// be set before drawing.
const char kGeoVs[] =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec4 a_col;\n"
    "out vec4 v_col;\n" VOR_GL_POSITION_FN
    "void main() { gl_Position = vec4(vram_to_ndc(a_pos), 0.0, 1.0); v_col = a_col; }\n";

// Alpha passes through from the vertex and stands for bit 15 of the VRAM word, which the pack
// program reads back at a threshold of 0.5.
const char kGeoFs[] =
    "#version 330 core\n"
    "in vec4 v_col;\n"
    "out vec4 frag;\n"
    "void main() { frag = v_col; }\n";

// With a_q above 0, w is 1 / a_q and the position is multiplied by it, so the divide restores the
// same screen point while v_uvp is interpolated with perspective: q = 0.5 turns ndc 0.25 into clip
// 0.5 with w = 2. v_uv and v_col stay linear on screen. The flat outputs come from a single
// vertex, so all vertices of a primitive must agree on page, palette, limits and mode, and on
// whether they have a q.
const char kTexVs[] =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec2 a_uv;\n"
    "layout(location = 2) in vec4 a_col;\n"
    "layout(location = 3) in vec2 a_page;\n"
    "layout(location = 4) in vec2 a_clut;\n"
    "layout(location = 5) in float a_depth;\n"
    "layout(location = 6) in float a_raw;\n"
    "layout(location = 7) in vec4 a_lim;\n"
    "layout(location = 8) in float a_semi;\n"
    "layout(location = 9) in float a_q;\n"
    "noperspective out vec2 v_uv;\n"
    "smooth out vec2 v_uvp;\n"
    "noperspective out vec4 v_col;\n"
    "flat out ivec4 v_src;\n"   // page x, page y, clut x, clut y
    "flat out ivec4 v_lim;\n"
    "flat out ivec4 v_mode;\n"  // depth, raw, semi, has q
    VOR_GL_POSITION_FN
    "void main() {\n"
    "  vec2 ndc = vram_to_ndc(a_pos);\n"
    "  float w = a_q > 0.0 ? 1.0 / a_q : 1.0;\n"
    "  gl_Position = vec4(ndc * w, 0.0, w);\n"
    "  v_uv = a_uv; v_uvp = a_uv; v_col = a_col;\n"
    "  v_src = ivec4(a_page, a_clut);\n"
    "  v_lim = ivec4(a_lim);\n"
    "  v_mode = ivec4(int(a_depth), int(a_raw), int(a_semi), a_q > 0.0 ? 1 : 0);\n"
    "}\n";

// Depth 0 packs four palette indices in a word (u = 6 reads word 1, bits 8..11), depth 1 two,
// others are direct colour. Only a whole word of 0 is transparent; 0x8000 draws black. Filtering
// skips transparent neighbours and divides by the remaining weight, which is at least 0.25 because
// the centre texel is present. Semi pass 1 keeps texels with bit 15 clear, pass 2 those with it
// set. In mode 4 blend_factor.a is the share of the existing pixel to keep: 0 for opaque texels,
// 0.5 for semi value 1, otherwise 1.
const char kTexFs[] =
    "#version 330 core\n"
    "uniform usampler2D u_raw;\n"
    "uniform ivec4 u_twin;\n"
    "uniform int u_maskset;\n"
    "uniform int u_filter;\n"
    "uniform int u_semipass;\n"
    "uniform int u_semimode;\n"
    "uniform float u_shift;\n"
    "noperspective in vec2 v_uv;\n"
    "smooth in vec2 v_uvp;\n"
    "noperspective in vec4 v_col;\n"
    "flat in ivec4 v_src;\n"
    "flat in ivec4 v_lim;\n"
    "flat in ivec4 v_mode;\n"
    "layout(location = 0, index = 0) out vec4 frag;\n"
    "layout(location = 0, index = 1) out vec4 blend_factor;\n"
    "uint vram(int x, int y) { return texelFetch(u_raw, ivec2(x & 1023, y & 511), 0).r; }\n"
    "uint texel(int u, int v) {\n"
    "  u &= 255; v &= 255;\n"
    "  if (u_twin.x != 0 || u_twin.y != 0) {\n"
    "    u = (u & ~(u_twin.x * 8)) | ((u_twin.z & u_twin.x) * 8);\n"
    "    v = (v & ~(u_twin.y * 8)) | ((u_twin.w & u_twin.y) * 8);\n"
    "  } else {\n"
    "    u = clamp(u, v_lim.x, v_lim.z); v = clamp(v, v_lim.y, v_lim.w);\n"
    "  }\n"
    "  if (v_mode.x == 0) {\n"
    "    uint word = vram(v_src.x + (u >> 2), v_src.y + v);\n"
    "    int index = int((word >> uint((u & 3) * 4)) & 15u);\n"
    "    return vram(v_src.z + index, v_src.w);\n"
    "  }\n"
    "  if (v_mode.x == 1) {\n"
    "    uint word = vram(v_src.x + (u >> 1), v_src.y + v);\n"
    "    int index = int((word >> uint((u & 1) * 8)) & 255u);\n"
    "    return vram(v_src.z + index, v_src.w);\n"
    "  }\n"
    "  return vram(v_src.x + u, v_src.y + v);\n"
    "}\n"
    "vec3 rgb(uint t) { return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u)) / 31.0; }\n"
    "void main() {\n"
    "  vec2 uv = v_mode.w != 0 ? v_uvp : v_uv;\n"
    "  vec3 colour; float stp;\n"
    "  if (u_filter == 0) {\n"
    "    uint t = texel(int(floor(uv.x)), int(floor(uv.y)));\n"
    "    if (t == 0u) discard;\n"
    "    colour = rgb(t); stp = (t & 0x8000u) != 0u ? 1.0 : 0.0;\n"
    "  } else {\n"
    "    uv += vec2(u_shift);\n"
    "    int iu = int(floor(uv.x)), iv = int(floor(uv.y));\n"
    "    float fx = uv.x - float(iu) - 0.5, fy = uv.y - float(iv) - 0.5;\n"
    "    int dx = fx < 0.0 ? -1 : 1, dy = fy < 0.0 ? -1 : 1;\n"
    "    fx = abs(fx); fy = abs(fy);\n"
    "    uint t0 = texel(iu, iv);\n"
    "    if (t0 == 0u) discard;\n"
    "    uint t[4] = uint[4](t0, texel(iu + dx, iv), texel(iu, iv + dy), texel(iu + dx, iv + dy));\n"
    "    float w[4] = float[4]((1.0 - fx) * (1.0 - fy), fx * (1.0 - fy), (1.0 - fx) * fy, fx * fy);\n"
    "    vec3 sum = vec3(0.0); float total = 0.0, masked = 0.0;\n"
    "    for (int i = 0; i < 4; ++i) {\n"
    "      if (t[i] == 0u) continue;\n"
    "      sum += rgb(t[i]) * w[i]; total += w[i];\n"
    "      if ((t[i] & 0x8000u) != 0u) masked += w[i];\n"
    "    }\n"
    "    colour = sum / total; stp = masked / total >= 0.5 ? 1.0 : 0.0;\n"
    "  }\n"
    "  if (u_semipass == 1 && stp > 0.5) discard;\n"
    "  if (u_semipass == 2 && stp < 0.5) discard;\n"
    "  if (v_mode.y == 0) colour = clamp(colour * v_col.rgb * 2.0, 0.0, 1.0);\n"
    "  float dst = 0.0;\n"
    "  if (u_semimode == 4 && v_mode.z != 0 && stp > 0.5) {\n"
    "    dst = v_mode.z == 1 ? 0.5 : 1.0;\n"
    "    if (v_mode.z == 1) colour *= 0.5; else if (v_mode.z == 4) colour *= 0.25;\n"
    "  }\n"
    "  blend_factor = vec4(0.0, 0.0, 0.0, dst);\n"
    "  frag = vec4(colour, (stp > 0.5 || u_maskset != 0) ? 1.0 : 0.0);\n"
    "}\n";

// Divides by a fixed 512 and 256, so it addresses the whole 1024 by 512 VRAM and takes no
// native-wide offset or backdrop stretch.
const char kBlitVs[] =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "uniform float u_shift;\n"
    "void main() { gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0); }\n";

// The source texel follows from the target pixel by integer division, so u_src_off counts source
// texels: with a divisor of 4 and an offset of 10, target pixels 40..43 all read texel 20. Pass 1
// keeps texels with bit 15 clear and pass 2 those with it set; u_maskset is applied after that
// test, so it can't change which pass a texel belongs to.
const char kBlitFs[] =
    "#version 330 core\n"
    "uniform sampler2D u_src;\n"
    "uniform int u_src_div;\n"
    "uniform ivec2 u_src_off;\n"
    "uniform int u_stp_pass;\n"
    "uniform int u_maskset;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    "  vec4 c = texelFetch(u_src, ivec2(gl_FragCoord.xy) / u_src_div + u_src_off, 0);\n"
    "  bool stp = c.a >= 0.5;\n"
    "  if (u_stp_pass == 1 && stp) discard;\n"
    "  if (u_stp_pass == 2 && !stp) discard;\n"
    "  frag = vec4(c.rgb, (stp || u_maskset != 0) ? 1.0 : 0.0);\n"
    "}\n";

// A full-screen triangle from the vertex index alone.
const char kFullVs[] =
    "#version 330 core\n"
    "void main() {\n"
    "  vec2 p = vec2(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1));\n"
    "  gl_Position = vec4(p, 0.0, 1.0);\n"
    "}\n";

// Takes one corner pixel of each scaled block instead of an average: at scale 4, word (10, 5)
// reads pixel (40, 20). Rounding to 8 bits before the shift restores 5-bit levels exactly, as
// 17/31 is stored as 140 and 140 >> 3 is 17. The unsigned output needs an integer colour
// attachment.
const char kPackFs[] =
    "#version 330 core\n"
    "uniform sampler2D u_hr;\n"
    "uniform int u_scale;\n"
    "out uint word;\n"
    "void main() {\n"
    "  vec4 c = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);\n"
    "  uvec3 q = uvec3(c.rgb * 255.0 + 0.5) >> 3u;\n"
    "  word = q.r | (q.g << 5u) | (q.b << 10u) | (c.a >= 0.5 ? 0x8000u : 0u);\n"
    "}\n";

// Discarded fragments leave the stencil untouched, so only pixels with bit 15 set can mark it.
// Source and target pixels match one to one, so both need the same scale.
const char kStencilFs[] =
    "#version 330 core\n"
    "uniform sampler2D u_src;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    "  vec4 c = texelFetch(u_src, ivec2(gl_FragCoord.xy), 0);\n"
    "  if (c.a < 0.5) discard;\n"
    "  frag = c;\n"
    "}\n";

}  // namespace

// Every program is attempted even after one fails, so one run logs all the failures. Needs a
// current GL context.
bool build_programs() {
  s_gl.geo_prog = gl_program_build(kGeoVs, kGeoFs, 0);
  // The only program with a second fragment output, hence the dual-source flag.
  s_gl.tex_prog = gl_program_build(kTexVs, kTexFs, 1);
  s_gl.blit_prog = gl_program_build(kBlitVs, kBlitFs, 0);
  // The full-screen vertex stage has no attributes; a draw of three vertices covers the target
  // with the corners (-1, -1), (3, -1) and (-1, 3).
  s_gl.pack_prog = gl_program_build(kFullVs, kPackFs, 0);
  s_gl.stencil_prog = gl_program_build(kFullVs, kStencilFs, 0);
  return s_gl.geo_prog && s_gl.tex_prog && s_gl.blit_prog && s_gl.pack_prog && s_gl.stencil_prog;
}

// glUniform calls write to the program in use, so each helper binds prog first and leaves it
// bound. A name the linked program doesn't have gives location -1, which GL ignores silently. This
// one also sets samplers, whose value is a texture unit.
void set_uniform_i(uint32_t prog, const char* name, int v) {
  glUseProgram(prog);
  glUniform1i(glGetUniformLocation(prog, name), v);
}
void set_uniform_f(uint32_t prog, const char* name, float v) {
  glUseProgram(prog);
  glUniform1f(glGetUniformLocation(prog, name), v);
}
// For float vec2 uniforms only; GL rejects this call on an ivec2 such as u_src_off.
void set_uniform_2f(uint32_t prog, const char* name, float a, float b) {
  glUseProgram(prog);
  glUniform2f(glGetUniformLocation(prog, name), a, b);
}
// For u_twin the order is mask x, mask y, offset x, offset y, in units of 8 texels.
void set_uniform_4i(uint32_t prog, const char* name, int a, int b, int c, int d) {
  glUseProgram(prog);
  glUniform4i(glGetUniformLocation(prog, name), a, b, c, d);
}

// Half a target pixel less 1/64 of a native pixel: 0.484375 at scale 1, 0.109375 at scale 4.
// Integer edges then fall just before pixel centres, so a rectangle covers its first pixel and not
// the one past its end. The textured shader adds the same shift to filtered coordinates, which at
// scale 1 and one texel per pixel lands on texel centres. The scale must not be 0.
float shift_for_scale(int s) {
  return 0.5f / static_cast<float>(s) - 1.0f / 64.0f;
}

}  // namespace gl_core
