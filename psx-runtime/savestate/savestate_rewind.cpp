// Rewind: a raw state image every few frames, filed by frame in the rollback
// library's snapshot ring, each with a 128 x 96 thumbnail; the strip that
// walks through them, and the restore of the chosen one at the next
// interrupt-check point (later images dropped). Off during netplay.
//
// [SECTION] Settings
// [SECTION] Ring and tables
// [SECTION] Frames and polls
// [SECTION] Overlay and navigation
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/savestate/savestate_internal.h"
#include "rnet/rnet.h"

namespace savestate {

namespace {

// Both tables must stay in ascending order, because snap relies on it to settle ties.
constexpr int kDepths[] = {50, 100, 150, 200};
constexpr int kIntervals[] = {1, 4, 8, 12, 15};
constexpr uint32_t kThumbPixels = SAVESTATE_THUMB_W * SAVESTATE_THUMB_H;
constexpr uint32_t kFirstRepeatMs = 280, kRepeatMs = 70;
constexpr double kSlideMs = 180.0;

// One entry takes 4 + 128 x 96 x 4 = 49,156 bytes, so the deepest table, 200 entries, needs about
// 9.8 MB before any state image.
struct ThumbEntry {
  uint32_t tick;
  uint32_t pixels[kThumbPixels];
};

// The _pref fields hold what the host asked for, with -1 for not set. An enabled of -1 means the
// settings are still unresolved; rewind_wanted settles them on its first call.
struct Rewind {
  int enable_pref = -1, enabled = -1;
  int depth_pref = -1, depth = 50;
  int interval_pref = -1, interval = 15;
  int fmv_interval = 4;
  RbeSnapRing* ring = nullptr;
  ThumbEntry* thumbs = nullptr;
  uint32_t* ticks = nullptr;
  // The allocated size, which index arithmetic must use: depth can be changed by a setter while
  // the tables keep their old size.
  uint32_t table_depth = 0;
  uint32_t first = 0;  // where the oldest entry of the tables sits (they are rings)
  uint32_t count = 0;
  // Counted from the oldest entry, not a raw table position; slot_of converts it.
  int selection = 0;
  bool configured = false;
  uint32_t frame = 0;
  // Signed and wider than the frame counter, so -1 can mean "no capture yet" without taking a
  // frame number away.
  int64_t last_capture_frame = -1;
  bool capture_due = false;
  bool load_pending = false;
  uint32_t load_tick = 0;
  bool open = false;
  float slide = 0;
  int slide_dir = 0;
  uint32_t slide_start = 0;
  // In the order left, right, accept, cancel.
  bool held[4] = {};
  int repeat_dir = 0;
  uint32_t next_repeat = 0;
  uint32_t bios_checksum = 0, entry_pc = 0;
};
Rewind s_rw;

// The nearest table value; a tie goes to the smaller.
template <size_t N>
int snap(int v, const int (&table)[N]) {
  // The strict comparison keeps the earlier entry on a tie: an interval of 6 is 2 away from both 4
  // and 8 and becomes 4.
  int best = table[0];
  for (int t : table)
    if (std::abs(v - t) < std::abs(v - best)) best = t;
  return best;
}

// A variable that is set but empty counts as not set.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Also cleans up after an allocation that half succeeded, since free accepts null and the ring is
// tested first. Settings and the frame counter are left alone.
void free_tables() {
  if (s_rw.ring) rbe_snap_ring_destroy(s_rw.ring);
  s_rw.ring = nullptr;
  std::free(s_rw.thumbs);
  std::free(s_rw.ticks);
  s_rw.thumbs = nullptr;
  s_rw.ticks = nullptr;
  s_rw.table_depth = 0;
  s_rw.first = 0;
  s_rw.count = 0;
  s_rw.selection = 0;
}

// Entry i of the tables, oldest first.
uint32_t slot_of(uint32_t i) { return (s_rw.first + i) % s_rw.table_depth; }
uint32_t& tick_at(uint32_t i) { return s_rw.ticks[slot_of(i)]; }
ThumbEntry& thumb_at(uint32_t i) { return s_rw.thumbs[slot_of(i)]; }

void push_toast(const char* text, int ms) {
  if (hooks().osd_push) hooks().osd_push(text, ms);
}

// Calling this may resolve the settings, because rewind_wanted reads the environment the first
// time.
bool running() { return rewind_wanted() && s_rw.configured && s_rw.ring; }
bool netplay() { return hooks().netplay_active && hooks().netplay_active(); }

// Navigation stops at once, but the strip is still drawn while it slides out. The zero start time
// lets the next present tick begin the animation.
void close_overlay() {
  s_rw.open = false;
  s_rw.slide_dir = -1;
  s_rw.slide_start = 0;
}

void select(int index) {
  if (index != s_rw.selection) overlay_note_rewind_changed();
  s_rw.selection = index;
}

// Stops at both ends instead of wrapping: with 10 entries, selection 8 and step 5 give 13, which
// is cut to 9. An empty table returns early because its upper bound would be -1.
void move_clamped(int step) {
  if (s_rw.count == 0) return;
  int to = s_rw.selection + step;
  if (to < 0) to = 0;
  if (to > (int)s_rw.count - 1) to = (int)s_rw.count - 1;
  select(to);
}

}  // namespace

void rewind_reset() {
  free_tables();
  // Puts the preferences and enabled back to -1, so the next rewind_wanted reads the environment
  // afresh.
  s_rw = Rewind{};
}

}  // namespace savestate

using namespace savestate;

extern "C" {

// =============================================================================
// [SECTION] Settings
// =============================================================================

void psx_rewind_set_enabled(int enabled) {
  // Before the settings are resolved this just stores the wish; afterwards it acts at once unless
  // PSX_REWIND overrides it. Switching on allocates nothing: captures also need a
  // psx_rewind_configure that ran while rewind was on.
  s_rw.enable_pref = enabled ? 1 : 0;
  if (s_rw.enabled != -1 && !env("PSX_REWIND")) s_rw.enabled = s_rw.enable_pref;
}

// The new depth shows in the getter at once, but the ring and tables keep their size until the
// next psx_rewind_configure.
void psx_rewind_set_depth(int depth) {
  s_rw.depth_pref = snap(depth, kDepths);
  if (s_rw.enabled != -1) s_rw.depth = s_rw.depth_pref;
}

// Needs no reallocation; the next counted frame already uses the new interval.
void psx_rewind_set_interval(int frames) {
  s_rw.interval_pref = snap(frames, kIntervals);
  if (s_rw.enabled != -1) s_rw.interval = s_rw.interval_pref;
}

// Resolves all settings once, environment first, then the host's preference, then the default.
// Later calls return the cached answer.
int rewind_wanted(void) {
  if (s_rw.enabled == -1) {
    if (const char* v = env("PSX_REWIND"))
      s_rw.enabled = v[0] != '0' ? 1 : 0;
    else
      s_rw.enabled = s_rw.enable_pref == 1 ? 1 : 0;
    int interval = s_rw.interval_pref == -1 ? 15 : s_rw.interval_pref;
    // The value is bounded, then snapped: 0 becomes 1, 10 ties between 8 and 12 and becomes 8, and
    // a negative or very large value becomes 60 and ends at 15.
    if (const char* v = env("PSX_REWIND_INTERVAL")) {
      interval = std::atoi(v);
      if (interval == 0) interval = 1;
      if (interval > 60 || interval < 0) interval = 60;
    }
    s_rw.interval = snap(interval, kIntervals);
    // Not snapped to the table: any value from 1 to 16 is kept as it is.
    if (const char* v = env("PSX_REWIND_FMV_INTERVAL")) {
      int f = std::atoi(v);
      if (f == 0) f = 1;
      if (f > 16 || f < 0) f = 16;
      s_rw.fmv_interval = f;
    } else {
      s_rw.fmv_interval = 4;
    }
    int depth = s_rw.depth_pref == -1 ? 50 : s_rw.depth_pref;
    // A negative depth counts as the largest, so -1 ends at 200, while 3 ends at the smallest
    // entry, 50. In between the nearest entry wins: 130 becomes 150.
    if (const char* v = env("PSX_REWIND_DEPTH")) {
      depth = std::atoi(v);
      if (depth > 200 || depth < 0) depth = 200;
      if (depth < 5) depth = 4;
    }
    s_rw.depth = snap(depth, kDepths);
  }
  return s_rw.enabled;
}

// =============================================================================
// [SECTION] Ring and tables
// =============================================================================

void psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc) {
  if (!rewind_wanted()) return;
  // A new session starts empty, as the images held so far belong to the previous checksum and
  // entry PC.
  free_tables();
  s_rw.open = false;
  s_rw.slide = 0;
  s_rw.slide_dir = 0;
  s_rw.load_pending = false;
  s_rw.capture_due = false;
  s_rw.bios_checksum = bios_checksum;
  s_rw.entry_pc = entry_pc;
  const uint32_t depth = (uint32_t)s_rw.depth;
  s_rw.ring = rbe_snap_ring_create(depth);
  s_rw.thumbs = static_cast<ThumbEntry*>(std::calloc(depth, sizeof(ThumbEntry)));
  s_rw.ticks = static_cast<uint32_t*>(std::calloc(depth, sizeof(uint32_t)));
  // One failed allocation undoes the others. Setting enabled to 0 rather than -1 keeps
  // rewind_wanted from switching it on again by itself.
  if (!s_rw.ring || !s_rw.thumbs || !s_rw.ticks) {
    free_tables();
    std::fprintf(stderr, "tarvel: rewind alloc failed \xE2\x80\x94 disabled\n");
    s_rw.enabled = 0;
    return;
  }
  s_rw.table_depth = depth;
  s_rw.configured = true;
  s_rw.frame = 0;
  s_rw.last_capture_frame = -1;
  overlay_note_rewind_changed();
  // The length is an estimate at 60 frames a second: 50 images at 15 frames apart give 12.5 s.
  std::printf("tarvel: rewind on (interval=%u fmv=%u depth=%u ~%.1fs) \xE2\x80\x94 F8 / View / L3\n",
              (unsigned)s_rw.interval, (unsigned)s_rw.fmv_interval, depth, depth * (double)s_rw.interval / 60.0);
}

// Leaves the resolved settings in place, so a later psx_rewind_configure can start again with
// them.
void psx_rewind_shutdown(void) {
  free_tables();
  s_rw.configured = false;
  s_rw.open = false;
  s_rw.slide = 0;
  s_rw.slide_dir = 0;
  s_rw.load_pending = false;
  s_rw.capture_due = false;
  overlay_note_rewind_changed();
}

int psx_rewind_enabled(void) { return running() ? 1 : 0; }

// =============================================================================
// [SECTION] Frames and polls
// =============================================================================

void psx_rewind_note_frame(void) {
  // The counter stands still while the strip is open or netplay runs, so ticks number the frames
  // counted here, not all frames shown.
  if (!running() || s_rw.open || netplay()) return;
  s_rw.frame++;
  int interval = s_rw.interval;
  // The movie interval applies only when it is the shorter one; it cannot make captures rarer.
  if (hooks().fmv_active && hooks().fmv_active() && s_rw.fmv_interval < interval) interval = s_rw.fmv_interval;
  // The first counted frame is due at once; after a capture at frame 30 with interval 15 the next
  // is due at 45. This just raises the flag, and psx_rewind_poll takes the image at its next
  // usable point.
  if (s_rw.last_capture_frame < 0 || (int64_t)s_rw.frame - s_rw.last_capture_frame >= interval) s_rw.capture_due = true;
}

// One call does either a restore or a capture. A restore that fails returns with the ring and
// tables unchanged.
void psx_rewind_poll(CPUState* cpu, uint32_t hint_pc) {
  if (!running()) return;
  const PsxSaveStateHooks& h = hooks();
  if (s_rw.load_pending) {
    // Cleared before the checks, so a failed restore is not tried again at every poll.
    s_rw.load_pending = false;
    close_overlay();
    if (!cpu) return;
    if (h.hle_scheduler && !h.hle_scheduler()) {
      std::fprintf(stderr, "tarvel: rewind load needs HLE scheduler\n");
      return;
    }
    size_t size = 0;
    // The image still belongs to the ring: it is not freed here and is used before
    // rbe_snap_ring_drop_after changes the ring.
    const void* image = rbe_snap_ring_peek(s_rw.ring, s_rw.load_tick, &size);
    if (!image) return;
    // All or nothing, with the PC checked before anything is applied.
    if (!load_image(static_cast<const uint8_t*>(image), size, s_rw.bios_checksum, s_rw.entry_pc, cpu, true, nullptr, 0))
      return;
    const uint32_t tick = s_rw.load_tick;
    rbe_snap_ring_drop_after(s_rw.ring, tick);
    uint32_t kept = 0;
    // Removes the same ticks from the tables as were dropped from the ring. kept never passes i,
    // so copying in place overwrites no unread entry. With ticks 15, 30, 45, 60 and a restore of
    // 30, two entries stay and the selection becomes 1.
    for (uint32_t i = 0; i < s_rw.count; i++) {
      if (tick_at(i) > tick) continue;
      if (kept != i) {
        tick_at(kept) = tick_at(i);
        std::memcpy(&thumb_at(kept), &thumb_at(i), sizeof(ThumbEntry));
      }
      kept++;
    }
    s_rw.count = kept;
    s_rw.selection = kept ? (int)kept - 1 : 0;
    overlay_note_rewind_changed();
    // Counting goes on from the restored tick, so new images follow the kept ones in order: after
    // tick 30 with interval 15, the next is due at 45.
    s_rw.frame = tick;
    s_rw.last_capture_frame = tick;
    s_rw.capture_due = false;
    if (h.resync_cycles) h.resync_cycles(cpu);
    if (h.resync_interrupts) h.resync_interrupts();
    if (h.cdrom_accelerate) h.cdrom_accelerate();
    if (h.frontend_loaded) h.frontend_loaded();
    push_toast("Rewind loaded", 1200);
    if (h.resume_at) h.resume_at(cpu->pc);
    return;
  }
  if (!s_rw.capture_due || s_rw.open || netplay() || !cpu) return;
  const uint32_t resume_pc = choose_resume_pc(cpu, hint_pc);
  if (resume_pc == 0 || (h.resume_safe_at && !h.resume_safe_at(resume_pc))) return;  // retried at the next poll
  CPUState copy = *cpu;
  copy.pc = resume_pc;
  uint8_t* image = nullptr;
  size_t size = 0;
  // A failure here or in the store below leaves capture_due set, so the next poll tries again. The
  // tables change only after the ring has accepted the image, which keeps them from listing one it
  // does not hold.
  if (!boot_state_save_buffer_raw(&copy, s_rw.bios_checksum, s_rw.entry_pc, &image, &size)) return;
  const uint32_t tick = s_rw.frame;
  if (!rbe_snap_ring_store(s_rw.ring, tick, image, size)) return;  // the ring released the image
  // Thumbnail and tables: replace an entry of the same tick, else append
  // (dropping the oldest when full).
  uint32_t at = s_rw.count;
  for (uint32_t i = 0; i < s_rw.count; i++)
    if (tick_at(i) == tick) at = i;
  if (at == s_rw.count) {
    // With depth 50 and first = 0, first becomes 1 and count 49; the new entry is then number 49,
    // at (1 + 49) % 50 = 0, the place just given up.
    if (s_rw.count == s_rw.table_depth) {  // the oldest entry's place takes the new one
      s_rw.first = slot_of(1);
      s_rw.count--;
    }
    at = s_rw.count++;
  }
  tick_at(at) = tick;
  thumb_at(at).tick = tick;
  grab_thumbnail(thumb_at(at).pixels, 0);
  s_rw.selection = (int)at;
  overlay_note_rewind_changed();
  s_rw.last_capture_frame = s_rw.frame;
  s_rw.capture_due = false;
}

// =============================================================================
// [SECTION] Overlay and navigation
// =============================================================================

int psx_rewind_toggle(void) {
  // Returns 1 when the strip was opened or closed and 0 when refused, with a toast giving the
  // reason.
  if (!running()) {
    push_toast("Rewind is off \xE2\x80\x94 enable it in Settings", 1800);
    return 0;
  }
  if (netplay()) {
    push_toast("Rewind off during netplay", 1500);
    return 0;
  }
  if (s_rw.open) {
    close_overlay();
    return 1;
  }
  s_rw.open = true;
  s_rw.slide_dir = 1;
  s_rw.slide_start = 0;
  for (bool& h : s_rw.held) h = true;  // inputs already held act only after a release
  s_rw.repeat_dir = 0;
  select(s_rw.count ? (int)s_rw.count - 1 : 0);
  push_toast(s_rw.count ? "Rewind" : "Rewind (no snaps yet)", 1200);
  return 1;
}

// Takes the current button levels and finds the presses itself. At most one action runs per call,
// with cancel before accept, accept before left and left before right.
void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint32_t now_ms) {
  if (!s_rw.open) return;
  const bool now[4] = {left != 0, right != 0, accept != 0, cancel != 0};
  bool pressed[4];
  // Has to run before held is overwritten below, or no press would be seen.
  for (int i = 0; i < 4; i++) pressed[i] = now[i] && !s_rw.held[i];
  for (int i = 0; i < 4; i++) s_rw.held[i] = now[i];
  if (pressed[3]) {
    close_overlay();
  } else if (pressed[2]) {
    psx_rewind_accept();
  } else if (pressed[0]) {
    move_clamped(-1);
    s_rw.repeat_dir = -1;
    // A direction pressed at 1,000 ms moves at once, again from 1,280 ms, and then 70 ms after
    // each repeat.
    s_rw.next_repeat = now_ms + kFirstRepeatMs;
  } else if (pressed[1]) {
    move_clamped(1);
    s_rw.repeat_dir = 1;
    s_rw.next_repeat = now_ms + kFirstRepeatMs;
  } else if ((s_rw.repeat_dir < 0 && now[0]) || (s_rw.repeat_dir > 0 && now[1])) {
    // The signed difference stays right when the millisecond counter wraps: with now 0xFFFFFFF0
    // and the repeat at 0x10 it is -32, so the move waits.
    if ((int32_t)(now_ms - s_rw.next_repeat) >= 0) {
      move_clamped(s_rw.repeat_dir);
      s_rw.next_repeat = now_ms + kRepeatMs;
    }
  } else if (!now[0] && !now[1]) {
    s_rw.repeat_dir = 0;
  }
}

void psx_rewind_present_tick(uint32_t now_ms) {
  if (s_rw.slide_dir == 0) return;
  // The animation is timed from the first presented frame after opening or closing, so a delay
  // before that frame does not shorten it.
  if (s_rw.slide_start == 0) s_rw.slide_start = now_ms ? now_ms : 1;
  double t = (double)(now_ms - s_rw.slide_start) / kSlideMs;
  if (t > 1) t = 1;
  if (t < 0) t = 0;
  if (s_rw.slide_dir > 0) {
    // Fast at first, then slowing: halfway, at 90 ms, the strip is 0.75 out; when closing, the
    // same moment gives 0.25.
    s_rw.slide = (float)(1 - (1 - t) * (1 - t));
    if (s_rw.slide >= 0.999f) {
      s_rw.slide = 1;
      s_rw.slide_dir = 0;
      s_rw.slide_start = 0;
    }
  } else {
    s_rw.slide = (float)((1 - t) * (1 - t));
    if (s_rw.slide <= 0.001f) {
      s_rw.slide = 0;
      s_rw.slide_dir = 0;
      s_rw.slide_start = 0;
    }
  }
}

int psx_rewind_is_open(void) { return s_rw.open ? 1 : 0; }
float psx_rewind_slide(void) { return s_rw.slide; }
// Stays 1 after closing until the slide has run out, so the host keeps drawing the end of the
// animation.
int psx_rewind_needs_present(void) { return s_rw.open || s_rw.slide_dir != 0 || s_rw.slide > 0.01f ? 1 : 0; }
void psx_rewind_cancel(void) { close_overlay(); }

void psx_rewind_accept(void) {
  if (!s_rw.open || s_rw.count == 0) return;
  // Stores the tick, not the index, because the tick is the key the ring finds the image by. The
  // restore itself waits for psx_rewind_poll.
  s_rw.load_tick = tick_at((uint32_t)s_rw.selection);
  s_rw.load_pending = true;
  close_overlay();
}

void psx_rewind_move(int step) { move_clamped(step); }

uint32_t psx_rewind_depth(void) { return (uint32_t)s_rw.depth; }
uint32_t psx_rewind_interval(void) { return (uint32_t)s_rw.interval; }
uint32_t psx_rewind_fmv_interval(void) { return (uint32_t)s_rw.fmv_interval; }
uint32_t psx_rewind_count(void) { return s_rw.count; }
int psx_rewind_selection(void) { return s_rw.selection; }
// Index 0 is the oldest entry. The bounds test also guards slot_of, since count is 0 whenever the
// tables are absent.
uint32_t psx_rewind_tick_at(uint32_t index) { return index < s_rw.count ? tick_at(index) : 0; }
const uint32_t* psx_rewind_thumb_at(uint32_t index) { return index < s_rw.count ? thumb_at(index).pixels : nullptr; }

// The tables count at their full allocated size, used or not, and the images at the size the ring
// reports. At depth 50 the tables alone make 50 x 49,160 = 2,458,000 bytes.
size_t psx_rewind_resident_bytes(void) {
  size_t bytes = (size_t)s_rw.table_depth * (sizeof(ThumbEntry) + sizeof(uint32_t));
  if (!s_rw.ring) return bytes;
  for (uint32_t i = 0; i < s_rw.count; i++) {
    size_t size = 0;
    if (rbe_snap_ring_peek(s_rw.ring, tick_at(i), &size)) bytes += size;
  }
  return bytes;
}

}  // extern "C"
