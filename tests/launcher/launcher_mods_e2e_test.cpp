// The Mods page over the mod runtime's own provider and a mods folder the
// test writes: a package in two installed versions whose experimental
// feature (group "Audio") has boolean, choice and integer options and a
// required owner file, and a package with a developer and a stable feature
// in the empty group. The page is drawn in a window-less UI context; the
// player ticks the feature, picks the owner file and sets the integer, then
// PLAY's commit saves the choices: a fresh runtime on the same folder reads
// them back from its state file, and the committed plan holds the package.
#include <gtest/gtest.h>

#include <string>

#include "psx-runtime/mods/mod_registry.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"
#include "tests/launcher/support/mods_page_harness.h"
#include "tests/mods/mod_fixture.h"

namespace {

using namespace TarvelV4;
using namespace TarvelV4::test;

std::string tunes_manifest(const std::string& version) {
  return feature_manifest(
      "tunes", version,
      "[[feature]]\nid = \"music\"\nname = \"Music Boost\"\ngroup = \"Audio\"\nchannel = \"experimental\"\n"
      "[[option]]\nfeature = \"music\"\nid = \"loud\"\nlabel = \"Loud\"\ntype = \"boolean\"\ndefault = false\n"
      "[[option]]\nfeature = \"music\"\nid = \"style\"\nlabel = \"Style\"\ntype = \"choice\"\ndefault = \"calm\"\n"
      "choice = [{value = \"calm\", label = \"Calm\"}, {value = \"wild\", label = \"Wild\"}]\n"
      "[[option]]\nfeature = \"music\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\nmin = 0\n"
      "max = 100\nstep = 1\ndefault = 3\n"
      "[[resource]]\nfeature = \"music\"\nid = \"bank\"\nlabel = \"Sound bank\"\nrequired = true\n"
      "file_patterns = \"*.bin\"\nfile_description = \"Sound bank (.bin)\"\n");
}

std::string visuals_manifest() {
  return feature_manifest("visuals", "1.0.0",
                          "[[feature]]\nid = \"probe\"\nname = \"Frame Probe\"\ngroup = \"\"\n"
                          "channel = \"developer\"\n"
                          "[[feature]]\nid = \"hud\"\nname = \"Clean HUD\"\ngroup = \"\"\n");
}

class ModsPageE2E : public ::testing::Test, public vor_test::ModsPageHarness {
 protected:
  void SetUp() override {
    state() = RuntimeMods();
    write_text(root() / "installed/tunes/1.0.0/manifest.toml", tunes_manifest("1.0.0"));
    write_text(root() / "installed/tunes/1.1.0/manifest.toml", tunes_manifest("1.1.0"));
    write_text(root() / "installed/visuals/1.0.0/manifest.toml", visuals_manifest());
    write_text(dir_.path() / "owner/bank.bin", std::string(64, 'b'));
    write_text(disc(), std::string(4096, 'd'));
    start();
    model.mods = mod_runtime_launcher_provider();
  }
  void TearDown() override {
    state() = RuntimeMods();
    mod_registry_reset();
  }
  void start() {
    state() = RuntimeMods();
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(root(), "VORD-00001", 0x80010000, {}, &error)) << error;
  }
  fs::path root() const { return dir_.path() / "mods"; }
  fs::path disc() const { return dir_.path() / "disc.bin"; }
  TempFolder dir_;
};

TEST_F(ModsPageE2E, a_ticked_feature_and_its_integer_are_saved_by_play_s_commit) {
  const RecompLauncherCModProvider& p = *model.mods;
  frame();
  // The Features view: "General" before "Audio", badges on the two channels.
  const size_t general = ui.text.find("General"), audio = ui.text.find("Audio");
  ASSERT_NE(general, std::string::npos) << ui.text;
  ASSERT_NE(audio, std::string::npos) << ui.text;
  EXPECT_LT(general, audio);
  EXPECT_TRUE(shows("EXP"));
  EXPECT_TRUE(shows("DEV"));

  // The detail of "Music Boost" (the last row): options and the owner file.
  const vor_test::HeadlessItem* row = nullptr;
  for (const vor_test::HeadlessItem& i : ui.items)
    if (i.label.rfind("Music Boost\n", 0) == 0) row = &i;
  ASSERT_NE(row, nullptr);
  click_at(row->rect.GetCenter());
  for (const char* text : {"EXPERIMENTAL", "From tunes 1.1.0", "Required owner files", "Sound bank", "Loud",
                           "Style", "Calm", "Level"})
    EXPECT_TRUE(shows(text)) << text;
  ASSERT_NE(item("Select file"), nullptr);

  // Tick it (the third row's checkbox), pick the owner file, set the level to 13.
  ASSERT_TRUE(click("##enabled", 2));
  dialogs.answer = (dir_.path() / "owner/bank.bin").string();
  ASSERT_TRUE(click("Select file"));
  EXPECT_EQ(dialogs.asked.back().patterns, (std::vector<std::string>{"*.bin"}));
  EXPECT_EQ(dialogs.asked.back().description, "Sound bank (.bin)");
  EXPECT_STREQ(model.mods_status, "Sound bank verified. Changes apply on PLAY.");
  ASSERT_TRUE(click_integer_field());
  key(ImGuiKey_End);
  key(ImGuiKey_Backspace);
  type("13");
  click_away();
  RecompLauncherCModOption level{};
  ASSERT_EQ(p.feature_option_get(p.user, "tunes", "music", 2, &level), 1);
  EXPECT_STREQ(level.value, "13");

  // The Installed packages view offers the two versions.
  ASSERT_TRUE(click("Installed packages"));
  for (const vor_test::HeadlessItem& i : ui.items)
    if (i.label.rfind("tunes\n", 0) == 0) row = &i;
  click_at(row->rect.GetCenter());
  EXPECT_NE(unnamed(170), nullptr);  // the version combo
  EXPECT_TRUE(shows("1.1.0"));

  // PLAY commits through the provider; a fresh start reads the choices back.
  ASSERT_EQ(p.commit(p.user, disc().c_str()), 1) << p.error(p.user);
  ASSERT_TRUE(state().active.ok);
  bool planned = false;
  for (const ModResolution::PackageRef& ref : state().active.packages) planned |= ref.id == "tunes" && ref.version == "1.1.0";
  EXPECT_TRUE(planned);
  EXPECT_TRUE(fs::exists(root() / "state.toml"));
  start();
  EXPECT_TRUE(state().manager.feature_enabled("tunes", "music"));
  EXPECT_FALSE(state().manager.feature_enabled("visuals", "hud"));
  RecompLauncherCModOption again{};
  ASSERT_EQ(p.feature_option_get(p.user, "tunes", "music", 2, &again), 1);
  EXPECT_STREQ(again.value, "13");
}

}  // namespace
