// The launcher's real views in this process under a private Xvfb: the
// frame loop (smoke limit, idle atlas, forced scale, window close), the
// page router (PLAY and its reasons, NETPLAY, lobby routing, the Lobby
// header, the dashboard split, focus, modal buttons) through the UI item
// recorder and input queued before each frame, with recording fakes of the
// netplay table and the mod provider.
#include <gtest/gtest.h>

#include <cstring>
#include <epoxy/gl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_setup.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"
#include "launcher/recomp_emoji.h"
#include "tests/launcher/support/launcher_view_fakes.h"
#include "tests/launcher/support/view_driver.h"
#include "tests/launcher/support/views_fixture.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;

namespace {

// A named array with static storage, since a string literal itself cannot be a pointer template
// argument.
constexpr char kViewsBounds[] = "1280x800";
using LauncherViews = vor_test::ViewsTest<kViewsBounds>;

// A model whose PLAY is enabled: the PlayStation profile with a verified disc.
void playable(LauncherModel* m) {
  m->profile = &launcher_profile_psx;
  m->rom_selected = 1;
  // Only text goes in here; no file is created at this path. The mod commit test expects the same
  // path back in the provider's recorded call.
  std::snprintf(m->rom_path, sizeof m->rom_path, "/games/demo.cue");
  std::snprintf(m->rom_size_text, sizeof m->rom_size_text, "2.00 MB (16 Mbit)");
  // PLAY accepts 1 as verified. The disabled PLAY test overwrites it with 3 to get the "Select a
  // verified Disc first" reason.
  m->disc_verdict = 1;
}

TEST_F(LauncherViews, smoke_frames_run_three_frames_and_quit) {
  // No step is set on this driver, so the limit alone has to end the run. It must be in the
  // environment before run() starts the loop.
  SDL_setenv_unsafe("LNG_SMOKE_FRAMES", "3", 1);
  vor_test::ViewDriver d;
  const int rc = d.run();
  EXPECT_EQ(rc, RECOMP_LAUNCHER_EXIT);
  EXPECT_EQ(d.frames, 3) << "the context hook saw three frames";
  EXPECT_EQ(d.final_model.result, 2);
  EXPECT_EQ(vor_launcher::frame_stats().frames, 3);
}

TEST_F(LauncherViews, idle_frames_build_the_atlas_once) {
  SDL_setenv_unsafe("LNG_SMOKE_FRAMES", "100", 1);
  vor_test::ViewDriver d;
  d.run();
  EXPECT_EQ(d.frames, 100);
  // Nothing registers a sprite while the 100 frames run, so one build is all they may need; a
  // second would mean that idle frames redo the work.
  EXPECT_EQ(vor_launcher::frame_stats().atlas_builds, 1);
}

// Only a value above 1 counts as forced here: "1.5" must be applied in all 4 frames, while "1",
// "1.0", "0.5" and an empty value must be applied in none.
TEST_F(LauncherViews, a_forced_scale_overrides_the_display_every_frame) {
  struct Case {
    const char* value;
    bool forced;
  } cases[] = {{"1", false}, {"1.0", false}, {"0.5", false}, {"", false}, {"1.5", true}};
  for (const Case& c : cases) {
    SDL_setenv_unsafe("LNG_FORCE_SCALE", c.value, 1);
    SDL_setenv_unsafe("LNG_SMOKE_FRAMES", "4", 1);
    // The five cases share one process and the count is compared exactly, so each case has to
    // start from fresh frame statistics.
    vor_launcher::frame_reset();
    vor_test::ViewDriver d;
    ImVec2 size{};
    d.step = [&](int frame, LauncherModel*) {
      // Frames count from 0, so 3 is the last of the four. The size starts at zero, and the check
      // after the run fails if this frame is never reached.
      if (frame == 3) size = ImGui::GetIO().DisplaySize;
      return true;
    };
    d.run();
    EXPECT_EQ(vor_launcher::frame_stats().forced_scale_frames, c.forced ? 4 : 0) << c.value;
    EXPECT_GT(size.x, 0.0f) << c.value;
  }
}

// A sprite the chat registered is rendered at the font's pixel size, gets a
// custom glyph in the main font and its pixels in the atlas texture; a new
// sprite marks the atlas dirty and the next frame bakes it.
TEST_F(LauncherViews, emoji_sprites_are_baked_into_the_font_atlas) {
  vor_launcher::EmojiCache& cache = vor_launcher::emoji_cache();
  // The cache is shared by the whole process. Starting from an empty one makes grin sprite 0,
  // which the checks below rely on.
  cache = vor_launcher::EmojiCache{};
  vor_launcher::EmojiSprite grin;
  grin.utf8 = "\xF0\x9F\x98\x80";
  grin.codepoint = 0xF0000;
  cache.sprites.push_back(grin);
  vor_test::ViewDriver d;
  bool baked = false, second_baked = false;
  int builds_before_second = 0;
  d.step = [&](int frame, LauncherModel*) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    // Follows one sprite through the whole bake: rendered, given a rectangle in the atlas,
    // reachable as a glyph of the main font, and present in the texture. Any missing stage makes
    // it false.
    auto check = [&](const vor_launcher::EmojiSprite& s) {
      ImFontAtlasRect r;
      // The order matters: a negative glyph_id stops the test before it can be used to look up a
      // rectangle.
      if (!s.ready || s.glyph_id < 0 || !atlas->GetCustomRect(s.glyph_id, &r)) return false;
      ImFontBaked* baked_font = cache.font->GetFontBaked(cache.font->LegacySize);
      // The lookup without fallback gives null for a missing codepoint, where the ordinary one
      // would hand back a substitute glyph. The codepoints used here need more than 16 bits, so
      // ImWchar must be the 32-bit kind.
      const ImFontGlyph* g = baked_font ? baked_font->FindGlyphNoFallback((ImWchar)s.codepoint) : nullptr;
      // The advance is the sprite's width plus one pixel of spacing, so an 18 pixel wide sprite
      // advances 19. Whole numbers this small are exact in a float, which makes the direct
      // comparison valid.
      if (!g || g->AdvanceX != (float)s.width + 1.0f) return false;
      // The middle row of the sprite is in the texture.
      const int y = s.height / 2;
      // Both sides hold four bytes per pixel. For an 18 x 18 sprite, y is 9, the row starts at
      // byte 9 * 18 * 4 = 648 and 72 bytes are compared. Rows in the atlas are a full texture
      // width apart, so one memcmp can cover only a single row.
      return std::memcmp(atlas->TexData->GetPixelsAt(r.x, r.y + y), &s.pixels[(size_t)y * s.width * 4],
                         (size_t)s.width * 4) == 0;
    };
    if (frame == 2) {
      baked = check(cache.sprites[0]);
      EXPECT_EQ(cache.px, 18) << "the theme's font size";
      EXPECT_EQ(cache.sprites[0].height, 18);
      vor_launcher::EmojiSprite fire;
      fire.utf8 = "\xF0\x9F\x94\xA5";
      fire.codepoint = 0xF0001;
      // push_back can move the vector's storage, so no reference to an element may be held across
      // it; f below is taken afterwards for that reason.
      cache.sprites.push_back(fire);
      // The chat renders a new sprite at once and marks the atlas dirty.
      RecompLauncherCEmojiImage img{};
      // Rendered at cache.px, the size the first sprite already uses, so both sprites fit the same
      // font size.
      if (recomp_emoji_render(fire.utf8.data(), fire.utf8.size(), cache.px, &img)) {
        vor_launcher::EmojiSprite& f = cache.sprites.back();
        f.width = img.width, f.height = img.height;
        // The pixels are copied into the sprite before recomp_emoji_free, because img must not be
        // read after that call.
        f.pixels.assign(img.pixels, img.pixels + (size_t)img.width * img.height * 4);
        f.ready = true;
        recomp_emoji_free(&img);
      }
      vor_launcher::views().emoji_atlas_dirty = true;
      // Noted before the next frame can rebuild, so the check after the run can ask for exactly
      // one more build, however many came before.
      builds_before_second = vor_launcher::frame_stats().atlas_builds;
    }
    // Both sprites are checked, because the rebuild for the second must also keep the first one's
    // glyph and pixels.
    if (frame == 4) second_baked = check(cache.sprites[1]) && check(cache.sprites[0]);
    return frame < 4;
  };
  d.run();
  EXPECT_TRUE(baked);
  EXPECT_TRUE(second_baked);
  EXPECT_EQ(vor_launcher::frame_stats().atlas_builds, builds_before_second + 1);
  EXPECT_FALSE(vor_launcher::views().emoji_atlas_dirty);
  // Leaves the shared cache empty, so later tests in this process do not bake these sprites.
  cache = vor_launcher::EmojiCache{};
}

// A TGA of w x h in one colour (24 or 32 bits, top-left origin).
std::string tga(int w, int h, int bits, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // The 18 bytes are the TGA header; what is not set below stays zero, which means no id text and
  // no colour map.
  std::string t(18, '\0');
  // Image type 2 is uncompressed true colour, so the pixels follow as plain bytes.
  t[2] = 2;
  // Width and height are stored low byte first: 4 becomes 04 00, and 300 would become 2C 01.
  t[12] = (char)(w & 0xFF), t[13] = (char)(w >> 8), t[14] = (char)(h & 0xFF), t[15] = (char)(h >> 8);
  t[16] = (char)bits;
  // 0x20 puts the origin at the top left and the low four bits give the number of alpha bits, so
  // the byte is 0x20 for 24 bits and 0x28 for 32.
  t[17] = (char)(0x20 | (bits == 32 ? 8 : 0));
  for (int i = 0; i < w * h; i++) {
    // TGA stores blue, green, red. A 4 x 4 image comes to 18 + 48 = 66 bytes at 24 bits and 18 +
    // 64 = 82 at 32, where each pixel also has its alpha.
    t += (char)b, t += (char)g, t += (char)r;
    if (bits == 32) t += (char)a;
  }
  return t;
}

// Points the launcher at a private asset tree for as long as the object lives. Declare it before
// the driver: locals are destroyed in reverse order, so the folder then outlasts the driver. The
// process id in the name keeps test processes running side by side apart.
struct AssetFolder {
  fs::path dir;
  AssetFolder() {
    dir = fs::temp_directory_path() / ("vor_assets_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so a test sees only the files
    // it writes itself.
    fs::remove_all(dir);
    fs::create_directories(dir / "assets/img");
    fs::create_directories(dir / "assets/fonts");
    vor_launcher::set_asset_base(dir.c_str());
  }
  ~AssetFolder() {
    // The base is reset before the folder goes and while dir still exists, so the launcher is not
    // left with a path to a deleted tree.
    vor_launcher::set_asset_base(nullptr);
    fs::remove_all(dir);
  }
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the views run. Binary mode and the string's own length keep zero bytes and line ends as they
  // are.
  void write(const std::string& rel, const std::string& bytes) { std::ofstream(dir / rel, std::ios::binary) << bytes; }
};

// The pad's top-left pixel as the texture holds it.
uint8_t pad_corner_alpha() {
  const LauncherTexture& t = vor_launcher::views().pad;
  // 7 stands for "no texture"; it differs from both alphas the test expects, so a failed load
  // cannot pass as either.
  if (!t.id) return 7;
  // glGetTexImage fills the whole level, so the buffer needs four bytes for every pixel although
  // only one is read. It also needs the GL context, so call this from a step, while the window is
  // open.
  std::vector<uint8_t> px((size_t)t.width * t.height * 4);
  glBindTexture(GL_TEXTURE_2D, t.id);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  // The first pixel's bytes are red, green, blue, alpha, which puts its alpha at index 3.
  return px[3];
}

TEST_F(LauncherViews, a_24_bit_pad_is_colour_keyed_and_a_32_bit_pad_keeps_its_alpha) {
  // Both images have the same colour and the same alpha argument, but tga() writes no alpha byte
  // at 24 bits. The 0 must therefore come from the colour key, and the 255 from the file.
  struct Case {
    const char* name;
    std::string file;
    uint8_t alpha;
  } cases[] = {{"24-bit", tga(4, 4, 24, 200, 0, 200, 255), 0},
               {"32-bit", tga(4, 4, 32, 200, 0, 200, 255), 255}};
  for (const Case& c : cases) {
    AssetFolder assets;
    assets.write("assets/img/pad.tga", c.file);
    vor_test::ViewDriver d;
    uint8_t alpha = 7;
    d.step = [&](int frame, LauncherModel*) {
      if (frame == 1) alpha = pad_corner_alpha();
      return frame < 1;
    };
    d.run();
    EXPECT_EQ(alpha, c.alpha) << c.name;
  }
}

TEST_F(LauncherViews, hostile_images_and_fonts_leave_no_texture_and_the_default_font) {
  AssetFolder assets;
  const std::string good = tga(8, 8, 32, 1, 2, 3, 255);
  // A whole 8 x 8 image takes 18 + 256 = 274 bytes; 30 leave the header and three of its 64
  // pixels.
  assets.write("assets/img/pad.tga", good.substr(0, 30));          // cut inside the pixels
  assets.write("assets/img/memcard.tga", std::string(18, '\xFF'));  // a header of garbage
  assets.write("assets/img/verdict_ok.tga", "");
  // The PNG signature is correct and the chunks after it are not, so the file gets past a check of
  // the signature alone.
  assets.write("assets/img/flags.png", std::string("\x89PNG\r\n\x1a\n") + std::string(40, 'x'));
  assets.write("assets/fonts/LatoLatin-Regular.ttf", std::string(5000, 'x'));
  assets.write("assets/fonts/NotoSansSymbols2-Regular.ttf", "\x00\x01\x00\x00garbage");
  fs::create_directories(assets.dir / "assets/fonts/NotoSansJP-Subset.ttf");  // a folder
  vor_test::ViewDriver d;
  // The ids start at 1 so that the zeros expected below have to be read from the views during the
  // run.
  uint32_t pad = 1, memcard = 1, verdict = 1;
  std::string font;
  d.step = [&](int frame, LauncherModel*) {
    if (frame == 2) {
      pad = vor_launcher::views().pad.id;
      memcard = vor_launcher::views().memcard.id;
      verdict = vor_launcher::views().verdict_ok.id;
      ImFont* f = ImGui::GetIO().Fonts->Fonts[0];
      // ImGui names its built-in font ProggyClean, so the first source's name tells whether the
      // default was used in place of the broken file.
      font = f && !f->Sources.empty() ? f->Sources[0]->Name : "";
    }
    return frame < 3;
  };
  // Capturing has to start before run(), because the missing flag sheet is reported while the
  // views are running.
  testing::internal::CaptureStderr();
  d.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pad, 0u);
  EXPECT_EQ(memcard, 0u);
  EXPECT_EQ(verdict, 0u);
  EXPECT_NE(font.find("ProggyClean"), std::string::npos) << font;
  EXPECT_EQ(d.frames, 4) << "frames went on";
  EXPECT_NE(err.find("[rui] no flag sheet at assets/img/flags.png; flags fall back to the emoji provider"),
            std::string::npos)
      << err;
}

TEST_F(LauncherViews, closing_the_window_returns_2_or_keeps_a_play_set_in_that_frame) {
  {
    vor_test::ViewDriver d;
    // The step never asks to stop, so the close request has to end the run; the capped check rules
    // out that the driver's frame limit did it.
    d.step = [](int frame, LauncherModel*) {
      if (frame == 2) {
        SDL_Event e{};
        e.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
        SDL_PushEvent(&e);
      }
      return true;
    };
    EXPECT_EQ(d.run(), RECOMP_LAUNCHER_EXIT);
    EXPECT_EQ(d.final_model.result, 2);
    EXPECT_FALSE(d.capped);
  }
  {
    // The close request arrives in the frame in which PLAY sets 1: play wins.
    vor_test::ViewDriver d;
    d.setup = playable;
    d.step = [&](int frame, LauncherModel* m) {
      // A step runs after its frame's events were handled, so a request pushed in frame 3 is read
      // in frame 4, the same frame in which the result is set to 1.
      if (frame == 3) {
        SDL_Event e{};
        e.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
        SDL_PushEvent(&e);
      }
      if (frame == 4) m->result = 1;  // as PLAY does in its frame, after the events
      return true;
    };
    RecompLauncherCSettings block{};
    EXPECT_EQ(d.run(&block), RECOMP_LAUNCHER_PLAY);
    EXPECT_EQ(d.final_model.result, 1);
  }
}

// Runs a few frames with the model prepared by setup, clicking the item
// labelled `label` once it appears; the driver afterwards.
struct ClickRun {
  vor_test::ViewDriver d;
  bool clicked = false;
  // Counts the steps since the click. With frames_after at 8, seven of them let the run go on and
  // the eighth ends it.
  int after = 0;
  void run(const std::function<void(LauncherModel*)>& setup, const std::string& label, int frames_after = 8) {
    d.setup = setup;
    // The lambda holds this object's address, so a ClickRun must stay where it is while d can
    // still call the step. The label and the count are copied.
    d.step = [this, label, frames_after](int, LauncherModel*) {
      if (!clicked) {
        // An item can be found only once a frame has drawn it, so the search repeats each frame.
        // It gives up at 30 frames, and clicked stays false for the test to check.
        if (const vor_test::RecordedItem* item = d.find(label)) {
          d.click(item->cx(), item->cy());
          clicked = true;
        }
        return d.frames < 30;
      }
      // The click is only queued at this point; the frames that follow let the press and release
      // arrive and their effects reach the model.
      return ++after < frames_after;
    };
    d.run();
  }
};

TEST_F(LauncherViews, play_goes_through_the_bios_gate_the_rom_patch_and_the_mod_commit) {
  {  // A retail BIOS that is not compiled in: the prompt opens, no result.
    ClickRun r;
    r.run(
        [](LauncherModel* m) {
          playable(m);
          m->offer_bios_choice = 1;
          m->bios_ok = 1;
          m->bios_needs_regen = 1;
          std::snprintf(m->settings.bios, sizeof m->settings.bios, "/bios/scph.bin");
        },
        "##play");
    ASSERT_TRUE(r.clicked);
    EXPECT_EQ(r.d.final_model.result, 2) << "ended by the test, not by PLAY";
    EXPECT_EQ(r.d.final_model.bios_play_prompt_open, 1);
  }
  {  // The ROM patch fails: the Mods page.
    ClickRun r;
    r.run(
        [](LauncherModel* m) {
          playable(m);
          m->offer_rom_patch = 1;
          m->settings.rom_patch_enabled = 1;
        },
        "##play");
    ASSERT_TRUE(r.clicked);
    EXPECT_EQ(r.d.final_model.view, 4);
    EXPECT_NE(r.d.final_model.result, 1);
  }
  // commit 0: the provider's text, or the fixed one, in the mods status
  // line, and no result.
  for (const char* error : {"disc patch refused", ""}) {
    vor_test::FakeModProvider mods;
    mods.commit_result = 0;
    mods.error_text = error;
    ClickRun r;
    r.run(
        [&](LauncherModel* m) {
          playable(m);
          m->mods = &mods.table;
        },
        "##play");
    EXPECT_STREQ(r.d.final_model.mods_status, error[0] ? error : "The mod operation failed.");
    EXPECT_EQ(r.d.final_model.result, 2);
    // An assertion that stops the test, since front() on an empty vector is undefined.
    ASSERT_FALSE(mods.calls.empty());
    EXPECT_EQ(mods.calls.front(), "commit /games/demo.cue");
  }
  // commit 1, a provider without commit, no provider: play.
  for (int variant = 0; variant < 3; variant++) {
    vor_test::FakeModProvider mods;
    // Variant 0 has a provider with commit, variant 1 one without it, and variant 2 leaves the
    // model without a provider. The flag is set before rebuild(), and the model takes the table's
    // address after both.
    mods.with_commit = variant != 1;
    mods.rebuild();
    ClickRun r;
    r.run(
        [&](LauncherModel* m) {
          playable(m);
          if (variant < 2) m->mods = &mods.table;
        },
        "##play");
    EXPECT_EQ(r.d.final_model.result, 1) << "variant " << variant;
  }
}

TEST_F(LauncherViews, disabled_play_shows_its_first_reason_and_a_setup_click_opens_the_wizard) {
  // Most cases add one obstacle to a playable model. "no game file" starts from a bare profile,
  // which has no verified disc either, so it also shows that the missing file is reported before
  // the missing verification.
  struct Case {
    const char* name;
    std::function<void(LauncherModel*)> setup;
    const char* reason;
  } cases[] = {
      {"BIOS not verified",
       [](LauncherModel* m) {
         playable(m);
         m->offer_bios_choice = 1;
       },
       "Select a valid BIOS first (or Use OpenBIOS when this build allows it)."},
      {"no game file", [](LauncherModel* m) { m->profile = &launcher_profile_psx; }, "Select a valid Disc first"},
      {"unverified disc",
       [](LauncherModel* m) {
         playable(m);
         m->disc_verdict = 3;
       },
       "Select a verified Disc first"},
      {"a job runs",
       [](LauncherModel* m) {
         playable(m);
         m->job_busy = 1;
       },
       "Wait for the current setup job to finish"},
  };
  for (const Case& c : cases) {
    vor_test::ViewDriver d;
    std::string tooltip;
    bool disabled = false;
    d.setup = c.setup;
    d.step = [&](int frame, LauncherModel*) {
      const vor_test::RecordedItem* play = d.find("##play");
      // The null check matters: if PLAY was not recorded, disabled stays false and the case fails
      // without reading a null item.
      if (frame == 2 && play) {
        disabled = play->disabled;
        d.hover(play->cx(), play->cy());
      }
      return frame < 5;
    };
    d.run();
    EXPECT_TRUE(disabled) << c.name;
    char reason[160];
    // Asked of the model as the run left it, so the text depends on the state the case set up and
    // not on where the pointer is.
    vor_launcher::play_disabled_reason(&d.final_model, reason, sizeof reason);
    EXPECT_STREQ(reason, c.reason) << c.name;
  }
  // A click on the disabled PLAY in setup mode brings the wizard back.
  ClickRun r;
  r.run(
      [](LauncherModel* m) {
        m->profile = &launcher_profile_psx;
        // With codegen_present set and no game file chosen, the launcher is in setup mode, and the
        // same disabled button opens the wizard.
        m->codegen_present = 1;
      },
      "##play");
  ASSERT_TRUE(r.clicked);
  EXPECT_EQ(r.d.final_model.setup_active, 1);
  EXPECT_EQ(r.d.final_model.result, 2);
}

TEST_F(LauncherViews, netplay_shows_on_the_first_three_pages_only_and_moves_to_the_netplay_page) {
  vor_test::FakeNetplay np;
  for (int page = 0; page < 7; page++) {
    // Page 3 is the Netplay page the button leads to. Of the six others, 0 to 2 must show the
    // button and 4 to 6 must not.
    if (page == 3) continue;
    vor_test::ViewDriver d;
    bool seen = false;
    d.setup = [&](LauncherModel* m) {
      playable(m);
      m->offer_netplay = 1;
      m->netplay = &np.table;
      m->view = page;
    };
    d.step = [&](int frame, LauncherModel*) {
      if (frame == 3) seen = d.find("NETPLAY") != nullptr;
      return frame < 3;
    };
    d.run();
    EXPECT_EQ(seen, page <= 2) << "page " << page;
  }
  ClickRun r;
  r.run(
      [&](LauncherModel* m) {
        playable(m);
        m->offer_netplay = 1;
        m->netplay = &np.table;
        // Set to 1 beforehand on purpose: if the button did not clear it, the page would take
        // itself as already connected and the list request expected below would not come.
        m->netplay_online_started = 1;
      },
      "NETPLAY");
  ASSERT_TRUE(r.clicked);
  EXPECT_EQ(r.d.final_model.view, 3);
  // The button cleared the auto-connect flag, so the page connected and
  // listed again on arrival.
  EXPECT_EQ(np.count("request_list"), 1);
  EXPECT_EQ(r.d.final_model.netplay_online_started, 1);
  // The fake offers neither connected nor connecting: the page's service
  // step turned the button's "Connecting to lobby server…" into this.
  EXPECT_STREQ(r.d.final_model.netplay_status, "Could not reach lobby server.");
}

TEST_F(LauncherViews, lobby_routing_follows_in_lobby) {
  // The in_lobby entry decides when the table has one; otherwise joined_lan does. Being in a lobby
  // leads to page 7 from elsewhere, leaving it leads from 7 to 3, and with no lobby page 1 stays
  // as it is.
  struct Case {
    const char* name;
    int in_lobby;
    bool with_entry;
    uint8_t joined_lan;
    int page, expect;
  } cases[] = {
      {"in a lobby on the dashboard", 1, true, 0, 0, 7},
      {"in a lobby on the netplay page", 1, true, 0, 3, 7},
      {"left the lobby", 0, true, 0, 7, 3},
      {"not in a lobby elsewhere", 0, true, 0, 1, 1},
      {"no entry, joined LAN lobby", 0, false, 1, 3, 7},
      {"no entry, not joined, on page 7", 0, false, 0, 7, 3},
  };
  for (const Case& c : cases) {
    vor_test::FakeNetplay np;
    np.in_lobby = c.in_lobby;
    // Without the entry the table has no in_lobby function, which is what makes the router turn to
    // the LAN flag. rebuild() follows so that the table matches these fields.
    np.with_in_lobby = c.with_entry;
    np.rebuild();
    vor_test::ViewDriver d;
    d.setup = [&](LauncherModel* m) {
      m->offer_netplay = 1;
      m->netplay = &np.table;
      m->view = c.page;
      m->lobby_joined_lan = c.joined_lan;
      // Both dialogs start open, so the zeros expected after leaving the lobby show that leaving
      // closed them.
      m->lobby_info_open = m->lobby_mods_open = 1;
      m->netplay_online_started = 1;
    };
    d.step = [](int frame, LauncherModel*) { return frame < 2; };
    d.run();
    EXPECT_EQ(d.final_model.view, c.expect) << c.name;
    // True for the two cases that leave the lobby page; the others have no dialogs to close and no
    // return to check.
    if (c.page == 7 && c.expect == 3) {
      EXPECT_EQ(d.final_model.lobby_info_open, 0) << c.name;
      EXPECT_EQ(d.final_model.lobby_mods_open, 0) << c.name;
      EXPECT_EQ(np.count("request_list"), 1) << c.name << ": back on the Netplay page, it lists again";
    }
  }
}

TEST_F(LauncherViews, the_lobby_header_names_the_enabled_mods) {
  // The text names the first enabled feature and counts the rest: two enabled give "Widescreen +1
  // more", while a disabled "Faster" adds nothing to the count.
  struct Case {
    const char* name;
    std::vector<vor_test::FakeModFeature> features;
    bool provider;
    const char* text;
  } cases[] = {
      {"none enabled", {{"Widescreen", false}}, true, "Mods: vanilla match"},
      {"one", {{"Widescreen", true}, {"Faster", false}}, true, "Mods: Widescreen"},
      {"two", {{"Widescreen", true}, {"Faster", true}}, true, "Mods: Widescreen +1 more"},
      {"no provider", {}, false, "LOBBY"},
  };
  for (const Case& c : cases) {
    vor_test::FakeNetplay np;
    np.in_lobby = 1;
    vor_test::FakeModProvider mods;
    mods.features = c.features;
    vor_test::ViewDriver d;
    d.setup = [&](LauncherModel* m) {
      m->offer_netplay = 1;
      m->netplay = &np.table;
      if (c.provider) m->mods = &mods.table;
    };
    char text[192] = "";
    d.step = [&](int frame, LauncherModel* m) {
      // Built inside a frame, while the model and the provider's table are in use by the running
      // views.
      if (frame == 2) vor_launcher::lobby_mods_text(m, text, sizeof text);
      return frame < 2;
    };
    d.run();
    EXPECT_STREQ(text, c.text) << c.name;
  }
}

TEST_F(LauncherViews, the_dashboard_splits_at_820_pixels_and_keeps_100_for_three_players) {
  for (int width : {819, 820}) {
    vor_test::ViewDriver d;
    // The script is loaded when the views start, so the variable has to be set before run(); the
    // frames after that give the resize time to reach the layout.
    SDL_setenv_unsafe("LNG_SCRIPT", ("size:" + std::to_string(width) + "x700").c_str(), 1);
    d.setup = playable;
    d.step = [](int frame, LauncherModel*) { return frame < 6; };
    d.run();
    // The router keeps the values of the last frame drawn, so they can still be read after the
    // window has closed.
    EXPECT_EQ(vor_launcher::router().dashboard_columns, width >= 820 ? 2 : 1) << width;
  }
  vor_test::ViewDriver d;
  SDL_setenv_unsafe("LNG_SCRIPT", "size:1000x400", 1);
  d.setup = [](LauncherModel* m) {
    playable(m);
    // Three players need the multitap setting, and together they make the controller area ask for
    // more height than two would.
    m->player_count = 3;
    m->settings.multitap = 1;
  };
  d.step = [](int frame, LauncherModel*) { return frame < 6; };
  d.run();
  EXPECT_EQ(vor_launcher::router().dashboard_columns, 2);
  EXPECT_FLOAT_EQ(vor_launcher::router().dash_ctrl_height, 100.0f) << "a 400-high window leaves less than 100";
}

TEST_F(LauncherViews, start_on_a_gamepad_moves_focus_to_the_next_footer_button) {
  vor_test::FakeNetplay np;
  for (bool netplay : {false, true}) {
    vor_test::ViewDriver d;
    uint32_t focus = 0, play = 0, netplay_id = 0;
    d.setup = [&](LauncherModel* m) {
      playable(m);
      if (netplay) {
        m->offer_netplay = 1;
        m->netplay = &np.table;
      }
    };
    d.step = [&](int frame, LauncherModel*) {
      // Focus elsewhere first (the header's Settings), then Start.
      if (frame == 2) {
        // Focus is put on Settings by writing ImGui's navigation id directly, so a pass cannot
        // come from a button that had the focus from the start.
        if (const vor_test::RecordedItem* i = d.find("Settings")) ImGui::GetCurrentContext()->NavId = i->id;
        d.key(ImGuiKey_GamepadStart);
      }
      // A gamepad as far as the UI knows (the back end clears the flag
      // each frame without a real one).
      ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_HasGamepad;
      if (frame == 6) {
        focus = ImGui::GetCurrentContext()->NavId;
        if (const vor_test::RecordedItem* i = d.find("##play")) play = i->id;
        if (const vor_test::RecordedItem* i = d.find("NETPLAY")) netplay_id = i->id;
      }
      return frame < 6;
    };
    d.run();
    // Without this, a PLAY button that was never found would leave 0, which would match an empty
    // focus.
    ASSERT_NE(play, 0u);
    EXPECT_EQ(focus, netplay ? netplay_id : play) << (netplay ? "with netplay" : "without");
  }
}

// Backspace moves focus to PLAY only while no text field is edited: in the
// Mods page's search box it deletes the last character and the box stays
// active; after a click away it focuses PLAY.
TEST_F(LauncherViews, backspace_edits_a_text_field_and_otherwise_focuses_play) {
  vor_test::FakeModProvider mods;
  vor_test::ViewDriver d;
  uint32_t search = 0, play = 0, focus_after_away = 0;
  bool active_after_edit = false;
  std::string text_after_edit;
  // stage is the next action and settle counts quiet frames. settle rises only from frame 4 on and
  // while the driver has no input left, so each action runs on the third such frame and sees the
  // finished effect of the one before.
  int stage = 0, settle = 0;
  d.setup = [&](LauncherModel* m) {
    playable(m);
    m->mods = &mods.table;
    launcher_model_set_view(m, 4);
  };
  d.step = [&](int frame, LauncherModel* m) {
    // Each stage two frames after the input before it.
    if (frame < 4 || !d.idle() || ++settle < 3) return true;
    settle = 0;
    const vor_test::RecordedItem* box = d.find("##mod_search");
    if (const vor_test::RecordedItem* p = d.find("##play")) play = p->id;
    switch (stage++) {
      case 0:
        // Ending here leaves search at 0, and the assertion after the run reports the missing box.
        if (!box) return false;
        search = box->id;
        d.click(box->cx(), box->cy());
        // Queued after the click, so the letters arrive once the box has the keyboard.
        d.text("abc");
        return true;
      case 1: d.key(ImGuiKey_Backspace); return true;
      case 2:
        // Read before the click away: the box must still be active, and "abc" must have become
        // "ab", which shows that Backspace went to the text and not to the focus shortcut.
        active_after_edit = ImGui::GetActiveID() == search;
        text_after_edit = m->mods_search;
        // Away, on the page's empty right half.
        d.click(ImGui::GetIO().DisplaySize.x * 0.75f, ImGui::GetIO().DisplaySize.y * 0.6f);
        return true;
      case 3: d.key(ImGuiKey_Backspace); return true;
      // The focus is read one stage after the key, when the frames between have handled it.
      case 4: focus_after_away = ImGui::GetCurrentContext()->NavId; return true;
      default: return false;
    }
  };
  d.run();
  ASSERT_NE(search, 0u);
  EXPECT_TRUE(active_after_edit);
  EXPECT_EQ(text_after_edit, "ab");
  ASSERT_NE(play, 0u);
  EXPECT_EQ(focus_after_away, play);
}

TEST_F(LauncherViews, modal_buttons_call_their_operations) {
  struct Case {
    const char* name;
    // open puts the model in the state that shows the dialog, button is the label to click in it,
    // and check judges the model after the run. Both skip cases make the same request, so the
    // button alone decides whether skip_launcher ends at 1 or 0.
    std::function<void(LauncherModel*)> open;
    const char* button;
    std::function<bool(const LauncherModel&)> check;
  } cases[] = {
      {"skip: confirm", [](LauncherModel* m) { launcher_model_request_skip_toggle(m); }, "Skip on Boot",
       [](const LauncherModel& m) { return m.settings.skip_launcher == 1 && !m.skip_launcher_confirm_open; }},
      {"skip: cancel", [](LauncherModel* m) { launcher_model_request_skip_toggle(m); }, "Cancel",
       [](const LauncherModel& m) { return m.settings.skip_launcher == 0 && !m.skip_launcher_confirm_open; }},
      {"restore: cancel", [](LauncherModel* m) { m->restore_defaults_confirm_open = 1; }, "Cancel",
       [](const LauncherModel& m) { return !m.restore_defaults_confirm_open; }},
      {"pgo: cancel", [](LauncherModel* m) { m->pgo_confirm_open = 1; }, "Cancel",
       [](const LauncherModel& m) { return !m.pgo_confirm_open; }},
      {"play prompt: OpenBIOS",
       [](LauncherModel* m) {
         // The path starts out filled, so the empty one checked afterwards shows that the button
         // cleared it.
         std::snprintf(m->settings.bios, sizeof m->settings.bios, "/bios/scph.bin");
         m->bios_play_prompt_open = 1;
       },
       "Use OpenBIOS", [](const LauncherModel& m) { return !m.bios_play_prompt_open && m.settings.bios[0] == 0; }},
  };
  for (const Case& c : cases) {
    ClickRun r;
    r.run(
        [&](LauncherModel* m) {
          playable(m);
          c.open(m);
        },
        c.button);
    // A check that does not stop the test, so one missing button still lets the remaining dialogs
    // run.
    EXPECT_TRUE(r.clicked) << c.name;
    EXPECT_TRUE(c.check(r.d.final_model)) << c.name;
  }
}

}  // namespace
