// The state image: one sectioned little-endian byte format for the whole
// machine (36-byte header, then 16-byte section headers with their payloads),
// its writer (files compressed per section with zlib level 1, raw images in
// memory for rewind and rollback), the header check and the loader.
// The loader is all or nothing: it checks the framing of every section and
// inflates them into scratch buffers, then hands the device sections to their
// readers with what they replace kept (put back on a refusal), and only then
// applies the sections that cannot fail (CPU, RAM, VRAM, sound RAM, ...).
//
// [SECTION] Hooks and shared rules
// [SECTION] Writer
// [SECTION] Header check and framing
// [SECTION] Loader
// [SECTION] One-shot capture
#include <zlib.h>

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/savestate/savestate_internal.h"

namespace savestate {

namespace {

// Starting size for a writer that comes without a buffer; grow doubles from here. Needing 600 KiB
// in an empty writer goes 256, 512, 1024 KiB.
constexpr size_t kBufferFirstGrowth = 256 * 1024;
constexpr size_t kCompressedFirstAlloc = 2 * 1024 * 1024;
// 5 MiB, against 2 MiB for compressed images, because a raw image stores its sections at full
// size. Both are only first allocations: grow doubles them when they turn out too small.
constexpr size_t kRawFirstAlloc = 0x500000;
// Besides the row count, this is the value that means "everything changed": a dirty count of
// kVramRows selects the full copy and is what the statistics report after one.
constexpr uint32_t kVramRows = 512;
// Bit n stands for section id n. The device extras lie outside the mask, so an image that ends
// without them still passes parse_image.
constexpr uint32_t kRequiredMask = 0xFFFEu;  // ids 1..15
constexpr size_t kReasonPart = 96;

// A copy of VRAM kept between raw saves so that a save copies only the changed rows. While valid
// is set, pixels equals VRAM except in rows marked dirty since the last sync, so whoever clears
// the dirty marks must have brought the mirror up to date first.
struct VramMirror {
  uint8_t* pixels;  // BOOT_STATE_VRAM_BYTES, made at the first raw save or load that needs it
  bool valid;
  uint32_t last_dirty_rows;
  int last_incremental;
};

// A request to save one image later. An empty path means that nothing is armed.
struct Capture {
  char path[512];
  uint32_t checksum;
  uint32_t entry_pc;
};

// The single instance behind this module. The machine and hook tables hold function pointers that
// may be null, so code here tests a pointer before calling it and has a fallback for its absence.
struct BootState {
  BootStateMachine machine;
  PsxSaveStateHooks hooks;
  VramMirror mirror;
  Capture capture;
};
// No pixels yet and not valid: until the first save the statistics read 512 dirty rows and not
// incremental, the same as after a full copy.
BootState s_bs = {{}, {}, {nullptr, false, kVramRows, 0}, {}};

// Assembled byte by byte, so p needs no alignment and the host's byte order plays no part: bytes
// 78 56 34 12 give 0x12345678.
uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32; }
void put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, (uint32_t)v);
  put32(p + 4, (uint32_t)(v >> 32));
}

// Allocates once and keeps the buffer for the life of the process; resets only clear valid. A
// false return means out of memory, which the raw save treats as a failure and the load treats as
// having no mirror.
bool mirror_alloc() {
  if (!s_bs.mirror.pixels) s_bs.mirror.pixels = static_cast<uint8_t*>(std::calloc(1, BOOT_STATE_VRAM_BYTES));
  return s_bs.mirror.pixels != nullptr;
}

}  // namespace

// =============================================================================
// [SECTION] Hooks and shared rules
// =============================================================================

const BootStateMachine& machine() { return s_bs.machine; }
const PsxSaveStateHooks& hooks() { return s_bs.hooks; }

// The host's clock when it gave one, otherwise the platform's nanoseconds divided by a million. In
// this module it only feeds timing figures, so a clock that jumps does not change what is saved or
// loaded.
double now_ms() {
  if (s_bs.hooks.mono_ms) return s_bs.hooks.mono_ms();
  return (double)plat_mono_ns() / 1e6;
}

bool dispatchable(uint32_t pc) { return pc != 0 && pc != PSX_EXCEPTION_SENTINEL; }

// A PC is refused when it is zero, misaligned (0x80010002 has a low bit set), the exception
// sentinel or one of three fixed addresses. Those are compared as full 32-bit values without
// masking, so another address of the same memory is not caught here.
bool resume_pc_acceptable(uint32_t pc) {
  return pc != 0 && (pc & 3) == 0 && dispatchable(pc) && pc != 0x80000000u && pc != 0x80000080u &&
         pc != 0xBFC00180u;
}

// Collects up to six candidates in order of preference and returns the first acceptable one. The
// list is filled before any is tested, so every hook that is present gets called even when an
// early candidate wins. A new source needs a larger array.
uint32_t choose_resume_pc(const CPUState* cpu, uint32_t hint_pc) {
  const PsxSaveStateHooks& h = s_bs.hooks;
  uint32_t candidates[6];
  int n = 0;
  // The resume site goes first, but only while its flag hook reports non-zero; otherwise the
  // caller's hint leads the list.
  if (h.resume_site && h.resume_site() != 0 && h.resume_site_pc) candidates[n++] = h.resume_site_pc();
  candidates[n++] = hint_pc;
  candidates[n++] = cpu ? cpu->pc : 0;
  candidates[n++] = h.compiled_irq_resume_pc ? h.compiled_irq_resume_pc() : 0;
  candidates[n++] = h.last_irq_check_pc ? h.last_irq_check_pc() : 0;
  candidates[n++] = h.netplay_sticky_pc ? h.netplay_sticky_pc() : 0;
  // r31 is a return address, not a point where the current registers and
  // stack resume: it is no candidate (the snapshot is deferred instead).
  for (int i = 0; i < n; i++)
    if (resume_pc_acceptable(candidates[i])) return candidates[i];
  // Zero can stand for "no resume point" because resume_pc_acceptable refuses zero as a PC.
  return 0;
}

// Returns the mirror and the capture to their starting state. The pixel buffer stays allocated,
// and the machine and hook tables are left in place; with valid cleared, the next tracked raw save
// copies all of VRAM.
void boot_state_reset() {
  s_bs.mirror.valid = false;
  s_bs.mirror.last_dirty_rows = kVramRows;
  s_bs.mirror.last_incremental = 0;
  s_bs.capture = Capture{};
}

// =============================================================================
// [SECTION] Writer
// =============================================================================

namespace {

// Makes room for n more bytes. It relies on used never exceeding capacity, or the subtraction
// would wrap. With 256 KiB allocated, 200 KiB used and 300 KiB wanted, one doubling to 512 KiB
// leaves 312 KiB and is enough. The buffer may move, so pointers into it must be taken again
// afterwards.
bool grow(BootStateWriter* w, size_t n) {
  if (w->capacity - w->used < n) {
    size_t cap = w->capacity ? w->capacity : kBufferFirstGrowth;
    while (cap - w->used < n) {
      // Tested before doubling, so that the size cannot overflow and leave the loop spinning on a
      // wrapped value.
      if (cap > (size_t)INT64_MAX / 2) return false;
      cap *= 2;
    }
    // The result goes into a separate variable: when realloc fails the old block is still owned by
    // the writer, and its owner must be able to free it.
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(w->buffer, cap));
    if (!grown) return false;
    w->buffer = grown;
    w->capacity = cap;
  }
  return true;
}

// Writes to the file when there is one, otherwise appends to the buffer. Zero bytes succeed before
// data is looked at, so an empty section may pass a null pointer.
bool put_bytes(BootStateWriter* w, const void* data, size_t n) {
  if (n == 0) return true;
  if (w->file) return std::fwrite(data, 1, n, static_cast<FILE*>(w->file)) == n;
  if (!grow(w, n)) return false;
  std::memcpy(w->buffer + w->used, data, n);
  w->used += n;
  return true;
}

// The section header is id at offset 0, flags at 4 and the payload's 64-bit length at 8.
// write_vram_section relies on the length being the last 8 bytes, because it patches them
// afterwards.
bool write_section_raw(BootStateWriter* w, uint32_t id, uint32_t flags, const void* data, uint64_t length) {
  uint8_t head[BOOT_STATE_SECTION_HEADER_BYTES];
  put32(head, id);
  put32(head + 4, flags);
  put64(head + 8, length);
  return put_bytes(w, head, sizeof head) && put_bytes(w, data, (size_t)length);
}

// Compresses sections of 256 bytes and more in files; stores the rest raw.
bool write_section(BootStateWriter* w, uint32_t id, const void* data, uint64_t length) {
  if (!data && length != 0) return false;
  // The upper limit exists because the inflated length is stored in 32 bits in front of the
  // compressed data. If the allocation or the compression fails, the code falls through and stores
  // the section uncompressed instead of failing the save.
  if (!w->raw && length >= BOOT_STATE_COMPRESS_MIN && length < (1ull << 32)) {
    const uLong bound = compressBound((uLong)length);
    uint8_t* packed = static_cast<uint8_t*>(std::malloc((size_t)bound + 4));
    if (packed) {
      uLongf packed_len = bound;
      if (compress2(packed + 4, &packed_len, static_cast<const Bytef*>(data), (uLong)length, 1) == Z_OK) {
        put32(packed, (uint32_t)length);
        // Flag 1 marks a compressed payload. The section length counts the 4-byte inflated length
        // too: 1000 compressed bytes make a section of 1004.
        const bool ok = write_section_raw(w, id, 1, packed, 4 + (uint64_t)packed_len);
        std::free(packed);
        return ok;
      }
      std::free(packed);
    }
  }
  return write_section_raw(w, id, 0, data, length);
}

// The interrupt and timer sections have one size; a machine without the part
// writes zeros.
constexpr uint32_t kInterruptsBytes = 12, kTimersBytes = 48;
bool write_fixed_section(BootStateWriter* w, uint32_t id, const BootStateSectionIo& io, uint32_t n) {
  uint8_t buf[kTimersBytes] = {};
  assert(n <= sizeof buf);
  // The device writes only when it reports exactly the expected size, so it cannot run past buf.
  // In any other case the zeros stay, and the section keeps its one legal length.
  if (io.write && io.bytes && io.bytes() == n) io.write(buf);
  return write_section_raw(w, id, 0, buf, n);
}

bool write_device_section(BootStateWriter* w, uint32_t id, const BootStateSectionIo& io) {
  const uint32_t n = io.bytes ? io.bytes() : 0;
  // malloc(0) may return null, which would look like running out of memory. A device that is
  // absent still gets a section, of length 0, so that its id counts towards the required set when
  // the image is read.
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!buf) return false;
  if (n && io.write) io.write(buf);
  const bool ok = write_section(w, id, buf, n);
  std::free(buf);
  return ok;
}

// Raw saves with dirty tracking: copy the rows written since the last save.
void sync_vram_mirror_for_save(uint8_t* vram_copy_scratch) {
  const BootStateMachine& m = s_bs.machine;
  VramMirror& mir = s_bs.mirror;
  // Without a row counter every row counts as dirty, which leads to the full copy.
  const uint32_t dirty = m.vram_dirty_row_count ? m.vram_dirty_row_count() : kVramRows;
  mir.last_dirty_rows = dirty;
  const uint16_t* vram = m.vram ? m.vram() : nullptr;
  if (vram) {
    // Remembered before copying because the full copy below sets valid, and the incremental flag
    // has to reflect the state from before.
    const bool was_valid = mir.valid;
    // Copying single rows is correct only on top of a valid mirror; on a stale one the unmarked
    // rows would keep old pixels.
    if (mir.valid && dirty < kVramRows && m.vram_dirty_mask) {
      const uint64_t* mask = m.vram_dirty_mask();
      // One bit per row, 64 rows to a word: row 70 is bit 6 of mask[1].
      for (uint32_t row = 0; row < kVramRows; row++)
        if (mask[row >> 6] >> (row & 63) & 1)
          std::memcpy(mir.pixels + row * BOOT_STATE_VRAM_ROW_BYTES,
                      reinterpret_cast<const uint8_t*>(vram) + row * BOOT_STATE_VRAM_ROW_BYTES,
                      BOOT_STATE_VRAM_ROW_BYTES);
    } else {
      std::memcpy(mir.pixels, vram, BOOT_STATE_VRAM_BYTES);
      mir.valid = true;
    }
    mir.last_incremental = (dirty < kVramRows && was_valid) ? 1 : 0;
    // With verification on, VRAM is read a second time through vram_out and compared with the
    // mirror. On a difference the mirror takes that second reading, so the image being saved gets
    // the read-out pixels and the statistics report a full copy.
    if (m.vram_dirty_verify && m.vram_dirty_verify() && m.vram_out && vram_copy_scratch) {
      m.vram_out(reinterpret_cast<uint16_t*>(vram_copy_scratch));
      if (std::memcmp(vram_copy_scratch, mir.pixels, BOOT_STATE_VRAM_BYTES) != 0) {
        std::fprintf(stderr, "tarvel: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d \xE2\x80\x94 forcing full mirror\n",
                     dirty, mir.last_incremental);
        std::memcpy(mir.pixels, vram_copy_scratch, BOOT_STATE_VRAM_BYTES);
        mir.last_incremental = 0;
        mir.last_dirty_rows = kVramRows;
      }
    }
  } else {
    // With no direct pointer to VRAM there is nothing to copy rows from, so the whole picture is
    // read through vram_out on each save.
    if (m.vram_out) m.vram_out(reinterpret_cast<uint16_t*>(mir.pixels));
    mir.valid = true;
    mir.last_dirty_rows = kVramRows;
    mir.last_incremental = 0;
  }
  // Comes after the copy: the marks say which rows the mirror lacks, and clearing them earlier
  // would lose rows. From here on they collect the changes for the next save.
  if (m.vram_dirty_clear) m.vram_dirty_clear();
}

// Three ways to get the pixels: through the mirror for raw saves with dirty tracking, straight
// into the image for other raw saves in memory, and through a temporary buffer for the rest. The
// last one leaves mirror and dirty marks alone, so a compressed save does not disturb the next
// incremental one.
bool write_vram_section(BootStateWriter* w) {
  const BootStateMachine& m = s_bs.machine;
  const bool tracked = m.vram_dirty_tracking && m.vram_dirty_tracking();
  if (w->raw && tracked) {
    if (!mirror_alloc()) return false;
    const bool verify = m.vram_dirty_verify && m.vram_dirty_verify();
    uint8_t* scratch = verify ? static_cast<uint8_t*>(std::malloc(BOOT_STATE_VRAM_BYTES)) : nullptr;
    if (verify && !scratch) return false;
    sync_vram_mirror_for_save(scratch);
    std::free(scratch);
    return write_section(w, BOOT_STATE_SEC_VRAM, s_bs.mirror.pixels, BOOT_STATE_VRAM_BYTES);
  }
  // Tests the offset at which the pixels will start, after the 16-byte section header. An odd
  // offset takes the temporary buffer below, since vram_out writes 16-bit units.
  if (w->raw && !w->file && (w->used + BOOT_STATE_SECTION_HEADER_BYTES) % 2 == 0) {
    // Raw images in memory: the renderer reads VRAM straight into the image
    // (its pixels land 2-byte aligned there).
    if (!write_section_raw(w, BOOT_STATE_SEC_VRAM, 0, nullptr, 0) || !grow(w, BOOT_STATE_VRAM_BYTES)) return false;
    // The header was written with length 0 so that no payload was copied; now that room is
    // reserved, the real length goes into its last 8 bytes, which sit just before used.
    put64(w->buffer + w->used - 8, BOOT_STATE_VRAM_BYTES);
    // Taken only after grow, which may have moved the buffer. used advances once the pixels are in
    // place.
    uint8_t* at = w->buffer + w->used;
    if (m.vram_out)
      m.vram_out(reinterpret_cast<uint16_t*>(at));
    else
      std::memset(at, 0, BOOT_STATE_VRAM_BYTES);
    w->used += BOOT_STATE_VRAM_BYTES;
    s_bs.mirror.last_dirty_rows = kVramRows;
    s_bs.mirror.last_incremental = 0;
    return true;
  }
  uint8_t* full = static_cast<uint8_t*>(std::malloc(BOOT_STATE_VRAM_BYTES));
  if (!full) return false;
  if (m.vram_out)
    m.vram_out(reinterpret_cast<uint16_t*>(full));
  else
    std::memset(full, 0, BOOT_STATE_VRAM_BYTES);
  s_bs.mirror.last_dirty_rows = kVramRows;
  s_bs.mirror.last_incremental = 0;
  const bool ok = write_section(w, BOOT_STATE_SEC_VRAM, full, BOOT_STATE_VRAM_BYTES);
  std::free(full);
  return ok;
}

// Device extras: u32 length + SPU part (owed pump cycles, CD-audio ring),
// u32 length + drive part, u32 length + device timing (images from before
// it end after the drive part).
bool write_extras_section(BootStateWriter* w) {
  const BootStateMachine& m = s_bs.machine;
  const uint32_t a = m.spu_extra.bytes ? m.spu_extra.bytes() : 0;
  const uint32_t b = m.cdrom_extra.bytes ? m.cdrom_extra.bytes() : 0;
  const uint32_t c = m.device_timing.bytes ? m.device_timing.bytes() : 0;
  // Three 4-byte lengths plus the parts. With a=100, b=40 and c=8 the total is 160: lengths at 0,
  // 104 and 148, parts at 4, 108 and 152. extras_framing_ok and apply_devices compute the same
  // offsets and must change together with this.
  const size_t total = 12 + (size_t)a + b + c;
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(total));
  if (!buf) return false;
  put32(buf, a);
  if (a && m.spu_extra.write) m.spu_extra.write(buf + 4);
  put32(buf + 4 + a, b);
  if (b && m.cdrom_extra.write) m.cdrom_extra.write(buf + 8 + a);
  put32(buf + 8 + a + b, c);
  if (c && m.device_timing.write) m.device_timing.write(buf + 12 + a + b);
  const bool ok = write_section(w, BOOT_STATE_SEC_DEVICE_EXTRAS, buf, total);
  std::free(buf);
  return ok;
}

// Writes the header and then the sections in a fixed order, stopping at the first failure. What
// was written up to then stays in the writer, so the caller has to discard it. The header
// announces BOOT_STATE_SECTION_COUNT sections before any is written, so adding or removing one
// here means changing that constant too.
bool save_image(BootStateWriter* w, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc) {
  const BootStateMachine& m = s_bs.machine;
  if (!cpu) return false;
  uint8_t head[BOOT_STATE_HEADER_BYTES];
  const uint32_t words[9] = {BOOT_STATE_MAGIC, BOOT_STATE_VERSION, bios_checksum, entry_pc,
                             BOOT_STATE_CODEGEN_HASH, BOOT_STATE_ABI_TAG, BOOT_STATE_CODEGEN_VERSION,
                             BOOT_STATE_SECTION_COUNT, 0};
  for (int i = 0; i < 9; i++) put32(head + 4 * i, words[i]);
  if (!put_bytes(w, head, sizeof head)) return false;

  uint8_t cpu_words[BOOT_STATE_CPU_WORDS * 4];
  // Copies the front of CPUState as it lies in memory, so the order of its first fields is part of
  // the image format. Moving or inserting a field there changes what old images mean.
  std::memcpy(cpu_words, cpu, sizeof cpu_words);  // r0..r31, pc, hi, lo, cop0, gte data, gte ctrl
  if (!write_section(w, BOOT_STATE_SEC_CPU, cpu_words, sizeof cpu_words)) return false;

  uint8_t* ram = m.ram ? m.ram() : nullptr;
  // Without RAM the section is written empty. Such an image can be written, but fixed_length_ok
  // refuses it on load.
  if (!write_section(w, BOOT_STATE_SEC_RAM, ram, ram ? (uint64_t)BOOT_STATE_RAM_BYTES : 0)) return false;
  uint8_t* pad = m.scratchpad ? m.scratchpad() : nullptr;
  if (!write_section(w, BOOT_STATE_SEC_SCRATCHPAD, pad, pad ? (uint64_t)BOOT_STATE_SCRATCHPAD_BYTES : 0)) return false;

  if (!write_fixed_section(w, BOOT_STATE_SEC_INTERRUPTS, m.interrupts, kInterruptsBytes)) return false;
  if (!write_fixed_section(w, BOOT_STATE_SEC_TIMERS, m.timers, kTimersBytes)) return false;

  uint8_t cycles[8];
  put64(cycles, m.cycles_get ? m.cycles_get() : 0);
  if (!write_section_raw(w, BOOT_STATE_SEC_CYCLES, 0, cycles, sizeof cycles)) return false;

  if (!write_device_section(w, BOOT_STATE_SEC_GPU, m.gpu)) return false;
  if (!write_vram_section(w)) return false;
  if (!write_device_section(w, BOOT_STATE_SEC_SPU, m.spu)) return false;
  uint8_t* spu_ram = m.spu_ram ? m.spu_ram() : nullptr;
  if (!write_section(w, BOOT_STATE_SEC_SPU_RAM, spu_ram, spu_ram && m.spu_ram_bytes ? m.spu_ram_bytes() : 0))
    return false;
  if (!write_device_section(w, BOOT_STATE_SEC_CDROM, m.cdrom)) return false;
  if (!write_device_section(w, BOOT_STATE_SEC_DMA, m.dma)) return false;
  if (!write_device_section(w, BOOT_STATE_SEC_SIO, m.sio)) return false;
  if (!write_device_section(w, BOOT_STATE_SEC_MDEC, m.mdec)) return false;
  uint32_t* icache = m.icache_tv ? m.icache_tv() : nullptr;
  if (!write_section(w, BOOT_STATE_SEC_ICACHE, icache, icache ? (uint64_t)BOOT_STATE_ICACHE_BYTES : 0)) return false;

  const uint32_t n_words = m.dirty_ram_word_count ? m.dirty_ram_word_count() : 0;
  // With zero words the vector is empty and its data pointer may be null; write_section accepts
  // that because the length is 0 as well.
  std::vector<uint8_t> bitmap((size_t)n_words * 4);
  for (uint32_t i = 0; i < n_words; i++) put32(bitmap.data() + 4 * i, m.dirty_ram_word ? m.dirty_ram_word(i) : 0);
  if (!write_section(w, BOOT_STATE_SEC_DIRTY_RAM, bitmap.data(), bitmap.size())) return false;
  return write_extras_section(w);
}

}  // namespace

}  // namespace savestate

using namespace savestate;

extern "C" {

// The table is copied, so the caller's struct need not outlive the call. Null clears every entry,
// after which the module behaves as if the machine had no parts.
void boot_state_set_machine(const BootStateMachine* m) { s_bs.machine = m ? *m : BootStateMachine{}; }
const BootStateMachine* boot_state_machine(void) { return &s_bs.machine; }
void psx_savestate_set_hooks(const PsxSaveStateHooks* h) { s_bs.hooks = h ? *h : PsxSaveStateHooks{}; }
const PsxSaveStateHooks* psx_savestate_hooks(void) { return &s_bs.hooks; }

void psx_savestate_reset(void) {
  boot_state_reset();
  slots_reset();
  requests_reset();
  rewind_reset();
  overlay_reset();
}

// For callers that bring their own writer. On 0 the writer may hold a partial image, and its
// buffer or file remains the caller's to dispose of.
int boot_state_save_to(BootStateWriter* writer, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc) {
  if (!writer) return 0;
  return save_image(writer, cpu, bios_checksum, entry_pc) ? 1 : 0;
}

}  // extern "C"

namespace savestate {

namespace {

bool temp_name(const char* path, char* tmp, size_t size) {
  // snprintf returns the length it wanted, so a name that would be cut is refused instead of used.
  // With a 1024-byte buffer the longest path that fits is 1019 characters.
  return path && *path && std::snprintf(tmp, size, "%s.tmp", path) < (int)size;
}

}  // namespace

// First half of replacing a file: writes, flushes and closes path + ".tmp", leaving path itself
// alone. On success the temporary file waits for commit_temp_file or drop_temp_file with the same
// path; on failure it is removed once it had been opened.
bool write_temp_file(const char* path, bool (*write)(void* file, void* user), void* user, WriteFailure* failure) {
  WriteFailure ignored;
  WriteFailure& why = failure ? *failure : ignored;
  why = WriteFailure{};
  auto fail = [&why](WriteStage stage) {
    // Keeps the first failure only. When a write fails and the close then fails too, the report
    // names the write, with the errno of that moment.
    if (why.stage == WriteStage::none) why = WriteFailure{stage, errno};
  };
  char tmp[1024];
  if (!temp_name(path, tmp, sizeof tmp)) {
    why = WriteFailure{WriteStage::open, path && *path ? ENAMETOOLONG : EINVAL};
    return false;
  }
  int status = PLAT_FILE_OK;
  FILE* f = plat_file_open_write(tmp, &status);  // never blocks on a FIFO there
  if (!f) {
    fail(WriteStage::open);
    why.not_regular = status == PLAT_FILE_NOT_REGULAR;
    return false;
  }
  bool ok = write(f, user);
  if (!ok) fail(WriteStage::write);
  // Flushed only after a complete write. The close below runs in either case, both to release the
  // handle and because buffered data can still fail to reach the file there.
  if (ok && plat_file_sync(f) != 0) ok = false, fail(WriteStage::sync);
  if (std::fclose(f) != 0) ok = false, fail(WriteStage::close);
  if (!ok) std::remove(tmp);
  return ok;
}

// Second half of the pair: moves the finished temporary file over path. After a failure the
// temporary file is gone, so a retry has to start with write_temp_file again.
bool commit_temp_file(const char* path, WriteFailure* failure) {
  char tmp[1024];
  if (!temp_name(path, tmp, sizeof tmp)) return false;
  if (plat_file_commit(tmp, path) == 0) return true;
  // Recorded before the remove, which may change errno.
  if (failure) *failure = WriteFailure{WriteStage::commit, errno};
  std::remove(tmp);  // gone already when only the folder flush failed
  return false;
}

// For a caller that wrote the temporary file and then decides not to commit it. A path too long
// for a temporary name is ignored, since no file can have been written for it.
void drop_temp_file(const char* path) {
  char tmp[1024];
  if (temp_name(path, tmp, sizeof tmp)) std::remove(tmp);
}

bool write_file_replacing(const char* path, bool (*write)(void* file, void* user), void* user,
                          WriteFailure* failure) {
  return write_temp_file(path, write, user, failure) && commit_temp_file(path, failure);
}

const char* write_stage_name(WriteStage stage) {
  switch (stage) {
    case WriteStage::open: return "open";
    case WriteStage::write: return "write";
    case WriteStage::sync: return "flush";
    case WriteStage::close: return "close";
    case WriteStage::commit: return "rename";
    default: return "";
  }
}

}  // namespace savestate

namespace {

// Carries save_image's arguments through the untyped user pointer of write_temp_file. It lives on
// the caller's stack, which is enough because the callback runs before that call returns.
struct FileSave {
  const CPUState* cpu;
  uint32_t checksum, entry_pc;
};

bool write_image_to_file(void* file, void* user) {
  const FileSave* s = static_cast<const FileSave*>(user);
  // Zeroed, so raw is off and large sections get compressed. With file set, put_bytes streams to
  // it and the buffer fields stay unused.
  BootStateWriter w{};
  w.file = file;
  return save_image(&w, s->cpu, s->checksum, s->entry_pc);
}

// Builds the image in memory and hands the block to the caller, who releases it with free. Both
// outputs are cleared first, so after a failure they read null and 0. The block may be larger than
// out_len.
int save_buffer(const CPUState* cpu, uint32_t checksum, uint32_t entry_pc, uint8_t** out, size_t* out_len, bool raw) {
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  if (!out || !out_len) return 0;
  BootStateWriter w{};
  w.raw = raw ? 1 : 0;
  w.capacity = raw ? kRawFirstAlloc : kCompressedFirstAlloc;
  w.buffer = static_cast<uint8_t*>(std::malloc(w.capacity));
  if (!w.buffer) return 0;
  // grow may have replaced the block meanwhile, so it is w.buffer as it stands now that has to be
  // freed or returned.
  if (!save_image(&w, cpu, checksum, entry_pc)) {
    std::free(w.buffer);
    return 0;
  }
  *out = w.buffer;
  *out_len = w.used;
  return 1;
}

}  // namespace

namespace savestate {

bool write_image_temp(const CPUState* cpu, uint32_t checksum, uint32_t entry_pc, const char* path,
                      WriteFailure* failure) {
  FileSave s{cpu, checksum, entry_pc};
  return write_temp_file(path, write_image_to_file, &s, failure);
}

void report_write_failure(const char* what, const char* path, const WriteFailure& failure) {
  std::fprintf(stderr, "savestate: %s %s: %s failed: %s\n", what, path ? path : "(no path)",
               write_stage_name(failure.stage),
               failure.not_regular ? "not a regular file" : std::strerror(failure.error));
}

}  // namespace savestate

extern "C" {

// The image goes to path + ".tmp" and replaces the file only when complete.
int boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path) {
  WriteFailure failure;
  if (savestate::write_image_temp(cpu, bios_checksum, entry_pc, path, &failure) &&
      savestate::commit_temp_file(path, &failure))
    return 1;
  savestate::report_write_failure("cannot save", path, failure);
  return 0;
}

int boot_state_save_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                           size_t* out_len) {
  return save_buffer(cpu, bios_checksum, entry_pc, out, out_len, false);
}

int boot_state_save_buffer_raw(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                               size_t* out_len) {
  return save_buffer(cpu, bios_checksum, entry_pc, out, out_len, true);
}

uint32_t boot_state_last_vram_dirty_rows(void) { return s_bs.mirror.last_dirty_rows; }
int boot_state_last_vram_incremental(void) { return s_bs.mirror.last_incremental; }
// Makes the next tracked raw save copy all of VRAM. This is needed when VRAM changed without its
// rows being marked dirty, because the mirror would otherwise keep the old pixels.
void boot_state_vram_mirror_reset(void) {
  s_bs.mirror.valid = false;
  s_bs.mirror.last_dirty_rows = kVramRows;
  s_bs.mirror.last_incremental = 0;
}

double boot_state_mono_ms(void) { return now_ms(); }

// =============================================================================
// [SECTION] Header check and framing
// =============================================================================

}  // extern "C"

namespace {

// Appends one reason (at most 96 bytes) after a ",", cut at the buffer's end.
void add_reason(char* reason, size_t size, const char* fmt, ...) {
  if (!reason || size == 0) return;
  char part[kReasonPart];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(part, sizeof part, fmt, ap);
  va_end(ap);
  // Expects a terminated string in reason; check_header makes it empty before the first call.
  size_t used = std::strlen(reason);
  if (used && used + 1 < size) {
    reason[used++] = ',';
    reason[used] = '\0';
  }
  if (used + 1 >= size) return;
  std::snprintf(reason + used, size - used, "%s", part);
}

void set_reason(char* reason, size_t size, const char* text) {
  if (reason && size) std::snprintf(reason, size, "%s", text);
}

// Checks the header alone against this build's constants and the caller's BIOS checksum and entry
// PC. Null, short or oversized input is answered at once, but field mismatches are collected, so
// one message can name several. The last header word is not compared.
int check_header(const uint8_t* b, size_t length, uint32_t checksum, uint32_t entry_pc, char* reason, size_t size) {
  if (reason && size) reason[0] = '\0';
  if (!b || length < BOOT_STATE_HEADER_BYTES) {
    set_reason(reason, size, "missing_or_truncated");
    return 0;
  }
  if (length > BOOT_STATE_MAX_BYTES) {
    set_reason(reason, size, "too_large");
    return 0;
  }
  bool bad = false;
  // Returns true when the check failed, so each line below reads as "if this is wrong, add the
  // reason".
  auto want = [&](bool ok) {
    if (!ok) bad = true;
    return !ok;
  };
  if (want(get32(b) == BOOT_STATE_MAGIC)) add_reason(reason, size, "magic=%08X(want %08X)", get32(b), BOOT_STATE_MAGIC);
  if (want(get32(b + 4) == BOOT_STATE_VERSION))
    add_reason(reason, size, "version=%u(want %u..%u)", get32(b + 4), (unsigned)BOOT_STATE_VERSION,
               (unsigned)BOOT_STATE_VERSION);
  if (want(get32(b + 8) == checksum)) add_reason(reason, size, "bios=%08X(want %08X)", get32(b + 8), checksum);
  if (want(get32(b + 12) == entry_pc)) add_reason(reason, size, "entry=%08X(want %08X)", get32(b + 12), entry_pc);
  if (want(get32(b + 16) == BOOT_STATE_CODEGEN_HASH))
    add_reason(reason, size, "codegen_hash=%08X(want %08X)", get32(b + 16), BOOT_STATE_CODEGEN_HASH);
  if (want(get32(b + 20) == BOOT_STATE_ABI_TAG))
    add_reason(reason, size, "abi_tag=%d(want %d)", (int)get32(b + 20), (int)BOOT_STATE_ABI_TAG);
  if (want(get32(b + 24) == BOOT_STATE_CODEGEN_VERSION))
    add_reason(reason, size, "codegen_ver=%u(want %u)", get32(b + 24), (unsigned)BOOT_STATE_CODEGEN_VERSION);
  return bad ? 0 : 1;
}

// A pointer into either the caller's image or a scratch buffer, without ownership. It is usable
// only while both the image bytes and the ParsedImage exist.
struct SectionView {
  uint32_t id;
  const uint8_t* data;
  uint64_t length;
};

// A checked image: every counted section's payload, inflated where stored
// compressed (the scratch buffers own those bytes).
struct ParsedImage {
  std::vector<SectionView> sections;
  std::vector<std::vector<uint8_t>> scratch;
  double inflate_ms = 0;
};

// Two parts (SPU, drive) or three (and the device timing), each after its
// u32 length, filling the section exactly.
bool extras_framing_ok(const uint8_t* p, uint64_t n) {
  if (n < 8) return false;
  // Lengths are widened to 64 bits so that sums of untested values cannot wrap. Each length is
  // compared with what is left before it is used to find the next one: a at most n - 8 guarantees
  // that the 4 bytes at 4 + a exist.
  const uint64_t a = get32(p);
  if (a > n - 8) return false;
  const uint64_t b = get32(p + 4 + a);
  // Two parts that fill the section exactly are the older form. With a=100 and b=40 that is n=148;
  // with n=160 there are 12 bytes left, enough for a third length of 4 and a part of 8.
  if (8 + a + b == n) return true;
  if (b > n - 8 - a || n - 8 - a - b < 4) return false;
  const uint64_t c = get32(p + 8 + a + b);
  return 12 + a + b + c == n;
}

// The length each fixed section must have (0: the section's reader decides).
bool fixed_length_ok(uint32_t id, uint64_t n) {
  // The later copies depend on these lengths: apply_bulk copies fixed sizes out of the CPU, RAM,
  // VRAM and instruction cache sections, and resume_pc_ok reads inside the CPU section, without
  // testing again.
  const BootStateMachine& m = machine();
  switch (id) {
    case BOOT_STATE_SEC_CPU: return n == BOOT_STATE_CPU_WORDS * 4;
    case BOOT_STATE_SEC_RAM: return n == BOOT_STATE_RAM_BYTES;
    case BOOT_STATE_SEC_SCRATCHPAD: return n == BOOT_STATE_SCRATCHPAD_BYTES;
    // The shorter form of 8 bytes is accepted too; apply_devices fills it up with zeros to 12.
    case BOOT_STATE_SEC_INTERRUPTS: return n == kInterruptsBytes || n == 8;
    case BOOT_STATE_SEC_TIMERS: return n == kTimersBytes;
    case BOOT_STATE_SEC_CYCLES: return n == 8;
    case BOOT_STATE_SEC_VRAM: return n == BOOT_STATE_VRAM_BYTES;
    case BOOT_STATE_SEC_SPU_RAM: return n == (m.spu_ram_bytes ? m.spu_ram_bytes() : 524288u);
    case BOOT_STATE_SEC_DIRTY_RAM: return n % 4 == 0;
    case BOOT_STATE_SEC_ICACHE: return n == BOOT_STATE_ICACHE_BYTES;
    default: return true;
  }
}

// Header, then every section's framing, inflation and fixed length, then the
// required set. Nothing is applied.
int parse_image(const uint8_t* b, size_t length, uint32_t checksum, uint32_t entry_pc, ParsedImage& out, char* why,
                size_t why_size, bool print_reject) {
  char reason[256];
  if (!check_header(b, length, checksum, entry_pc, reason, sizeof reason)) {
    if (print_reject) std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 %s\n", reason[0] ? reason : "unknown");
    set_reason(why, why_size, reason[0] ? reason : "unknown");
    return 0;
  }
  // Exactly this many sections are read. Bytes after the last one are not looked at.
  const uint32_t count = get32(b + 28);
  if (count == 0) {
    set_reason(why, why_size, "no_sections");
    return 0;
  }
  size_t at = BOOT_STATE_HEADER_BYTES;
  uint32_t seen = 0;
  uint64_t inflated_total = 0;
  char what[96];
  for (uint32_t i = 0; i < count; i++) {
    // at never passes length, here or below, because each step is checked against the remainder
    // first. That keeps the subtraction from wrapping.
    if (length - at < BOOT_STATE_SECTION_HEADER_BYTES) {
      std::snprintf(what, sizeof what, "section %u: truncated header", i);
      set_reason(why, why_size, what);
      return 0;
    }
    const uint32_t id = get32(b + at);
    const uint32_t flags = get32(b + at + 4);
    const uint64_t plen = get64(b + at + 8);
    at += BOOT_STATE_SECTION_HEADER_BYTES;
    // Compares with the remainder instead of adding plen to at, since a 64-bit length taken from
    // the image could overflow the sum.
    if (plen > BOOT_STATE_MAX_BYTES || plen > length - at) {
      std::snprintf(what, sizeof what, "section %u (id %u): length %" PRIu64 " beyond the image", i, id, plen);
      set_reason(why, why_size, what);
      return 0;
    }
    const uint8_t* payload = b + at;
    at += (size_t)plen;
    SectionView view{id, payload, plen};
    if (flags == 1) {
      // A compressed payload starts with its inflated length. Zero is refused, as the writer does
      // not compress sections that small, and the upper bound is tested before memory of that size
      // is requested.
      const uint32_t stored = plen >= 4 ? get32(payload) : 0;
      if (plen < 4 || stored == 0 || stored > BOOT_STATE_MAX_BYTES) {
        std::snprintf(what, sizeof what, "section id %u: bad inflated length", id);
        set_reason(why, why_size, what);
        return 0;
      }
      // What all sections inflate to together is bounded like an image.
      if (stored > BOOT_STATE_MAX_BYTES - inflated_total) {
        std::snprintf(what, sizeof what, "section id %u: inflated sections too large together", id);
        set_reason(why, why_size, what);
        return 0;
      }
      inflated_total += stored;
      const double t0 = now_ms();
      std::vector<uint8_t> inflated(stored);
      uLongf got = stored;
      const int zr = uncompress(inflated.data(), &got, payload + 4, (uLong)(plen - 4));
      out.inflate_ms += now_ms() - t0;
      // The stream has to give exactly the announced number of bytes; a shorter one is refused as
      // well, so view.length can be trusted to match the buffer.
      if (zr != Z_OK || got != stored) {
        std::snprintf(what, sizeof what, "section id %u: inflation failed or gave another length", id);
        set_reason(why, why_size, what);
        return 0;
      }
      if (id >= 1 && id <= BOOT_STATE_SEC_DEVICE_EXTRAS) {
        out.scratch.push_back(std::move(inflated));
        view.data = out.scratch.back().data();
      } else {
        view.data = nullptr;  // skipped: checked (and counted), not kept
      }
      view.length = stored;
    } else if (flags != 0) {
      std::snprintf(what, sizeof what, "section id %u: flags %u", id, flags);
      set_reason(why, why_size, what);
      return 0;
    }
    if (id >= 1 && id <= BOOT_STATE_SEC_DEVICE_EXTRAS) {
      // Tested on the inflated length, so compressed and plain sections obey the same rule. The
      // extras are also walked here, which lets apply_devices follow their offsets without checks.
      if (!fixed_length_ok(id, view.length) ||
          (id == BOOT_STATE_SEC_DEVICE_EXTRAS && !extras_framing_ok(view.data, view.length))) {
        std::snprintf(what, sizeof what, "section id %u: wrong length %" PRIu64, id, view.length);
        set_reason(why, why_size, what);
        return 0;
      }
      out.sections.push_back(view);
    }
    // The test keeps the shift within 32 bits. A repeated id sets the same bit again and both
    // copies stay in the list, so the later one is applied over the earlier.
    if (id < 32) seen |= 1u << id;  // other ids are skipped
  }
  // If only id 3 is missing, the printed mask is 0008.
  if ((seen & kRequiredMask) != kRequiredMask) {
    std::snprintf(what, sizeof what, "missing required sections (mask %04X)", (~seen & kRequiredMask));
    set_reason(why, why_size, what);
    return 0;
  }
  return 1;  // moving the scratch vectors as the list grew kept their heap buffers: the views hold
}

}  // namespace

// =============================================================================
// [SECTION] Loader
// =============================================================================

namespace {

struct ApplyTimes {
  double ram = 0, vram = 0, spuram = 0, other = 0;
};

int read_device(const BootStateSectionIo& io, const uint8_t* data, uint64_t n) {
  if (!io.read) return 1;  // the machine has no such device: nothing to restore
  return io.read(data, (uint32_t)n);
}

// What a refused device section puts back: the guest time the devices'
// relative times were written against, then every device section.
constexpr int kDeviceIos = 11;
struct DeviceBackup {
  uint64_t cycles;
  std::vector<uint8_t> parts[kDeviceIos];
};

// The one list that take_backup and put_back share, so index i means the same device in both. A
// new device section needs an entry here and a larger kDeviceIos, or a refused load would not
// restore it.
const BootStateSectionIo* device_ios(const BootStateMachine& m, int i) {
  const BootStateSectionIo* ios[kDeviceIos] = {&m.interrupts, &m.timers,    &m.gpu,         &m.spu,
                                               &m.cdrom,      &m.dma,       &m.sio,         &m.mdec,
                                               &m.spu_extra,  &m.cdrom_extra, &m.device_timing};
  return ios[i];
}

// Has to run before apply_devices changes anything. A device that reports no bytes leaves an empty
// part, which put_back hands over as null with length 0.
void take_backup(DeviceBackup& b) {
  const BootStateMachine& m = machine();
  b.cycles = m.cycles_get ? m.cycles_get() : 0;
  for (int i = 0; i < kDeviceIos; i++) {
    const BootStateSectionIo& io = *device_ios(m, i);
    b.parts[i].assign(io.bytes ? io.bytes() : 0, 0);
    if (!b.parts[i].empty() && io.write) io.write(b.parts[i].data());
  }
}

void put_back(const DeviceBackup& b) {
  const BootStateMachine& m = machine();
  // Guest time goes back first, because the devices' saved times are relative to it.
  if (m.cycles_set) m.cycles_set(b.cycles);
  for (int i = 0; i < kDeviceIos; i++) {
    const BootStateSectionIo& io = *device_ios(m, i);
    if (!io.read) continue;
    const int ok = io.read(b.parts[i].empty() ? nullptr : b.parts[i].data(), (uint32_t)b.parts[i].size());
    assert(ok);  // a device takes back what it wrote
    (void)ok;
  }
}

// The sections a device may refuse, after the guest time they are relative
// to (interrupts, timers, cycle count): returns the id of a refused section
// (the caller puts the backup back), 0 when all were taken.
uint32_t apply_devices(const ParsedImage& img, ApplyTimes& t) {
  const BootStateMachine& m = machine();
  const double t0 = now_ms();
  // A first pass for time alone, so the devices below find the guest time already set wherever
  // those sections stand in the image.
  for (const SectionView& v : img.sections) {
    const uint8_t* d = v.data;
    if (v.id == BOOT_STATE_SEC_INTERRUPTS) {
      // Images from before the cycles since vblank have 8 bytes: that count starts at 0.
      uint8_t irq[kInterruptsBytes] = {};
      // Copies at most 12 bytes; from an 8-byte section the last four stay zero.
      std::memcpy(irq, d, v.length < sizeof irq ? (size_t)v.length : sizeof irq);
      if (!read_device(m.interrupts, irq, sizeof irq)) return v.id;
    } else if (v.id == BOOT_STATE_SEC_TIMERS) {
      if (!read_device(m.timers, d, v.length)) return v.id;
    } else if (v.id == BOOT_STATE_SEC_CYCLES) {
      if (m.cycles_set) m.cycles_set(get64(d));
    }
  }
  bool extras_seen = false;
  for (const SectionView& v : img.sections) {
    const uint8_t* d = v.data;
    switch (v.id) {
      case BOOT_STATE_SEC_GPU:
        if (!read_device(m.gpu, d, v.length)) return v.id;
        break;
      case BOOT_STATE_SEC_SPU:
        if (!read_device(m.spu, d, v.length)) return v.id;
        break;
      case BOOT_STATE_SEC_CDROM:
        if (!read_device(m.cdrom, d, v.length)) return v.id;
        break;
      case BOOT_STATE_SEC_DMA:
        if (!read_device(m.dma, d, v.length)) return v.id;
        break;
      case BOOT_STATE_SEC_SIO:
        if (!read_device(m.sio, d, v.length)) return v.id;
        break;
      case BOOT_STATE_SEC_MDEC:
        if (!read_device(m.mdec, d, v.length)) return v.id;
        break;
      case BOOT_STATE_SEC_DEVICE_EXTRAS: {
        const uint32_t a = get32(d);
        const uint32_t b = get32(d + 4 + a);
        if (!read_device(m.spu_extra, d + 4, a)) return v.id;
        if (!read_device(m.cdrom_extra, d + 8 + a, b)) return v.id;
        // Zero when the section ends after the second part: with a=100 and b=40, a length of 148
        // gives no third part and 160 gives one. The device timing is then read as null with
        // length 0, the same as when there are no extras at all.
        const uint32_t c = v.length > 8 + (uint64_t)a + b ? get32(d + 8 + a + b) : 0;
        if (!read_device(m.device_timing, c ? d + 12 + a + b : nullptr, c)) return v.id;
        extras_seen = true;
        break;
      }
      default:
        break;
    }
  }
  if (!extras_seen) {
    // An image from before the extras section: that state starts empty.
    if (m.spu_extra.read) m.spu_extra.read(nullptr, 0);
    if (m.cdrom_extra.read) m.cdrom_extra.read(nullptr, 0);
    if (m.device_timing.read) m.device_timing.read(nullptr, 0);
  }
  t.other += now_ms() - t0;
  return 0;
}

// The rest, which cannot fail once the framing was checked.
void apply_bulk(const ParsedImage& img, CPUState* cpu, ApplyTimes& t) {
  // Must run only after apply_devices took everything, since nothing written here is backed up.
  const BootStateMachine& m = machine();
  for (const SectionView& v : img.sections) {
    const double t0 = now_ms();
    double* bucket = &t.other;
    const uint8_t* d = v.data;
    switch (v.id) {
      case BOOT_STATE_SEC_CPU:
        std::memcpy(cpu, d, BOOT_STATE_CPU_WORDS * 4);
        if (m.canonicalize_cpu) m.canonicalize_cpu(cpu);
        break;
      case BOOT_STATE_SEC_RAM:
        bucket = &t.ram;
        if (m.ram) std::memcpy(m.ram(), d, BOOT_STATE_RAM_BYTES);
        if (m.kernel_bless_note_range) m.kernel_bless_note_range(0, BOOT_STATE_RAM_BYTES);
        break;
      case BOOT_STATE_SEC_SCRATCHPAD:
        if (m.scratchpad) std::memcpy(m.scratchpad(), d, BOOT_STATE_SCRATCHPAD_BYTES);
        break;
      case BOOT_STATE_SEC_VRAM:
        bucket = &t.vram;
        if (m.vram_in) {
          // vram_in takes 16-bit units, but the payload may start at an odd address in the image.
          // In that case it goes through an aligned copy.
          if (reinterpret_cast<uintptr_t>(d) % alignof(uint16_t) == 0) {
            m.vram_in(reinterpret_cast<const uint16_t*>(d));
          } else {
            std::vector<uint16_t> aligned(BOOT_STATE_VRAM_BYTES / 2);  // an image with odd framing
            std::memcpy(aligned.data(), d, BOOT_STATE_VRAM_BYTES);
            m.vram_in(aligned.data());
          }
        }
        // After the load VRAM and image agree, so the mirror takes the same pixels and the marks
        // are cleared; the next tracked raw save can then be incremental. Without tracking or
        // memory the mirror is declared invalid, because it still shows the picture from before
        // the load.
        if (m.vram_dirty_tracking && m.vram_dirty_tracking() && mirror_alloc()) {
          std::memcpy(s_bs.mirror.pixels, d, BOOT_STATE_VRAM_BYTES);
          s_bs.mirror.valid = true;
          if (m.vram_dirty_clear) m.vram_dirty_clear();
        } else {
          s_bs.mirror.valid = false;
        }
        break;
      case BOOT_STATE_SEC_SPU_RAM:
        bucket = &t.spuram;
        // The copy fits because fixed_length_ok compared this length with the machine's own sound
        // RAM size.
        if (m.spu_ram) std::memcpy(m.spu_ram(), d, (size_t)v.length);
        break;
      case BOOT_STATE_SEC_ICACHE:
        if (m.icache_tv) std::memcpy(m.icache_tv(), d, BOOT_STATE_ICACHE_BYTES);
        break;
      case BOOT_STATE_SEC_DIRTY_RAM: {
        uint32_t words[16] = {};
        // At most 16 words are taken over; a longer bitmap is cut there, and a shorter one passes
        // on its real count.
        const uint32_t n = (uint32_t)(v.length / 4) < 16 ? (uint32_t)(v.length / 4) : 16;
        for (uint32_t i = 0; i < n; i++) words[i] = get32(d + 4 * i);
        if (m.dirty_ram_set_words) m.dirty_ram_set_words(words, n);
        break;
      }
      default:
        break;  // device sections were taken first; other ids are skipped
    }
    *bucket += now_ms() - t0;
  }
}

const SectionView* find_section(const ParsedImage& img, uint32_t id) {
  const SectionView* found = nullptr;
  for (const SectionView& v : img.sections)
    if (v.id == id) found = &v;  // the last one applied wins
  return found;
}

}  // namespace

namespace {

// Whether a load could resume at the image's PC (word 32 of the CPU section).
bool resume_pc_ok(const ParsedImage& img, char* why, size_t why_size) {
  const SectionView* c = find_section(img, BOOT_STATE_SEC_CPU);
  // Registers r0 to r31 fill the first 128 bytes and the PC follows them. A missing section gives
  // 0, which is refused like any other null PC.
  const uint32_t pc = c ? get32(c->data + 128) : 0;
  if (resume_pc_acceptable(pc)) return true;
  char what[96];
  std::snprintf(what, sizeof what, "resume pc=0x%08X (null/undispatchable)", pc);
  set_reason(why, why_size, what);
  return false;
}

}  // namespace

namespace savestate {

// Parses, checks the CPU pointer and optionally the resume PC, then backs up, applies the devices
// and applies the rest. On 0, cpu, RAM and VRAM have not been written, and why, if given, holds
// the reason.
int load_image(const uint8_t* buffer, size_t length, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu,
               bool require_resume_pc, char* why, size_t why_size) {
  const double t0 = now_ms();
  if (why && why_size) why[0] = '\0';
  ParsedImage img;
  if (!parse_image(buffer, length, bios_checksum, entry_pc, img, why, why_size, true)) return 0;
  if (!cpu) {
    set_reason(why, why_size, "no_cpu_context");
    return 0;
  }
  // Asked before the backup, so an image that could not be resumed is turned away without touching
  // any device.
  if (require_resume_pc && !resume_pc_ok(img, why, why_size)) return 0;
  // Device sections go first, with what they replace kept: a refusal puts
  // that back before anything else was touched. The rest cannot fail.
  DeviceBackup backup;
  take_backup(backup);
  ApplyTimes times;
  const uint32_t refused = apply_devices(img, times);
  if (refused) {
    put_back(backup);
    char what[96];
    std::snprintf(what, sizeof what, "section id %u refused by its reader", refused);
    set_reason(why, why_size, what);
    std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 %s; the machine is left as it was\n", what);
    return 0;
  }
  apply_bulk(img, cpu, times);
  // Runs after apply_bulk, so that whatever the hook examines or discards is judged against the
  // restored RAM and not the old bytes.
  if (machine().overlay_invalidate_after_ram_restore) machine().overlay_invalidate_after_ram_restore();
  std::fprintf(stderr,
               "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
               "apply_other=%.1f total=%.1f ms (file=%zu)\n",
               img.inflate_ms, times.ram, times.vram, times.spuram, times.other, now_ms() - t0, length);
  return 1;
}

}  // namespace savestate

extern "C" {

// Looks at the header only; damaged sections go unnoticed here. boot_state_validate_buffer also
// inflates and checks every section, at the cost of that work.
int boot_state_check_buffer(const uint8_t* buffer, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                            char* reason, size_t reason_size) {
  return check_header(buffer, length, bios_checksum, entry_pc, reason, reason_size);
}

int boot_state_validate_buffer(const uint8_t* buffer, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                               char* reason, size_t reason_size) {
  ParsedImage img;
  if (!parse_image(buffer, length, bios_checksum, entry_pc, img, reason, reason_size, false)) return 0;
  return resume_pc_ok(img, reason, reason_size) ? 1 : 0;  // the PC a slot load will ask for
}

int boot_state_load_buffer(const uint8_t* buffer, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                           CPUState* cpu) {
  // Does not require a resumable PC, so an image whose PC is zero loads here although
  // boot_state_validate_buffer turns it down.
  return load_image(buffer, length, bios_checksum, entry_pc, cpu, false, nullptr, 0);
}

int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu) {
  const char* shown = path ? path : "(null)";
  std::vector<uint8_t> bytes;
  // A null path is handled as a missing file, so the reader is not called with it.
  const int status = path ? plat_file_read_bytes(path, BOOT_STATE_MAX_BYTES, bytes) : PLAT_FILE_MISSING;
  if (status == PLAT_FILE_MISSING) {
    std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 missing %s\n", shown);
    return 0;
  }
  if (status == PLAT_FILE_NOT_REGULAR || status == PLAT_FILE_IO_ERROR) {
    std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 %s %s\n", plat_file_status_text(status), shown);
    return 0;
  }
  if (status == PLAT_FILE_TOO_LARGE || bytes.size() < BOOT_STATE_HEADER_BYTES) {
    uint64_t size = bytes.size();
    // For an oversized file the length is asked from the file itself, as the byte vector does not
    // stand for it.
    if (status == PLAT_FILE_TOO_LARGE) plat_file_probe(path, &size);
    std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 bad size %" PRIu64 " for %s\n", size, shown);
    return 0;
  }
  return boot_state_load_buffer(bytes.data(), bytes.size(), bios_checksum, entry_pc, cpu);
}

// =============================================================================
// [SECTION] One-shot capture
// =============================================================================

void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc) {
  std::snprintf(s_bs.capture.path, sizeof s_bs.capture.path, "%s", path ? path : "");
  s_bs.capture.checksum = bios_checksum;
  s_bs.capture.entry_pc = entry_pc;
}

// Does nothing unless a path is armed. The path is cleared after the attempt, whether the save
// succeeded or not, so a second trigger writes nothing until boot_state_set_capture is called
// again.
void boot_state_trigger_capture(const CPUState* cpu) {
  if (!s_bs.capture.path[0]) return;
  boot_state_save(cpu, s_bs.capture.checksum, s_bs.capture.entry_pc, s_bs.capture.path);
  s_bs.capture.path[0] = '\0';
}

}  // extern "C"
