// The Mods page in the launcher's real window and frame loop under a private
// Xvfb: the header's "Mods" button opens it, the page body shows the
// provider's features, and its buttons reach the provider.
#include <gtest/gtest.h>

#include "launcher/launcher_views_internal.h"
#include "tests/launcher/support/launcher_view_fakes.h"
#include "tests/launcher/support/view_driver.h"
#include "tests/launcher/support/views_fixture.h"

namespace {

// A string literal can't be a template argument, so the window bounds need a named array with
// static storage to be handed to ViewsTest.
constexpr char kModsBounds[] = "1280x800";
using ModsWindow = vor_test::ViewsTest<kModsBounds>;

TEST_F(ModsWindow, the_header_s_mods_button_opens_the_page_and_its_buttons_reach_the_provider) {
  vor_test::FakeModProvider mods;
  vor_test::FakeModFeature reverb{"Reverb", false};
  reverb.group = "Audio";
  reverb.channel = 1;
  mods.features = {reverb, {"Clean HUD", false}};
  mods.rebuild();
  vor_test::ViewDriver d;
  d.capture_text = true;
  d.frame_cap = 200;
  // The callback captures by reference, and the model keeps a pointer into mods, so both must stay
  // alive until run() has returned.
  d.setup = [&](LauncherModel* m) {
    m->profile = &launcher_profile_psx;
    m->mods = &mods.table;
  };
  int phase = 0;
  bool page_shown = false, badge_shown = false;
  // A small state machine that waits while the driver is busy: phase 0 clicks the header button,
  // phase 1 checks the page and clicks "Enable all", and phase 2 ends the run once that click has
  // settled.
  d.step = [&](int frame, LauncherModel* m) {
    if (frame < 3 || !d.idle()) return true;
    if (phase == 0) {
      const vor_test::RecordedItem* b = d.find("Mods");
      if (!b) return true;
      d.click(b->cx(), b->cy());
      phase = 1;
    } else if (phase == 1) {
      // Giving up here leaves page_shown false, so the checks after the run report the failure.
      if (m->view != 4) return false;
      page_shown = d.shows("General") && d.shows("Audio") && d.shows("Reverb");
      badge_shown = d.shows("EXP");
      const vor_test::RecordedItem* all = d.find("Enable all");
      if (!all) return false;
      d.click(all->cx(), all->cy());
      phase = 2;
    } else {
      return false;
    }
    return true;
  };
  d.run();
  EXPECT_FALSE(d.capped);
  EXPECT_EQ(d.final_model.view, 4);
  EXPECT_TRUE(page_shown) << d.last_text;
  EXPECT_TRUE(badge_shown);
  // One call for each of the two features.
  EXPECT_EQ(mods.count("feature_enable"), 2);
  EXPECT_STREQ(d.final_model.mods_status, "All mod features enabled. Changes apply on PLAY.");
}

}  // namespace
