// The debug server's stores and the hooks around them: the trace rings and
// address tables of the trace commands, the PC probes, the phase sampler
// with its hot tables, the frame recorder (history, fingerprints, display
// captures, RAM windows), the cycle watch and dirty-code break, injected
// input, and the BIOS-call record. The large stores are allocated once, at
// start-up (the display captures at the first recorded frame), so the hooks
// never allocate on their paths. Emulation thread, except the sampler.
//
// Sections: [STATE] [START] [PROBES] [SAMPLER] [RECORDER] [WATCH] [INPUT] [BIOS]
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/diagnostics/diag_server.h"
#include "psx-runtime/gpu/gpu.h"

// ==========================================================================
// [STATE]
// ==========================================================================

namespace {

// Strips the segment bits, so 0x80044580 and 0xA0044580 both become 0x44580 and one physical
// address matches whichever mirror the code runs from.
constexpr uint32_t kPhys = 0x1FFFFFFFu;
constexpr uint32_t kDisplayMaxW = 640, kDisplayMaxH = 256;
// One capture holds the largest picture, 640 * 256 = 163840 words, followed by a whole 1024 x 512
// VRAM of 524288 words: 688128 words, or 1376256 bytes. The assertion below ties 64 of these to 84
// MiB, so changing a bound or the ring length must be a deliberate choice.
constexpr size_t kDisplayRecordWords = (size_t)kDisplayMaxW * kDisplayMaxH + (size_t)GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT;
static_assert(kDisplayRecordWords * 2 * DEBUG_DISPLAY_RING == 88080384u, "the display store is 84 MiB");

// Record counts and sizes of the trace rings (the trace commands define
// what a record holds).
struct StoreShape {
  uint32_t records, record_size;
};
// Rows are matched to stores by position: row i shapes stores[i], which debug_trace_store hands
// out for id i. A new or moved id needs its row at the same place. The focused-call ring is the
// largest, at 1048576 * 208 bytes = 208 MiB.
constexpr StoreShape kStoreShapes[DEBUG_STORE_COUNT] = {
    {262144, 104},   // write trace
    {262144, 104},   // boot-time write trace
    {4194304, 32},   // every store
    {1048576, 72},   // address transitions
    {1048576, 208},  // focused calls
    {4096, 960},     // event-control-block walks
    {262144, 80},    // I/O writes
    {524288, 80},    // GP1 writes
    {262144, 80},    // I/O reads
    {262144, 72},    // function entries
    {262144, 40},    // function exits
};

// The write-trace ranges of this game's RAM and the two I/O read ranges
// (the CD-ROM registers, I_STAT and I_MASK) installed at start-up.
constexpr PsxDebugTraceRange kWtracePresets[] = {
    {0x79EB0, 0x79EC0},   {0x79DF0, 0x79E04},   {0xE044, 0xE054},     {0x66940, 0x66954},   {0x1B6810, 0x1B6830},
    {0x7514, 0x7518},     {0x7528, 0x7530},     {0x755A, 0x755C},     {0x7520, 0x7524},     {0x74A4, 0x74A8},
    {0x75C0, 0x75C8},     {0x74B8, 0x74C0},     {0x72F0, 0x72F4},     {0xB9D0, 0xB9F0},     {0x66BC0, 0x66BD0},
    {0x97420, 0x97430},   {0xB4E2C, 0xB4E40},   {0xB4E50, 0xB4E68},   {0xB4ECC, 0xB4ED4},   {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60}, {0x7260, 0x7270},
};
// The upper bounds are exclusive: 0x1F801800 to 0x1F801804 covers the four byte-wide CD-ROM ports,
// and 0x1F801070 to 0x1F801078 covers two 32-bit registers.
constexpr PsxDebugTraceRange kRtracePresets[] = {{0x1F801800, 0x1F801804}, {0x1F801070, 0x1F801078}};

// The sampler's figures: written by its thread, read by the commands.
struct PhaseSlotAtomic {
  // sec is the tag that says which second the other counts belong to; the slots are reused in a
  // ring, so the counts mean nothing without it.
  std::atomic<uint64_t> sec, total, interp, native, stat, gpu, exc;
};
// An open-addressed table in which address 0 marks a free slot. drops counts the samples that
// found no slot within the probe limit.
struct HotTable {
  std::atomic<uint32_t> addr[DEBUG_HOT_SLOTS];
  std::atomic<uint64_t> count[DEBUG_HOT_SLOTS];
  std::atomic<uint64_t> drops;
};
struct PhaseState {
  PhaseSlotAtomic slot[DEBUG_PHASE_SLOTS];
  std::atomic<uint64_t> samples_all, interp_all, native_total, static_total;
  HotTable hot[2];  // 0 native-overlay regions, 1 static code
  // Set while the sampler thread exists. The reset leaves it alone, because the detached thread
  // keeps running and a second one would count everything twice.
  std::atomic<bool> thread_started;
};

// Small state lives here by value, while the large buffers hang off pointers inside it, so the
// small part can be reset without giving up the memory.
struct StoresState {
  DebugTraceStore stores[DEBUG_STORE_COUNT];
  DebugTraceTables tables;
  DebugPcProbes probes;
  DebugCycleWatch cyc;
  DebugDirtyBreak dirty;
  DebugFrameStores frames;
  DebugInputState input;
  DebugBiosCalls bios;
  int display_ring_env;  // -1 unread, 0 off, 1 on
  int fmv_quiet_env;     // -1 unread, 0 forced off, 1 allowed
};
StoresState s_st;
PhaseState s_phase;

// Returns counters, flags and tables to their defaults but keeps the buffer pointers, so no memory
// is lost or allocated again. Old records stay in the buffers; the zeroed totals and valid flags
// are what make them stale.
void reset_small_state() {
  for (DebugTraceStore& s : s_st.stores) s.total = 0;
  s_st.tables = DebugTraceTables{};
  s_st.tables.fn_filter_hi = 0xFFFFFFFFu;
  s_st.probes = DebugPcProbes{};
  s_st.probes.sample_max = 32;
  s_st.cyc = DebugCycleWatch{};
  // -1 can equal no masked address, so the first arrival after a reset is never mistaken for a
  // repeat.
  s_st.cyc.last_phys = s_st.cyc.last_cycle = -1;
  s_st.dirty = DebugDirtyBreak{};
  DebugFrameStores& f = s_st.frames;
  f.history_count = 0;
  f.fp_head = 0;
  f.fp_total = 0;
  for (DebugDisplayCapture& d : f.disp) d.valid = 0;
  std::memset(f.snapshot_addrs, 0, sizeof f.snapshot_addrs);
  std::memset(f.snapshot_active, 0, sizeof f.snapshot_active);
  f.frame_counter = 0;
  DebugInputState& in = s_st.input;
  // -1 means no override. Zero would not do, since it is itself a button word that can be
  // injected.
  in.override_word = -1;
  in.override_frames = 0;
  in.axis_override = 0;
  // 128 is the middle of the 0 to 255 range, a stick at rest.
  std::memset(in.axis, 128, sizeof in.axis);
  in.route_count = in.route_index = in.route_remaining = 0;
  in.route_active = 0;
  in.turbo = 0;
  in.fmv_quiet = 0;
  s_st.bios.seq = 0;
  std::memset(s_st.bios.unique, 0, sizeof s_st.bios.unique);
  s_st.bios.unique_count = 0;
  // Marks both environment settings as unread, so the next use after a reset looks them up again.
  s_st.display_ring_env = -1;
  s_st.fmv_quiet_env = -1;
}

struct StoresInit {
  StoresInit() { reset_small_state(); }
};
// Must stay below s_st: objects in one source file are initialised in order of definition, and
// this constructor writes into s_st before main runs.
StoresInit s_stores_init;

// Clears one figure at a time while the sampler may be running, so a new sample can land among the
// zeros.
void reset_phase_figures() {
  for (PhaseSlotAtomic& s : s_phase.slot)
    for (std::atomic<uint64_t>* v : {&s.sec, &s.total, &s.interp, &s.native, &s.stat, &s.gpu, &s.exc}) v->store(0);
  for (std::atomic<uint64_t>* v : {&s_phase.samples_all, &s_phase.interp_all, &s_phase.native_total,
                                    &s_phase.static_total})
    v->store(0);
  for (HotTable& t : s_phase.hot) {
    for (int i = 0; i < DEBUG_HOT_SLOTS; i++) {
      t.addr[i].store(0);
      t.count[i].store(0);
    }
    t.drops.store(0);
  }
}

}  // namespace

extern "C" {

DebugTraceStore* debug_trace_store(DebugTraceStoreId id) {
  // The unsigned cast turns a negative id into a huge number, so one comparison rejects both ends
  // of the range.
  return (unsigned)id < DEBUG_STORE_COUNT ? &s_st.stores[id] : nullptr;
}
DebugTraceTables* debug_trace_tables(void) { return &s_st.tables; }
DebugPcProbes* debug_pc_probes(void) { return &s_st.probes; }
DebugCycleWatch* debug_cycle_watch(void) { return &s_st.cyc; }
DebugDirtyBreak* debug_dirty_break(void) { return &s_st.dirty; }
DebugFrameStores* debug_frame_stores(void) { return &s_st.frames; }
DebugInputState* debug_input_state(void) { return &s_st.input; }
DebugBiosCalls* debug_bios_calls(void) { return &s_st.bios; }

// This is the host's frame count, not the recorder's own frame_counter; the dirty-code break and
// the BIOS records are stamped with it.
uint64_t debug_server_frame(void) { return diag_host_frame_count(); }

// ==========================================================================
// [START]
// ==========================================================================

int debug_server_stores_start(void) {
  // A failed allocation sets the result to -1 but stops nothing: the other stores and the trace
  // ranges are still set up, and the failed store keeps a null data pointer.
  int rc = 0;
  for (int i = 0; i < DEBUG_STORE_COUNT; i++) {
    DebugTraceStore& s = s_st.stores[i];
    s.records = kStoreShapes[i].records;
    s.record_size = kStoreShapes[i].record_size;
    // Allocates only when there is no buffer yet, so a second start reuses the memory. Its old
    // contents are not zeroed; only the total goes back to 0.
    if (!s.data) s.data = (uint8_t*)std::calloc(s.records, s.record_size);
    if (!s.data) rc = -1;
    s.total = 0;
  }
  DebugFrameStores& f = s_st.frames;
  if (!f.history) f.history = (DebugFrameRecord*)std::calloc(DEBUG_FRAME_HISTORY, sizeof(DebugFrameRecord));
  if (!f.fp) f.fp = (DebugFingerprint*)std::calloc(DEBUG_FP_RING, sizeof(DebugFingerprint));
  if (!f.history || !f.fp) rc = -1;
  f.history_count = 0;
  f.fp_head = 0;
  f.fp_total = 0;

  DebugTraceTables& t = s_st.tables;
  t.wtrace_count = (int)(sizeof kWtracePresets / sizeof kWtracePresets[0]);
  // Copies all 22 ranges with no bounds check, so the table's array must have room for every
  // preset added above.
  std::memcpy(t.wtrace, kWtracePresets, sizeof kWtracePresets);
  t.wtrace_boot_count = 1;
  t.wtrace_trans_count = 1;
  t.rtrace_count = (int)(sizeof kRtracePresets / sizeof kRtracePresets[0]);
  std::memcpy(t.rtrace, kRtracePresets, sizeof kRtracePresets);
  std::memset(t.watch, 0, sizeof t.watch);
  return rc;
}

// The trace tables return to their defaults here as well, which drops the ranges that
// debug_server_stores_start installed. Run the start after a reset when the presets are wanted.
void debug_server_stores_reset(void) {
  reset_small_state();
  reset_phase_figures();
}

// ==========================================================================
// [PROBES]
// ==========================================================================

}  // extern "C"

namespace {

void pc_probe_add(uint32_t pc) {
  DebugPcProbes& p = s_st.probes;
  const uint32_t phys = pc & kPhys;
  // Address 0 is refused, which also discards list entries that strtoul cannot read as a number,
  // since it returns 0 for them. Once the table is full, further addresses are ignored silently.
  if (phys == 0 || p.n >= DEBUG_PC_PROBES) return;
  for (int i = 0; i < p.n; i++)
    if (p.slot[i].pc == phys) return;
  p.slot[p.n] = DebugPcProbe{};
  p.slot[p.n++].pc = phys;
}

template <size_t N>
void pc_probe_add_all(const uint32_t (&pcs)[N]) {
  for (uint32_t pc : pcs) pc_probe_add(pc);
}

}  // namespace

extern "C" {

void pc_probe_parse_list(const char* list) {
  if (!list) return;
  // strtok_r writes terminators into its input, so the list is split in a local copy. Only the
  // first 511 characters are taken.
  char copy[512];
  std::strncpy(copy, list, sizeof copy - 1);
  // strncpy adds no terminator when the source fills the space it was given.
  copy[sizeof copy - 1] = '\0';
  char* save = nullptr;
  // Base 0 lets the prefix decide: "0x44580" is hexadecimal, while a bare "44580" is decimal and
  // arms another address.
  for (char* tok = strtok_r(copy, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save))
    pc_probe_add((uint32_t)std::strtoul(tok, nullptr, 0));
}

// The preset lists add to the probes already armed instead of replacing them. Several share
// addresses such as 0x44580, and the duplicate check in pc_probe_add keeps these to one slot.
void pc_probe_arm_vrell_intro_defaults(void) {
  pc_probe_add_all({0x44580, 0x44C80, 0x44CB0, 0x44CDC, 0x44D10, 0x44D18, 0x44DA4, 0x44E58, 0x44EC8});
}
void pc_probe_arm_vrell_intro_ot_defaults(void) {
  pc_probe_add_all({0x44580, 0x440A0, 0x44120, 0x44154, 0x441A8, 0x441C0, 0x44268, 0x44DA4});
}
void pc_probe_arm_vrell_intro_wood_defaults(void) {
  pc_probe_add_all({0x6A52C, 0x6A564, 0x6A57C, 0x6A590, 0x6A5B4, 0x6A610, 0x6A69C, 0x6A6B8});
}
void pc_probe_arm_vrell_intro_depth_defaults(void) {
  pc_probe_add_all({0x6A608, 0x23094, 0x53E10, 0x440A0, 0x44580, 0x441A8, 0x52F98, 0x444EC, 0x44DA4});
}
void pc_probe_arm_vrell_intro_wood_dl_defaults(void) {
  pc_probe_add_all({0x6AAF0, 0x6AB58, 0x6ACE0, 0x6A52C, 0x6A608, 0x6AE90, 0x6AD20, 0x44580});
}

// 0 arms nothing and 2 to 5 choose a list; 1 and any unlisted number, negative ones included, take
// the default list.
void pc_probe_arm_preset(int selector) {
  switch (selector) {
    case 0:
      return;
    case 2:
      pc_probe_arm_vrell_intro_ot_defaults();
      return;
    case 3:
      pc_probe_arm_vrell_intro_wood_defaults();
      return;
    case 4:
      pc_probe_arm_vrell_intro_depth_defaults();
      return;
    case 5:
      pc_probe_arm_vrell_intro_wood_dl_defaults();
      return;
    default:
      pc_probe_arm_vrell_intro_defaults();
      return;
  }
}

// ==========================================================================
// [SAMPLER]
// ==========================================================================

void phot_add_to(int table, uint32_t key) {
  // Key 0 has to be refused because it marks a free slot.
  if (key == 0 || table < 0 || table > 1) return;
  HotTable& t = s_phase.hot[table];
  // Instruction addresses are multiples of 4, so the two constant low bits are dropped first. The
  // odd multiplier then spreads neighbours: 0x44584 starts 2481 slots after 0x44580, modulo the
  // table size, which must be a power of two for the mask below.
  const uint32_t h = (key / 4) * 2481u;
  // Looks at 16 slots at most, which bounds the cost of a sample. Single entries are never
  // removed, so meeting a free slot proves the key is not further along.
  for (uint32_t i = 0; i < 16; i++) {
    const uint32_t slot = (h + i) & (DEBUG_HOT_SLOTS - 1);
    const uint32_t held = t.addr[slot].load(std::memory_order_relaxed);
    if (held == key) {
      t.count[slot].fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (held == 0) {
      // Claiming a slot is a plain load and store, not an exchange, so a table needs a single
      // writer. A reader may briefly see the new address before its count.
      t.addr[slot].store(key, std::memory_order_relaxed);
      t.count[slot].store(1, std::memory_order_relaxed);
      return;
    }
  }
  t.drops.fetch_add(1, std::memory_order_relaxed);
}

void debug_phase_sample(uint64_t tick_ms) {
  const uint64_t sec = tick_ms / 1000;
  PhaseSlotAtomic& s = s_phase.slot[sec % DEBUG_PHASE_SLOTS];
  // A different tag means the slot still holds a second from an earlier turn of the ring, so it is
  // retagged and zeroed before counting. Tick 125400 gives second 125, kept in slot 125 %
  // DEBUG_PHASE_SLOTS.
  if (s.sec.load(std::memory_order_relaxed) != sec) {
    s.sec.store(sec, std::memory_order_relaxed);
    for (std::atomic<uint64_t>* v : {&s.total, &s.interp, &s.native, &s.stat, &s.gpu, &s.exc})
      v->store(0, std::memory_order_relaxed);
  }
  s.total.fetch_add(1, std::memory_order_relaxed);
  s_phase.samples_all.fetch_add(1, std::memory_order_relaxed);
  // Phases outside 1 to 4 add to the total alone, so the named phases may sum to less than it.
  switch (psx_exec_phase()) {
    case 1:
      s.interp.fetch_add(1, std::memory_order_relaxed);
      s_phase.interp_all.fetch_add(1, std::memory_order_relaxed);
      break;
    case 2:
      s.native.fetch_add(1, std::memory_order_relaxed);
      phot_add_to(0, diag_overlay_native_region());
      s_phase.native_total.fetch_add(1, std::memory_order_relaxed);
      break;
    case 3:
      s.stat.fetch_add(1, std::memory_order_relaxed);
      phot_add_to(1, g_psx_last_fn_entry);
      s_phase.static_total.fetch_add(1, std::memory_order_relaxed);
      break;
    case 4:
      s.gpu.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
  // Counted on top of the phase, not instead of it, so exc overlaps the other figures.
  if (psx_get_in_exception()) s.exc.fetch_add(1, std::memory_order_relaxed);
}

void debug_phase_sampler_start(void) {
  bool expected = false;
  // The exchange lets exactly one caller go on to create the thread, even if two arrive together.
  if (!s_phase.thread_started.compare_exchange_strong(expected, true)) return;
  try {
    std::thread([] {
      for (;;) {
        plat_sleep_ms(1.0);
        debug_phase_sample(plat_mono_ms());
      }
    }).detach();
  } catch (...) {
    // Thread creation can throw; clearing the flag lets a later call try again.
    s_phase.thread_started.store(false);
  }
}

// The index wraps, so callers must check sec to learn which second they received. Each figure is
// loaded separately, and a sample taken meanwhile can leave them off by one against each other.
void debug_phase_slot(uint32_t index, DebugPhaseSlot* out) {
  if (!out) return;
  const PhaseSlotAtomic& s = s_phase.slot[index % DEBUG_PHASE_SLOTS];
  *out = DebugPhaseSlot{s.sec.load(), s.total.load(), s.interp.load(), s.native.load(),
                        s.stat.load(), s.gpu.load(),   s.exc.load()};
}

void debug_phase_totals(uint64_t* samples_all, uint64_t* interp_all, uint64_t* native_total, uint64_t* static_total) {
  if (samples_all) *samples_all = s_phase.samples_all.load();
  if (interp_all) *interp_all = s_phase.interp_all.load();
  if (native_total) *native_total = s_phase.native_total.load();
  if (static_total) *static_total = s_phase.static_total.load();
}

void debug_hot_slot(int table, uint32_t index, uint32_t* address, uint64_t* count) {
  // Any table number other than 1 reads table 0, whereas phot_add_to rejects numbers outside 0 and
  // 1. An address of 0 in the result means a free slot.
  const HotTable& t = s_phase.hot[table == 1 ? 1 : 0];
  const uint32_t i = index & (DEBUG_HOT_SLOTS - 1);
  if (address) *address = t.addr[i].load(std::memory_order_relaxed);
  if (count) *count = t.count[i].load(std::memory_order_relaxed);
}

uint64_t debug_hot_drops(int table) { return s_phase.hot[table == 1 ? 1 : 0].drops.load(); }

// ==========================================================================
// [RECORDER]
// ==========================================================================

}  // extern "C"

namespace {

bool display_ring_enabled() {
  if (s_st.display_ring_env < 0) {
    const char* v = std::getenv("PSX_DISPLAY_RING");
    // On unless the variable begins with the character 0. The answer is cached, so a later change
    // to the environment has no effect until a reset.
    s_st.display_ring_env = v && v[0] == '0' ? 0 : 1;
  }
  return s_st.display_ring_env != 0;
}

void fill_frame_record(DebugFrameRecord& r, uint32_t frame) {
  const DebugFrameStores& f = s_st.frames;
  // Clearing first matters because the slot is reused: without a CPU, or for an inactive snapshot,
  // the fields below are skipped and must read as zero and not as an older frame.
  std::memset(&r, 0, sizeof r);
  r.frame = frame;
  r.verify_pass = -1;
  if (CPUState* cpu = debug_cpu_ptr) {
    std::memcpy(r.gpr, cpu->r, sizeof r.gpr);
    r.pc = cpu->pc;
    r.hi = cpu->hi;
    r.lo = cpu->lo;
    // Coprocessor 0 registers 12, 13 and 14 are Status, Cause and EPC.
    r.cop0_sr = cpu->cop0[12];
    r.cop0_cause = cpu->cop0[13];
    r.cop0_epc = cpu->cop0[14];
  }
  r.i_stat = i_stat;
  r.i_mask = i_mask;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  r.disp_x = (uint16_t)info.display_x;
  r.disp_y = (uint16_t)info.display_y;
  r.disp_w = (uint16_t)info.width;
  r.disp_h = (uint16_t)info.height;
  r.disp_disabled = info.disabled ? 1 : 0;
  r.disp_depth24 = info.depth24 ? 1 : 0;
  r.pad_buttons = sio_get_pad_buttons();
  r.sio_stat = sio_peek_stat();
  r.sio_ctrl = sio_peek_ctrl();
  for (int i = 0; i < DEBUG_SNAPSHOTS; i++) {
    if (!f.snapshot_active[i]) continue;
    r.snapshot_addr[i] = f.snapshot_addrs[i];
    diag_peek(f.snapshot_addrs[i], DEBUG_SNAPSHOT_BYTES, r.snapshot[i]);
  }
  std::strncpy(r.last_func, "(no tracking)", sizeof r.last_func - 1);
}

// The displayed picture (at most 640 x 256 VRAM pixels) and all of VRAM.
void capture_display(uint32_t frame) {
  DebugFrameStores& f = s_st.frames;
  // The whole ring is allocated at the first capture. If that fails the frame is skipped, and the
  // next one tries again.
  if (!f.disp_px) {
    f.disp_px = (uint8_t*)std::calloc(DEBUG_DISPLAY_RING, kDisplayRecordWords * 2);
    if (!f.disp_px) return;
  }
  // Has to come before VRAM is read, so that the copy below includes the renderer's latest output.
  diag_renderer_sync_vram();
  const uint16_t* vram = gpu_get_vram();
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const uint32_t slot = frame % DEBUG_DISPLAY_RING;
  DebugDisplayCapture& d = f.disp[slot];
  // The pointer counts 16-bit words, so the slot is scaled by words and not bytes. The VRAM part
  // starts after the largest possible picture, whatever size this frame has.
  d.pixels = (uint16_t*)f.disp_px + slot * kDisplayRecordWords;
  d.vram = d.pixels + (size_t)kDisplayMaxW * kDisplayMaxH;
  const uint32_t w = info.width < kDisplayMaxW ? info.width : kDisplayMaxW;
  const uint32_t h = info.height < kDisplayMaxH ? info.height : kDisplayMaxH;
  // Rows are packed at the clipped width w, not at 640, so readers must step by d.width.
  // Coordinates wrap at the VRAM edges: with display_x 1000, column 30 is read from (1030 & 1023)
  // = 6.
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++)
      d.pixels[y * w + x] =
          vram[((info.display_y + y) & (GPU_VRAM_HEIGHT - 1)) * GPU_VRAM_WIDTH + ((info.display_x + x) & (GPU_VRAM_WIDTH - 1))];
  std::memcpy(d.vram, vram, GPU_VRAM_BYTES);
  d.frame = frame;
  d.width = (uint16_t)w;
  d.height = (uint16_t)h;
  d.depth24 = info.depth24 ? 1 : 0;
  d.valid = 1;
}

}  // namespace

extern "C" {

void debug_server_record_frame(void) {
  DebugFrameStores& f = s_st.frames;
  const uint64_t n = f.frame_counter;
  if (!s_st.input.fmv_quiet) {
    if (f.history) fill_frame_record(f.history[n % DEBUG_FRAME_HISTORY], (uint32_t)n);
    if (display_ring_enabled()) capture_display((uint32_t)n);
  }
  // The count advances in quiet mode too, so numbering stays true to the frames passed. Skipped
  // frames leave older records in their history slots, which is why a reader must compare the
  // record's frame number with the one it wants.
  f.frame_counter = n + 1;
  f.history_count = n + 1;
  if (s_st.input.fmv_quiet || !f.fp) return;
  // Nothing feeds the write, PC, I/O and stack hashes: they stay zero.
  DebugFingerprint& fp = f.fp[f.fp_head];
  fp = DebugFingerprint{};
  fp.frame = (uint32_t)n;
  fp.cycle = psx_get_cycle_count();
  // The fingerprints have their own head, so quiet frames leave no holes in this ring, only jumps
  // in the frame numbers.
  f.fp_head = (f.fp_head + 1) % DEBUG_FP_RING;
  f.fp_total++;
}

// ==========================================================================
// [WATCH]
// ==========================================================================

}  // extern "C"

namespace {

void cyc_watch_hit(DebugCycleWatch& w, uint32_t pc, uint64_t cycles) {
  // This ring does not wrap: the earliest hits are kept, and the watch disarms itself when
  // max_hits is reached or the ring is full. A max_hits of 0 still records one hit.
  if (w.hits < DEBUG_CYC_WATCH_HITS) w.ring[w.hits] = DebugCycWatchHit{w.hits, pc, cycles};
  w.hits++;
  if (w.hits >= w.max_hits || w.hits >= DEBUG_CYC_WATCH_HITS) w.armed = 0;
}

void cyc_watch_observe(DebugCycleWatch& w, uint32_t address) {
  const uint64_t cycle = psx_get_cycle_count();
  const uint32_t phys = address & kPhys;
  if (w.last_phys == (int64_t)phys && w.last_cycle == (int64_t)cycle) return;  // the same arrival again
  w.last_phys = phys;
  w.last_cycle = (int64_t)cycle;
  // An end address selects interval mode: the anchor opens the region and the end closes it, so an
  // anchor at cycle 1000 and an end at 1600 record 600. Anchors met inside an open region are
  // ignored. With end_phys 0, each arrival at the anchor records the absolute cycle.
  if (w.end_phys != 0) {
    if (w.in_region) {
      if (phys == w.end_phys) {
        w.in_region = 0;
        cyc_watch_hit(w, w.end_phys, cycle - w.region_start);
      }
    } else if (phys == w.anchor_phys) {
      w.region_start = cycle;
      w.in_region = 1;
    }
  } else if (phys == w.anchor_phys) {
    cyc_watch_hit(w, w.anchor_phys, cycle);
  }
}

}  // namespace

extern "C" {

bool debug_server_dirty_break_maybe_pause(uint32_t address, CPUState* cpu) {
  // Runs before the break's early return, so the cycle watch sees every address passed in, whether
  // or not a break is set.
  if (s_st.cyc.armed) cyc_watch_observe(s_st.cyc, address);
  DebugDirtyBreak& b = s_st.dirty;
  // The range is half-open and compared with the address as given, without the segment mask that
  // the cycle watch applies, so lo and hi must use the same address form as the caller.
  if (!b.active || address < b.lo || address >= b.hi) return false;
  // One shot: the break disarms itself and must be set again. Nothing blocks here; a true result
  // tells the caller that the break was hit.
  b.active = 0;
  b.hits++;
  b.target = address;
  b.ra = cpu ? cpu->r[31] : 0;
  b.a0 = cpu ? cpu->r[4] : 0;
  b.a1 = cpu ? cpu->r[5] : 0;
  b.a2 = cpu ? cpu->r[6] : 0;
  b.a3 = cpu ? cpu->r[7] : 0;
  b.sp = cpu ? cpu->r[29] : 0;
  b.frame = (uint32_t)debug_server_frame();
  return true;
}

// ==========================================================================
// [INPUT]
// ==========================================================================

int debug_server_get_input_override(void) {
  DebugInputState& in = s_st.input;
  // A running route takes priority over the override word, whose frame count stands still
  // meanwhile. Each call uses up one frame of input, so it should be made once per frame.
  if (in.route_active && in.route_index < in.route_count) {
    const int buttons = in.route[in.route_index].buttons;
    // With 2 frames remaining, the first call leaves 1 and the second leaves 0 and moves on, both
    // returning this step's buttons. A step of 0 frames still plays for one call.
    if (in.route_remaining > 0) in.route_remaining--;
    if (in.route_remaining == 0) {
      // The step's last frame was taken: on to the next step, or the end.
      in.route_index++;
      if (in.route_index < in.route_count)
        in.route_remaining = in.route[in.route_index].frames;
      else
        in.route_active = 0;
    }
    return buttons;
  }
  const int word = in.override_word;
  // A count of 3 delivers the word three times; it was read beforehand, so the last delivery
  // survives the clearing. A count of 0 never expires.
  if (word != -1 && in.override_frames > 0 && --in.override_frames == 0) in.override_word = -1;
  return word;
}

bool debug_server_get_axis_override(int* out) {
  const DebugInputState& in = s_st.input;
  if (!in.axis_override) return false;
  // A null out is allowed, to ask only whether an override is set.
  if (out)
    for (int i = 0; i < 4; i++) out[i] = in.axis[i];
  return true;
}

bool debug_server_turbo_enabled(void) { return s_st.input.turbo != 0; }

void debug_server_set_fmv_quiet(bool quiet) {
  if (s_st.fmv_quiet_env < 0) {
    const char* v = std::getenv("PSX_DEBUG_FMV_QUIET");
    s_st.fmv_quiet_env = v && v[0] == '0' ? 0 : 1;
  }
  // Quiet mode stops the frame recorder's history, captures and fingerprints. PSX_DEBUG_FMV_QUIET
  // starting with 0 keeps recording on whatever the caller asks.
  s_st.input.fmv_quiet = quiet && s_st.fmv_quiet_env ? 1 : 0;
}

bool debug_server_fmv_quiet(void) { return s_st.input.fmv_quiet != 0; }
bool debug_server_check_watchpoints(void) { return debug_server_fmv_quiet(); }

// The sampler charges each static-code sample to the address stored here, so its hot table counts
// time by last function entered.
void debug_server_log_call_entry_fn(uint32_t address) { g_psx_last_fn_entry = address; }
void debug_server_log_call_entry_cpu(CPUState*) {}
void debug_server_cyc_observe(uint32_t) {}
void debug_server_log_probe(uint32_t, uint32_t) {}

// ==========================================================================
// [BIOS]
// ==========================================================================

void psx_bioscall_record(uint32_t vector, uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                         uint32_t a4, uint32_t a5) {
  DebugBiosCalls& b = s_st.bios;
  // Allocated at the first recorded call. If that fails the call is not stored, but the sequence
  // number and the table of distinct calls below still advance.
  if (!b.ring) b.ring = (DebugBiosCall*)std::calloc(DEBUG_BIOSCALL_RING, sizeof(DebugBiosCall));
  if (b.ring) {
    DebugBiosCall& r = b.ring[b.seq % DEBUG_BIOSCALL_RING];
    r = DebugBiosCall{b.seq, vector, function, {a0, a1, a2, a3, a4, a5}, g_debug_current_func_addr,
                      (uint32_t)debug_server_frame(), (uint8_t)(psx_get_in_exception() ? 1 : 0)};
  }
  b.seq++;
  // Mixes vector and function into a starting slot: vector 0xA0 and function 0x3C give 0x28 ^
  // 25980 = 25940 before masking. The mask needs a power-of-two table size.
  const uint32_t start = ((vector >> 2) ^ (function * 433u)) & (DEBUG_BIOSCALL_UNIQUE - 1);
  // A slot with no hits is free and ends the search, since entries are not removed one by one.
  // When all slots hold other pairs the loop runs out, and a new pair is left uncounted here
  // though the ring has it.
  for (uint32_t probe = 0; probe < DEBUG_BIOSCALL_UNIQUE; probe++) {
    DebugBiosCallUnique& u = b.unique[(start + probe) & (DEBUG_BIOSCALL_UNIQUE - 1)];
    if (u.hits != 0 && u.vector == vector && u.function == function) {
      u.hits++;
      return;
    }
    if (u.hits == 0) {
      u = DebugBiosCallUnique{vector, function, 1};
      b.unique_count++;
      return;
    }
  }
}

}  // extern "C"
