// Data shards (datashard.h): recording one call of a guest function byte by
// byte through the memory bus notes, replaying it when the function is
// entered again with equal arguments and equal read bytes, and the "PDS1"
// files in the game's cache folder. The feature is off unless the debug
// server switches it on; the bus notes return at once while nothing records.
//
// Sections: [STATE] [NOTES] [SHARDS] [FILES] [ENTER AND RETURN] [REPORT]
#include "psx-runtime/core/datashard.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"

// ===========================================================================
// [STATE]
// ===========================================================================

namespace {

// Touched state is kept per 4 KiB page, so clearing and scanning cost what a call used and not the
// whole space. The scratchpad does not fill a page, hence the rounding up: (0x200400 + 0xFFF) >>
// 12 gives 513, and page 512 holds just 0x400 bytes.
constexpr uint32_t kPageShift = 12;
constexpr uint32_t kPages = (DS_TRACKED_BYTES + (1u << kPageShift) - 1) >> kPageShift;
constexpr uint32_t kBuckets = 64;
constexpr uint32_t kLoadedKeysMax = 256;
// Upper bound on how far apply() moves time in one step, so that interrupts due inside a long
// skipped call are checked close to their cycle.
constexpr uint32_t kCyclePortion = 2048;
constexpr size_t kDirMax = 1024;
// The largest file that can describe the tracked space: every byte read and
// written, as one-byte ranges at most every other byte.
constexpr uint64_t kFileMax = DS_FILE_HEADER_BYTES + 2ull * (DS_TRACKED_BYTES + 8ull * (DS_TRACKED_BYTES / 2 + 1));
constexpr uint8_t kMagic[4] = {0x50, 0x44, 0x53, 0x31};  // "PDS1"

// A run of consecutive tracked-space indices, not guest addresses; tracked_address() turns an
// index back into one. The length is at least 1.
struct Range {
  uint32_t start, len;
};

// The byte vectors hold the ranges' data end to end with no separators, so each vector's size must
// equal the sum of its range lengths. build_ranges and parse_ranges both keep this, and
// read_bytes_match and apply index by it without a bounds check.
struct Shard {
  uint32_t key;
  uint32_t args[4];
  uint32_t crc;
  std::vector<Range> reads, writes;
  std::vector<uint8_t> read_bytes, write_bytes;
  // The 17 registers of kSavedRegIndex in that order, then HI at 17 and LO at 18. The files use
  // the same order.
  uint32_t regs[DS_SAVED_REGS];
  uint64_t cycles;
  uint64_t uses;
  // Next shard in the same bucket. The list owns its shards; free_shards deletes them.
  Shard* next;
};

// Reasons a recording cannot become a shard. kPoisonCauses is the count and sizes the counter
// array, so new causes go before it.
enum Poison { kPoisonMmio, kPoisonDma, kPoisonThread, kPoisonBudget, kPoisonStale, kPoisonCauses };

// The one call being recorded. There is a single slot, so a nested call is recorded as part of its
// outer call and not separately.
struct Recording {
  uint32_t key;
  CPUState* ctx;
  uint32_t sp, ra;
  uint32_t args[4];
  uint64_t start_cycle;
  // Per tracked byte: read flag, write flag, the value at the first read.
  uint8_t* read_flag;
  uint8_t* write_flag;
  uint8_t* first_value;
  uint8_t page_touched[kPages];
  // Each touched page once, in order of first touch; page_touched keeps duplicates out.
  std::vector<uint32_t> pages;
  // Flags set so far. A byte both read and then written counts twice, and the sum is held against
  // DS_BYTE_BUDGET.
  uint32_t tracked;
  bool poisoned;
};

struct DataShards {
  int enabled;
  std::string dir;
  Shard* buckets[kBuckets];
  uint32_t loaded_keys[kLoadedKeysMax];
  uint32_t loaded_count;
  Recording rec;
  uint64_t enters, replays, captures_armed, captures_ok, captures_poisoned, verify_fail;
  uint32_t shards;
  uint64_t bytes_replayed, cyc_credited;
  uint32_t last_key, last_poison_key;
  uint32_t poison[kPoisonCauses];
};

// Static storage starts zeroed, which gives null flag arrays, empty buckets and the feature
// switched off before ds_reset has run.
DataShards s_ds;

// The registers a callee may change under the MIPS calling convention. The others are not stored,
// because a function that keeps the convention hands them back as it found them.
const int kSavedRegIndex[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25};

// Drops the two low bits, which are zero for a word-aligned address, before masking. Key
// 0x80010008 lands in bucket 2.
uint32_t bucket_of(uint32_t key) { return (key >> 2) & (kBuckets - 1); }

// The tracked-space index of a guest address: -1 for I/O and expansion
// regions (they poison a recording), -2 for what is not tracked (BIOS ROM,
// cache control).
int64_t tracked_index(uint32_t address) {
  // Segment bits are dropped so cached and uncached views share one index, and the 2 MiB of RAM
  // repeats up to 8 MiB. 0x80000010, 0xA0000010 and 0x00200010 all give index 0x10, while
  // 0x1F800004 gives 0x200004.
  const uint32_t phys = address & 0x1FFFFFFFu;
  if (address >= 0xC0000000u) return -2;
  if (phys < 0x800000u) return phys & 0x1FFFFFu;
  if (phys >= 0x1F800000u && phys < 0x1F800400u) return DS_SCRATCH_BASE + (phys - 0x1F800000u);
  if (phys < 0x1FC00000u) return -1;
  return -2;
}

uint8_t tracked_byte(uint32_t index) {
  return index < DS_SCRATCH_BASE ? memory_get_ram_ptr()[index] : memory_get_scratchpad_ptr()[index - DS_SCRATCH_BASE];
}

uint32_t tracked_address(uint32_t index) {
  // RAM comes back as its 0x80000000 address, whichever mirror the recorded call used.
  return index < DS_SCRATCH_BASE ? 0x80000000u + index : 0x1F800000u + (index - DS_SCRATCH_BASE);
}

void poison(Poison cause) {
  Recording& r = s_ds.rec;
  // Only the first cause is counted, so the per-cause counters add up to captures_poisoned.
  // g_ds_recording stays set: the slot remains taken until the matching return or ds_reset.
  if (r.poisoned) return;
  r.poisoned = true;
  s_ds.poison[cause]++;
  s_ds.captures_poisoned++;
  s_ds.last_poison_key = r.key;
}

bool ensure_flags() {
  Recording& r = s_ds.rec;
  // The three arrays are allocated together or not at all, so testing one pointer is enough. On
  // failure the call simply runs unrecorded.
  if (r.read_flag) return true;
  r.read_flag = static_cast<uint8_t*>(std::calloc(DS_TRACKED_BYTES, 1));
  r.write_flag = static_cast<uint8_t*>(std::calloc(DS_TRACKED_BYTES, 1));
  r.first_value = static_cast<uint8_t*>(std::calloc(DS_TRACKED_BYTES, 1));
  if (r.read_flag && r.write_flag && r.first_value) return true;
  std::free(r.read_flag);
  std::free(r.write_flag);
  std::free(r.first_value);
  r.read_flag = r.write_flag = r.first_value = nullptr;
  return false;
}

// Clears the flags of the pages the last recording touched.
void clear_touched() {
  // first_value needs no clearing, since it is read only where read_flag is set and that flag is
  // written together with a new value.
  Recording& r = s_ds.rec;
  for (uint32_t page : r.pages) {
    const size_t at = (size_t)page << kPageShift;
    // The last page is cut short: at 0x200000 only 0x400 bytes are left, and a full page would run
    // past the arrays.
    const size_t n = std::min<size_t>(1u << kPageShift, DS_TRACKED_BYTES - at);
    std::memset(r.read_flag + at, 0, n);
    std::memset(r.write_flag + at, 0, n);
    r.page_touched[page] = 0;
  }
  r.pages.clear();
  r.tracked = 0;
}

bool recording_live() { return g_ds_recording && !s_ds.rec.poisoned; }

// ===========================================================================
// [NOTES]
// ===========================================================================

void note_bytes(uint32_t address, uint32_t width, bool write) {
  // Works byte by byte, because an access can mix bytes already flagged with new ones and the
  // values are compared per byte at replay.
  if (!recording_live()) return;
  Recording& r = s_ds.rec;
  for (uint32_t i = 0; i < width; i++) {
    const int64_t at = tracked_index(address + i);
    if (at == -2) continue;
    if (at < 0) return poison(kPoisonMmio);
    const uint32_t idx = (uint32_t)at;
    const uint32_t page = idx >> kPageShift;
    if (!r.page_touched[page]) {
      r.page_touched[page] = 1;
      r.pages.push_back(page);
    }
    if (write) {
      // The value is not kept here. Later stores may change it, so psx_datashard_ret takes the
      // final byte from memory.
      if (r.write_flag[idx]) continue;
      r.write_flag[idx] = 1;
    } else {
      // A byte the call has already written is no input: its value came from the call itself. For
      // a byte read first, the value noted is still the one from entry, because no write of this
      // call has reached it.
      if (r.write_flag[idx] || r.read_flag[idx]) continue;
      r.read_flag[idx] = 1;
      r.first_value[idx] = tracked_byte(idx);
    }
    if (++r.tracked > DS_BYTE_BUDGET) return poison(kPoisonBudget);
  }
}

}  // namespace

extern "C" void ds_note_read(uint32_t address, uint32_t width) { note_bytes(address, width, false); }
extern "C" void ds_note_write(uint32_t address, uint32_t width) { note_bytes(address, width, true); }
extern "C" void ds_note_dma_write(void) {
  // The bytes a DMA transfer stores are not noted one by one, so a shard built from this call
  // would lack them.
  if (recording_live()) poison(kPoisonDma);
}
extern "C" void ds_note_thread_switch(uint32_t, uint32_t) {
  // After a switch, the accesses that follow may belong to another guest thread and not to the
  // recorded function.
  if (recording_live()) poison(kPoisonThread);
}
extern "C" void ds_note_mmio(void) {
  if (recording_live()) poison(kPoisonMmio);
}

// ===========================================================================
// [SHARDS]
// ===========================================================================

namespace {

// The maximal runs of flagged bytes over the touched pages, ascending, with
// their bytes (taken from values, or from memory when values is null).
void build_ranges(const uint8_t* flags, const uint8_t* values, std::vector<Range>& ranges,
                  std::vector<uint8_t>& bytes) {
  // A sorted copy, because pages are listed in order of first touch. Ascending order lets a run
  // continue over a page border: flagged bytes 0xFFF and 0x1000 become one range of length 2.
  std::vector<uint32_t> pages = s_ds.rec.pages;
  std::sort(pages.begin(), pages.end());
  for (uint32_t page : pages) {
    const uint32_t lo = page << kPageShift;
    const uint32_t hi = std::min<uint32_t>(lo + (1u << kPageShift), DS_TRACKED_BYTES);
    for (uint32_t i = lo; i < hi; i++) {
      if (!flags[i]) continue;
      if (!ranges.empty() && ranges.back().start + ranges.back().len == i)
        ranges.back().len++;
      else
        ranges.push_back({i, 1});
      bytes.push_back(values ? values[i] : tracked_byte(i));
    }
  }
}

uint32_t crc_of(const std::vector<uint8_t>& bytes) {
  // Taken over the read values in range order. It forms the second half of the file name and is
  // not stored in the file, so parse_file computes it again.
  return ~crc32_update(0xFFFFFFFFu, bytes.data(), bytes.size());
}

bool read_bytes_match(const Shard& s) {
  // One running position serves all ranges, as the bytes lie end to end. A shard that read nothing
  // matches at once, leaving the arguments alone to decide.
  size_t at = 0;
  for (const Range& r : s.reads)
    for (uint32_t i = 0; i < r.len; i++)
      if (tracked_byte(r.start + i) != s.read_bytes[at++]) return false;
  return true;
}

void link_shard(Shard* s) {
  // Takes ownership and puts the newest shard first, so it is also the first one tried.
  Shard*& head = s_ds.buckets[bucket_of(s->key)];
  s->next = head;
  head = s;
  s_ds.shards++;
}

void apply(CPUState* ctx, Shard& s) {
  // Memory and registers are set before time moves, so an interrupt taken in the skipped time
  // finds the function's results in place. The stores go through the bus, and RAM ranges are also
  // marked as possible code, because the replayed function may have written instructions.
  size_t at = 0;
  for (const Range& r : s.writes) {
    for (uint32_t i = 0; i < r.len; i++) psx_write_byte(tracked_address(r.start + i), s.write_bytes[at++]);
    if (r.start < DS_SCRATCH_BASE) dirty_ram_mark_executable_range(r.start, r.len);
  }
  for (int i = 0; i < 17; i++) ctx->r[kSavedRegIndex[i]] = s.regs[i];
  ctx->hi = s.regs[17];
  ctx->lo = s.regs[18];
  const uint32_t ra = ctx->r[31];
  // A shard of 5000 cycles advances by 2048, 2048 and 904, with a check after each step. Zero
  // cycles means no step and no check.
  for (uint64_t left = s.cycles; left > 0;) {
    const uint32_t portion = left > kCyclePortion ? kCyclePortion : (uint32_t)left;
    psx_advance_cycles(portion);
    psx_check_interrupts_at(ctx, ra);  // interrupts are delivered during the skipped time
    left -= portion;
  }
  s.uses++;
  s_ds.bytes_replayed += s.write_bytes.size();
  s_ds.cyc_credited += s.cycles;
}

// ===========================================================================
// [FILES]
// ===========================================================================

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
}
// Little-endian, the reverse of put32. The cast on the top byte keeps a value of 0x80 or more from
// shifting into the sign bit of an int.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

void write_file(const Shard& s) {
  // Without a folder, shards live in memory only.
  if (s_ds.dir.empty()) return;
  // The header takes 32 bytes of magic, key, cycles and counts, 16 of arguments and 76 of
  // registers, which makes DS_FILE_HEADER_BYTES, 124. parse_file reads these fields at fixed
  // offsets, so both must change together.
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  put32(out, s.key);
  put32(out, (uint32_t)s.cycles);
  put32(out, (uint32_t)(s.cycles >> 32));
  put32(out, (uint32_t)s.reads.size());
  put32(out, (uint32_t)s.writes.size());
  put32(out, (uint32_t)s.read_bytes.size());
  put32(out, (uint32_t)s.write_bytes.size());
  for (uint32_t a : s.args) put32(out, a);
  for (uint32_t r : s.regs) put32(out, r);
  for (const Range& r : s.reads) put32(out, r.start), put32(out, r.len);
  out.insert(out.end(), s.read_bytes.begin(), s.read_bytes.end());
  for (const Range& r : s.writes) put32(out, r.start), put32(out, r.len);
  out.insert(out.end(), s.write_bytes.begin(), s.write_bytes.end());
  char name[32];
  std::snprintf(name, sizeof name, "/%08X_%08X.dss", s.key, s.crc);
  char err[256];
  // The result is not used: if the write fails, the shard still serves from memory for this run.
  plat_file_write_atomic((s_ds.dir + name).c_str(), out.data(), out.size(), err, sizeof err);
}

// Ranges read from a file: in the tracked space, non-empty, summing to the
// stated data length. Returns false for anything else.
bool parse_ranges(const uint8_t* p, uint32_t count, uint64_t data_len, std::vector<Range>& out) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t start = get32(p + 8 * i), len = get32(p + 8 * i + 4);
    // Comparing with the space left after start avoids adding start and len, which could wrap in
    // 32 bits.
    if (len == 0 || start >= DS_TRACKED_BYTES || len > DS_TRACKED_BYTES - start) return false;
    sum += len;
  }
  // Later code walks the data by range lengths, so this equality is what keeps it inside the byte
  // vector.
  if (sum != data_len) return false;
  out.reserve(count);
  for (uint32_t i = 0; i < count; i++) out.push_back({get32(p + 8 * i), get32(p + 8 * i + 4)});
  return true;
}

// One shard from a file's bytes, or null when the file is not a whole shard
// of this key: checked before anything is allocated for it.
std::unique_ptr<Shard> parse_file(const uint8_t* d, size_t size, uint32_t key) {
  if (size < DS_FILE_HEADER_BYTES || std::memcmp(d, kMagic, 4) != 0 || get32(d + 4) != key) return nullptr;
  const uint64_t nr = get32(d + 16), nw = get32(d + 20), rlen = get32(d + 24), wlen = get32(d + 28);
  if (nr > DS_TRACKED_BYTES || nw > DS_TRACKED_BYTES || rlen > DS_TRACKED_BYTES || wlen > DS_TRACKED_BYTES)
    return nullptr;
  // The size must match exactly, which puts every pointer step below inside the buffer. The sum is
  // made in 64 bits, so large counts cannot wrap it.
  if ((uint64_t)DS_FILE_HEADER_BYTES + 8 * nr + rlen + 8 * nw + wlen != size) return nullptr;
  const uint8_t* p = d + DS_FILE_HEADER_BYTES;
  auto s = std::make_unique<Shard>();
  if (!parse_ranges(p, (uint32_t)nr, rlen, s->reads)) return nullptr;
  p += 8 * nr;
  s->read_bytes.assign(p, p + rlen);
  p += rlen;
  if (!parse_ranges(p, (uint32_t)nw, wlen, s->writes)) return nullptr;
  p += 8 * nw;
  s->write_bytes.assign(p, p + wlen);
  s->key = key;
  s->cycles = get32(d + 8) | (uint64_t)get32(d + 12) << 32;
  for (int i = 0; i < 4; i++) s->args[i] = get32(d + 32 + 4 * i);
  for (int i = 0; i < DS_SAVED_REGS; i++) s->regs[i] = get32(d + 48 + 4 * i);
  s->crc = crc_of(s->read_bytes);
  s->uses = 0;
  s->next = nullptr;
  return s;
}

struct LoadWalk {
  uint32_t key;
  char prefix[16];
};

int load_one(void* user, const char* name) {
  const LoadWalk& w = *static_cast<const LoadWalk*>(user);
  const size_t n = std::strlen(name);
  // Nine characters are the key's eight hex digits and the underscore; 13 adds the ".dss" ending,
  // so the two tests cannot overlap. Returning 0 for a name or file that does not fit passes over
  // it.
  if (std::strncmp(name, w.prefix, 9) != 0 || n < 13 || std::strcmp(name + n - 4, ".dss") != 0) return 0;
  void* data = nullptr;
  size_t size = 0;
  if (plat_file_read_all((s_ds.dir + "/" + name).c_str(), kFileMax, &data, &size) != PLAT_FILE_OK) return 0;
  std::unique_ptr<Shard> s = parse_file(static_cast<const uint8_t*>(data), size, w.key);
  // The parsed shard holds its own copies, so the file buffer can go.
  std::free(data);
  if (s) link_shard(s.release());
  return 0;
}

// The key's files, once per key (the first 256 keys are remembered).
void load_key_files(uint32_t key) {
  for (uint32_t i = 0; i < s_ds.loaded_count; i++)
    if (s_ds.loaded_keys[i] == key) return;
  // Noted before the folder is searched, so a key without files is not looked up again.
  if (s_ds.loaded_count < kLoadedKeysMax) s_ds.loaded_keys[s_ds.loaded_count++] = key;
  if (s_ds.dir.empty()) return;
  LoadWalk w{key, {}};
  std::snprintf(w.prefix, sizeof w.prefix, "%08X_", key);
  plat_dir_each(s_ds.dir.c_str(), load_one, &w);
}

void free_shards() {
  // The loop works on references to the heads, so each bucket ends up null and can be filled
  // again.
  for (Shard*& head : s_ds.buckets) {
    while (head) {
      Shard* next = head->next;
      delete head;
      head = next;
    }
  }
}

}  // namespace

// ===========================================================================
// [ENTER AND RETURN]
// ===========================================================================

extern "C" void ds_init(const char* cache_root, const char* game_id) {
  if (!cache_root || !game_id) return;
  // The id names one folder: a separator or ".." would lead elsewhere.
  if (!*game_id || std::strpbrk(game_id, "/\\") || std::strstr(game_id, "..")) {
    s_ds.dir.clear();
    return;
  }
  std::string dir = std::string(cache_root) + "/" + game_id + "/datashards";
  if (dir.size() > kDirMax) return;
  s_ds.dir = dir;
  plat_dir_make_private(dir.c_str());
}

// The pointer belongs to the string and holds only until ds_init changes the folder.
extern "C" const char* ds_cache_dir(void) { return s_ds.dir.c_str(); }

// Checked at function entry only: a recording already armed still completes at its return.
extern "C" void ds_set_enabled(int on) { s_ds.enabled = on; }

extern "C" bool psx_datashard_enter(CPUState* ctx, uint32_t key) {
  if (!s_ds.enabled) return false;
  s_ds.enters++;
  Recording& r = s_ds.rec;
  if (g_ds_recording) {
    // Its accesses belong to the outer recording, so it just runs. The same key again, or another
    // context, means that the armed return may no longer be the one that arrives, and the
    // recording is given up.
    if (ctx == r.ctx && key != r.key) return false;  // a nested call of the recorded one
    poison(kPoisonStale);
    return false;
  }
  load_key_files(key);
  for (Shard* s = s_ds.buckets[bucket_of(key)]; s; s = s->next) {
    // Arguments come first because they are cheap to compare. One key can hold many shards, so a
    // mismatch in the read bytes moves on to the next and counts in verify_fail.
    if (s->key != key || std::memcmp(s->args, &ctx->r[4], sizeof s->args) != 0) continue;
    if (!read_bytes_match(*s)) {
      s_ds.verify_fail++;
      continue;
    }
    apply(ctx, *s);
    ctx->pc = ctx->r[31];
    s_ds.replays++;
    s_ds.last_key = key;
    return true;
  }
  if (!ensure_flags()) return false;
  // The flags must be clean and the entry state stored before g_ds_recording is set, since the bus
  // notes take effect from then on.
  clear_touched();
  r.key = key;
  r.ctx = ctx;
  r.sp = ctx->r[29];
  r.ra = ctx->r[31];
  std::memcpy(r.args, &ctx->r[4], sizeof r.args);
  r.start_cycle = psx_get_cycle_count();
  r.poisoned = false;
  g_ds_recording = 1;
  s_ds.captures_armed++;
  s_ds.last_key = key;
  return false;
}

extern "C" void psx_datashard_ret(CPUState* ctx) {
  Recording& r = s_ds.rec;
  // Returns of nested calls arrive here too. Stack pointer and return address both equal to those
  // at entry pick out the recorded call's own return.
  if (!g_ds_recording || ctx != r.ctx || ctx->r[29] != r.sp || ctx->r[31] != r.ra) return;
  g_ds_recording = 0;
  if (!r.poisoned) {
    auto s = std::make_unique<Shard>();
    s->key = r.key;
    std::memcpy(s->args, r.args, sizeof s->args);
    build_ranges(r.read_flag, r.first_value, s->reads, s->read_bytes);
    // Null values make build_ranges read memory as it stands now, which gives the final bytes. The
    // read ranges use the values saved at first read instead.
    build_ranges(r.write_flag, nullptr, s->writes, s->write_bytes);
    s->crc = crc_of(s->read_bytes);
    for (int i = 0; i < 17; i++) s->regs[i] = ctx->r[kSavedRegIndex[i]];
    s->regs[17] = ctx->hi;
    s->regs[18] = ctx->lo;
    s->cycles = psx_get_cycle_count() - r.start_cycle;
    s->uses = 0;
    s->next = nullptr;
    write_file(*s);
    link_shard(s.release());
    s_ds.captures_ok++;
  }
  // Also done for a poisoned call, which leaves no shard but has set flags.
  clear_touched();
  r.poisoned = false;
}

extern "C" void ds_connect(void) {
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->ds_note_read = ds_note_read;
  bus->ds_note_write = ds_note_write;
  bus->ds_note_dma_write = ds_note_dma_write;
  psx_exec_hooks()->ds_note_thread_switch = ds_note_thread_switch;
}

extern "C" void ds_reset(void) {
  free_shards();
  Recording& r = s_ds.rec;
  if (r.read_flag) clear_touched();  // the flag arrays are kept for the next recording
  g_ds_recording = 0;
  r.key = 0;
  r.ctx = nullptr;
  r.poisoned = false;
  s_ds.enabled = 0;
  // Forgetting the loaded keys makes the next entry read the key's files again, which is needed as
  // the shards in memory are gone.
  s_ds.loaded_count = 0;
  s_ds.enters = s_ds.replays = s_ds.captures_armed = s_ds.captures_ok = s_ds.captures_poisoned = 0;
  s_ds.verify_fail = s_ds.bytes_replayed = s_ds.cyc_credited = 0;
  s_ds.shards = 0;
  s_ds.last_key = s_ds.last_poison_key = 0;
  std::memset(s_ds.poison, 0, sizeof s_ds.poison);
}

// ===========================================================================
// [REPORT]
// ===========================================================================

extern "C" int ds_stats_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const int n = std::snprintf(
      buf, (size_t)size,
      "\"enabled\":%d,\"enters\":%" PRIu64 ",\"replays\":%" PRIu64 ",\"captures_armed\":%" PRIu64
      ",\"captures_ok\":%" PRIu64 ",\"captures_poisoned\":%" PRIu64 ",\"verify_fail\":%" PRIu64
      ",\"shards\":%u,\"bytes_replayed\":%" PRIu64 ",\"cyc_credited\":%" PRIu64
      ",\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,"
      "\"poison_dma\":%u,\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
      s_ds.enabled, s_ds.enters, s_ds.replays, s_ds.captures_armed, s_ds.captures_ok, s_ds.captures_poisoned,
      s_ds.verify_fail, s_ds.shards, s_ds.bytes_replayed, s_ds.cyc_credited, g_ds_recording ? 1 : 0, s_ds.last_key,
      s_ds.last_poison_key, s_ds.poison[kPoisonMmio], s_ds.poison[kPoisonDma], s_ds.poison[kPoisonThread],
      s_ds.poison[kPoisonBudget], s_ds.poison[kPoisonStale]);
  if (n < 0) return 0;
  // snprintf returns the length it wanted, not what it wrote. With size 100 and 400 characters to
  // format, the buffer holds 99 and 99 is returned.
  return n < size ? n : size - 1;
}
