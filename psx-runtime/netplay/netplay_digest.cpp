// State digests of the emulated machine (one answer to "is the machine in
// the same state here as there"), the snapshot ring's save and load of raw
// state images, and the conversions between a pad sample and an input
// frame.
//
// A digest is the standard CRC-32 of a fixed list of items in a fixed order;
// u32 and u64 items contribute their little-endian bytes, a device section
// the bytes its state-image writer produces (the machine record of the
// save-state module). Each section digest owns a scratch buffer that grows
// and is never freed, so no digest allocates once warmed up.
//
// [SECTION] CRC helpers and scratch buffers
// [SECTION] Core digest
// [SECTION] Device digests
// [SECTION] Snapshot ring
// [SECTION] Pads and frames
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/netplay/netplay_rollback.h"
#include "psx-runtime/savestate/savestate.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "digests hash host words as their little-endian bytes");

namespace vor_netplay {

namespace {

// ---- [SECTION] CRC helpers and scratch buffers ------------------------------------

struct Crc {
  uint32_t reg = 0xFFFFFFFFu;
  Crc& add(const void* data, size_t size) {
    if (data && size) reg = crc32_update(reg, data, size);
    return *this;
  }
  Crc& u32(uint32_t v) { return add(&v, 4); }
  Crc& u64(uint64_t v) { return add(&v, 8); }
  uint32_t done() const { return ~reg; }
};

uint32_t crc_of(const void* data, size_t size) { return Crc{}.add(data, size).done(); }

const BootStateMachine* machine() { return boot_state_machine(); }

// One section serialised into its scratch buffer: false when the device
// has no section or it is empty.
struct Section {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};
Section serialise(const BootStateSectionIo& io, std::vector<uint8_t>& scratch) {
  Section s;
  if (!io.bytes || !io.write) return s;
  const uint32_t n = io.bytes();
  if (!n) return s;
  if (scratch.size() < n) scratch.resize(n);
  io.write(scratch.data());
  s.data = scratch.data();
  s.size = n;
  return s;
}

std::vector<uint8_t> s_cd_scratch, s_gpu_scratch, s_sio_scratch, s_sio_parts_scratch, s_shared_scratch;

uint32_t section_crc(const BootStateSectionIo BootStateMachine::*member, std::vector<uint8_t>& scratch) {
  const BootStateMachine* m = machine();
  if (!m) return 0;
  const Section s = serialise(m->*member, scratch);
  return s.size ? crc_of(s.data, s.size) : 0;
}

// PSX_RB_SPU_DIG_REGS_ONLY: exactly "1", read once.
int s_regs_only = -1;
bool spu_regs_only() {
  if (s_regs_only < 0) {
    const char* v = np_env("PSX_RB_SPU_DIG_REGS_ONLY");
    s_regs_only = v && !std::strcmp(v, "1") ? 1 : 0;
    if (s_regs_only)
      std::fprintf(stderr, "tarvel: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 — skip SPU RAM in spu/aux)\n");
  }
  return s_regs_only != 0;
}

}  // namespace

void np_digest_forget_env() { s_regs_only = -1; }

// ---- [SECTION] Core digest -------------------------------------------------------

void netplay_core_digest_parts(const CPUState* cpu, NetplayCoreDigestParts* out) {
  NetplayCoreDigestParts p{};
  if (!cpu) {
    if (out) *out = p;
    return;
  }
  // General registers, PC, HI, LO (contiguous), status, cause, EPC, then
  // the GTE's data and control registers (contiguous).
  p.cpu = Crc{}
              .add(cpu->r, offsetof(CPUState, cop0))
              .add(&cpu->cop0[12], 3 * 4)
              .add(cpu->gte_data, sizeof cpu->gte_data + sizeof cpu->gte_ctrl)
              .done();
  static_assert(offsetof(CPUState, gte_ctrl) == offsetof(CPUState, gte_data) + sizeof(CPUState::gte_data),
                "GTE registers are contiguous");
  const BootStateMachine* m = machine();
  {
    Crc c;
    // The CPU's time: inside a device service (a frame end) it is ahead of
    // the count the devices stand at, as after the load of an image taken
    // there.
    c.u64(m && m->cycles_get ? m->cycles_get() + psx_devices_service_lead() : 0);
    uint8_t irq[PSX_INTERRUPTS_SNAPSHOT_BYTES] = {};
    if (m && m->interrupts.write) m->interrupts.write(irq);
    c.add(irq, sizeof irq);
    if (m && m->icache_tv) c.add(m->icache_tv(), BOOT_STATE_ICACHE_BYTES);
    p.clocks = c.done();
  }
  {
    uint16_t count[3], target[3];
    uint32_t mode[3], toggle[3], fraction[3];
    timers_get_snapshot(count, mode, target, toggle, fraction);
    p.timers = Crc{}
                   .add(count, sizeof count)
                   .add(mode, sizeof mode)
                   .add(target, sizeof target)
                   .add(toggle, sizeof toggle)
                   .add(fraction, sizeof fraction)
                   .done();
  }
  const uint8_t* ram = m && m->ram ? m->ram() : nullptr;
  p.ram = ram ? crc_of(ram, BOOT_STATE_RAM_BYTES) : 0;
  const uint32_t words = m && m->dirty_ram_word_count && m->dirty_ram_word ? m->dirty_ram_word_count() : 0;
  if (words) {
    Crc c;
    for (uint32_t i = 0; i < words; i++) c.u32(m->dirty_ram_word(i));
    p.dirty = c.done();
  }
  p.combined = Crc{}.u32(p.cpu).u32(p.clocks).u32(p.timers).u32(p.ram).u32(p.dirty).done();
  if (out) *out = p;
}

uint32_t netplay_core_digest(const CPUState* cpu) {
  if (!cpu) return 0;
  NetplayCoreDigestParts p;
  netplay_core_digest_parts(cpu, &p);
  return p.combined;
}

uint32_t netplay_master_digest(const CPUState* cpu) {
  if (!cpu) return 0;
  return Crc{}.u32(netplay_core_digest(cpu)).u32(netplay_cdrom_digest()).done();
}

void psx_netplay_rb_cpu_for_present_digest(CPUState* dst, const CPUState* src) {
  if (!dst || !src) return;
  *dst = *src;
  dst->pc = 0;
}

// ---- [SECTION] Device digests ----------------------------------------------------

uint32_t netplay_av_digest() {
  const BootStateMachine* m = machine();
  if (!m) return 0;
  const Section gpu = serialise(m->gpu, s_gpu_scratch);
  Crc c;
  c.add(gpu.data, gpu.size);
  if (const uint16_t* vram = m->vram ? m->vram() : nullptr) c.add(vram, BOOT_STATE_VRAM_BYTES);
  return c.done();
}

uint32_t netplay_spu_regs_digest() { return section_crc(&BootStateMachine::spu, s_shared_scratch); }

uint32_t netplay_spu_digest() {
  const uint32_t s = netplay_spu_regs_digest();
  Crc c;
  c.u32(s);
  if (spu_regs_only()) return c.done();
  const BootStateMachine* m = machine();
  const uint8_t* ram = m && m->spu_ram ? m->spu_ram() : nullptr;
  if (ram && m->spu_ram_bytes) c.add(ram, m->spu_ram_bytes());
  return c.done();
}

uint32_t netplay_mdec_digest() { return section_crc(&BootStateMachine::mdec, s_shared_scratch); }

uint32_t netplay_aux_digest() { return Crc{}.u32(netplay_spu_digest()).u32(netplay_mdec_digest()).done(); }

uint32_t netplay_cdrom_digest() { return section_crc(&BootStateMachine::cdrom, s_cd_scratch); }

uint32_t netplay_dma_digest() { return section_crc(&BootStateMachine::dma, s_shared_scratch); }

uint32_t netplay_spad_digest() {
  const BootStateMachine* m = machine();
  const uint8_t* spad = m && m->scratchpad ? m->scratchpad() : nullptr;
  return spad ? crc_of(spad, BOOT_STATE_SCRATCHPAD_BYTES) : 0;
}

uint32_t np_sio_digest_of(const uint8_t* section, uint32_t size, const uint32_t ends[5]) {
  if (!section || !size) return 0;
  // The pending-interrupt record and the rumble state (the tail) are left
  // out when the layout is the one reported.
  if (size == ends[4] && ends[3] <= size) return crc_of(section, ends[3]);
  return crc_of(section, size);
}

void np_sio_parts_of(const uint8_t* section, uint32_t size, const uint32_t ends[5], NetplaySioDigestParts* out) {
  if (!out) return;
  *out = NetplaySioDigestParts{};
  if (!section || size != ends[4]) return;
  for (int k = 1; k < 5; k++)
    if (ends[k - 1] > ends[k]) return;
  uint32_t* fields[5] = {&out->registers, &out->pads, &out->card, &out->transfer, &out->tail};
  uint32_t from = 0;
  for (int k = 0; k < 5; k++) {
    *fields[k] = crc_of(section + from, ends[k] - from);
    from = ends[k];
  }
}

uint32_t netplay_sio_digest() {
  const BootStateMachine* m = machine();
  if (!m) return 0;
  const Section s = serialise(m->sio, s_sio_scratch);
  uint32_t ends[5];
  sio_snapshot_section_ends(ends);
  return np_sio_digest_of(s.data, s.size, ends);
}

uint32_t netplay_sio_digest_parts(NetplaySioDigestParts* out) {
  const BootStateMachine* m = machine();
  const Section s = m ? serialise(m->sio, s_sio_parts_scratch) : Section{};
  if (!out) return s.size;
  uint32_t ends[5];
  sio_snapshot_section_ends(ends);
  np_sio_parts_of(s.data, s.size, ends, out);
  return out->tail;
}

uint32_t netplay_baseline_ext_digest() {
  return Crc{}
      .u32(netplay_aux_digest())
      .u32(netplay_cdrom_digest())
      .u32(netplay_spad_digest())
      .u32(netplay_dma_digest())
      .u32(netplay_sio_digest())
      .done();
}

// ---- [SECTION] Snapshot ring -------------------------------------------------------

namespace {
struct SnapTelemetry {
  uint32_t saves;
  double ms_sum;
  double bytes_sum;
  double rows_sum;
  uint32_t incremental;
};
SnapTelemetry s_tele;
}  // namespace

int netplay_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const CPUState* image, uint32_t bios, uint32_t entry) {
  if (!ring || !image) return 0;
  const uint64_t t0 = plat_mono_ns();
  uint8_t* blob = nullptr;
  size_t size = 0;
  if (!boot_state_save_buffer_raw(image, bios, entry, &blob, &size)) return 0;
  const double ms = (double)(plat_mono_ns() - t0) / 1e6;
  const uint32_t rows = boot_state_last_vram_dirty_rows();
  const int incremental = boot_state_last_vram_incremental();
  SnapTelemetry& t = s_tele;
  t.saves++;
  t.ms_sum += ms;
  t.bytes_sum += (double)size;
  t.rows_sum += rows;
  if (incremental) t.incremental++;
  if (t.saves % 64 == 0)
    std::printf(
        "tarvel: rb snap tele n=%u last=%.2fms avg=%.2fms bytes=%zu avg_bytes=%.0f dirty_rows=%u incr=%d "
        "(avg_dirty=%.1f incr%%=%.0f)\n",
        t.saves, ms, t.ms_sum / t.saves, size, t.bytes_sum / t.saves, rows, incremental, t.rows_sum / t.saves,
        100.0 * t.incremental / t.saves);
  // The ring owns the blob from here, stored or not.
  return rbe_snap_ring_store(ring, tick, blob, size) ? 1 : 0;
}

int netplay_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios, uint32_t entry) {
  if (!ring || !cpu) return 0;
  size_t size = 0;
  const void* blob = rbe_snap_ring_peek(ring, tick, &size);
  if (!blob || !size) return 0;
  return boot_state_load_buffer(static_cast<const uint8_t*>(blob), size, bios, entry, cpu) ? 1 : 0;
}

// ---- [SECTION] Pads and frames -------------------------------------------------------

void netplay_ih_pad_to_frame(const PsxNetPad* pad, uint32_t tick, int predicted, RbeInputFrame* out) {
  if (!out) return;
  *out = RbeInputFrame{};
  out->tick = tick;
  out->predicted = predicted ? 1 : 0;
  out->valid = 1;
  if (!pad) {
    out->buttons = 0xFFFF;
    return;
  }
  PsxNetPad p = *pad;
  psx_netplay_normalize_pad(&p);
  out->buttons = p.buttons;
  out->stick_x = (int8_t)(uint8_t)(p.axes[0] - 128);
  out->stick_y = (int8_t)(uint8_t)(p.axes[1] - 128);
  out->analog = p.analog ? 1 : 0;
}

void netplay_ih_frame_to_pad(const RbeInputFrame* frame, PsxNetPad* out) {
  if (!out) return;
  *out = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 1};
  if (!frame || !frame->valid) return;
  out->buttons = frame->buttons;
  out->axes[0] = (uint8_t)(frame->stick_x + 128);
  out->axes[1] = (uint8_t)(frame->stick_y + 128);
  out->analog = frame->analog ? 1 : 0;
  psx_netplay_normalize_pad(out);
}

}  // namespace vor_netplay
