// CD-ROM warm routes and the post-load boost. A warm route is a per-game list
// of Setloc targets visited in a known order while loading: once armed by its
// arm LBA and entered at its first entry, data reads run at the route's rate
// but wait for the game to take each sector. The boost caps the drive's
// outstanding delays for 180 vblanks after a state is loaded.
//
// [SECTION] Routes
// [SECTION] Following a route
// [SECTION] Post-load boost
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/cdrom/cdrom_internal.h"

namespace cdrom {

namespace {

constexpr int kMaxRoutes = 16;
constexpr int kMaxRouteEntries = 64;
constexpr int32_t kBoostVblanks = 180;
constexpr int32_t kDelayCap = 4096;

// Entries past count are zeroed at registration and take no part in matching, since the next index
// is checked against count first.
struct Route {
  int32_t arm_lba;
  int32_t lbas[kMaxRouteEntries];
  int32_t count;  // 1..64
  int32_t rate;   // sectors per frame, 1..4096
};

// Routes, counters and following state live together, but clear_following resets just the
// following part. At most one of armed and active is set by warm_route_setloc: arming clears
// active, and entering a route clears armed.
struct Warm {
  Route routes[kMaxRoutes];
  int32_t count;
  uint8_t configured;
  int32_t enabled;
  uint8_t armed;
  int32_t armed_lba;
  uint8_t active;
  int32_t active_index;
  // Index of the entry expected next; it equals the route's count once the last entry has been
  // visited.
  int32_t next;
  int32_t last_lba;
  uint64_t matches, mismatches, sectors, consumer_waits, consumer_wait_cycles;
};

Warm s_warm;
int32_t s_boost_vblanks;

void clear_following() {
  s_warm.armed = 0;
  s_warm.armed_lba = -1;
  s_warm.active = 0;
  s_warm.active_index = -1;
  s_warm.next = 0;
  s_warm.last_lba = -1;
}

// Guards lookups by active_index. A restored image may carry an index below kMaxRoutes that is
// still beyond the routes registered in this run.
bool index_valid() { return s_warm.active_index >= 0 && s_warm.active_index < s_warm.count; }

}  // namespace

// ---- [SECTION] Routes ---------------------------------------------------------------

void warm_reset() {
  // This drops the registered routes and counters as well, so routes have to be registered after a
  // reset.
  s_warm = Warm{};
  clear_following();
  s_boost_vblanks = 0;
}

// ---- [SECTION] Following a route ------------------------------------------------------

void warm_route_setloc(int32_t lba) {
  if (!s_warm.configured || !s_warm.enabled) return;
  // The arm test comes before the following test, so an arm LBA seen in the middle of a route
  // starts over without counting a mismatch. Several routes may share an arm LBA; which one is
  // followed is decided later, by the first entry.
  for (int i = 0; i < s_warm.count; i++) {
    if (s_warm.routes[i].arm_lba != lba) continue;
    s_warm.armed = 1;
    s_warm.armed_lba = lba;
    s_warm.active = 0;
    s_warm.active_index = -1;
    s_warm.next = 0;
    s_warm.last_lba = lba;
    return;
  }
  if (s_warm.active) {
    // A repeated Setloc to the current target neither advances nor breaks the route.
    if (lba == s_warm.last_lba) return;
    // The bound on next is tested before lbas is read. After the last entry, next equals count, so
    // a different target that is not an arm LBA falls through and ends the route.
    if (index_valid() && s_warm.next < s_warm.routes[s_warm.active_index].count &&
        lba == s_warm.routes[s_warm.active_index].lbas[s_warm.next]) {
      s_warm.next++;
      s_warm.last_lba = lba;
      return;
    }
    clear_following();
    s_warm.mismatches++;
    return;
  }
  if (!s_warm.armed) return;
  for (int i = 0; i < s_warm.count; i++) {
    const Route& r = s_warm.routes[i];
    // Among routes with the same arm LBA and first entry, the one registered first wins.
    if (r.arm_lba != s_warm.armed_lba || r.lbas[0] != lba) continue;
    s_warm.armed = 0;
    s_warm.armed_lba = -1;
    s_warm.active = 1;
    s_warm.active_index = i;
    // Entry 0 was matched by this very Setloc, so entry 1 is expected next.
    s_warm.next = 1;
    s_warm.last_lba = lba;
    s_warm.matches++;
    return;
  }
  // An armed route gets one chance: a target that is no route's first entry disarms it, and the
  // arm LBA must be seen again.
  s_warm.armed = 0;
  s_warm.armed_lba = -1;
  s_warm.mismatches++;
}

// Returns 0 when no route is being followed. If a restored state is active but its index names no
// registered route, 32 sectors per frame is used instead of reading an unregistered slot.
int32_t warm_route_rate() {
  if (!s_warm.active) return 0;
  return index_valid() ? s_warm.routes[s_warm.active_index].rate : 32;
}

void warm_route_consumer_wait(uint32_t cycles) {
  s_warm.consumer_waits++;
  s_warm.consumer_wait_cycles += cycles;
}

void warm_route_sector_delivered() {
  if (s_warm.active) s_warm.sectors++;
}

// ---- [SECTION] Post-load boost ----------------------------------------------------------

namespace {

// Caps the scheduled second response, the data read's delay and the flag's
// presentation at kDelayCap cycles from now.
void apply_caps(bool log) {
  const uint64_t t = now();
  // Delays are shortened here and not lengthened. Because due is known to exceed t at this point,
  // the unsigned subtraction below cannot wrap; the log saturates it at 0x7FFFFFFF to fit an int.
  if (s_cd.pending.active && s_cd.pending.due > t + kDelayCap) {
    if (log)
      std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", s_cd.pending.cmd,
                   (int)(s_cd.pending.due - t > 0x7FFFFFFF ? 0x7FFFFFFF : s_cd.pending.due - t), kDelayCap);
    s_cd.pending.due = t + kDelayCap;
  }
  // Reads for which xa_active() holds keep their own timing. The delay and the deadline are
  // changed together so that both describe the same moment.
  if (s_cd.reading && !xa_active() && s_cd.read_delay > kDelayCap) {
    if (log) std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", s_cd.read_delay, kDelayCap);
    s_cd.read_delay = kDelayCap;
    s_cd.sector_deadline = t + kDelayCap;
  }
  if (s_cd.irq_present_due > t + kDelayCap) s_cd.irq_present_due = t + kDelayCap;
}

}  // namespace

}  // namespace cdrom

using namespace cdrom;

extern "C" {

void cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, uint32_t count, int32_t rate) {
  // A rejected route leaves the table and the following state untouched, and the caller gets no
  // result to tell it so.
  if (s_warm.count >= kMaxRoutes || count < 1 || count > kMaxRouteEntries || arm_lba < 0 || !lbas) return;
  Route& r = s_warm.routes[s_warm.count++];
  r.arm_lba = arm_lba;
  std::memset(r.lbas, 0, sizeof r.lbas);
  std::memcpy(r.lbas, lbas, count * sizeof(int32_t));
  r.count = (int32_t)count;
  // The rate is clamped to 1..4096, so 0 becomes 1 and 5000 becomes 4096.
  r.rate = rate < 1 ? 1 : (rate > 4096 ? 4096 : rate);
  s_warm.configured = 1;
  // Registering a route switches following back on, even after cdrom_warm_route_set_enabled(0),
  // and forgets any progress in a route.
  s_warm.enabled = 1;
  clear_following();
}

int cdrom_warm_route_set_enabled(int enabled) {
  s_warm.enabled = enabled ? 1 : 0;
  // After being disabled and enabled again, a route has to be armed afresh.
  if (!enabled) clear_following();
  return s_warm.enabled;
}

void cdrom_warm_route_stats_json(char* buffer, uint32_t size) {
  if (!buffer || size == 0) return;
  // While a route is followed its details are reported; otherwise those of the first registered
  // route are. With no routes, or an active index that is not valid, r stays null and the fields
  // fall back to -1 or 0.
  const Route* r = nullptr;
  if (s_warm.active && index_valid())
    r = &s_warm.routes[s_warm.active_index];
  else if (!s_warm.active && s_warm.count > 0)
    r = &s_warm.routes[0];
  // The text is a list of JSON members without enclosing braces, to be placed inside the caller's
  // object. snprintf cuts it off if the buffer is too small, but still terminates it.
  std::snprintf(buffer, size,
                "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
                "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%llu,"
                "\"mismatches\":%llu,\"sectors\":%llu,\"consumer_waits\":%llu,\"consumer_wait_cycles\":%llu",
                s_warm.configured, s_warm.enabled, s_warm.armed, s_warm.active, s_warm.count,
                s_warm.active ? s_warm.active_index : -1, r ? r->arm_lba : -1, r ? r->count : 0, s_warm.next,
                r ? r->rate : 0, (unsigned long long)s_warm.matches, (unsigned long long)s_warm.mismatches,
                (unsigned long long)s_warm.sectors, (unsigned long long)s_warm.consumer_waits,
                (unsigned long long)s_warm.consumer_wait_cycles);
}

void cdrom_accelerate_after_savestate(void) {
  s_boost_vblanks = kBoostVblanks;
  // Setting the variable to any value prints the "armed" line; a value starting with '1' also logs
  // the delays clamped now. The caps are applied at once in both cases, not first at the next
  // vblank.
  const char* probe = std::getenv("PSX_POST_LOAD_PROBE");
  if (!probe) {
    apply_caps(false);
    return;
  }
  cdrom_apply_savestate_delay_caps(probe[0] == '1');
  std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", kBoostVblanks, kDelayCap);
}

void cdrom_apply_savestate_delay_caps(int log) { apply_caps(log != 0); }

void cdrom_savestate_boost_vblank(void) {
  if (s_boost_vblanks <= 0) return;
  // The caps are applied again at each vblank of the boost, because delays scheduled since the
  // last one may exceed the cap.
  apply_caps(false);
  s_boost_vblanks--;
}

// Reports 1 while the boost is running and the drive still holds the game up: a second response
// not yet due, or a read that is not XA.
int cdrom_savestate_cd_wait_active(void) {
  if (s_boost_vblanks <= 0) return 0;
  if (s_cd.pending.active && s_cd.pending.due > now()) return 1;
  return s_cd.reading && !xa_active() ? 1 : 0;
}

int32_t cdrom_savestate_boost_vblanks_remaining(void) { return s_boost_vblanks; }

// ---- The warm-route following state and the accelerated wait in state images ----

namespace {
// Stores the value low byte first whatever the host's byte order, so 0x01020304 becomes 04 03 02
// 01. The shift is done on the unsigned value to avoid shifting a negative number.
void put_i32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)((uint32_t)v >> (8 * i));
}
int32_t get_i32(const uint8_t* p) {
  return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}
}  // namespace

uint32_t cdrom_extra_snapshot_bytes(void) { return CDROM_EXTRA_SNAPSHOT_BYTES; }

// The caller provides CDROM_EXTRA_SNAPSHOT_BYTES bytes. Routes, the enabled flag and the counters
// are not written; active_index therefore has meaning only if the same routes are registered in
// the same order on restore. Zeroing first gives the unused bytes 6 and 7 a fixed value.
void cdrom_extra_snapshot_write(uint8_t* b) {
  if (!b) return;
  std::memset(b, 0, CDROM_EXTRA_SNAPSHOT_BYTES);
  put_i32(b, 1);  // layout version
  b[4] = s_warm.armed;
  b[5] = s_warm.active;
  put_i32(b + 8, s_warm.armed_lba);
  put_i32(b + 12, s_warm.active_index);
  put_i32(b + 16, s_warm.next);
  put_i32(b + 20, s_warm.last_lba);
  put_i32(b + 24, s_cd.accel_block_accum);
  std::memcpy(b + 28, s_keep.cd_pending_vol, 4);
  std::memcpy(b + 32, s_keep.cd_decode_vol, 4);
}

int cdrom_extra_snapshot_read(const uint8_t* b, uint32_t length) {
  // Null with length 0 stands for an image without this block: following starts clean and the call
  // succeeds, leaving the volumes alone.
  if (!b) {
    if (length != 0) return 0;
    clear_following();
    s_cd.accel_block_accum = 0;
    return 1;
  }
  // All checks come before the first assignment, so a refused block leaves the current state as it
  // was. The length is compared first, which keeps the later reads inside the block.
  if (length != CDROM_EXTRA_SNAPSHOT_BYTES || get_i32(b) != 1 || b[4] > 1 || b[5] > 1) return 0;
  const int32_t index = get_i32(b + 12), next = get_i32(b + 16), accum = get_i32(b + 24);
  // A next of 64 is accepted because it marks a full-length route whose last entry has been
  // visited.
  if (index < -1 || index >= kMaxRoutes || next < 0 || next > kMaxRouteEntries || accum < 0) return 0;
  s_warm.armed = b[4];
  s_warm.active = b[5];
  s_warm.armed_lba = get_i32(b + 8);
  s_warm.active_index = index;
  s_warm.next = next;
  s_warm.last_lba = get_i32(b + 20);
  s_cd.accel_block_accum = accum;
  std::memcpy(s_keep.cd_pending_vol, b + 28, 4);
  std::memcpy(s_keep.cd_decode_vol, b + 32, 4);
  // The restored decode volumes have to be handed on after the copy above; the pending ones are
  // just stored.
  cdrom_audio_set_volume(s_keep.cd_decode_vol[0], s_keep.cd_decode_vol[1], s_keep.cd_decode_vol[2],
                         s_keep.cd_decode_vol[3]);
  return 1;
}

}  // extern "C"
