// The views' pieces tests reach: the emoji sprite cache the font atlas bakes,
// the frame loop's counters, the event router and the start-up reset.
#pragma once

#include <SDL3/SDL.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"

struct ImFont;

namespace vor_launcher {

// One colour emoji glyph: a sequence, its private-use code point
// (U+F0000 + index), and its rendered pixels (straight RGBA).
struct EmojiSprite {
  std::string utf8;
  int codepoint = 0;
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  bool ready = false;
  int glyph_id = -1;  // the atlas rectangle, -1 without a glyph
};

struct EmojiCache {
  std::vector<EmojiSprite> sprites;
  std::unordered_map<std::string, int> lookup;
  ImFont* font = nullptr;  // the font the glyphs go into
  int px = 0;              // the pixel size the sprites were rendered at
  int sprite_bytes = 0;    // pixel bytes rendered so far
};
EmojiCache& emoji_cache();
// Renders a sprite at px pixels while the pixel budget (8 MiB - 1) is not
// passed: pixels and ready on success, the budget grown by its bytes.
void emoji_render_sprite(EmojiSprite& sprite, int px, int& budget_used);

struct FrameStats {
  int frames = 0;        // frames presented
  int atlas_builds = 0;  // font atlas rebuilds
  int forced_scale_frames = 0;  // frames whose display size LNG_FORCE_SCALE set
};
FrameStats& frame_stats();

// One event: to an active capture, else to the UI (quit and close requests
// set *quit either way).
void route_event(LauncherModel* model, const SDL_Event& event, LauncherPlatform* platform, bool* quit);
// The per-frame pad capture upkeep: a held d-pad direction the capture
// waits for is bound; a wait for rest ends once the pad rests.
void pad_capture_upkeep(LauncherModel* model);
// The folder assets are found under (null: the program's own).
void set_asset_base(const char* folder);
// The frame loop's and router's state back to start-up values.
void frame_reset();
// The controller view's automatic pad mapping is not running.
bool automap_idle();

}  // namespace vor_launcher
