// The widescreen engine's primitive transforms: sprite tags left by the
// game's primitive builders, the automatic UI squash from the linked-list
// prepass, fixed-size sprites, the HUD pivot and the native-wide HUD shift,
// and the native-wide backdrop quad stretch. GP0 execution calls them at
// fixed points of its pipeline (coordinates before the drawing offset).
#include <algorithm>
#include <iterator>

#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_internal.h"
#include "psx-runtime/gpu/gpu_widescreen.h"
#include "psx-runtime/gpu/gpu_ws.h"

using gpu_core::s_gpu;
using gpu_core::s_hooks;

namespace gpu_ws {

namespace {

// Sprite tags: open addressing over 8 slots from (packet >> 2) & 0xFFF.
struct TagSlot {
  // A packet of 0 marks an empty slot; ws_sprite_tag refuses that value.
  uint32_t packet, frame;
  int32_t anchor;
};
// The slot count must stay a power of two because indices are masked. A tag holds for the frame it
// was made in and the two after it.
constexpr uint32_t kTagSlots = 4096, kTagProbe = 8, kTagAge = 3;
TagSlot s_tags[kTagSlots];

uint32_t frame_now() { return s_hooks.frame_count(); }

const TagSlot* find_tag(uint32_t packet) {
  const uint32_t frame = frame_now();
  // An empty or expired slot does not end the search, since a live tag may sit further along the
  // probe.
  for (uint32_t k = 0; k < kTagProbe; ++k) {
    const TagSlot& t = s_tags[((packet >> 2) + k) & (kTagSlots - 1)];
    // The unsigned difference stays right when the frame counter wraps. A tag from frame 10 is
    // found in frame 12 but not in frame 13.
    if (t.packet == packet && frame - t.frame < kTagAge) return &t;
  }
  return nullptr;
}

// The tag of the command being executed: its source is the word after the
// packet's header or the header itself, and the game may have tagged either.
const TagSlot* current_tag() {
  if (ws_mode == 0) return nullptr;
  const uint32_t source = s_gpu.gp0_cmd_source_addr;
  // This value means the command has no source address in memory, so no tag can belong to it.
  if (source == 0xFFFFFFFFu) return nullptr;
  // The mask reduces the address to a word offset in 2 MB of RAM. A source of 0x80012344 is looked
  // up as 0x12340 first, then as 0x12344.
  if (const TagSlot* t = find_tag((source - 4) & 0x1FFFFCu)) return t;
  return find_tag(source & 0x1FFFFCu);
}

struct Box {
  int32_t minx, maxx, miny, maxy;
};

bool ui_eligible(const Box& b) {
  return ws_ui_box_eligible(b.minx, b.maxx, b.miny, b.maxy, ws_base_x(), ws_disp_w(), ws_visible_h());
}

// Six times an element's centre relative to base, against the thirds of W.
int32_t third_of(int32_t x, int32_t w, int32_t base, int32_t W) {
  // Working with six times the centre avoids fractions. With W = 320 the limits are 640 and 1280:
  // a 16-wide element at x = 100 gives 648 and is in the middle third. A centre exactly on a limit
  // counts as middle.
  const int32_t c6 = 6 * x + 3 * w - 6 * base;
  if (c6 < 2 * W) return 0;
  return c6 > 4 * W ? 2 : 1;
}

}  // namespace

void ws_prims_reset() { std::fill(std::begin(s_tags), std::end(s_tags), TagSlot{}); }

// The packet must be a word-aligned physical address, as current_tag masks its source to that form
// before comparing.
void ws_sprite_tag(uint32_t packet, int32_t anchor) {
  if (packet == 0) return;
  const uint32_t frame = frame_now();
  TagSlot* chosen = nullptr;
  for (uint32_t k = 0; k < kTagProbe && !chosen; ++k) {
    TagSlot& t = s_tags[((packet >> 2) + k) & (kTagSlots - 1)];
    // Slots are emptied only by ws_prims_reset, so reaching an empty one proves the packet is not
    // stored further along, and no duplicate arises.
    if (t.packet == packet || t.packet == 0) chosen = &t;
  }
  if (!chosen) {
    // With every probed slot taken by another packet, the furthest expired one is reused. When
    // none has expired, the home slot is overwritten and its tag is lost.
    chosen = &s_tags[(packet >> 2) & (kTagSlots - 1)];
    for (uint32_t k = kTagProbe - 1; k >= 1; --k) {
      TagSlot& t = s_tags[((packet >> 2) + k) & (kTagSlots - 1)];
      if (frame - t.frame >= kTagAge) {
        chosen = &t;
        break;
      }
    }
  }
  *chosen = TagSlot{packet, frame, anchor};
  ws_note_tag();
}

int psx_ws_prim_is_tagged() { return current_tag() ? 1 : 0; }

bool ws_auto_ui_active() { return ws_cfg.auto_ui_squash && ws_stretch_in_effect(); }

// The full-screen and large tests shared by every automatic UI candidate
// (the linked-list prepass and GP0 execution).
bool ws_ui_box_eligible(int32_t minx, int32_t maxx, int32_t miny, int32_t maxy, int32_t base, int32_t W, int32_t H) {
  if (minx <= base && maxx >= base + W && miny <= 0 && maxy >= H) return false;
  // Both limits must be exceeded to count as large. On a 320 by 240 screen a 200 by 70 panel is
  // refused, but a 200 by 16 text bar passes.
  return !(maxx - minx > W / 2 && maxy - miny > H / 4);
}

// The anchor is written only when 1 is returned.
int ws_tagged_anchor(int32_t* anchor) {
  if (!ws_stretch_in_effect()) return 0;
  const TagSlot* t = current_tag();
  if (!t) return 0;
  *anchor = t->anchor;
  return 1;
}

void ws_auto_ui_transform_quad(int32_t x[4], const int32_t y[4]) {
  // Tagged primitives have an anchor of their own, and a rotated or skewed quad is not taken for a
  // UI element.
  if (psx_ws_prim_is_tagged() || !ws_axis_aligned_quad(x, y)) return;
  const Box b = {*std::min_element(x, x + 4), *std::max_element(x, x + 4), *std::min_element(y, y + 4),
                 *std::max_element(y, y + 4)};
  int32_t anchor;
  // The order matters: the anchor is set only when ws_auto_ui_anchor succeeds, and the scaling
  // below depends on it.
  if (!ui_eligible(b) || !ws_auto_ui_anchor(&anchor)) return;
  for (int k = 0; k < 4; ++k) x[k] = ws_scale(x[k], anchor);
  ws_ui_count_transform();
}

int ws_auto_ui_transform_rect(int32_t* x, int32_t y, int32_t* w, int32_t h) {
  if (*w <= 0 || psx_ws_prim_is_tagged()) return 0;
  int32_t anchor;
  // The box is built from the position and width before squashing, the same space the eligibility
  // limits are given in.
  if (!ui_eligible(Box{*x, *x + *w, y, y + h}) || !ws_auto_ui_anchor(&anchor)) return 0;
  *x = ws_scale(*x, anchor);
  *w = ws_squash_width(*w);
  ws_ui_count_transform();
  return 1;
}

// The first rule that applies wins: the sprite's tag, then the UI prepass, then the HUD pivot.
// Returns the squashed width, or 0 when x and the size stay as they are.
int32_t ws_sprt_fixed_transform(int32_t* x, int32_t y, int32_t size) {
  if (!ws_stretch_in_effect()) return 0;
  int32_t anchor;
  if (ws_tagged_anchor(&anchor)) {
    *x = ws_scale(*x, anchor);
    return ws_squash_width(size);
  }
  int32_t w = size;
  if (ws_auto_ui_transform_rect(x, y, &w, size)) return std::max(1, w);
  if (ws_hud_sprt) {
    *x = ws_scale(*x, ws_hud_pivot(*x, size));
    return ws_squash_width(size);
  }
  return 0;
}

int32_t ws_hud_pivot(int32_t x, int32_t w) {
  const int32_t base = ws_base_x(), W = ws_disp_w();
  // Gives the left edge, centre or right edge of the screen: base, base + 160 or base + 320 for W
  // = 320.
  return base + third_of(x, w, base, W) * W / 2;
}

int32_t ws_ui_anchor_for_bounds(int32_t x, int32_t w, int32_t screen_w) {
  return third_of(x, w, 0, screen_w) * screen_w / 2;
}

// Pushes elements of the outer thirds into the margins by the full offset and leaves the middle
// third in place.
int32_t ws_nw_hud_shift(int32_t min_x, int32_t w) {
  if (!ws_native_wide_active()) return 0;
  const int32_t offset = ws_nw_configured_offset();
  if (offset <= 0) return 0;
  const uint32_t source = s_gpu.gp0_cmd_source_addr & 0x1FFFFFFFu;
  // The unmasked address is tested for the no-source value, which masking would turn into an
  // ordinary number. Equal or reversed limits switch the range off.
  const bool in_range = ws_cfg.nw_left_hud_lo < ws_cfg.nw_left_hud_hi && s_gpu.gp0_cmd_source_addr != 0xFFFFFFFFu &&
                        source >= ws_cfg.nw_left_hud_lo && source < ws_cfg.nw_left_hud_hi;
  if (!in_range && !ws_cfg.nw_hud_corners) return 0;
  // When an anchor address is configured, a tagged sprite is not moved as HUD unless
  // nw_hud_tag_rects asks for it.
  if (ws_anchor_addr != 0 && !ws_cfg.nw_hud_tag_rects && psx_ws_prim_is_tagged()) return 0;
  switch (third_of(min_x, w, ws_base_x(), ws_disp_w())) {
    case 0:
      return -offset;
    case 2:
      return offset;
    default:
      return 0;
  }
}

void ws_nw_backdrop_stretch_quad(int32_t x[4], const int32_t y[4]) {
  if (!ws_cfg.nw_backdrop || !ws_native_wide_active()) return;
  const int32_t offset = ws_nw_configured_offset();
  if (offset < 1) return;
  const int32_t base = ws_base_x(), W = ws_disp_w();
  const int32_t minx = *std::min_element(x, x + 4), maxx = *std::max_element(x, x + 4);
  const int32_t miny = *std::min_element(y, y + 4), maxy = *std::max_element(y, y + 4);
  constexpr int32_t kNear = 24;
  // Only a quad that reaches within 24 pixels of both screen edges, or beyond them, and is at
  // least 64 high is taken for a backdrop.
  if (minx > base + kNear || maxx < base + W - kNear || maxy - miny < 64) return;
  for (int k = 0; k < 4; ++k) {
    // Each vertex must lie near a corner of the bounding box, which allows slight slant but
    // refuses strongly rotated shapes. All four are checked before any x changes.
    const bool near_x = x[k] - minx <= kNear || maxx - x[k] <= kNear;
    const bool near_y = y[k] - miny <= kNear || maxy - y[k] <= kNear;
    if (!near_x || !near_y) return;
  }
  const int32_t centre = base + W / 2, wide = W + 2 * offset;
  for (int k = 0; k < 4; ++k) {
    // Scales about the centre, rounding half away from zero so both sides move alike. With W =
    // 320, base 0 and an offset of 53, x = 0 becomes -53 and x = 320 becomes 373.
    const int32_t d = (x[k] - centre) * wide;
    x[k] = centre + (d + (d >= 0 ? W / 2 : -(W / 2))) / W;
  }
}

// True when the four vertices take the four corners of their bounding box.
int ws_axis_aligned_quad(const int32_t x[4], const int32_t y[4]) {
  const int32_t minx = *std::min_element(x, x + 4), maxx = *std::max_element(x, x + 4);
  const int32_t miny = *std::min_element(y, y + 4), maxy = *std::max_element(y, y + 4);
  bool taken[4] = {};
  for (int k = 0; k < 4; ++k) {
    const bool left = x[k] == minx, right = x[k] == maxx;
    const bool top = y[k] == miny, bottom = y[k] == maxy;
    int corner;
    if (left && top)
      corner = 0;
    else if (right && top)
      corner = 1;
    else if (left && bottom)
      corner = 2;
    else if (right && bottom)
      corner = 3;
    else
      return 0;
    // Two vertices on one corner fail the test, which also refuses quads of zero width or height.
    // The vertex order does not matter.
    if (taken[corner]) return 0;
    taken[corner] = true;
  }
  return 1;
}

}  // namespace gpu_ws
