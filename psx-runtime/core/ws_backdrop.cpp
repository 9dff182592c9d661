// The interpreter's and native overlays' side of the widescreen backdrop and
// sprite tags: the configured backdrop x sites, the recognition of the
// game's background-scroll bound computation by the code around an
// instruction (cached per PC), and the forwarding of values to the engine in
// the GPU library through its hook table (ws_sites.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "interp.h"
#include "memory_internal.h"
#include "ws_sites.h"

namespace {

constexpr uint32_t kPhys = 0x1FFFFFFFu;
constexpr int32_t kMaxSites = 16;

uint32_t s_sites[kMaxSites];
int32_t s_site_count = 0;

// One scanned PC: its kind (0 none, 1 lower bound, 2 upper bound) and the
// bound's magnitude, valid while code generation and word are unchanged.
struct BackdropCacheEntry {
  uint32_t pc = 0, code_gen = 0, word = 0;
  int8_t kind = 0;
  int16_t magnitude = 0;
};
BackdropCacheEntry s_cache[8192];
uint32_t s_window[258];

// Raised by the interpreter before it asks for a bound: the interpreter
// records the ring entry itself, with the registers it knows.
int32_t g_ws_bd_from_interp = 0;

const PsxWsEngineHooks& engine() { return *psx_ws_engine_hooks(); }

// The game's background-scroll bounds (this game's code): a division by 10
// (LUI 0x6666 / ORI 0x6667 / MULT) of the camera halfword at offset 0x176,
// shifted right by 5, then moved into a register and offset by an
// immediate. The move and the ADDIU get opposite kinds.
struct Found {
  uint32_t address;
  int8_t kind;
  int16_t magnitude;
};

inline uint32_t op_of(uint32_t w) { return w >> 26; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t funct_of(uint32_t w) { return w & 63; }
inline bool control_transfer(uint32_t w) {
  const uint32_t op = op_of(w);
  return (op >= 1 && op <= 7) || (op == 0 && (funct_of(w) == 8 || funct_of(w) == 9));
}

bool preamble_has(int32_t i, uint32_t rm, uint32_t rh) {
  bool lui = false, ori = false, lh = false;
  for (int32_t k = std::max(0, i - 32); k < i; ++k) {
    const uint32_t w = s_window[k];
    const uint32_t op = op_of(w);
    if (op == 0x0F && rt_of(w) == rm && (w & 0xFFFF) == 0x6666) lui = true;
    if (op == 0x0D && rs_of(w) == rm && rt_of(w) == rm && (w & 0xFFFF) == 0x6667) ori = true;
    if ((op == 0x21 || op == 0x25) && rt_of(w) == rh && (w & 0xFFFF) == 0x176) lh = true;
  }
  return lui && ori && lh;
}

void add_found(Found* list, int32_t* n, uint32_t address, int8_t kind, int16_t magnitude) {
  for (int32_t k = 0; k < *n; ++k)
    if (list[k].address == address) return;
  if (*n < 32) list[(*n)++] = Found{address, kind, magnitude};
}

// Words after the SRA at j: the move of S and the immediate that offsets it.
void inner_scan(int32_t j, int32_t n, uint32_t s, uint32_t window_base, Found* list, int32_t* count) {
  bool have_move = false, have_imm = false;
  uint32_t move_dest = 0, move_addr = 0, imm_addr = 0;
  int32_t imm = 0;
  for (int32_t k = j + 1; k < n && k <= j + 8 && !(have_move && have_imm); ++k) {
    const uint32_t w = s_window[k];
    const uint32_t op = op_of(w);
    const uint32_t address = window_base + 4u * static_cast<uint32_t>(k);
    if (op == 0 && (funct_of(w) == 0x21 || funct_of(w) == 0x25)) {
      const uint32_t a = rs_of(w), b = rt_of(w);
      if (!have_move && ((a == s && b == 0) || (a == 0 && b == s))) {
        have_move = true;
        move_dest = rd_of(w);
        move_addr = address;
        continue;
      }
      if (funct_of(w) == 0x21 && a != 0 && b != 0 && (a == s || b == s)) s = rd_of(w);
      continue;
    }
    if (op == 0 && funct_of(w) == 0x23) {
      if (rs_of(w) == s || rt_of(w) == s) s = rd_of(w);
      continue;
    }
    if ((op == 0x08 || op == 0x09) && !have_imm && (rs_of(w) == s || (have_move && rs_of(w) == move_dest))) {
      have_imm = true;
      imm_addr = address;
      imm = static_cast<int16_t>(w & 0xFFFF);
    }
  }
  if (!have_move || !have_imm || imm == 0) return;
  const int16_t magnitude = static_cast<int16_t>(std::abs(imm));
  add_found(list, count, move_addr, imm < 0 ? 2 : 1, magnitude);
  add_found(list, count, imm_addr, imm < 0 ? 1 : 2, magnitude);
}

// The scan of the window around physical phys; the kind and magnitude of phys.
void scan(uint32_t phys, BackdropCacheEntry& e) {
  const uint8_t* ram = memory_get_ram_ptr();
  const uint32_t start = phys >= 512 ? (phys - 512) & ~3u : 0;
  const uint32_t end = std::min(phys & ~3u, 0x1FFDFCu) + 512;  // inclusive
  int32_t n = 0;
  for (uint32_t a = start; a <= end && n < 258; a += 4) std::memcpy(&s_window[n++], ram + a, 4);
  Found list[32];
  int32_t count = 0;
  for (int32_t i = 1; i + 1 < n; ++i) {
    const uint32_t w = s_window[i];
    if ((w & 0xFC00003Fu) != 0x18u || rs_of(w) == rt_of(w)) continue;
    const uint32_t pairs[2][2] = {{rs_of(w), rt_of(w)}, {rt_of(w), rs_of(w)}};
    for (const auto& pair : pairs) {
      if (!preamble_has(i, pair[0], pair[1])) continue;
      uint32_t t = 32;  // none
      for (int32_t k = i + 1; k < n && k <= i + 16; ++k) {
        const uint32_t x = s_window[k];
        if (control_transfer(x)) break;
        if (op_of(x) == 0 && funct_of(x) == 0x10) {
          t = rd_of(x);
        } else if (t != 32 && op_of(x) == 0 && funct_of(x) == 0x03 && rt_of(x) == t && ((x >> 6) & 31) == 5) {
          inner_scan(k, n, rd_of(x), start, list, &count);
          break;
        }
      }
    }
  }
  e.kind = 0;
  e.magnitude = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (list[k].address == (phys & ~3u)) {
      e.kind = list[k].kind;
      e.magnitude = list[k].magnitude;
    }
  }
}

}  // namespace

extern "C" {

void psx_ws_set_backdrop_sites(const uint32_t* sites, int32_t count) {
  if (!sites || count < 1) count = 0;
  s_site_count = std::min(count, kMaxSites);
  for (int32_t i = 0; i < s_site_count; ++i) s_sites[i] = sites[i] & kPhys;
}

int psx_ws_is_backdrop_site(uint32_t pc) {
  const uint32_t phys = pc & kPhys;
  for (int32_t i = 0; i < s_site_count; ++i)
    if (s_sites[i] == phys) return 1;
  return 0;
}

int16_t psx_ws_backdrop_x(int16_t x) { return engine().backdrop_x(x); }

int psx_ws_backdrop_preload(void) { return psx_ws_auto_backdrop_on() && engine().native_wide_active() ? 1 : 0; }

int32_t psx_ws_backdrop_value(int32_t value, int32_t upper, int32_t width) {
  const int32_t from_interp = g_ws_bd_from_interp;
  g_ws_bd_from_interp = 0;
  if (!psx_ws_backdrop_preload()) return value;
  return engine().backdrop_value(value, upper, width, from_interp);
}

int psx_ws_interp_backdrop_apply(CPUState* ctx, uint32_t pc, uint32_t insn) {
  const uint32_t phys = pc & kPhys;
  const uint8_t* ram = memory_get_ram_ptr();
  if (phys >= 0x200000u || !ram) return 0;
  uint32_t word;
  std::memcpy(&word, ram + (phys & ~3u), 4);
  BackdropCacheEntry& e = s_cache[(pc >> 2) & 0x1FFF];
  if (e.pc != pc || e.code_gen != g_dirty_ram_code_gen || e.word != word) {
    e.pc = pc;
    e.code_gen = g_dirty_ram_code_gen;
    e.word = word;
    scan(phys, e);
  }
  if (e.kind == 0) return 0;
  uint32_t* r = ctx->r;
  const uint32_t op = insn >> 26;
  uint32_t dest, source;
  if (op >= 0x08 && op <= 0x0F) {
    dest = rt_of(insn);
    source = r[rs_of(insn)] + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn & 0xFFFF)));
  } else {
    dest = rd_of(insn);
    source = rt_of(insn) != 0 ? r[rt_of(insn)] : r[rs_of(insn)];
  }
  g_ws_bd_from_interp = 1;
  const int32_t value = psx_ws_backdrop_value(static_cast<int32_t>(source), e.kind == 2, e.magnitude);
  r[dest] = static_cast<uint32_t>(value);
  r[0] = 0;
  const int16_t camera = static_cast<int16_t>(ctx->read_word(0x1F800174u) >> 16);
  const uint8_t cnt = ctx->read_byte(r[16] + 3);
  const int16_t extent = static_cast<int16_t>(r[23]);
  engine().backdrop_ring_note(pc, e.kind, e.magnitude, static_cast<int32_t>(source), value, extent, camera, cnt,
                              r[20], r[16]);
  if (extent >= 1 && extent <= 256) {
    const uint32_t w = ctx->read_word(r[20] + 4u * static_cast<uint32_t>(extent));
    engine().backdrop_source_range(static_cast<int32_t>(r[20]), static_cast<int32_t>(r[20] + w + 0x400));
  }
  return 1;
}

void psx_ws_sprite_tag(CPUState* ctx) {
  const uint32_t anchor_addr = engine().sprite_anchor_addr();
  if (!ctx || anchor_addr == 0) return;
  const uint32_t packet = ctx->r[4] & 0x1FFFFCu;
  if (packet == 0) return;
  const int16_t anchor = static_cast<int16_t>(ctx->read_word(anchor_addr) & 0xFFFF);
  engine().sprite_tag(packet, anchor);
}

}  // extern "C"
