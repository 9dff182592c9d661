// Debug commands that show the guest CPU, guest memory, the interrupt
// controller, the root counters and the device scheduler, and the two that
// change guest memory (every read and write goes through the guest's own
// path, so I/O addresses act as a guest access does and a store into code
// is tracked as a guest store is).
//
// Sections: [CPU] [MEMORY] [INTERRUPTS] [TIMERS]
#include <cstdlib>
#include <vector>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/gpu/gpu.h"

// ==========================================================================
// [CPU]
// ==========================================================================

void handle_get_registers(int id, const char*) {
  CPUState* cpu = debug_cpu_ptr;
  if (!cpu) return send_error(id, "no cpu");
  DebugReply r(id, 4096);
  if (r.failed()) return send_error(id, "alloc failed");
  r.u64("frame", diag_host_frame_count());
  r.open_list("gpr");
  for (int i = 0; i < 32; i++) r.word(nullptr, cpu->r[i]);
  r.close();
  r.word("hi", cpu->hi);
  r.word("lo", cpu->lo);
  r.word("cop0_sr", cpu->cop0[12]);
  r.word("cop0_cause", cpu->cop0[13]);
  r.word("cop0_epc", cpu->cop0[14]);
  r.word("i_stat", i_stat);
  r.word("i_mask", i_mask);
  r.word("pc", cpu->pc);
  r.send();
}

void handle_kernel_bless(int id, const char*) {
  uint64_t s[6] = {};
  psx_kernel_bless_stats(s);
  DebugReply r(id);
  const char* const names[6] = {"entries", "clean", "mismatch", "native_hits", "verifies", "invalidations"};
  for (int i = 0; i < 6; i++) r.u64(names[i], s[i]);
  r.send();
}

// Writes no reply at all.
void handle_synth_recurse(int, const char*) {}

// ==========================================================================
// [MEMORY]
// ==========================================================================

namespace {

constexpr int64_t kReadMax = 2097152;  // the whole 2 MiB of main RAM in one read

}  // namespace

void handle_read_ram(int id, const char* req) {
  uint32_t addr = 0;
  if (!debug_json_get_hex(req, "addr", &addr)) return send_error(id, "missing addr");
  const size_t len = (size_t)debug_field_count(req, "len", 1, kReadMax);
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(len);
  } catch (...) {
    return send_error(id, "alloc failed");
  }
  DebugReply r(id, 2 * len + 256);
  if (r.failed()) return send_error(id, "alloc failed");
  // Unchecked on purpose: every address answers as the bus answers a guest read.
  for (size_t i = 0; i < len; i++) bytes[i] = psx_read_byte(addr + (uint32_t)i);
  r.word("addr", addr);
  r.u64("len", len);
  r.hex_bytes("hex", bytes.data(), len);
  r.send();
}

void handle_write_ram(int id, const char* req) {
  uint32_t addr = 0, val = 0;
  if (!debug_json_get_hex(req, "addr", &addr)) return send_error(id, "missing addr");
  if (!debug_json_get_hex(req, "val", &val)) return send_error(id, "missing val");
  psx_write_byte(addr, (uint8_t)val);
  send_ok(id);
}

void handle_mem_words(int id, const char* req) {
  uint32_t addr = 0;
  if (!debug_json_get_hex(req, "addr", &addr)) return send_error(id, "missing addr");
  const int64_t count = debug_field_count(req, "count", 16, 256);
  DebugReply r(id, (size_t)count * 32 + 256);
  if (r.failed()) return send_error(id, "oom");
  r.word("addr", addr);
  r.open_list("words");
  for (int64_t i = 0; i < count; i++) r.word(nullptr, psx_read_word(addr + 4u * (uint32_t)i));
  r.send();
}

// Records of kind 3 (guest I/O reads) of the armed frame: nothing writes
// them in this system, so the list stays empty.
void handle_record_reads_dump(int id, const char* req) {
  int64_t offset = debug_field_int(req, "offset", 0);
  if (offset < 0) offset = 0;
  const int64_t count = debug_field_count(req, "count", 1500, 4000);
  uint32_t total = 0;
  int64_t frame = -1;
  const DebugReadRecord* recs = debug_read_records(&total, nullptr, &frame);
  DebugReply r(id, (size_t)count * 112 + 512);
  if (r.failed()) return send_error(id, "oom");
  r.i64("frame", frame);
  r.u64("total", total);
  r.i64("offset", offset);
  r.open_list("entries");
  int64_t matched = 0, printed = 0;
  for (uint32_t i = 0; recs && i < total && printed < count; i++) {
    if (recs[i].kind != 3 || matched++ < offset) continue;
    if (!r.item("{\"i\":%u,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}", i, recs[i].address,
                recs[i].value, recs[i].pc))
      break;
    printed++;
  }
  r.send(true);
}

// ==========================================================================
// [INTERRUPTS]
// ==========================================================================

void handle_irq_state(int id, const char*) {
  CPUState* cpu = debug_cpu_ptr;
  const uint32_t sr = cpu ? cpu->cop0[12] : 0;
  DebugReply r(id);
  r.word("i_stat", i_stat);
  r.word("i_mask", i_mask);
  r.word("pending", i_stat & i_mask);
  r.word("cop0_sr", sr);
  r.i64("IEc", sr & 1u);
  r.i64("IM2", (sr >> 10) & 1u);
  r.i64("BEV", (sr >> 22) & 1u);
  r.word("dpcr", dma_get_dpcr());
  r.word("dicr", dma_get_dicr());
  r.send();
}

void handle_vblank_rate(int id, const char*) {
  int32_t doff_min = 0, doff_max = 0;
  uint32_t doff_cnt = 0;
  gpu_get_doff_stats(&doff_min, &doff_max, &doff_cnt);
  DebugReply r(id);
  r.u64("cycle_paced_raise", g_vblank_raise_count);
  r.u64("delivered", g_vblank_deliver_count);
  r.u64("pollhack_raise", gpu_pollhack_vblank_count());
  r.i64("doff_min", doff_min);
  r.i64("doff_max", doff_max);
  r.u64("doff_cnt", doff_cnt);
  r.send();
}

void handle_cycles_to_next_event(int id, const char*) {
  // A device that is not present has no event: 4294967295.
  const PsxDeviceHooks& dev = g_psx_device_hooks;
  const uint32_t mask = i_mask;
  DebugReply r(id);
  r.word("i_stat", i_stat);
  r.word("i_mask", mask);
  r.u64("cycles_to_next_event", cycles_to_next_event());
  r.u64("timers", timers_cycles_to_irq(mask));
  r.u64("cdrom", dev.cdrom_cycles_to_irq ? dev.cdrom_cycles_to_irq(mask) : 0xFFFFFFFFu);
  r.u64("dma", dev.dma_cycles_to_irq ? dev.dma_cycles_to_irq(mask) : 0xFFFFFFFFu);
  r.u64("sio", dev.sio_cycles_to_irq ? dev.sio_cycles_to_irq(mask) : 0xFFFFFFFFu);
  r.send();
}

// ==========================================================================
// [TIMERS]
// ==========================================================================

void handle_timers_state(int id, const char*) {
  uint16_t count[3], target[3];
  uint32_t mode[3], line[3], frac[3];
  timers_get_snapshot(count, mode, target, line, frac);
  DebugReply r(id);
  r.open_list("timers");
  for (int ch = 0; ch < 3; ch++)
    r.item("{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%d,\"frac\":%u}", ch, count[ch],
           mode[ch] & 0xFFFFu, target[ch], (int)line[ch], frac[ch]);
  r.send();
}
