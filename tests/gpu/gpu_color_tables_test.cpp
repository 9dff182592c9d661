// Display colour tables.
#include <memory>

#include "gpu_fixture.h"

namespace {

// Lets unique_ptr release a table through color_lut_destroy, the counterpart of color_lut_create.
// The deleter is not run for a null pointer.
struct LutDeleter {
  void operator()(ColorLut* lut) const { color_lut_destroy(lut); }
};
using LutPtr = std::unique_ptr<ColorLut, LutDeleter>;

// The defaults ask for the kind's own gamma (-1) and gamut 0. The result may be tested for null
// before use, as the tests do with ASSERT_TRUE.
LutPtr make(int32_t kind, double gamma = -1.0, int32_t gamut = 0) {
  const ColorLutParams p = {kind, gamma, gamut};
  return LutPtr(color_lut_create(&p));
}

struct Rgb {
  int r, g, b;
};

// Widens the bytes to int so that failures print numbers instead of characters.
Rgb map(const ColorLut* lut, uint16_t pixel) {
  uint8_t r, g, b;
  color_lut_map555(lut, pixel, &r, &g, &b);
  return {r, g, b};
}

TEST(ColorTables, raw_table_replicates_the_top_bits) {
  LutPtr raw = make(0);
  ASSERT_TRUE(raw);
  EXPECT_EQ(color_lut_is_passthrough(raw.get()), 1);
  // Each field is 31, so replication gives 31 << 3 | 31 >> 2 = 248 | 7 = 255.
  const Rgb white = map(raw.get(), 0x7FFF);
  EXPECT_EQ(white.r, 255);
  EXPECT_EQ(white.b, 255);
  // Red sits in the low five bits. A field of 1 gives 1 << 3 | 1 >> 2 = 8, while the empty green
  // field stays 0.
  EXPECT_EQ(map(raw.get(), 0x0001).r, 8);
  EXPECT_EQ(map(raw.get(), 0x0001).g, 0);
  const Rgb grey = map(raw.get(), 0x8421);  // bit 15 ignored
  EXPECT_EQ(grey.r, 8);
  EXPECT_EQ(grey.g, 8);
  EXPECT_EQ(grey.b, 8);
  // Null parameters still yield a usable raw table, whereas a null table is reported as not
  // passthrough.
  LutPtr null_params(color_lut_create(nullptr));
  EXPECT_EQ(color_lut_is_passthrough(null_params.get()), 1);
  EXPECT_EQ(color_lut_is_passthrough(nullptr), 0);
}

TEST(ColorTables, crt_models_lift_black_and_dim_white) {
  struct Case {
    int32_t kind;
    int black, white;
  };
  // Each case lists the kind, the level black is lifted to and the level white drops to.
  for (const Case& c : {Case{1, 13, 246}, Case{2, 29, 244}, Case{3, 7, 249}}) {
    SCOPED_TRACE(c.kind);
    LutPtr lut = make(c.kind);
    ASSERT_TRUE(lut);
    EXPECT_EQ(color_lut_is_passthrough(lut.get()), 0);
    const Rgb black = map(lut.get(), 0);
    EXPECT_EQ(black.r, c.black);
    EXPECT_EQ(black.g, c.black);
    EXPECT_EQ(black.b, c.black);
    const Rgb white = map(lut.get(), 0x7FFF);
    // Red must match exactly; green and blue may be off by one.
    EXPECT_NEAR(white.r, c.white, 0);
    EXPECT_NEAR(white.g, c.white, 1);
    EXPECT_NEAR(white.b, c.white, 1);
  }
  LutPtr crt = make(1);
  // Pure red also raises green to 39, well above the black level of 13, so the model mixes
  // channels instead of treating each alone.
  const Rgb red = map(crt.get(), 0x001F);
  EXPECT_NEAR(red.r, 239, 1);
  EXPECT_NEAR(red.g, 39, 1);
  EXPECT_NEAR(red.b, 13, 1);
}

TEST(ColorTables, composite_gamma_parameter_is_capped) {
  // Gamma parameter 1 and 5 both give 2.8; -1 gives the default 2.5.
  LutPtr one = make(2, 1.0), five = make(2, 5.0), dflt = make(2, -1.0), quarter = make(2, 0.25);
  // Sets all three fields to 16, a mid grey, where a change of exponent shows clearly.
  const uint16_t mid = 16 | 16 << 5 | 16 << 10;
  EXPECT_EQ(map(one.get(), mid).g, map(five.get(), mid).g);
  EXPECT_EQ(map(dflt.get(), mid).g, map(quarter.get(), mid).g);
  // For inputs below full scale the larger exponent 2.8 gives a darker result than 2.5.
  EXPECT_LT(map(one.get(), mid).g, map(dflt.get(), mid).g);
  // Trinitron ignores the parameter.
  EXPECT_EQ(map(make(3, 1.0).get(), mid).g, map(make(3, -1.0).get(), mid).g);
  // A wide-gamut output pulls the red primary inwards.
  EXPECT_LT(map(make(1, -1.0, 1).get(), 0x001F).r, map(make(1).get(), 0x001F).r);
}

TEST(ColorTables, screen_kind_names_are_exact) {
  GpuScreenKind kind = 9;
  EXPECT_TRUE(screen_kind_from_name("trinitron", &kind));
  EXPECT_EQ(kind, 3);
  EXPECT_TRUE(screen_kind_from_name("raw", &kind));
  EXPECT_EQ(kind, 0);
  // Case and trailing spaces count, so neither spelling matches "crt".
  EXPECT_FALSE(screen_kind_from_name("CRT", &kind));
  EXPECT_FALSE(screen_kind_from_name("crt ", &kind));
  EXPECT_FALSE(screen_kind_from_name(nullptr, &kind));
  EXPECT_FALSE(screen_kind_from_name("crt", nullptr));
  // The failed lookups left the output alone: it still holds the 0 stored for "raw".
  EXPECT_EQ(kind, 0);
}

}  // namespace
