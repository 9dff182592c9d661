// The stub devices behind the state image's hooks (stub_machine.h), and the
// splitting and joining of images that the tests damage.
#include "tests/savestate/stub_machine.h"

#include <cstring>

namespace stub {

namespace {

// The hooks take no context argument, so they all reach the machine through this one object.
Machine s_m;

// Each shift-xor and each multiplication by an odd constant can be undone, so distinct inputs give
// distinct outputs. Zero maps to zero.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Fills the vector at its present size, so it must be sized first. The cast keeps the low bits of
// mix(): 8 for byte arrays, 16 for VRAM.
template <class T>
void pattern(std::vector<T>& v, uint32_t seed) {
  // The multiplier moves neighbouring seeds far apart. With plain seed + i, seed 2 would repeat
  // seed 1's values one element along.
  for (size_t i = 0; i < v.size(); i++) v[i] = (T)mix(seed * 2654435761u + (uint32_t)i);
}

// A device section: the exact length, or refused when switched so.
int read_into(std::vector<uint8_t>& dst, int id, const uint8_t* d, uint32_t n) {
  // All checks come before the copy, so a refused section leaves the device as it was.
  if (!d || n != dst.size() || s_m.refuse_section == id) return 0;
  std::memcpy(dst.data(), d, n);
  return 1;
}

// The name must be a Machine member, as it also becomes the prefix of the three functions. The id
// matters only to the reader, which compares it with refuse_section.
#define STUB_SECTION(name, id)                                                                     \
  uint32_t name##_bytes() { return (uint32_t)s_m.name.size(); }                                   \
  void name##_write(uint8_t* out) { std::memcpy(out, s_m.name.data(), s_m.name.size()); }         \
  int name##_read(const uint8_t* d, uint32_t n) { return read_into(s_m.name, id, d, n); }
STUB_SECTION(interrupts, BOOT_STATE_SEC_INTERRUPTS)
STUB_SECTION(timers, BOOT_STATE_SEC_TIMERS)
STUB_SECTION(gpu, BOOT_STATE_SEC_GPU)
STUB_SECTION(spu, BOOT_STATE_SEC_SPU)
STUB_SECTION(cdrom, BOOT_STATE_SEC_CDROM)
STUB_SECTION(dma, BOOT_STATE_SEC_DMA)
STUB_SECTION(sio, BOOT_STATE_SEC_SIO)
STUB_SECTION(mdec, BOOT_STATE_SEC_MDEC)
#undef STUB_SECTION

// The extras parts: the ring has a variable length, the drive part 36 bytes.
uint32_t ring_bytes() { return (uint32_t)s_m.cd_ring.size(); }
void ring_write(uint8_t* out) { std::memcpy(out, s_m.cd_ring.data(), s_m.cd_ring.size()); }
int ring_read(const uint8_t* d, uint32_t n) {
  // Null data stands for an image without this part: the ring falls back to a zero frame count and
  // no frames. The reset happens even if a non-zero n then makes the call fail.
  if (!d) {
    s_m.cd_ring.assign(4, 0);
    return n == 0;
  }
  // Four bytes are the least that can hold the frame count. Longer data replaces the ring whatever
  // its old size was.
  if (n < 4 || s_m.refuse_section == BOOT_STATE_SEC_DEVICE_EXTRAS) return 0;
  s_m.cd_ring.assign(d, d + n);
  return 1;
}
uint32_t extra_bytes() { return (uint32_t)s_m.cdrom_extra.size(); }
void extra_write(uint8_t* out) { std::memcpy(out, s_m.cdrom_extra.data(), s_m.cdrom_extra.size()); }
int extra_read(const uint8_t* d, uint32_t n) {
  if (!d) {
    // Zeroed in place, because read_into() takes the current size as the length it demands.
    std::fill(s_m.cdrom_extra.begin(), s_m.cdrom_extra.end(), 0);
    return n == 0;
  }
  // Passing -1 keeps this part out of the refusal switch: BOOT_STATE_SEC_DEVICE_EXTRAS makes only
  // ring_read() refuse.
  return read_into(s_m.cdrom_extra, -1, d, n);
}
// The device timing part: 8 bytes, zero when the image has none.
uint32_t timing_bytes() { return (uint32_t)s_m.device_timing.size(); }
void timing_write(uint8_t* out) { std::memcpy(out, s_m.device_timing.data(), s_m.device_timing.size()); }
int timing_read(const uint8_t* d, uint32_t n) {
  if (!d) {
    std::fill(s_m.device_timing.begin(), s_m.device_timing.end(), 0);
    return n == 0;
  }
  return read_into(s_m.device_timing, -1, d, n);
}

}  // namespace

Machine& machine() { return s_m; }

void install() {
  // Clears the counters, switches, cycles and word arrays, but also empties the vectors, so each
  // is sized again below. Those sizes are what the fixed-length readers later insist on.
  s_m = Machine{};
  s_m.ram.assign(BOOT_STATE_RAM_BYTES, 0);
  s_m.scratchpad.assign(BOOT_STATE_SCRATCHPAD_BYTES, 0);
  s_m.spu_ram.assign(524288, 0);
  // Counted in 16-bit pixels: 1024 * 512 elements are 1048576 bytes, while the copy hooks below
  // count in bytes.
  s_m.vram.assign(1024 * 512, 0);
  s_m.interrupts.assign(12, 0);
  s_m.timers.assign(48, 0);
  s_m.gpu.assign(288, 0);
  s_m.spu.assign(3120, 0);
  s_m.cdrom.assign(4935, 0);
  s_m.dma.assign(253, 0);
  s_m.sio.assign(557, 0);
  s_m.mdec.assign(340, 0);
  s_m.cd_ring.assign(4, 0);
  s_m.cdrom_extra.assign(36, 0);
  s_m.device_timing.assign(8, 0);
  // Eight 64-bit words give 512 bits, one for each VRAM row.
  s_m.dirty_mask.assign(8, 0);
  BootStateMachine m{};
  m.canonicalize_cpu = [](CPUState*) { s_m.canonicalized++; };
  m.ram = [] { return s_m.ram.data(); };
  m.scratchpad = [] { return s_m.scratchpad.data(); };
  m.interrupts = {interrupts_bytes, interrupts_write, interrupts_read};
  m.timers = {timers_bytes, timers_write, timers_read};
  m.cycles_get = [] { return s_m.cycles; };
  m.cycles_set = [](uint64_t c) { s_m.cycles = c; };
  m.gpu = {gpu_bytes, gpu_write, gpu_read};
  m.spu = {spu_bytes, spu_write, spu_read};
  m.cdrom = {cdrom_bytes, cdrom_write, cdrom_read};
  m.dma = {dma_bytes, dma_write, dma_read};
  m.sio = {sio_bytes, sio_write, sio_read};
  m.mdec = {mdec_bytes, mdec_write, mdec_read};
  m.spu_extra = {ring_bytes, ring_write, ring_read};
  m.cdrom_extra = {extra_bytes, extra_write, extra_read};
  m.device_timing = {timing_bytes, timing_write, timing_read};
  m.vram = [] { return s_m.vram.data(); };
  m.vram_out = [](uint16_t* dst) { std::memcpy(dst, s_m.vram.data(), BOOT_STATE_VRAM_BYTES); };
  m.vram_in = [](const uint16_t* src) { std::memcpy(s_m.vram.data(), src, BOOT_STATE_VRAM_BYTES); };
  m.vram_dirty_tracking = [] { return s_m.tracking ? 1 : 0; };
  m.vram_dirty_mask = [] { return (const uint64_t*)s_m.dirty_mask.data(); };
  m.vram_dirty_row_count = []() -> uint32_t {
    // Without tracking every row counts as dirty. With it the set bits are added up: words 0x3 and
    // 0x1 with the rest zero give 3.
    if (!s_m.tracking) return 512;
    uint32_t n = 0;
    for (uint64_t w : s_m.dirty_mask) n += (uint32_t)__builtin_popcountll(w);
    return n;
  };
  m.vram_dirty_clear = [] { std::fill(s_m.dirty_mask.begin(), s_m.dirty_mask.end(), 0); };
  m.spu_ram = [] { return s_m.spu_ram.data(); };
  m.spu_ram_bytes = [] { return (uint32_t)s_m.spu_ram.size(); };
  m.icache_tv = [] { return s_m.icache; };
  m.dirty_ram_word_count = []() -> uint32_t { return 16; };
  m.dirty_ram_word = [](uint32_t i) { return i < 16 ? s_m.dirty[i] : 0u; };
  m.dirty_ram_set_words = [](const uint32_t* w, uint32_t n) {
    // Words past the sixteenth are dropped, and a short list leaves the rest alone: n = 4 changes
    // words 0 to 3 only.
    for (uint32_t i = 0; i < n && i < 16; i++) s_m.dirty[i] = w[i];
  };
  m.kernel_bless_note_range = [](uint32_t, uint32_t) { s_m.bless_calls++; };
  m.overlay_invalidate_after_ram_restore = [] { s_m.overlay_invalidations++; };
  boot_state_set_machine(&m);
}

// Needs install() first, since pattern() does not size the arrays. The counters, refuse_section,
// tracking and dirty_mask stay as they are. Each part gets its own seed offset, so data restored
// into the wrong part shows up.
void fill(uint32_t seed, uint32_t ring_frames) {
  pattern(s_m.ram, seed + 1);
  pattern(s_m.scratchpad, seed + 2);
  pattern(s_m.spu_ram, seed + 3);
  pattern(s_m.vram, seed + 4);
  pattern(s_m.gpu, seed + 5);
  pattern(s_m.spu, seed + 6);
  pattern(s_m.cdrom, seed + 7);
  pattern(s_m.dma, seed + 8);
  pattern(s_m.sio, seed + 9);
  pattern(s_m.mdec, seed + 10);
  pattern(s_m.cdrom_extra, seed + 11);
  pattern(s_m.device_timing, seed + 13);
  // The order matters: size the ring, fill it, then write the real count over the first four
  // pattern bytes. 100 frames make 404 bytes.
  s_m.cd_ring.assign(4 + 4 * (size_t)ring_frames, 0);
  pattern(s_m.cd_ring, seed + 12);
  std::memcpy(s_m.cd_ring.data(), &ring_frames, 4);
  pattern(s_m.interrupts, seed + 20);
  pattern(s_m.timers, seed + 21);
  // The cast comes before the shift, so the upper bits survive and the cycle count goes beyond 32
  // bits.
  s_m.cycles = (uint64_t)mix(seed + 40) << 20 | mix(seed + 41);
  for (int i = 0; i < 1024; i++) s_m.icache[i] = mix(seed * 7 + 100 + i);
  for (int i = 0; i < 16; i++) s_m.dirty[i] = mix(seed * 7 + 2000 + i);
}

std::vector<uint8_t> snapshot() {
  std::vector<uint8_t> out;
  auto add = [&out](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  // Parts are appended without lengths, so snapshots are meant to be compared whole. VRAM is added
  // separately because its element type differs from the byte vectors in this list.
  for (auto* v : {&s_m.ram, &s_m.scratchpad, &s_m.interrupts, &s_m.timers, &s_m.spu_ram, &s_m.gpu, &s_m.spu, &s_m.cdrom, &s_m.dma, &s_m.sio,
                  &s_m.mdec, &s_m.cd_ring, &s_m.cdrom_extra, &s_m.device_timing})
    add(v->data(), v->size());
  add(s_m.vram.data(), s_m.vram.size() * 2);
  add(&s_m.cycles, sizeof s_m.cycles);
  add(s_m.icache, sizeof s_m.icache);
  add(s_m.dirty, sizeof s_m.dirty);
  return out;
}

void fill_cpu(CPUState& cpu, uint32_t seed) {
  // Clears whatever part of the struct lies beyond the BOOT_STATE_CPU_WORDS words filled below.
  std::memset(&cpu, 0, sizeof cpu);
  uint32_t* words = reinterpret_cast<uint32_t*>(&cpu);
  for (int i = 0; i < (int)BOOT_STATE_CPU_WORDS; i++) words[i] = mix(seed * 131 + i);
  // Register 0 always reads as zero on MIPS, so the pattern must not stay there.
  cpu.r[0] = 0;
  // Keeps pc word-aligned, from 0x80010000 to 0x800103FC; seed 3 gives 0x8001000C.
  cpu.pc = 0x80010000u + (seed & 0xFF) * 4;
}

// Expects a well-formed image: the section count and the lengths are used as they stand. Damage is
// done to the result, before join().
Image split(const std::vector<uint8_t>& b) {
  Image img;
  img.header.assign(b.begin(), b.begin() + BOOT_STATE_HEADER_BYTES);
  uint32_t count;
  std::memcpy(&count, b.data() + 28, 4);
  size_t at = BOOT_STATE_HEADER_BYTES;
  for (uint32_t i = 0; i < count; i++) {
    Section s;
    uint64_t n;
    std::memcpy(&s.id, b.data() + at, 4);
    std::memcpy(&s.flags, b.data() + at + 4, 4);
    std::memcpy(&n, b.data() + at + 8, 8);
    // The section head is 16 bytes: id at 0, flags at 4, a 64-bit payload length at 8.
    at += 16;
    s.payload.assign(b.begin() + (long)at, b.begin() + (long)(at + n));
    at += n;
    img.sections.push_back(std::move(s));
  }
  return img;
}

// With fix_count false the header's count is kept, so a test can make it disagree with the
// sections that follow.
std::vector<uint8_t> join(const Image& img, bool fix_count) {
  std::vector<uint8_t> out = img.header;
  if (fix_count) {
    const uint32_t n = (uint32_t)img.sections.size();
    std::memcpy(out.data() + 28, &n, 4);
  }
  for (const Section& s : img.sections) {
    uint8_t head[16];
    // The length is taken from the payload as it is now, so a resized payload still gets a
    // matching head.
    const uint64_t n = s.payload.size();
    std::memcpy(head, &s.id, 4);
    std::memcpy(head + 4, &s.flags, 4);
    std::memcpy(head + 8, &n, 8);
    out.insert(out.end(), head, head + 16);
    out.insert(out.end(), s.payload.begin(), s.payload.end());
  }
  return out;
}

// With duplicate ids the first section wins.
int find(const Image& img, uint32_t id) {
  for (size_t i = 0; i < img.sections.size(); i++)
    if (img.sections[i].id == id) return (int)i;
  return -1;
}

}  // namespace stub
