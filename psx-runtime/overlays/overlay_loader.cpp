// The overlay loader's own state and switches: start-up
// (overlay_loader_init and the environment options it reads), the shard
// callback table, the native-block list, the range-dispatch probe, the
// interrupt-check policy switches, the last-message buffer and the
// watched-code generation the memory bus advances.
//
// [SECTION] State
// [SECTION] Messages and generations
// [SECTION] Callback table
// [SECTION] Start-up
// [SECTION] Switches
// [SECTION] Installation and reset
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/overlays/overlay_internal.h"
#include "psx-runtime/overlays/overlay_shard_entries.h"

// Holds the overlay loader's shared state in g_loader and gives the rest of the runtime plain C
// functions to set and read it. Start-up clears the lookup tables, stores the cache paths, fills
// the callback table, scans the cache, then applies the environment options and marks the loader
// active last. Two generation counters guard the lazy-miss table: advancing one makes older
// entries stop matching without touching them. reset_all puts everything back to the start-up
// values, after which overlay_loader_init has to run again before the callback table is usable.
int32_t g_native_bad_entry = 0;

namespace overlay {

// ---- [SECTION] State ----------------------------------------------------------

namespace {

// Value initialization zeroes every field, so only the non-zero defaults are listed. Static
// start-up and reset_all both take their state from here, so a new field with a non-zero default
// belongs in this function.
LoaderState start_state() {
  LoaderState s{};
  s.native_exec = 1;
  s.cps_probe_ci = -2;
  s.cps_probe_nrange = -1;
  s.cps_probe_matched = -1;
  s.cps_probe_outcome = -1;
  s.lazy_watched_code_gen = 1;
  s.lazy_loader_gen = 1;
  s.irq_last_check_cycle = -1;
  return s;
}

// Blank until fill_callbacks runs. Its address is handed out by overlay_loader_callbacks, so the
// table is refilled in place and never replaced by another object.
OverlayCallbacks s_callbacks;
OverlayPgxpHooks s_pgxp_hooks;

}  // namespace

LoaderState g_loader = start_state();
LazyMissEntry g_lazy_miss[kLazyMissEntries];
RangeCacheEntry g_range_cache[kRangeCacheEntries];

// ---- [SECTION] Messages and generations ---------------------------------------

void loader_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Output that is too long is cut and still terminated. One message is kept: each call overwrites
  // the last, so no argument may point into last_msg itself.
  std::vsnprintf(g_loader.last_msg, sizeof g_loader.last_msg, format, args);
  va_end(args);
}

// A zeroed lazy-miss entry never matches, since no generation is ever 0.
void lazy_loader_gen_advance() {
  // On a wrap the counter restarts at 1, a value that very old entries may still carry. Clearing
  // the table first keeps those entries from matching again.
  if (++g_loader.lazy_loader_gen == 0) {
    std::memset(g_lazy_miss, 0, sizeof g_lazy_miss);
    g_loader.lazy_loader_gen = 1;
  }
}

// ---- [SECTION] Callback table -------------------------------------------------

namespace {

// A slot whose runtime function takes or returns integers of the same width
// with another signedness, or a register number as a byte, holds the
// function itself under the slot's type.
template <class Slot, class Fn>
Slot as_slot(Fn fn) {
  // The double cast changes only the pointer's type and adds no conversion code. It therefore
  // depends on both signatures passing their values in the same registers, and a function
  // returning a narrower integer needs a wrapper instead.
  return reinterpret_cast<Slot>(reinterpret_cast<void (*)(void)>(fn));
}

// Slots whose runtime function returns a narrower integer than the slot's:
// the shard reads the whole 32-bit register, so the value is widened here.
int32_t shard_ws_backdrop_x(int32_t x) { return psx_ws_backdrop_x((int16_t)x); }
// The x86-64 calling convention does not promise the upper bits of a narrower return value, so the
// conversion in this return statement is what defines all 32 bits.
uint32_t shard_cyc_load_half_slow(CPUState* ctx, uint32_t address, int32_t rt, uint32_t mask) {
  return psx_cyc_load_half_slow(ctx, address, (uint32_t)rt, mask);
}
uint32_t shard_cyc_load_byte(CPUState* ctx, uint32_t address, int32_t rt, uint32_t mask) {
  return psx_cyc_load_byte(ctx, address, (uint32_t)rt, mask);
}

void fill_callbacks() {
  s_pgxp_hooks = OverlayPgxpHooks{psx_pgxp_load, psx_pgxp_store, psx_pgxp_alu, psx_pgxp_muldiv, psx_pgxp_cop2};
  OverlayCallbacks& c = s_callbacks;
  // Starting from a blank table leaves any slot not assigned below at null, also when the table is
  // filled a second time.
  c = OverlayCallbacks{};
  c.overlay_dispatch_call_probed = overlay_dispatch_call_probed;
  c.overlay_ci_wrapper = overlay_ci_wrapper;
  c.overlay_ci_at_wrapper = overlay_ci_at_wrapper;
  c.psx_advance_cycles = overlay_shard_advance_cycles;
  c.gte_execute = gte_execute;
  c.psx_syscall = psx_syscall;
  c.psx_unknown_dispatch = psx_unknown_dispatch;
  c.empty_slot = nullptr;
  c.psx_restore_state_escape = psx_restore_state_escape;
  // These three slots carry addresses, not values, so a shard reading through them sees the
  // current state of the runtime's variables.
  c.g_psx_call_bail = &g_psx_call_bail;
  c.g_psx_bail_first = &g_psx_bail_first;
  c.g_psx_bail_resolved = &g_psx_bail_resolved;
  c.psx_ws_backdrop_x = shard_ws_backdrop_x;
  c.psx_ws_x_margin = psx_ws_x_margin;
  c.psx_ws_sprite_tag = psx_ws_sprite_tag;
  c.psx_ws_backdrop_value = psx_ws_backdrop_value;
  c.psx_native_bad_entry = psx_native_bad_entry;
  c.psx_cyc_load_word_slow = as_slot<decltype(c.psx_cyc_load_word_slow)>(psx_cyc_load_word_slow);
  c.psx_cyc_load_half_slow = shard_cyc_load_half_slow;
  c.psx_cyc_load_byte = shard_cyc_load_byte;
  c.psx_cyc_lwc2_read = psx_cyc_lwc2_read;
  c.psx_icache_fetch_fn = psx_icache_fetch_fn;
  c.psx_muldiv_set = psx_muldiv_set;
  c.psx_muldiv_stall = psx_muldiv_stall;
  c.psx_mult_latency_s = psx_mult_latency_s;
  c.psx_mult_latency_u = psx_mult_latency_u;
  c.psx_gte_stall = psx_gte_stall;
  c.psx_gte_read = as_slot<decltype(c.psx_gte_read)>(psx_gte_read);
  c.psx_slice_block_impl = psx_slice_block_impl;
  c.gte_read_data = as_slot<decltype(c.gte_read_data)>(gte_read_data);
  c.gte_read_ctrl = as_slot<decltype(c.gte_read_ctrl)>(gte_read_ctrl);
  c.gte_write_data = as_slot<decltype(c.gte_write_data)>(gte_write_data);
  c.gte_write_ctrl = as_slot<decltype(c.gte_write_ctrl)>(gte_write_ctrl);
  c.psx_rfe_mark_escape = psx_rfe_mark_escape;
  c.psx_ws_player_x_bound = psx_ws_player_x_bound;
  c.gte_precision_store_word = as_slot<decltype(c.gte_precision_store_word)>(gte_precision_store_word);
  c.psx_ws_depth_bound = as_slot<decltype(c.psx_ws_depth_bound)>(psx_ws_depth_bound);
  c.psx_ws_plane_nx = psx_ws_plane_nx;
  c.psx_ws_xclip_bound = psx_ws_xclip_bound;
  c.psx_ws_cull_keep_result = psx_ws_cull_keep_result;
  c.psx_ws_aspect_cone_result = psx_ws_aspect_cone_result;
  c.psx_ws_angle_widen = psx_ws_angle_widen;
  c.psx_game_text_native_ok = psx_game_text_native_ok;
  // The hook table has static storage, so this pointer stays good for as long as the program runs.
  c.pgxp = &s_pgxp_hooks;
}

// ---- [SECTION] Start-up -------------------------------------------------------

// A flag option is on when set, non-empty and not beginning with "0".
bool env_flag(const char* name) {
  // Only the first character counts: "1", "yes" and even "no" switch an option on, while "0" and
  // "0x1" leave it off.
  const char* v = std::getenv(name);
  return v && v[0] && v[0] != '0';
}

// A set, non-empty value, or null.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  // Unlike env_flag, a value of "0" is returned, because for a numeric option zero is an answer
  // and not an absence.
  return v && v[0] ? v : nullptr;
}

// Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10. Text
// without a number gives 0.
uint32_t env_number(const char* value) { return (uint32_t)std::strtoul(value, nullptr, 0); }

void copy_text(char* out, size_t size, const char* in) { std::snprintf(out, size, "%s", in ? in : ""); }

bool is_block_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

// Numbers separated by runs of spaces, tabs and commas; a token reading as 0
// (or as no number) is skipped, trailing characters of a token are ignored.
// Returns the entries added.
int32_t seed_native_block(const char* value) {
  int32_t added = 0;
  const char* p = value;
  while (*p) {
    while (*p && is_block_separator(*p)) p++;
    if (!*p) break;
    // The end of the number is not taken from strtoul; the loop at the bottom skips to the next
    // separator. With an empty list, "0x80012000,0x80012000 0" adds one entry: the repeat leaves
    // the count at 1 and the zero is skipped.
    const uint32_t address = (uint32_t)std::strtoul(p, nullptr, 0);
    if (address != 0) {
      const int32_t before = g_loader.native_block_n;
      // A duplicate returns the unchanged count and a full list returns -1, so neither is greater
      // than before and neither is counted.
      if (overlay_loader_native_block_add(address) > before) added++;
    }
    while (*p && !is_block_separator(*p)) p++;
  }
  return added;
}

void read_environment_options() {
  if (const char* v = env_value("PSX_NATIVE_BLOCK")) {
    const int32_t n = seed_native_block(v);
    loader_log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", n, n == 1 ? "y" : "ies", v);
  }
  if (env_flag("PSX_OVERLAY_NATIVE_OFF")) {
    g_loader.native_exec = 0;
    loader_log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
  }
  // Full suppression wins over the rate limit. If both were applied, the second call would replace
  // the limit of 0 with the requested rate.
  const bool suppress = env_flag("PSX_OVERLAY_IRQ_SUPPRESS");
  if (suppress) {
    overlay_loader_set_irq_suppress(1, 0);
    loader_log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
  }
  if (const char* v = env_value("PSX_OVERLAY_IRQ_RATELIMIT"); v && !suppress) {
    const uint32_t n = env_number(v);
    // A limit of 0 is what full suppression passes, so a zero or unreadable number is raised to 1
    // to keep the two settings apart.
    overlay_loader_set_irq_suppress(1, n == 0 ? 1 : n);
    loader_log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", g_loader.irq_ratelimit);
  }
  if (const char* v = env_value("PSX_OVERLAY_IRQ_BUDGET")) {
    g_loader.irq_budget_cycles = env_number(v);
    g_loader.irq_last_check_cycle = -1;
    loader_log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)",
               g_loader.irq_budget_cycles);
  }
  if (env_flag("PSX_OVERLAY_IRQ_NO_CDROM")) {
    g_loader.irq_suppress_cdrom_only = 1;
    loader_log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
  }
  if (env_flag("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
    g_loader.irq_defer_cdrom = 1;
    loader_log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
  }
  if (env_flag("PSX_OVERLAY_IRQ_POST_PUMP")) {
    g_loader.irq_post_dispatch_pump = 1;
    g_loader.irq_last_check_cycle = -1;
    loader_log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
  }
  if (env_flag("PSX_OVERLAY_DIFF")) {
    g_loader.diff_mode = 1;
    loader_log("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
  }
  // The address only narrows the diff. It does not set diff_mode, which PSX_OVERLAY_DIFF does
  // above.
  if (const char* v = env_value("PSX_OVERLAY_DIFF_ADDR")) {
    g_loader.diff_addr = env_number(v);
    loader_log("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", g_loader.diff_addr);
  }
}

}  // namespace

}  // namespace overlay

using namespace overlay;

extern "C" void overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_hash) {
  g_loader.native_hot_enabled = env_flag("PSX_RUNTIME_PERF_DIAG") ? 1 : 0;
  range_page_index_clear();
  // Index 0 is a real candidate, the first one registered, so an empty cache entry must hold -1.
  for (RangeCacheEntry& e : g_range_cache) e.cand = -1;
  copy_text(g_loader.cache_dir, sizeof g_loader.cache_dir, cache_root);
  copy_text(g_loader.game_id, sizeof g_loader.game_id, game_id);
  g_loader.config_hash = config_hash;
  g_loader.cache_root_canonical = 0;
  ds_init(cache_root, game_id);
  // The table is complete before the two steps below that scan the cache and load the BIOS shards,
  // as are the directory, game id and configuration hash.
  fill_callbacks();
  scan_cache_dir();
  load_bios_resident_shards();
  const char* warm = std::getenv("PSX_OVERLAY_IMAGE_WARM");
  // Warming is on by default: only a value starting with 0, N or n disables it, and an unset or
  // empty variable does not.
  g_warm.disabled = warm && (warm[0] == '0' || warm[0] == 'N' || warm[0] == 'n');
  // Sets the earliest warm time five seconds from now on the monotonic clock. Both g_warm fields
  // are written before image_warm_start is called.
  g_warm.earliest_ms = plat_mono_ms() + 5000;
  image_warm_start();
  // Options come after the scan, so a message from one of them replaces whatever the scan logged.
  // They mostly switch things on; an option left unset does not undo an earlier setting, which
  // takes reset_all.
  read_environment_options();
  g_loader.active = 1;
}

extern "C" const OverlayCallbacks* overlay_loader_callbacks(void) { return &s_callbacks; }

extern "C" const char* overlay_loader_arch_abi(void) { return "linux-x64"; }

// Advancing the generation retires lazy misses recorded against the previous code contents. The
// wrap is handled as in lazy_loader_gen_advance.
extern "C" void overlay_loader_note_code_write(void) {
  if (++g_loader.lazy_watched_code_gen == 0) {
    std::memset(g_lazy_miss, 0, sizeof g_lazy_miss);
    g_loader.lazy_watched_code_gen = 1;
  }
}

// ---- [SECTION] Switches -------------------------------------------------------

extern "C" int32_t overlay_loader_set_native_exec(int32_t on) { return g_loader.native_exec = on ? 1 : 0; }
extern "C" int32_t overlay_loader_get_native_exec(void) { return g_loader.native_exec; }

extern "C" uint32_t overlay_loader_native_inprogress(void) { return g_loader.native_inprogress; }
extern "C" uint32_t overlay_loader_get_inprogress(void) { return g_loader.native_inprogress; }

// Returns the number of entries after the call, or -1 when a new address finds the list full.
// Addresses are stored in phys form, so whoever compares against the list must convert first.
extern "C" int32_t overlay_loader_native_block_add(uint32_t address) {
  const uint32_t p = phys(address);
  // The search precedes the capacity check, so adding an address already listed succeeds even when
  // the list is full.
  for (int32_t i = 0; i < g_loader.native_block_n; i++)
    if (g_loader.native_block[i] == p) return g_loader.native_block_n;
  if (g_loader.native_block_n >= kNativeBlockCapacity) return -1;
  g_loader.native_block[g_loader.native_block_n++] = p;
  return g_loader.native_block_n;
}

extern "C" void overlay_loader_native_block_clear(void) {
  g_loader.native_block_n = 0;
  g_loader.native_block_hits = 0;
}

// The result is the total, not the number copied: with 5 entries and a capacity of 3, three are
// written and 5 is returned. A null buffer simply asks for the size.
extern "C" int32_t overlay_loader_native_block_list(uint32_t* out, int32_t capacity) {
  if (out && capacity > 0) {
    const int32_t n = capacity < g_loader.native_block_n ? capacity : g_loader.native_block_n;
    std::memcpy(out, g_loader.native_block, (size_t)n * sizeof *out);
  }
  return g_loader.native_block_n;
}

extern "C" uint64_t overlay_loader_native_block_hits(void) { return g_loader.native_block_hits; }

// Arms the probe for a new address and discards the previous results. The negative values must
// stay the same as in start_state, so that a fresh probe and a re-armed one read alike.
extern "C" void overlay_loader_cps_probe_set(uint32_t address) {
  g_loader.cps_probe_pc = phys(address);
  g_loader.cps_probe_count = 0;
  g_loader.cps_probe_found = 0;
  g_loader.cps_probe_ncand_inrange = 0;
  g_loader.cps_probe_ci = -2;
  g_loader.cps_probe_nrange = -1;
  g_loader.cps_probe_matched = -1;
  g_loader.cps_probe_outcome = -1;
}

extern "C" void overlay_loader_cps_probe_get(uint32_t* pc, uint64_t* count, uint32_t* found, int32_t* ci,
                                             int32_t* nrange, int32_t* matched, int32_t* outcome,
                                             uint32_t* ncand_inrange) {
  if (pc) *pc = g_loader.cps_probe_pc;
  if (count) *count = g_loader.cps_probe_count;
  if (found) *found = g_loader.cps_probe_found;
  if (ci) *ci = g_loader.cps_probe_ci;
  if (nrange) *nrange = g_loader.cps_probe_nrange;
  if (matched) *matched = g_loader.cps_probe_matched;
  if (outcome) *outcome = g_loader.cps_probe_outcome;
  if (ncand_inrange) *ncand_inrange = (uint32_t)g_loader.cps_probe_ncand_inrange;
}

extern "C" int32_t overlay_loader_set_load_freeze(int32_t freeze) { return g_loader.load_freeze = freeze ? 1 : 0; }
extern "C" int32_t overlay_loader_load_frozen(void) { return g_loader.load_freeze; }

// Points at the live buffer, so the text changes with the next logged message; copy it to keep it.
extern "C" const char* overlay_loader_last_msg(void) { return g_loader.last_msg; }

// Every call restarts both counters, even one that repeats the current setting, so read the
// suppressed total beforehand if it matters.
extern "C" int32_t overlay_loader_set_irq_suppress(int32_t on, uint32_t rate_limit) {
  g_loader.suppress_irq = on ? 1 : 0;
  g_loader.irq_ratelimit = rate_limit;
  g_loader.irq_callcount = 0;
  g_loader.irq_suppressed = 0;
  return g_loader.suppress_irq;
}

extern "C" void overlay_loader_get_irq_suppress(int32_t* on, uint32_t* rate_limit, uint64_t* suppressed) {
  if (on) *on = g_loader.suppress_irq;
  if (rate_limit) *rate_limit = g_loader.irq_ratelimit;
  if (suppressed) *suppressed = g_loader.irq_suppressed;
}

extern "C" void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* supp, uint64_t* none, uint64_t* sr,
                                                uint64_t* deliv, uint64_t* enter) {
  if (unit) *unit = g_loader.ci_skip_unit;
  if (supp) *supp = g_loader.ci_skip_supp;
  if (none) *none = g_loader.ci_skip_none;
  if (sr) *sr = g_loader.ci_skip_sr;
  if (deliv) *deliv = g_loader.ci_skip_deliv;
  if (enter) *enter = g_loader.ci_enter;
}

extern "C" int32_t overlay_loader_call_unit_depth(void) { return g_call_unit_depth; }

extern "C" int32_t overlay_unit_defer_enabled(void) {
  // The variable is read once, on the first call, and the answer is kept for the life of the
  // process. Later changes to the environment and reset_all have no effect on it.
  static const int32_t enabled = [] {
    const char* v = std::getenv("PSX_OVERLAY_UNIT_DEFER");
    return v && (v[0] == '0' || v[0] == 'n' || v[0] == 'N') ? 0 : 1;
  }();
  return enabled;
}

// Shards reach this through their callback table. The owner and pc describe the latest bad entry
// only, while the count accumulates until reset_all.
extern "C" void psx_native_bad_entry(CPUState*, uint32_t owner, uint32_t pc) {
  g_native_bad_entry = 1;
  g_loader.bad_entry_owner = owner;
  g_loader.bad_entry_pc = pc;
  g_loader.bad_entry_count++;
}

extern "C" void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* count) {
  if (owner) *owner = g_loader.bad_entry_owner;
  if (pc) *pc = g_loader.bad_entry_pc;
  if (count) *count = g_loader.bad_entry_count;
}

// ---- [SECTION] Installation and reset -----------------------------------------

void overlay::reset_all() {
  // This also clears active, the native-block list and the last message, and returns both
  // generations to 1.
  g_loader = start_state();
  g_native_bad_entry = 0;
  // Needed because the generations have just restarted at 1: entries written during an earlier
  // generation 1 would otherwise match again.
  std::memset(g_lazy_miss, 0, sizeof g_lazy_miss);
  // Cached candidate indexes would refer to registrations that registry_reset drops below.
  for (RangeCacheEntry& e : g_range_cache) e = RangeCacheEntry{0, 0, -1};
  // A shard still holding the table's address sees null slots from here until overlay_loader_init
  // fills them again.
  s_callbacks = OverlayCallbacks{};
  registry_reset();
  cache_index_reset();
  bind_reset();
  warm_reset();
  dispatch_reset();
}
