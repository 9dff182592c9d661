// The launcher's frame loop: the whole life of its user interface. It
// creates the UI context on the window the entry opened, loads the images
// and fonts, then runs frames until the model holds a result: events go to
// an active binding capture or to the UI, gamepads are polled, the font
// atlas (with its colour emoji glyphs) is rebuilt when the display scale
// changes, the page router draws, and the frame is presented.
//
// [SECTION] Shared resources and the asset rule
// [SECTION] Fonts and style
// [SECTION] Event routing
// [SECTION] Frame loop
#include <SDL3/SDL.h>
#include <epoxy/gl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_impl_opengl3.h"
#include "imgui_impl_sdl3.h"
#include "imgui_internal.h"
#include "launcher/imgui_recorder.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_debug.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/launcher_players.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"
#include "launcher/launcher_netplay.h"
#include "launcher/recomp_emoji.h"
#include "platform/file.h"

namespace {

// ---- [SECTION] Shared resources and the asset rule ----------------------------------------------

constexpr float kAxisThreshold = 20000.0f;
// render_sprite tests the total before it renders, so the sprite that crosses the limit is still
// kept and the following ones are skipped. A 16 by 16 sprite costs 16 * 16 * 4 = 1024 bytes.
constexpr int kEmojiBudget = 8 * 1024 * 1024 - 1;  // pixel bytes of all sprites
// 67108864 bytes; the limit also keeps the size within the int that AddFontFromMemoryTTF takes.
constexpr uint64_t kMaxFontBytes = 64ull << 20;
// SDL gamepad buttons of the four d-pad actions (up, down, left, right).
constexpr int kExpect[4] = {11, 12, 13, 14};

// Glyph ranges of the main, symbol and monochrome emoji fonts.
constexpr ImWchar kRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
// Pairs of inclusive bounds ended by 0. The atlas keeps the pointer and not a copy, so the range
// tables must outlive it, which their static storage gives.
constexpr ImWchar kSymbolRanges[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF, 0x2460, 0x24FF, 0x25A0,
                                     0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0x2B00, 0x2BFF, 0};
// These values do not fit 16 bits, so this table compiles only where ImWchar is 32 bits wide.
constexpr ImWchar kEmojiRanges[] = {0x1F300, 0x1F5FF, 0x1F600, 0x1F64F, 0x1F680, 0x1F6FF, 0x1F900, 0x1F9FF, 0};

// The state behind views(), router(), emoji_cache() and frame_stats(), shared by the loop, the
// event routing and the views. The font paths, the sprite cache and the logged flag outlast
// frame_reset.
struct FrameState {
  vor_launcher::ViewResources res;
  vor_launcher::RouterState router;
  vor_launcher::EmojiCache emoji;
  vor_launcher::FrameStats stats;
  std::string font_main, font_jp, font_symbols, font_emoji;
  float atlas_scale = 0.0f;  // the display scale the atlas was built for
  // Set by the first gamepad or joystick button pressed outside a capture. Until then the loop
  // keeps gamepad navigation switched off.
  bool pad_nav_armed = false;
  bool logged_emoji_backend = false;
  bool fonts_marked = false;
};
FrameState s_frame;
std::string s_asset_base;  // empty: the program's folder

// While one of these is active, route_event keeps events from the UI and the loop turns gamepad
// navigation off.
bool capture_any(const LauncherModel* m) {
  return m->capture_active || m->hotkey_capture_active || m->camera_capture_active;
}

// A missing profile or id matches no name, so such a model gets one key slot and none of the
// PlayStation rules.
bool profile_is(const LauncherModel* m, const char* id) {
  return m->profile && m->profile->id && std::strcmp(m->profile->id, id) == 0;
}

// Key slots per action: two for the PlayStation and N64 profiles.
int key_slots(const LauncherModel* m) { return profile_is(m, "psx") || profile_is(m, "n64") ? 2 : 1; }

// Called after a binding is stored. During a map-all run the run moves on; otherwise the capture
// ends.
void finish_binding(LauncherModel* m) {
  if (m->map_all_active)
    launcher_model_map_all_advance(m);
  else
    launcher_model_cancel_capture(m);
}

// ---- [SECTION] Fonts and style ------------------------------------------------------------------------

// A font file read under the outside-file rule into memory the atlas owns.
ImFont* add_font_file(ImFontAtlas* atlas, const std::string& path, ImFontConfig cfg) {
  if (path.empty()) return nullptr;
  void* data = nullptr;
  size_t size = 0;
  // An empty file counts as a failure as well. The free covers that case and does nothing when
  // data is still null.
  if (plat_file_read_all(path.c_str(), kMaxFontBytes, &data, &size) != PLAT_FILE_OK || size == 0) {
    std::free(data);
    return nullptr;
  }
  // The atlas releases its font data with the UI library's own allocator, so the bytes move from
  // the malloc block into one from IM_ALLOC. From here on the atlas owns them.
  void* owned = IM_ALLOC(size);
  std::memcpy(owned, data, size);
  std::free(data);
  cfg.FontDataOwnedByAtlas = true;
  return atlas->AddFontFromMemoryTTF(owned, (int)size, cfg.SizePixels, &cfg, cfg.GlyphRanges);
}

ImVec4 col(const float (&c)[4]) { return ImVec4(c[0], c[1], c[2], c[3]); }

void apply_style(const LauncherTheme* t) {
  // Built from a fresh dark style and assigned whole at the end, so no value of an earlier style
  // lingers. Colours not set below keep the dark defaults.
  ImGuiStyle style;
  ImGui::StyleColorsDark(&style);
  style.WindowPadding = ImVec2(t->gap_lg, t->gap_lg);
  style.WindowRounding = style.ChildRounding = t->radius_large;
  style.FrameRounding = style.GrabRounding = t->radius_small;
  style.FramePadding = style.ItemSpacing = ImVec2(t->gap_md, t->gap_sm);
  style.ChildBorderSize = style.FrameBorderSize = 1.0f;
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = col(t->text);
  c[ImGuiCol_TextDisabled] = col(t->text_muted);
  c[ImGuiCol_WindowBg] = col(t->window_bg);
  c[ImGuiCol_ChildBg] = c[ImGuiCol_PopupBg] = c[ImGuiCol_ScrollbarBg] = col(t->panel_bg);
  c[ImGuiCol_Border] = c[ImGuiCol_Separator] = c[ImGuiCol_ScrollbarGrab] = col(t->border);
  c[ImGuiCol_FrameBg] = c[ImGuiCol_Button] = col(t->control_bg);
  c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_FrameBgActive] = c[ImGuiCol_ScrollbarGrabHovered] =
      c[ImGuiCol_ButtonHovered] = c[ImGuiCol_Header] = c[ImGuiCol_HeaderHovered] = col(t->control_hover);
  c[ImGuiCol_CheckMark] = c[ImGuiCol_ButtonActive] = c[ImGuiCol_HeaderActive] = col(t->accent);
  c[ImGuiCol_TextLink] = col(t->link);
  c[ImGuiCol_NavCursor] = col(t->focus);
  ImGui::GetStyle() = style;
}

// The old pixels go first, so a sprite that is over the budget or fails to render is left empty
// and not ready, and apply_scale gives it no glyph.
void render_sprite(vor_launcher::EmojiSprite& sprite, int px, int& budget_used) {
  sprite.ready = false;
  sprite.pixels.clear();
  sprite.pixels.shrink_to_fit();
  if (budget_used > kEmojiBudget) return;
  RecompLauncherCEmojiImage img{};
  if (!recomp_emoji_render(sprite.utf8.data(), sprite.utf8.size(), px, &img)) return;
  sprite.width = img.width, sprite.height = img.height;
  const size_t bytes = (size_t)img.width * (size_t)img.height * 4;
  // The pixels are copied out before recomp_emoji_free gives the image back.
  sprite.pixels.assign(img.pixels, img.pixels + bytes);
  sprite.ready = true;
  recomp_emoji_free(&img);
  budget_used += (int)bytes;
}

// Rebuilds the atlas from nothing. The order matters: the main font first, then the fonts merged
// into it, then the sprites as glyphs of it, and last their pixels. It must run between frames,
// since drawing uses the atlas.
void apply_scale(const LauncherTheme* t) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas* atlas = io.Fonts;
  atlas->Clear();
  const float size = t->font_size > 0 ? t->font_size : 16.0f;
  ImFontConfig main_cfg;
  main_cfg.OversampleH = main_cfg.OversampleV = 2;
  main_cfg.SizePixels = size;
  main_cfg.GlyphRanges = kRanges;
  ImFont* main = add_font_file(atlas, s_frame.font_main, main_cfg);
  // Without the font file the library's default font takes its place at the same size, so the
  // merges and the sprites still have a font to join.
  if (!main) {
    ImFontConfig fallback;
    fallback.SizePixels = size;
    main = atlas->AddFontDefault(&fallback);
  }
  // A missing extra font makes add_font_file return null, which is ignored here; only that font's
  // glyphs are lost.
  auto merge = [&](const std::string& path, const ImWchar* ranges, bool snap) {
    ImFontConfig cfg;
    // Merge mode adds the glyphs to the font added before it, which is why the main font must
    // already be in the atlas.
    cfg.MergeMode = true;
    cfg.OversampleH = cfg.OversampleV = 2;
    cfg.PixelSnapH = snap;
    cfg.SizePixels = size;
    cfg.GlyphRanges = ranges;
    add_font_file(atlas, path, cfg);
  };
  merge(s_frame.font_jp, atlas->GetGlyphRangesJapanese(), false);
  merge(s_frame.font_symbols, kSymbolRanges, true);
  merge(s_frame.font_emoji, kEmojiRanges, true);
  vor_launcher::EmojiCache& e = s_frame.emoji;
  e.font = main;

  const int px = (int)std::lround(size);
  // Sprites are rendered again only when the rounded size changes: 16.4 stays 16, while 16.5
  // becomes 17. The byte count restarts because every sprite is redone.
  if (px != e.px) {
    e.px = px;
    e.sprite_bytes = 0;
    for (vor_launcher::EmojiSprite& sprite : e.sprites) render_sprite(sprite, px, e.sprite_bytes);
  }
  bool any_glyph = false;
  for (vor_launcher::EmojiSprite& sprite : e.sprites) {
    // Clearing the atlas made the old glyph ids void, so the sprites are registered anew even when
    // their pixels are kept.
    sprite.glyph_id = -1;
    if (!sprite.ready || !main) continue;
    // The advance is the width plus one pixel. The offset centres the sprite in the line: at size
    // 20 a sprite 16 high moves down (20 - 16) * 0.5 = 2 pixels.
    sprite.glyph_id = atlas->AddCustomRectFontGlyphForSize(main, size, (ImWchar)sprite.codepoint, sprite.width,
                                                            sprite.height, (float)sprite.width + 1.0f,
                                                            ImVec2(0.0f, (size - (float)sprite.height) * 0.5f));
    any_glyph = any_glyph || sprite.glyph_id >= 0;
  }
  // The sprites' pixels into their rectangles of the atlas texture (the
  // back end uploads the rectangles at the next render).
  if (any_glyph && atlas->TexData) {
    // A second pass, because adding a glyph may resize or repack the atlas and move rectangles
    // placed earlier. Their positions are read once all the glyphs are in.
    for (const vor_launcher::EmojiSprite& sprite : e.sprites) {
      ImFontAtlasRect r;
      if (!sprite.ready || sprite.glyph_id < 0 || !atlas->GetCustomRect(sprite.glyph_id, &r)) continue;
      ImTextureData* tex = atlas->TexData;
      // The copy writes four bytes per pixel, so a texture in another format is left alone.
      if (tex->Format != ImTextureFormat_RGBA32) continue;
      // Width and rows are cut to the smaller of sprite and rectangle, so the copy stays inside
      // both.
      const int w = sprite.width < r.w ? sprite.width : r.w;
      for (int y = 0; y < r.h && y < sprite.height; y++)
        std::memcpy(tex->GetPixelsAt(r.x, r.y + y), &sprite.pixels[(size_t)y * (size_t)sprite.width * 4],
                    (size_t)w * 4);
      ImFontAtlasTextureBlockQueueUpload(atlas, tex, r.x, r.y, r.w, r.h);
    }
  }
  // Left set, this flag would make the loop rebuild the atlas in each frame.
  s_frame.res.emoji_atlas_dirty = false;
  if (!s_frame.logged_emoji_backend) {
    s_frame.logged_emoji_backend = true;
    std::fprintf(stderr, "[rui] color emoji backend: %s; flags: %s\n", recomp_emoji_backend_name(),
                 recomp_emoji_flags_available() ? "bundled sheet" : "provider");
  }
  apply_style(t);
  s_frame.stats.atlas_builds++;
}

// ---- [SECTION] Frame loop helpers -------------------------------------------------------------------

void load_textures(const LauncherModel* m) {
  using vor_launcher::asset;
  vor_launcher::ViewResources& r = s_frame.res;
  const LauncherSystemProfile* prof = m->profile;
  const std::string img = "assets/img/";
  // asset() returns an absolute path unchanged, so the model's box art may lie outside the asset
  // folder. A null profile is allowed throughout and gets the default pictures.
  const std::string boxart = m->boxart_path && m->boxart_path[0] ? std::string(m->boxart_path) : img + "boxart.tga";
  launcher_texture_load(&r.boxart, asset(boxart.c_str()).c_str());
  // The pad picture keeps its own alpha only when it is a 32-bit TGA; any
  // other has its top-left colour keyed out.
  const std::string pad = asset((img + (prof && prof->pad_image ? prof->pad_image : "pad.tga")).c_str());
  uint8_t header[18] = {};
  size_t got = 0;
  int status = 0;
  if (FILE* f = plat_file_open_read(pad.c_str(), 64ull << 20, &status, nullptr)) {
    got = std::fread(header, 1, sizeof header, f);
    std::fclose(f);
  }
  // Byte 16 of the 18-byte TGA header is the number of bits per pixel. A file that is missing or
  // shorter than the header also takes the colour-key path.
  if (got == 18 && header[16] == 32)
    launcher_texture_load(&r.pad, pad.c_str());
  else
    launcher_texture_load_colorkey(&r.pad, pad.c_str(), 24);
  if (prof && prof->pad_image_analog) launcher_texture_load(&r.pad_analog, asset((img + prof->pad_image_analog).c_str()).c_str());
  if (prof && prof->pad_image_digital) launcher_texture_load(&r.pad_digital, asset((img + prof->pad_image_digital).c_str()).c_str());
  const char* brand = prof && prof->brand_image ? prof->brand_image : "brand_mark.tga";
  // A null brand_image means the default picture, while an empty one means no brand picture at
  // all.
  if (brand[0]) launcher_texture_load(&r.brand, asset((img + brand).c_str()).c_str());
  if (m->tpak_controller_count > 0) {
    static const char* const kCarts[5] = {"cart_empty.tga", "cart_red.tga", "cart_blue.tga", "cart_yellow.tga",
                                          "cart_green.tga"};
    for (int i = 0; i < 5; i++) launcher_texture_load(&r.cart[i], asset((img + kCarts[i]).c_str()).c_str());
  }
  launcher_texture_load(&r.verdict_ok, asset("assets/img/verdict_ok.tga").c_str());
  launcher_texture_load(&r.verdict_warn, asset("assets/img/verdict_warn.tga").c_str());
  launcher_texture_load(&r.verdict_bad, asset("assets/img/verdict_bad.tga").c_str());
  launcher_texture_load(&r.verdict_none, asset("assets/img/verdict_none.tga").c_str());
  launcher_texture_load(&r.memcard, asset("assets/img/memcard.tga").c_str());
}

void free_textures() {
  vor_launcher::ViewResources& r = s_frame.res;
  // Lists optional pictures too, whether or not this run loaded them. A texture added to
  // ViewResources needs an entry here, or it is not freed when the run ends.
  LauncherTexture* all[] = {&r.boxart,     &r.pad,          &r.pad_analog,  &r.pad_digital, &r.brand,
                            &r.wordmark,   &r.cart[0],      &r.cart[1],     &r.cart[2],     &r.cart[3],
                            &r.cart[4],    &r.verdict_ok,   &r.verdict_warn, &r.verdict_bad, &r.verdict_none,
                            &r.memcard};
  for (LauncherTexture* t : all) launcher_texture_free(t);
}

}  // namespace

namespace vor_launcher {

// Binds a held d-pad direction the capture waits for (no new press arrives
// for a button already down), and ends a wait for rest.
void pad_capture_upkeep(LauncherModel* m) {
  if (!m->capture_active || !m->capture_pad || m->capture_shortcut) return;
  const int player = m->player;
  const int32_t instance = m->pad_instance[player];
  // Nothing is bound until the pad has been seen at rest, and the call that sees it binds nothing
  // either, so a control still held from before is not taken as the answer.
  if (m->capture_wait_rest) {
    if (launcher_input_gamepad_at_rest(instance)) m->capture_wait_rest = 0;
    return;
  }
  const int action = m->capture_button;
  if (!profile_is(m, "psx") || action < 0 || action > 3) return;
  // Action 2 waits for button 13, so the bit tested is 1 << 13 = 0x2000. A direction still held is
  // then bound on the next frame without a new press.
  if (launcher_input_gamepad_button_mask(instance) & (1u << kExpect[action])) {
    // The model counts players from 0 and the binding calls count from 1, hence the + 1 here and
    // in route_event.
    launcher_binds_set_pad_button(m, player + 1, action, 1, kExpect[action], 0);
    finish_binding(m);
  }
}

// These accessors return references into s_frame. frame_reset assigns new values in place, so a
// kept reference still points at the live object.
ViewResources& views() { return s_frame.res; }
RouterState& router() { return s_frame.router; }
EmojiCache& emoji_cache() { return s_frame.emoji; }
void emoji_render_sprite(EmojiSprite& sprite, int px, int& budget_used) { render_sprite(sprite, px, budget_used); }
FrameStats& frame_stats() { return s_frame.stats; }

// With the base "/opt/app", "assets\img\a.tga" becomes "/opt/app/assets/img/a.tga". Paths that
// start with "/" or a drive such as "C:/" are returned as they are, apart from the turned slashes.
std::string asset(const char* relative) {
  std::string path = relative ? relative : "";
  for (char& c : path)
    if (c == '\\') c = '/';
  const bool absolute = !path.empty() && (path[0] == '/' || (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') ||
                                                                                   (path[0] >= 'a' && path[0] <= 'z')) &&
                                                              path[1] == ':' && path[2] == '/'));
  if (absolute) return path;
  // SDL owns the string it returns, so it is not freed. When it is null the base is empty and the
  // path is left relative to the working directory.
  const char* base_c = s_asset_base.empty() ? SDL_GetBasePath() : s_asset_base.c_str();
  std::string base = base_c ? base_c : "";
  for (char& c : base)
    if (c == '\\') c = '/';
  if (!base.empty() && !path.empty() && base.back() != '/') base += '/';
  return base + path;
}

// route_event compares this result with "select" during a shortcut capture, so changing that label
// changes which button can be held for a combination.
const char* settings_pad_button_label(int button) {
  const char* name = SDL_GetGamepadStringForButton((SDL_GamepadButton)button);
  if (!name || !name[0]) return "button";
  static const struct {
    const char* sdl;
    const char* shown;
  } kRenames[] = {{"back", "select"}, {"leftstick", "l3"}, {"rightstick", "r3"}, {"leftshoulder", "l1"},
                  {"rightshoulder", "r1"}};
  for (const auto& r : kRenames)
    if (std::strcmp(name, r.sdl) == 0) return r.shown;
  return name;
}

// ---- [SECTION] Event routing ------------------------------------------------------------------------

void route_event(LauncherModel* m, const SDL_Event& e, LauncherPlatform* platform, bool* quit) {
  // There is no return here: the quit event still goes on to the capture or the UI, and the loop
  // ends after the current frame.
  if (e.type == SDL_EVENT_QUIT || e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) {
    if (quit) *quit = true;
  }
  (void)platform;
  if (!capture_any(m)) {
    if (e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN || e.type == SDL_EVENT_JOYSTICK_BUTTON_DOWN)
      s_frame.pad_nav_armed = true;
    // The UI sees events only here, outside a capture, so a key or button being bound does not
    // also work the controls on screen.
    if (ImGui::GetCurrentContext()) ImGui_ImplSDL3_ProcessEvent(&e);
    return;
  }
  const bool key_down = e.type == SDL_EVENT_KEY_DOWN;
  // Escape ends all three kinds of capture, whichever is active, and so can never be bound through
  // them.
  if (key_down && e.key.key == SDLK_ESCAPE) {
    launcher_model_cancel_capture(m);
    launcher_model_cancel_hk_capture(m);
    launcher_model_cancel_camera_capture(m);
    return;
  }
  if (m->camera_capture_active) {
    if (key_down) {
      launcher_binds_set_camera(m, m->camera_capture_action, (int32_t)e.key.scancode);
      launcher_model_cancel_camera_capture(m);
    }
    return;
  }
  if (m->hotkey_capture_active && !m->capture_active) {
    // Scancodes 224 to 231 are the left and right Ctrl, Shift, Alt and GUI keys. Alone they are
    // passed over, so Ctrl+S waits for S and is stored with its modifiers. A hotkey stores the key
    // code, where the other captures store the scancode.
    if (key_down && !(e.key.scancode >= 224 && e.key.scancode <= 231)) {
      launcher_binds_set_hotkey(m, m->hotkey_capture_slot, (int32_t)e.key.key, (int32_t)e.key.mod);
      launcher_model_cancel_hk_capture(m);
    }
    return;
  }
  if (!m->capture_active) return;
  const int player = m->player;
  const bool axis = e.type == SDL_EVENT_GAMEPAD_AXIS_MOTION;
  const bool button = e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  const bool button_up = e.type == SDL_EVENT_GAMEPAD_BUTTON_UP;
  const int action = m->capture_button;

  if (m->capture_pad && m->capture_shortcut) {
    // Each stored code ends the capture.
    int32_t code = 0;
    if (axis && std::fabs((float)e.gaxis.value) >= kAxisThreshold) {
      // Two codes per axis: axis 1 gives 102 for the negative direction and 103 for the positive
      // one.
      code = 100 + 2 * e.gaxis.axis + (e.gaxis.value > 0 ? 1 : 0);
    } else if (button) {
      // The event's own button is added because the polled mask may not show it yet. More than one
      // bit set makes a combination: buttons 4 and 0 give 16 + 1 = 17, stored as 1017. A lone
      // button 0 is stored as 1. Select alone leaves the code at 0, so the capture goes on and
      // select can be held for a combination.
      const uint32_t held = launcher_input_gamepad_button_mask(e.gbutton.which) | (1u << e.gbutton.button);
      if (held & (held - 1))
        code = 1000 + (int32_t)held;
      else if (std::strcmp(settings_pad_button_label(e.gbutton.button), "select") != 0)
        code = e.gbutton.button + 1;
    }
    if (code) {
      launcher_model_set_captured_pad(m, code);
      launcher_model_cancel_capture(m);
    }
    return;
  }
  if (m->capture_pad) {
    // Releases are let through although they bind nothing, because one of them may be the event
    // that shows the pad at rest.
    if (!axis && !button && !button_up) return;
    const SDL_JoystickID which = axis ? e.gaxis.which : e.gbutton.which;
    int32_t pad = m->pad_instance[player];
    // The player's pad has no live instance yet, so it is looked up by its saved GUID among the
    // pads of the last poll. With two equal GUIDs the later one is taken.
    if (pad <= 0 && m->settings.source[player] == 2 && m->settings.pad_guid[player][0]) {
      for (int i = 0; i < s_frame.res.pad_count; i++)
        if (std::strcmp(s_frame.res.pads[i].guid, m->settings.pad_guid[player]) == 0) pad = s_frame.res.pads[i].instance_id;
    }
    const bool psx = profile_is(m, "psx");
    // Once the pad is known, input from other pads is ignored. While it is unknown the PlayStation
    // profile binds nothing and other profiles accept whichever pad sent the event.
    if (pad > 0 && (int32_t)which != pad) return;
    if (pad <= 0 && psx) return;
    if (m->capture_wait_rest) {
      if (launcher_input_gamepad_at_rest(which)) m->capture_wait_rest = 0;
      return;
    }
    if (launcher_binds_wants_pad_capture(m, player)) {
      if (axis && std::fabs((float)e.gaxis.value) >= kAxisThreshold) {
        // The number before the axis or button tells the kind of input: 3 for an axis pushed
        // positive, 4 for negative, 2 for a button; the keyboard branch below passes 1. This path
        // stores into the chosen capture slot.
        launcher_binds_set_field(m, player + 1, action, m->capture_slot, e.gaxis.value > 0 ? 3 : 4, e.gaxis.axis);
        launcher_model_cancel_capture(m);
      } else if (button) {
        launcher_binds_set_field(m, player + 1, action, m->capture_slot, 2, e.gbutton.button);
        launcher_model_cancel_capture(m);
      }
      return;
    }
    if (axis && std::fabs((float)e.gaxis.value) >= kAxisThreshold) {
      // Axes 0 to 3 are the two sticks. In the PlayStation profile only actions 16 to 23 may take
      // them; the other actions accept just the trigger axes, so a nudged stick does not end their
      // capture.
      if (psx && !(action >= 16 && action <= 23) && e.gaxis.axis <= 3) return;
      launcher_binds_set_pad_button(m, player + 1, action, 2, e.gaxis.axis, e.gaxis.value > 0 ? 1 : -1);
      finish_binding(m);
    } else if (button) {
      const int b = e.gbutton.button;
      // PlayStation d-pad actions take only their own direction: action 1 accepts button 12 alone.
      // The next line keeps the d-pad buttons 11 to 14 from being bound to later actions.
      if (psx && action >= 0 && action <= 3 && b != 11 + action) return;
      if (psx && action > 3 && b >= 11 && b <= 14) return;
      launcher_binds_set_pad_button(m, player + 1, action, 1, b, 0);
      finish_binding(m);
    }
    return;
  }
  // Keyboard (and mouse) binding capture.
  if (key_down) {
    // In a map-all run a key held down would otherwise fill one action after another with its
    // repeats.
    if (m->map_all_active && e.key.repeat) return;
    const int32_t scancode = (int32_t)e.key.scancode;
    if (m->capture_shortcut) {
      launcher_model_set_captured_key(m, scancode);
      finish_binding(m);
      return;
    }
    if (key_slots(m) == 2) {
      if (profile_is(m, "psx"))
        launcher_binds_set_button_slot(m, player + 1, action, m->capture_slot, scancode);
      else
        launcher_binds_set_field(m, player + 1, action, m->capture_slot, 1, scancode);
    } else {
      launcher_binds_set_button(m, player + 1, action, scancode);
    }
    finish_binding(m);
  } else if (e.type == SDL_EVENT_MOUSE_BUTTON_DOWN && key_slots(m) == 2 && m->capture_mouse_ok &&
             e.button.button >= 1 && e.button.button <= 5 && !m->capture_shortcut) {
    // Mouse buttons 1 to 5 are stored as 513 to 517, above SDL's scancodes, which end below 512,
    // so one field can hold either kind.
    launcher_binds_set_button_slot(m, player + 1, action, m->capture_slot, 512 + e.button.button);
    finish_binding(m);
  }
}

// Null or empty goes back to the program's folder. asset() reads the base at each call, so it must
// be set before launcher_backend_run loads the pictures and font paths.
void set_asset_base(const char* folder) { s_asset_base = folder ? folder : ""; }

// Starts the views, the router and the counters over. It does not call free_textures, so it
// belongs after a run has released its pictures, not during one.
void frame_reset() {
  s_frame.res = ViewResources{};
  s_frame.router = RouterState{};
  s_frame.stats = FrameStats{};
  s_frame.atlas_scale = 0.0f;
  s_frame.pad_nav_armed = false;
  netplay_views_reset();
}

}  // namespace vor_launcher

// ---- [SECTION] Frame loop -------------------------------------------------------------------------------

extern "C" int launcher_backend_run(LauncherPlatform* p, LauncherModel* m, const LauncherTheme* theme) {
  if (!m) return 2;
  // A model that already holds a result is answered at once, with no UI context created.
  if (m->result != 0) return m->result;
  if (!p || !p->window || !theme) {
    m->result = 2;
    return 2;
  }
  using namespace vor_launcher;
  launcher_boot_timing_mark("rui:backend_run:begin");
  IMGUI_CHECKVERSION();
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // A null name stops the UI library from reading or writing its layout file.
  io.IniFilename = nullptr;
  const char* nav_always = SDL_getenv("LNG_NAV_ALWAYS");
  if (nav_always && nav_always[0] == '1') io.ConfigNavCursorVisibleAlways = true;
  s_frame.pad_nav_armed = false;
  s_frame.res.th = theme;
  // Zero differs from a real display scale, so the first pass through the loop builds the atlas.
  s_frame.atlas_scale = 0.0f;
  s_frame.fonts_marked = false;
  vor_imgui_recorder_attach(ctx);

  ImGui_ImplSDL3_InitForOpenGL(p->window, p->context);
  ImGui_ImplOpenGL3_Init("#version 330");
  launcher_boot_timing_mark("rui:imgui_gl_ready");

  load_textures(m);
  if (!recomp_emoji_flags_load(asset("assets/img/flags.png").c_str()))
    std::fprintf(stderr, "[rui] no flag sheet at assets/img/flags.png; flags fall back to the emoji provider\n");
  launcher_boot_timing_mark("rui:textures_loaded");
  s_frame.font_main = asset("assets/fonts/LatoLatin-Regular.ttf");
  s_frame.font_jp = asset("assets/fonts/NotoSansJP-Subset.ttf");
  s_frame.font_symbols = asset("assets/fonts/NotoSansSymbols2-Regular.ttf");
  s_frame.font_emoji = asset("assets/fonts/OpenMoji-black-glyf.ttf");
  launcher_debug_init();
  const char* smoke_text = SDL_getenv("LNG_SMOKE_FRAMES");
  const int smoke = smoke_text ? std::atoi(smoke_text) : 0;
  const char* force_text = SDL_getenv("LNG_FORCE_SCALE");
  const bool force_scale = force_text && force_text[0] && std::atof(force_text) > 1.0;

  bool quit = false;
  bool first_present = true;
  int frames = 0;
  while (!quit) {
    // With LNG_SMOKE_FRAMES at 3, three frames are drawn and the run then ends with result 2. Zero
    // or an unset variable means no limit.
    if (smoke > 0 && frames >= smoke) {
      m->result = 2;
      break;
    }
    SDL_Event e;
    // Waits up to 16 ms, so an idle launcher still draws about 60 times a second without spinning.
    // After the first event the rest of the queue is drained, so one frame answers all the input
    // that has arrived.
    if (SDL_WaitEventTimeout(&e, 16)) {
      do route_event(m, e, p, &quit);
      while (SDL_PollEvent(&e));
    }
    launcher_platform_refresh_metrics(p);
    // Runs before the UI frame begins, since the atlas must not be replaced while a frame is using
    // it. The dirty flag asks for the same rebuild when the scale has not changed.
    if (!(p->scale == s_frame.atlas_scale) || s_frame.res.emoji_atlas_dirty) {
      apply_scale(theme);
      s_frame.atlas_scale = p->scale;
    }
    // The pads are polled before the binding helpers and pad_capture_upkeep, which work on fresh
    // state. route_event has already run, so it sees the pad list of the previous frame.
    s_frame.res.pad_count = launcher_input_poll(s_frame.res.pads, 8, m->offer_gyro);
    launcher_binds_sync_psx_pad_sources(m, s_frame.res.pads, s_frame.res.pad_count);
    launcher_binds_hydrate_snes_pad_names(m, s_frame.res.pads, s_frame.res.pad_count);
    pad_capture_upkeep(m);

    ImGui_ImplOpenGL3_NewFrame();
    // Navigation by pad is off during a capture or an automap, so that the button being bound does
    // not also move the focus.
    const bool pad_nav = !capture_any(m) && automap_idle() && s_frame.pad_nav_armed;
    if (pad_nav)
      io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    else
      io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
    ImGui_ImplSDL3_NewFrame();
    // Must sit between the two NewFrame calls: the SDL back end writes these fields and
    // ImGui::NewFrame reads them.
    if (force_scale) {
      io.DisplaySize = ImVec2((float)p->width, (float)p->height);
      io.DisplayFramebufferScale = ImVec2(p->scale, p->scale);
      s_frame.stats.forced_scale_frames++;
    }
    ImGui::NewFrame();
    draw_ui(m, theme, (float)p->width, 0);
    ImGui::Render();
    // The viewport is in pixels, while draw_ui lays out in window units; the two differ on a
    // scaled display.
    glViewport(0, 0, p->pixel_width, p->pixel_height);
    glClearColor(theme->window_bg[0], theme->window_bg[1], theme->window_bg[2], theme->window_bg[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (!s_frame.fonts_marked) {
      s_frame.fonts_marked = true;
      launcher_boot_timing_mark("rui:fonts_built");
    }
    // Runs after drawing and before the present, while the back buffer still holds this frame.
    launcher_debug_step(p, m);
    launcher_platform_present(p);
    frames++;
    s_frame.stats.frames++;
    if (first_present) {
      first_present = false;
      launcher_boot_timing_mark("rui:first_swap");
    }
    // Checked after the present, so the frame in which the user decided is still shown.
    if (m->result != 0) break;
  }

  launcher_input_shutdown();
  // The textures go while the GL context still exists. The back ends are then shut down in the
  // reverse of their start order, and both before the UI context they are attached to.
  free_textures();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL3_Shutdown();
  ImGui::DestroyContext(ctx);
  // Closing the window counts as result 2 only if the last frame set no result of its own.
  if (m->result == 0 && quit) m->result = 2;
  // Uses the pad list left by the last poll, as the input layer has already been shut down by now.
  if (m->result == 1 || m->result == 3)
    launcher_binds_prepare_psx_launch(m, s_frame.res.pads, s_frame.res.pad_count);
  return m->result;
}
