// Display colour tables: one RGB entry per 15-bit VRAM colour for each screen
// model, computed from colourimetry (the CRT's transfer curve, its phosphor
// primaries through CIE XYZ into the output primaries, peak and black level,
// then sRGB encoding). The GPU core's display pixel fetch is the only user.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "psx-runtime/gpu/gpu.h"

// Turns 15-bit pixels into 8-bit RGB by table lookup, so the costly colour arithmetic runs once
// per table rather than once per pixel. color_lut_create picks the builder: kinds 1 to 3 go to
// build_crt with a row of kModels, while null params or another kind go to build_raw. build_crt
// linearises each channel, mixes the three through one matrix made by primaries_to_xyz and
// invert3, then encodes the result. color_lut_map555 only reads the finished table, which the
// caller releases with color_lut_destroy.
struct ColorLut {
  uint8_t rgb[32768 * 3];
  uint8_t passthrough;
};
// Byte-only members leave no padding: 98304 colour bytes plus the flag make 98305.
static_assert(sizeof(ColorLut) == COLOR_LUT_BYTES, "table layout is fixed");

namespace {

struct Chroma {
  double x, y;
};

struct ScreenModel {
  Chroma red, green, blue;
  double gamma_base;     // gamma with the parameter at 0
  double gamma_default;  // parameter used when the caller passes a negative one
  bool gamma_adjustable;
  double peak;
  double black_lift;
};

// Indexed by kind - 1: crt, composite, trinitron. All whites are D65.
constexpr ScreenModel kModels[3] = {
    {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, 2.4, 0.0, true, 0.92, 0.004},
    {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, 2.4, 0.25, true, 0.9, 0.012},
    {{0.625, 0.34}, {0.28, 0.595}, {0.155, 0.07}, 2.35, 0.0, false, 0.95, 0.002},
};

constexpr Chroma kSrgb[3] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
constexpr Chroma kDisplayP3[3] = {{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}};
// D65 chromaticity (0.3127, 0.329) scaled to Y = 1, giving about X 0.9505 and Z 1.0891.
constexpr double kWhiteX = 0.3127 / 0.329, kWhiteY = 1.0, kWhiteZ = (1 - 0.3127 - 0.329) / 0.329;

using Mat3 = double[3][3];

double det3(const Mat3 m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// RGB-to-XYZ matrix of three primaries whose R = G = B = 1 is D65 white.
void primaries_to_xyz(const Chroma p[3], Mat3 out) {
  Mat3 cols;
  for (int c = 0; c < 3; ++c) {
    cols[0][c] = p[c].x / p[c].y;
    cols[1][c] = 1.0;
    cols[2][c] = (1.0 - p[c].x - p[c].y) / p[c].y;
  }
  // Scale factors solve cols * s = white, by Cramer's rule.
  const double white[3] = {kWhiteX, kWhiteY, kWhiteZ};
  const double d = det3(cols);
  double s[3];
  for (int c = 0; c < 3; ++c) {
    Mat3 m;
    std::memcpy(m, cols, sizeof m);
    // Cramer's rule: white replaces column c, and the determinant ratio is that primary's scale.
    for (int r = 0; r < 3; ++r) m[r][c] = white[r];
    s[c] = det3(m) / d;
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out[r][c] = cols[r][c] * s[c];
  }
}

// Adjugate divided by the determinant. The two arguments must be different arrays, because m is
// still read after out is partly written.
void invert3(const Mat3 m, Mat3 out) {
  const double d = det3(m);
  out[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / d;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / d;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / d;
  out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / d;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / d;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / d;
  out[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / d;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / d;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / d;
}

double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

double srgb_encode(double v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

void build_raw(ColorLut* lut) {
  lut->passthrough = 1;
  for (uint32_t i = 0; i < 32768; ++i) {
    const uint32_t ch[3] = {i & 31, (i >> 5) & 31, (i >> 10) & 31};
    // Copying the top bits into the low ones reaches the full range: 31 gives 248 + 7 = 255, 16
    // gives 128 + 4 = 132.
    for (int c = 0; c < 3; ++c)
      lut->rgb[i * 3 + c] = static_cast<uint8_t>((ch[c] << 3) + (ch[c] >> 2));
  }
}

void build_crt(ColorLut* lut, const ScreenModel& model, double gamma_param, int32_t gamut) {
  lut->passthrough = 0;
  double gamma = model.gamma_base;
  if (model.gamma_adjustable) {
    const double g = gamma_param < 0.0 ? model.gamma_default : gamma_param;
    // The parameter is capped at 1, so it adds at most 0.4; composite with a negative parameter
    // gets 2.4 + 0.4 * 0.25 = 2.5.
    gamma = model.gamma_base + 0.4 * (g < 1.0 ? g : 1.0);
  }
  const Chroma crt[3] = {model.red, model.green, model.blue};
  Mat3 crt_to_xyz, out_to_xyz, xyz_to_out, conv;
  primaries_to_xyz(crt, crt_to_xyz);
  primaries_to_xyz(gamut == 1 ? kDisplayP3 : kSrgb, out_to_xyz);
  invert3(out_to_xyz, xyz_to_out);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      conv[r][c] = xyz_to_out[r][0] * crt_to_xyz[0][c] + xyz_to_out[r][1] * crt_to_xyz[1][c] +
                   xyz_to_out[r][2] * crt_to_xyz[2][c];
    }
  }
  for (uint32_t i = 0; i < 32768; ++i) {
    const double in[3] = {(i & 31) / 31.0, ((i >> 5) & 31) / 31.0, (i >> 10) / 31.0};
    double lin[3];
    for (int c = 0; c < 3; ++c) {
      const double v = std::pow(in[c], gamma) * model.peak;
      lin[c] = v > 1.0 ? 1.0 : v;
    }
    for (int r = 0; r < 3; ++r) {
      double v = conv[r][0] * lin[0] + conv[r][1] * lin[1] + conv[r][2] * lin[2];
      // Colours outside the output gamut can come out negative here, so they are clipped before
      // the lift is added.
      v = clamp01(v);
      // Raises black while keeping 1.0 at 1.0. For crt, entry 0 becomes 0.004, which encodes to
      // about 0.0507 and is stored as 13.
      v = v * (1.0 - model.black_lift) + model.black_lift;
      v = srgb_encode(v);
      const int q = static_cast<int>(clamp01(v) * 255.0 + 0.5);
      lut->rgb[i * 3 + r] = static_cast<uint8_t>(q < 0 ? 0 : q);
    }
  }
}

}  // namespace

extern "C" {

// Matching is case-sensitive, and *kind is left untouched on failure. The order of kNames must
// follow the kind numbers that index kModels.
int screen_kind_from_name(const char* name, GpuScreenKind* kind) {
  if (!name || !kind) return 0;
  static const char* const kNames[4] = {"raw", "crt", "composite", "trinitron"};
  for (int k = 0; k < 4; ++k) {
    if (std::strcmp(name, kNames[k]) == 0) {
      *kind = k;
      return 1;
    }
  }
  return 0;
}

ColorLut* color_lut_create(const ColorLutParams* params) {
  // The memory starts uninitialised; each builder must fill the whole table and the flag.
  ColorLut* lut = new (std::nothrow) ColorLut;
  if (!lut) return nullptr;
  const int32_t kind = params ? params->kind : 0;
  if (kind >= 1 && kind <= 3) {
    build_crt(lut, kModels[kind - 1], params->gamma, params->gamut);
  } else {
    build_raw(lut);
  }
  return lut;
}

void color_lut_destroy(ColorLut* lut) { delete lut; }

int color_lut_is_passthrough(const ColorLut* lut) { return lut ? lut->passthrough : 0; }

// Bit 15 of the pixel is masked off, which keeps the index inside the table. Unlike
// color_lut_is_passthrough, this needs a non-null lut.
void color_lut_map555(const ColorLut* lut, uint16_t pixel, uint8_t* r, uint8_t* g, uint8_t* b) {
  const uint8_t* e = &lut->rgb[(pixel & 0x7FFFu) * 3];
  *r = e[0];
  *g = e[1];
  *b = e[2];
}

}  // extern "C"
