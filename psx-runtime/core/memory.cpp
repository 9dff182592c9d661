// The memory bus: guest RAM (2 MiB, mirrored), scratchpad, BIOS ROM, cache
// control and the two mod windows; the address decode of every guest load and
// store, the store bookkeeping for code coherence, the hooked accessors that
// generated code and the interpreter call, and memory_init with the BIOS load.
// The I/O window is in mmio.cpp, the charged loads in memory_timing.cpp.
//
// Sections:
//   [STATE]     storage, counters and the hook table
//   [DECODE]    raw loads and stores by width
//   [STORES]    RAM store bookkeeping and this game's store filters
//   [HOOKED]    accessors with the verification and data-shard hooks
//   [MODS]      mod window allocators
//   [LIFECYCLE] memory_init, reset, getters
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/memory_internal.h"

// ===========================================================================
// [STATE]
// ===========================================================================

namespace {

// Each region is its own array so that an access reaching past one can only
// be a fault of the decode (AddressSanitizer sees it), never a quiet read of
// the neighbour: accesses that straddle a region's end wrap inside it.
alignas(64) uint8_t s_ram[PSX_RAM_SIZE];
alignas(64) uint8_t s_scratchpad[PSX_SCRATCHPAD_SIZE];
alignas(64) uint8_t s_bios_rom[PSX_BIOS_ROM_SIZE];
alignas(64) uint8_t s_mod_memory[PSX_MOD_WINDOW_SIZE];
alignas(64) uint8_t s_mod_gpu_dma_memory[PSX_MOD_WINDOW_SIZE];

MemoryBusHooks default_hooks() {
  MemoryBusHooks h{};
  // The root counters are part of this library; every other device is
  // registered by its owner.
  h.timers_read = timers_read;
  h.timers_write = timers_write;
  return h;
}

struct BusState {
  uint32_t* sr;  // COP0 status register of the CPU context, or null
  uint32_t bios_checksum;
  uint32_t bios_crc32;
  int ls_op_active;        // a recorded access is in progress
  int game_filters_armed;  // this game's store filters act
  int evcb_protect;        // PSX_DRUV_CARD_EVCB_PROTECT, -1 unresolved
};

BusState s_bus = {nullptr, 0, 0, 0, 0, -1};

// The store value filter (memory_set_store_value_filter); null: disarmed.
struct StoreValueFilter {
  PsxStoreValueFilter fn;
  int count;
  uint32_t pcs[PSX_STORE_VALUE_FILTER_PCS];  // low 29 bits
};
StoreValueFilter s_value_filter;
MemoryBusHooks s_hooks = default_hooks();

constexpr uint32_t kRamMask = PSX_RAM_SIZE - 1;
constexpr uint32_t kScratchMask = PSX_SCRATCHPAD_SIZE - 1;
constexpr uint32_t kBiosMask = PSX_BIOS_ROM_SIZE - 1;
constexpr uint32_t kCacheCtrlAddress = 0xFFFE0130u;
constexpr uint32_t kSrIsolateCache = 1u << 16;

}  // namespace

extern "C" {
uint8_t* g_psx_ram = s_ram;
int32_t g_psx_load_delay = -1;
uint32_t mem_ctrl[16];
uint32_t ram_size_reg;
uint32_t cache_ctrl;
uint32_t mod_memory_used;
uint32_t mod_gpu_dma_memory_used;
uint64_t g_guest_store_count;
uint64_t g_mmio_access_count;
int32_t g_shadow_mmio_watch;
int64_t g_shadow_mmio_hits;
uint64_t g_vblank_ack_count;
D44Record g_d44_ring[PSX_D44_RING_SIZE];
uint64_t g_d44_seq;
}

extern "C" void memory_bus_set_hooks(const MemoryBusHooks* hooks) {
  s_hooks = hooks ? *hooks : default_hooks();
}

extern "C" MemoryBusHooks* memory_bus_hooks(void) { return &s_hooks; }

namespace {

inline bool in_exception() { return s_hooks.in_exception && s_hooks.in_exception() != 0; }
inline int32_t dma_depth() { return s_hooks.dma_exec_depth ? *s_hooks.dma_exec_depth : 0; }
inline bool read_watch_active() {
  return s_hooks.ram_read_watch_active && *s_hooks.ram_read_watch_active;
}
inline bool cache_isolated() { return s_bus.sr && (*s_bus.sr & kSrIsolateCache); }

// Little-endian access with wrap inside a power-of-two region.
inline uint32_t region_read32(const uint8_t* base, uint32_t mask, uint32_t off) {
  uint32_t v;
  off &= mask;
  if (PSX_LIKELY(off <= mask - 3)) {
    std::memcpy(&v, base + off, 4);
    return v;
  }
  return base[off] | (uint32_t)base[(off + 1) & mask] << 8 |
         (uint32_t)base[(off + 2) & mask] << 16 | (uint32_t)base[(off + 3) & mask] << 24;
}

inline uint16_t region_read16(const uint8_t* base, uint32_t mask, uint32_t off) {
  uint16_t v;
  off &= mask;
  if (PSX_LIKELY(off <= mask - 1)) {
    std::memcpy(&v, base + off, 2);
    return v;
  }
  return (uint16_t)(base[off] | base[(off + 1) & mask] << 8);
}

template <uint32_t W>
inline void region_write(uint8_t* base, uint32_t mask, uint32_t off, uint32_t v) {
  off &= mask;
  if (PSX_LIKELY(off <= mask + 1 - W)) {
    std::memcpy(base + off, &v, W);  // little-endian host
    return;
  }
  for (uint32_t i = 0; i < W; i++) base[(off + i) & mask] = (uint8_t)(v >> (8 * i));
}

// Mod windows: the byte at which an access of w bytes at a lands when the
// used part of one of the windows holds all of it, else null.  The decode
// tries them first above RAM (the callers handle RAM, cache control, KSEG2).
inline uint8_t* mod_window_at(uint32_t a, uint32_t p, uint32_t w) {
  uint32_t lo24 = a & 0xFFFFFFu;
  if (lo24 >= 0xF00000u) {
    uint32_t o = lo24 - 0xF00000u;
    if (o + w <= mod_gpu_dma_memory_used) return s_mod_gpu_dma_memory + o;
  }
  if (p >= 0x1F000000u) {
    uint32_t o = p - 0x1F000000u;
    if (o < PSX_MOD_WINDOW_SIZE && o + w <= mod_memory_used) return s_mod_memory + o;
  }
  return nullptr;
}

inline uint32_t window_read(const uint8_t* at, uint32_t w) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < w; i++) v |= (uint32_t)at[i] << (8 * i);
  return v;
}

inline void window_write(uint8_t* at, uint32_t v, uint32_t w) {
  for (uint32_t i = 0; i < w; i++) at[i] = (uint8_t)(v >> (8 * i));
}

inline bool is_expansion1(uint32_t a) { return (a & 0x1F800000u) == 0x1F000000u; }
inline bool is_scratchpad(uint32_t a) { return (a & 0x1FFFFC00u) == 0x1F800000u; }
inline bool is_io(uint32_t p) { return p >= 0x1F801000u && p <= 0x1F803FFFu; }
inline bool is_bios(uint32_t a) { return (a & 0x1FF80000u) == 0x1FC00000u; }

// The decode above RAM for loads of width w (4, 2 or 1).
uint32_t read_upper(uint32_t a, uint32_t w) {
  uint32_t p = a & 0x1FFFFFFFu;
  if (uint8_t* at = mod_window_at(a, p, w)) return window_read(at, w);
  if (is_expansion1(a)) return w == 4 ? 0xFFFFFFFFu : w == 2 ? 0xFFFFu : 0xFFu;
  if (is_scratchpad(a)) {
    uint32_t off = p & kScratchMask;
    return w == 4   ? region_read32(s_scratchpad, kScratchMask, off)
           : w == 2 ? region_read16(s_scratchpad, kScratchMask, off)
                    : s_scratchpad[off];
  }
  if (is_io(p)) return w == 4 ? mmio_read32(p) : w == 2 ? mmio_read16(p) : mmio_read8(p);
  if (is_bios(a)) {
    uint32_t off = p & kBiosMask;
    return w == 4   ? region_read32(s_bios_rom, kBiosMask, off)
           : w == 2 ? region_read16(s_bios_rom, kBiosMask, off)
                    : s_bios_rom[off];
  }
  return 0;
}

template <uint32_t w>
void write_upper(uint32_t a, uint32_t v) {
  uint32_t p = a & 0x1FFFFFFFu;
  if (uint8_t* at = mod_window_at(a, p, w)) {
    window_write(at, v, w);
    return;
  }
  if (is_expansion1(a)) return;
  if (is_scratchpad(a)) {
    region_write<w>(s_scratchpad, kScratchMask, p & kScratchMask, v);
    return;
  }
  if (is_io(p)) {
    if (w == 4)
      mmio_write32(p, v);
    else if (w == 2)
      mmio_write16(p, (uint16_t)v);
    else
      mmio_write8(p, (uint8_t)v);
  }
  // BIOS ROM and unmapped addresses: dropped.
}

// ===========================================================================
// [STORES]
// ===========================================================================

inline bool page_bit(const uint32_t* bitmap, uint32_t page) {
  return (bitmap[page >> 5] >> (page & 31)) & 1u;
}

// Whether the memory-card data watch has anything to do at a store: it acts
// only while armed where the controller port says so.
inline bool card_watch_acts() {
  return s_hooks.card_data_writes_check != nullptr &&
         (s_hooks.card_data_watch_armed == nullptr || *s_hooks.card_data_watch_armed);
}

// Bookkeeping of a RAM store of w bytes of v at offset o, then the store:
// every case.
template <uint32_t w>
__attribute__((noinline)) void ram_store_full(uint32_t o, uint32_t v) {
  if constexpr (w > 1) {
    if (PSX_UNLIKELY(o > kRamMask + 1 - w)) {
      // Runs past the end of RAM and wraps to its start (the kernel area):
      // each byte gets the bookkeeping of the offset it lands on.
      for (uint32_t i = 0; i < w; i++) ram_store_full<1>((o + i) & kRamMask, (v >> (8 * i)) & 0xFFu);
      return;
    }
  }
  if (PSX_UNLIKELY(s_hooks.parity_trace_note_write != nullptr)) {
    uint32_t pc = g_debug_last_store_pc;
    if (dma_depth() > 0 && s_hooks.dma_initiator_pc && *s_hooks.dma_initiator_pc != 0)
      pc = *s_hooks.dma_initiator_pc;
    s_hooks.parity_trace_note_write(o, w, pc);
  }
  if (PSX_UNLIKELY(card_watch_acts())) s_hooks.card_data_writes_check(o, v, w);
  uint32_t page = o >> 12;
  if (o <= 0xFFFFu) {
    // Kernel area: compiled kernel code there may be stale now.
    uint32_t bit = 1u << page;
    if (!(dirty_ram_bitmap[0] & bit)) {
      dirty_ram_bitmap[0] |= bit;
      g_dirty_ram_code_gen++;
    }
    if (kbless_enabled > 0 && o - s_kb_lo < s_kb_span) dirty_ram_kbless_invalidate_at(o);
  }
  // A store into translated code voids the dispatcher's cached verdicts.
  if (PSX_UNLIKELY(dirty_ram_is_code_word(o) | dirty_ram_is_code_word((o + w - 1) & kRamMask)))
    dirty_ram_code_verdicts_void();
  if (text_ref_image != nullptr && o >= text_ref_lo && o + w <= text_ref_hi) {
    uint32_t ref = 0;
    std::memcpy(&ref, text_ref_image + (o - text_ref_lo), w);
    uint32_t keep = w == 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1;
    if (((ref ^ v) & keep) != 0) text_modified_bitmap[o >> 17] |= 1u << (page & 31);
  }
  if (PSX_UNLIKELY(page_bit(g_dirty_ram_exec_page_bitmap, page))) {
    std::memset(&g_dirty_ram_exec_pc_bitmap[page * 32], 0, 128);
    std::memset(&g_dirty_ram_dispatch_pc_bitmap[page * 32], 0, 128);
    g_dirty_ram_exec_page_bitmap[page >> 5] &= ~(1u << (page & 31));
  }
  if (PSX_UNLIKELY(page_bit(overlay_watch_bitmap, page))) {
    overlay_page_gen[page]++;
    if (s_hooks.overlay_loader_note_code_write) s_hooks.overlay_loader_note_code_write();
    if (s_hooks.overlay_loader_active_write_check) s_hooks.overlay_loader_active_write_check(o, w);
  }
  region_write<w>(s_ram, kRamMask, o, v);
}

// Whether a RAM store of w bytes at o takes the common path: no parity
// trace, above the kernel area, in a page neither executed from nor
// watched, not wrapping at the end of RAM.
template <uint32_t w>
inline bool ram_store_common(uint32_t o) {
  const uint32_t page = o >> 12;
  const uint32_t page_bits = g_dirty_ram_exec_page_bitmap[page >> 5] | overlay_watch_bitmap[page >> 5];
  return !(o <= 0xFFFFu || o > kRamMask + 1 - w || ((page_bits >> (page & 31)) & 1u) != 0 ||
           s_hooks.parity_trace_note_write != nullptr);
}

// The bookkeeping the common path still needs after the card watch (the
// cached code verdicts, the text-modified map), then the store.
template <uint32_t w>
inline void ram_store_common_tail(uint32_t o, uint32_t v) {
  // One code word holds the store unless it crosses a word boundary.
  const bool code = (o & 3u) + w <= 4u ? dirty_ram_is_code_word(o)
                                       : dirty_ram_is_code_word(o) | dirty_ram_is_code_word(o + w - 1);
  if (PSX_UNLIKELY(code)) dirty_ram_code_verdicts_void_inline();
  if (text_ref_image != nullptr && o >= text_ref_lo && o + w <= text_ref_hi) {
    uint32_t ref = 0;
    std::memcpy(&ref, text_ref_image + (o - text_ref_lo), w);
    uint32_t keep = w == 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1;
    if (((ref ^ v) & keep) != 0) text_modified_bitmap[o >> 17] |= 1u << ((o >> 12) & 31);
  }
  std::memcpy(s_ram + o, &v, w);  // little-endian host; o + w is inside RAM
}

// A RAM store: one early test for the common case before the bookkeeping
// that case still needs. The memory-card data watch, installed with the
// controller port, sees every store on this path too while it acts, in the
// same place of the order as on the full one.
template <uint32_t w>
inline void ram_store(uint32_t o, uint32_t v) {
  if (PSX_UNLIKELY(!ram_store_common<w>(o))) {
    ram_store_full<w>(o, v);
    return;
  }
  if (card_watch_acts()) s_hooks.card_data_writes_check(o, v, w);
  ram_store_common_tail<w>(o, v);
}

// A RAM store with nothing to call on the way: the common path with no
// value filter and no card watch acting. Answers false, having done
// nothing, when the store must take the way through ram_store.
template <uint32_t w>
inline bool ram_store_quiet(uint32_t o, uint32_t v) {
  if (PSX_UNLIKELY(s_value_filter.fn != nullptr || !ram_store_common<w>(o) || card_watch_acts())) return false;
  ram_store_common_tail<w>(o, v);
  return true;
}

// This game's store filters, keyed by the PC of the store instruction.  They
// keep the BIOS and the game from clobbering boot scratch words after the
// game has started, and (behind a switch) a fired memory-card event block.
enum FilterKind : uint8_t { kDrop, kCardEvcb };
struct StoreFilter {
  uint32_t pc;
  uint32_t off_lo, off_hi;  // RAM offsets, inclusive
  FilterKind kind;
};
constexpr StoreFilter kStoreFilters[] = {
    {0xBFC10A00u, 0, 15, kDrop}, {0x80012434u, 0, 0, kDrop}, {0x800125ACu, 0, 0, kDrop},
    {0xBFC04E90u, 0, 0, kDrop},  {0xBFC04EF0u, 0, 0, kDrop}, {0xBFC05164u, 0, 0, kDrop},
    {0xBFC0D634u, 0, 0, kDrop},  {0xBFC3EEB4u, 0, 0, kDrop}, {0xBFC405E4u, 0, 0, kDrop},
    {0xBFC40788u, 0, 0, kDrop},  {0xBFC41C50u, 0, 0, kDrop}, {0xBFC117E4u, 4, 0x1FFFF7u, kCardEvcb},
};

bool evcb_protect_enabled() {
  if (s_bus.evcb_protect < 0) {
    const char* v = std::getenv("PSX_DRUV_CARD_EVCB_PROTECT");
    s_bus.evcb_protect = (v && v[0] == '1') ? 1 : 0;
  }
  return s_bus.evcb_protect != 0;
}

inline uint32_t ram_word(uint32_t o) { return region_read32(s_ram, kRamMask, o); }

bool card_evcb_fired(uint32_t o) {
  if (ram_word(o) != 0x4000u || ram_word(o - 4) != 0xF0000011u || ram_word(o + 8) != 0x2000u)
    return false;
  switch (ram_word(o + 4)) {
    case 0x4:
    case 0x100:
    case 0x200:
    case 0x2000:
    case 0x8000:
      return true;
    default:
      return false;
  }
}

// Only reached while a filter is armed: a handful of PCs to compare.
__attribute__((noinline)) uint32_t filter_store_value(uint32_t a, uint32_t v) {
  const uint32_t pc = g_debug_last_store_pc & 0x1FFFFFFFu;
  for (int i = 0; i < s_value_filter.count; i++)
    if (s_value_filter.pcs[i] == pc) return s_value_filter.fn(a, v);
  return v;
}

bool store_filtered(uint32_t o, uint32_t v) {
  uint32_t pc = g_debug_last_store_pc;
  for (const StoreFilter& f : kStoreFilters) {
    if (f.pc != pc || o < f.off_lo || o > f.off_hi) continue;
    if (!fntrace_is_game_started()) return false;
    if (f.kind == kDrop) return true;
    return v == 0x2000u && evcb_protect_enabled() && card_evcb_fired(o);
  }
  return false;
}

void d44_note(uint32_t old_value, uint32_t new_value) {
  D44Record& r = g_d44_ring[g_d44_seq & (PSX_D44_RING_SIZE - 1)];
  r.seq = g_d44_seq;
  r.new_value = new_value;
  r.old_value = old_value;
  r.store_pc = g_debug_last_store_pc;
  r.dma_depth = dma_depth();
  r.dma_channel = s_hooks.dma_cur_ch ? (uint32_t)*s_hooks.dma_cur_ch : 0xFFFFFFFFu;
  r.dma_madr = s_hooks.dma_cur_madr ? *s_hooks.dma_cur_madr : 0;
  r.dma_bcr = s_hooks.dma_cur_bcr ? *s_hooks.dma_cur_bcr : 0;
  r.frame = s_hooks.frame_count ? s_hooks.frame_count() : 0;
  g_d44_seq++;
}

}  // namespace

// ===========================================================================
// [DECODE]
// ===========================================================================

extern "C" uint32_t psx_read_word_raw(uint32_t a) {
  if (PSX_UNLIKELY(a == kCacheCtrlAddress)) return cache_ctrl;
  if (PSX_UNLIKELY(a >= 0xC0000000u)) return 0;
  if (PSX_LIKELY((a & 0x1FFFFFFFu) < 0x800000u)) {
    uint32_t o = a & kRamMask;
    uint32_t v = region_read32(s_ram, kRamMask, o);
    if (PSX_UNLIKELY(read_watch_active()) && s_hooks.ram_read_watch) s_hooks.ram_read_watch(o, v);
    return v;
  }
  return read_upper(a, 4);
}

extern "C" uint16_t psx_read_half_raw(uint32_t a) {
  if (PSX_UNLIKELY(a >= 0xC0000000u)) return 0;
  if (PSX_LIKELY((a & 0x1FFFFFFFu) < 0x800000u))
    return region_read16(s_ram, kRamMask, a & kRamMask);
  return (uint16_t)read_upper(a, 2);
}

// Bytes have no raw form of their own; this is the byte decode.
static uint8_t read_byte_decode(uint32_t a) {
  if (PSX_UNLIKELY(a >= 0xC0000000u)) return 0;
  if (PSX_LIKELY((a & 0x1FFFFFFFu) < 0x800000u)) return s_ram[a & kRamMask];
  return (uint8_t)read_upper(a, 1);
}

namespace {

// The RAM stores that have something to call on the way: value filters,
// this game's store filters, the D44 note, the card watch and every store
// off the common path. Out of line, so that the quiet stores save no
// registers.
__attribute__((noinline)) void ram_store_word_armed(uint32_t a, uint32_t v) {
  uint32_t o = a & kRamMask;
  if (PSX_UNLIKELY(s_value_filter.fn != nullptr)) v = filter_store_value(a, v);
  if (PSX_UNLIKELY(s_bus.game_filters_armed) && store_filtered(o, v)) return;
  if (PSX_UNLIKELY(o == PSX_D44_RAM_OFFSET)) d44_note(ram_word(o), v);
  ram_store<4>(o, v);
}

template <uint32_t w>
__attribute__((noinline)) void ram_store_narrow_armed(uint32_t a, uint32_t v) {
  if (PSX_UNLIKELY(s_value_filter.fn != nullptr)) v = filter_store_value(a, v) & ((1u << (8 * w)) - 1);
  ram_store<w>(a & kRamMask, v);
}

}  // namespace

extern "C" void psx_write_word_raw(uint32_t a, uint32_t v) {
  g_guest_store_count++;
  if (PSX_UNLIKELY(a == kCacheCtrlAddress)) {
    cache_ctrl = v;
    return;
  }
  if (PSX_UNLIKELY(a >= 0xC0000000u)) return;
  if (PSX_UNLIKELY(cache_isolated())) return;
  if (PSX_LIKELY((a & 0x1FFFFFFFu) < 0x800000u)) {
    const uint32_t o = a & kRamMask;
    if (PSX_LIKELY(!s_bus.game_filters_armed && o != PSX_D44_RAM_OFFSET) && ram_store_quiet<4>(o, v)) return;
    ram_store_word_armed(a, v);
    return;
  }
  write_upper<4>(a, v);
}

extern "C" void psx_write_half_raw(uint32_t a, uint16_t v) {
  g_guest_store_count++;
  if (PSX_UNLIKELY(cache_isolated())) return;
  if (PSX_UNLIKELY(a >= 0xC0000000u)) return;
  if (PSX_LIKELY((a & 0x1FFFFFFFu) < 0x800000u)) {
    if (PSX_LIKELY(ram_store_quiet<2>(a & kRamMask, v))) return;
    ram_store_narrow_armed<2>(a, v);
    return;
  }
  write_upper<2>(a, v);
}

extern "C" void psx_write_byte_raw(uint32_t a, uint8_t v) {
  g_guest_store_count++;
  if (PSX_UNLIKELY(cache_isolated())) return;
  if (PSX_UNLIKELY(a >= 0xC0000000u)) return;
  if (PSX_LIKELY((a & 0x1FFFFFFFu) < 0x800000u)) {
    if (PSX_LIKELY(ram_store_quiet<1>(a & kRamMask, v))) return;
    ram_store_narrow_armed<1>(a, v);
    return;
  }
  write_upper<1>(a, v);
}

// ===========================================================================
// [HOOKED]
// ===========================================================================

namespace {

inline bool ls_recording_now() {
  return g_ls_mode == 1 && !s_bus.ls_op_active &&
         (s_hooks.ls_suppress_record == nullptr || *s_hooks.ls_suppress_record == 0) &&
         dma_depth() <= 0;
}

template <typename Raw>
uint32_t hooked_read(uint32_t a, uint32_t w, Raw raw) {
  if (PSX_UNLIKELY(g_ls_mode == 2) && s_hooks.ls_read_hook) return s_hooks.ls_read_hook(a, w, 0);
  if (PSX_UNLIKELY(g_ds_recording) && w != 1 && dma_depth() == 0 && !in_exception() &&
      s_hooks.ds_note_read)
    s_hooks.ds_note_read(a, w);
  if (PSX_UNLIKELY(ls_recording_now())) {
    s_bus.ls_op_active = 1;
    uint32_t v = raw(a);
    s_bus.ls_op_active = 0;
    if (!in_exception() && s_hooks.ls_read_hook) s_hooks.ls_read_hook(a, w, v);
    return v;
  }
  return raw(a);
}

template <typename Raw>
void hooked_write(uint32_t a, uint32_t w, uint32_t v, Raw raw) {
  if (PSX_UNLIKELY(s_hooks.overlay_flush_pending_cycles != nullptr))
    s_hooks.overlay_flush_pending_cycles();
  if (PSX_UNLIKELY(g_ls_mode == 2) && s_hooks.ls_write_hook) {
    s_hooks.ls_write_hook(a, w, v);
    return;
  }
  if (PSX_UNLIKELY(g_ds_recording) && w != 1) {
    if (dma_depth() > 0) {
      if (s_hooks.ds_note_dma_write) s_hooks.ds_note_dma_write();
    } else if (!in_exception() && s_hooks.ds_note_write) {
      s_hooks.ds_note_write(a, w);
    }
  }
  if (PSX_UNLIKELY(ls_recording_now())) {
    if (!in_exception() && s_hooks.ls_write_hook) s_hooks.ls_write_hook(a, w, v);
    s_bus.ls_op_active = 1;
    raw(a, v);
    s_bus.ls_op_active = 0;
    return;
  }
  raw(a, v);
}

}  // namespace

extern "C" uint32_t psx_read_word(uint32_t a) {
  return hooked_read(a, 4, [](uint32_t x) { return psx_read_word_raw(x); });
}
extern "C" uint16_t psx_read_half(uint32_t a) {
  return (uint16_t)hooked_read(a, 2, [](uint32_t x) { return (uint32_t)psx_read_half_raw(x); });
}
extern "C" uint8_t psx_read_byte(uint32_t a) {
  return (uint8_t)hooked_read(a, 1, [](uint32_t x) { return (uint32_t)read_byte_decode(x); });
}
extern "C" void psx_write_word(uint32_t a, uint32_t v) {
  hooked_write(a, 4, v, [](uint32_t x, uint32_t y) { psx_write_word_raw(x, y); });
}
extern "C" void psx_write_half(uint32_t a, uint16_t v) {
  hooked_write(a, 2, v, [](uint32_t x, uint32_t y) { psx_write_half_raw(x, (uint16_t)y); });
}
extern "C" void psx_write_byte(uint32_t a, uint8_t v) {
  hooked_write(a, 1, v, [](uint32_t x, uint32_t y) { psx_write_byte_raw(x, (uint8_t)y); });
}

extern "C" void psx_cpu_state_init(CPUState* ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->read_word = psx_read_word;
  ctx->write_word = psx_write_word;
  ctx->read_half = psx_read_half;
  ctx->write_half = psx_write_half;
  ctx->read_byte = psx_read_byte;
  ctx->write_byte = psx_write_byte;
  ctx->ld_pending_reg = PSX_REG_NONE;
  ctx->ld_last_retired = PSX_REG_NONE;
  // The GTE backing starts in its canonical form, the one every register
  // write and every state load leaves: LZCR holds the leading count of LZCS
  // (0 -> 32). A read of LZCR answers 32 either way; a raw 0 here would only
  // make the live machine's state image differ from a loaded copy of it.
  ctx->gte_data[31] = 32;
}

extern "C" uint32_t psx_guest_read_word(uint32_t a) { return psx_read_word(a); }
extern "C" uint16_t psx_guest_read_half(uint32_t a) { return psx_read_half(a); }
extern "C" uint8_t psx_guest_read_byte(uint32_t a) { return psx_read_byte(a); }

// ===========================================================================
// [MODS]
// ===========================================================================

namespace {

// Bump allocation that never frees; 0 is the answer to every refusal.
uint32_t window_alloc(uint8_t* base, uint32_t* used, uint32_t len, uint32_t align) {
  if (align == 0) align = 1;
  if (len == 0 || align > 4096u || (align & (align - 1)) != 0) return UINT32_MAX;
  uint64_t start = ((uint64_t)*used + align - 1) & ~(uint64_t)(align - 1);
  if (start + len > PSX_MOD_WINDOW_SIZE) return UINT32_MAX;
  std::memset(base + start, 0, len);
  *used = (uint32_t)(start + len);
  return (uint32_t)start;
}

}  // namespace

extern "C" uint32_t psx_mod_memory_alloc(uint32_t len, uint32_t align) {
  uint32_t start = window_alloc(s_mod_memory, &mod_memory_used, len, align);
  return start == UINT32_MAX ? 0 : 0x9F000000u | start;
}

extern "C" uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t len, uint32_t align) {
  uint32_t start = window_alloc(s_mod_gpu_dma_memory, &mod_gpu_dma_memory_used, len, align);
  return start == UINT32_MAX ? 0 : 0x80F00000u + start;
}

extern "C" uint32_t psx_mod_gpu_dma_resolve_address(uint32_t a) {
  uint32_t x = a & 0xFFFFFCu;
  if (x >= 0xF00000u && x - 0xF00000u + 4 <= mod_gpu_dma_memory_used) return x;
  return a & 0x1FFFFCu;
}

// ===========================================================================
// [LIFECYCLE]
// ===========================================================================

namespace {

// What memory_init clears before it loads the ROM; memory_reset as well.
void clear_ram_and_bus_registers() {
  std::memset(s_ram, 0, sizeof s_ram);
  std::memset(s_scratchpad, 0, sizeof s_scratchpad);
  std::memset(mem_ctrl, 0, sizeof mem_ctrl);
  ram_size_reg = 0;
  i_stat = 0;
  i_mask = 0;
  dirty_ram_bitmaps_reset_for_init();
}

}  // namespace

extern "C" int memory_init(const char* bios_path) {
  clear_ram_and_bus_registers();

  // Read into a buffer of our own so that a bad file leaves the ROM intact.
  static uint8_t image[PSX_BIOS_ROM_SIZE];
  std::FILE* f = bios_path ? std::fopen(bios_path, "rb") : nullptr;
  if (f == nullptr) {
    std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", bios_path ? bios_path : "(null)");
    return MEMORY_INIT_CANNOT_OPEN;
  }
  size_t got = std::fread(image, 1, sizeof image, f);
  std::fclose(f);
  if (got < sizeof image) {
    std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", bios_path, got,
                 (int)PSX_BIOS_ROM_SIZE);
    return MEMORY_INIT_SHORT_FILE;
  }
  std::memcpy(s_bios_rom, image, sizeof s_bios_rom);
  uint32_t sum = 0;
  for (uint32_t off = 0; off < PSX_BIOS_ROM_SIZE; off += 4)
    sum += region_read32(s_bios_rom, kBiosMask, off);
  s_bus.bios_checksum = sum;
  s_bus.bios_crc32 = crc32_compute(s_bios_rom, sizeof s_bios_rom);
  return MEMORY_INIT_OK;
}

extern "C" void memory_reset(void) {
  clear_ram_and_bus_registers();
  std::memset(s_bios_rom, 0, sizeof s_bios_rom);
  cache_ctrl = 0;
  std::memset(s_mod_memory, 0, sizeof s_mod_memory);
  std::memset(s_mod_gpu_dma_memory, 0, sizeof s_mod_gpu_dma_memory);
  mod_memory_used = 0;
  mod_gpu_dma_memory_used = 0;
  g_guest_store_count = 0;
  g_mmio_access_count = 0;
  g_shadow_mmio_watch = 0;
  g_shadow_mmio_hits = 0;
  g_vblank_ack_count = 0;
  std::memset(g_d44_ring, 0, sizeof g_d44_ring);
  g_d44_seq = 0;
  s_bus = BusState{nullptr, 0, 0, 0, 0, -1};
  memory_imask_trace_reset();
  memory_switches_reset();
}

extern "C" uint8_t* memory_get_ram_ptr(void) { return s_ram; }
extern "C" uint8_t* memory_get_scratchpad_ptr(void) { return s_scratchpad; }
extern "C" const uint8_t* memory_get_bios_rom_ptr(void) { return s_bios_rom; }
extern "C" uint32_t memory_get_bios_checksum(void) { return s_bus.bios_checksum; }
extern "C" uint32_t memory_get_bios_crc32(void) { return s_bus.bios_crc32; }
extern "C" void memory_set_sr_ptr(uint32_t* sr) { s_bus.sr = sr; }
extern "C" uint32_t memory_get_sr(void) { return s_bus.sr ? *s_bus.sr : 0; }
extern "C" void memory_clear_low_boot_scratch(void) { std::memset(s_ram, 0, 16); }
extern "C" void memory_set_game_store_filters(int armed) { s_bus.game_filters_armed = armed != 0; }

extern "C" void memory_set_store_value_filter(const uint32_t* pcs, int count, PsxStoreValueFilter filter) {
  s_value_filter = StoreValueFilter{};
  if (!filter || !pcs || count <= 0) return;
  for (int i = 0; i < count && s_value_filter.count < PSX_STORE_VALUE_FILTER_PCS; i++)
    s_value_filter.pcs[s_value_filter.count++] = pcs[i] & 0x1FFFFFFFu;
  s_value_filter.fn = filter;
}
extern "C" int memory_game_store_filters_armed(void) { return s_bus.game_filters_armed; }

extern "C" void memory_switches_reset(void) {
  s_bus.evcb_protect = -1;
  memory_timing_switches_reset();
}
