// A derived disc on the demo: a mod package installed from a ZIP archive
// the test makes, whose VCDIFF delta (made by the real xdelta3) changes the
// subtitle in the demo's DATA.BIN. The commit builds the image into the
// cache; booting the cache's cue sheet shows the new subtitle on the title
// screen (the frame equals one from a disc made with that change directly,
// and differs from the stock one only in the subtitle's rows) and the CD-DA
// track still starts. The demo's CHD hashes over its raw sectors as the
// .cue/.bin reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"
#include "tests/mods/mod_runtime_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace TarvelV4;
using namespace TarvelV4::test;

constexpr uint64_t kTitleFrame = 60;  // the title screen, subtitle drawn
constexpr int kSubtitleTop = 124, kSubtitleRows = 12;  // one line of 8 x 12 glyphs

std::vector<uint16_t> g_title;

void capture(uint64_t frames) {
  if (frames == kTitleFrame) g_title = vor_e2e::display_area(gpu_get_vram());
}

uint32_t status(int word) { return vor_e2e::read_word(DEMO_STATUS_ADDR + 4u * (uint32_t)word); }

// The title frame of the demo booted from `disc`; DS_CDDA and DS_DATA_FILE with it.
std::vector<uint16_t> title_frame(const fs::path& disc, const fs::path& cards, uint32_t& cdda, uint32_t& data_file) {
  sio_init();
  sio_card_handoff_reset();
  EXPECT_EQ(memcard_init_slots(cards.c_str(), nullptr, nullptr), 0);
  g_title.clear();
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(disc.c_str());
  o.on_frame = capture;
  o.lobby_after_frames = kTitleFrame + 1;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  EXPECT_EQ(r.init_error, 0);
  cdda = status(DS_CDDA);
  data_file = status(DS_DATA_FILE);
  return g_title;
}

TEST(E2E_mod_derived_disc, TitleShowsThePatchedSubtitleAndCdAudioStillStarts) {
  TempFolder dir;
  const fs::path mods = dir.path() / "mods";
  const fs::path cards = dir.path() / "cards";
  fs::create_directories(cards);

  const fs::path stock_bin = raw_image_path(VOR_E2E_CUE, nullptr);
  const SubtitleMod mod = make_subtitle_mod(stock_bin, dir.path());
  ASSERT_EQ(mod.error, "");

  ASSERT_TRUE(mod_runtime_initialize(mods, "VORD-00001", 0x80010000u, VOR_E2E_EXE));
  std::string error;
  ASSERT_TRUE(state().manager.install_archive(mod.zip, nullptr, nullptr, &error)) << error;
  ASSERT_TRUE(state().manager.set_enabled("subtitle", true, &error)) << error;
  testing::internal::CaptureStdout();
  const bool committed = mod_runtime_commit(VOR_E2E_CUE, &error);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(committed) << error;
  EXPECT_NE(out.find("tarvel: building derived disc for subtitle...\n"), std::string::npos) << out;
  const fs::path derived = mod_runtime_effective_disc_path();
  EXPECT_EQ(derived, mods / "cache" / (mod_runtime_fingerprint() + ".cue"));
  EXPECT_EQ(disc_fixtures::read_file(mods / "cache" / (mod_runtime_fingerprint() + ".bin")), mod.patched);

  // The same change made directly, beside the stock sheet's text.
  std::string sheet = read_text(VOR_E2E_CUE);
  sheet.replace(sheet.find(stock_bin.filename().string()), stock_bin.filename().string().size(), "patched.bin");
  write_text(dir.path() / "patched.cue", sheet);

  uint32_t cdda = 0, data_file = 0;
  const std::vector<uint16_t> modded = title_frame(derived, cards, cdda, data_file);
  ASSERT_EQ(modded.size(), (size_t)vor_e2e::kDemoW * vor_e2e::kDemoH);
  EXPECT_EQ(data_file, 1u);
  EXPECT_EQ(cdda, 1u) << "the cache's cue sheet keeps the CD-DA track";
  const std::vector<uint16_t> direct = title_frame(dir.path() / "patched.cue", cards, cdda, data_file);
  EXPECT_EQ(modded, direct) << "the title shows the patched subtitle";
  const std::vector<uint16_t> original = title_frame(VOR_E2E_CUE, cards, cdda, data_file);
  ASSERT_EQ(original.size(), modded.size());
  int differing_outside = 0, differing_inside = 0;
  for (int y = 0; y < vor_e2e::kDemoH; y++)
    for (int x = 0; x < vor_e2e::kDemoW; x++) {
      const bool differs = original[y * vor_e2e::kDemoW + x] != modded[y * vor_e2e::kDemoW + x];
      const bool subtitle = y >= kSubtitleTop && y < kSubtitleTop + kSubtitleRows;
      (subtitle ? differing_inside : differing_outside) += differs;
    }
  EXPECT_GT(differing_inside, 0);
  EXPECT_EQ(differing_outside, 0);
}

TEST(E2E_mod_derived_disc, DemoChdHashesOverTheRawSectorsOfItsCue) {
  std::string chd, bin;
  ASSERT_TRUE(sha256_file(VOR_E2E_CHD, chd));
  ASSERT_TRUE(sha256_file(raw_image_path(VOR_E2E_CUE, nullptr), bin));
  EXPECT_EQ(chd, bin) << "one .bin holds every track of the demo's cue sheet";
  std::string cue;
  ASSERT_TRUE(sha256_file(VOR_E2E_CUE, cue));
  EXPECT_EQ(cue, bin);
}

}  // namespace
