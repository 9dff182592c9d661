// The I/O window of the memory bus (physical 0x1F801000..0x1F803FFF): the
// memory-control and RAM-size registers, I_STAT and I_MASK with their
// acknowledge and merge rules and the I_MASK trace, and the routing of every
// other register to its device by access width.  Devices register their
// windows in the bus hook table; an absent device reads 0 and ignores writes.
//
// Sections:
//   [INTERRUPTS] I_STAT acknowledge, I_MASK merge and trace
//   [ROUTING]    32-, 16- and 8-bit routing tables
#include <cstring>

#include "psx-runtime/core/memory_internal.h"

namespace {

// Routes guest I/O accesses through one address-test chain per access width: the first matching
// test wins, and an address none of them takes reads 0 or loses its write. The six routing
// functions reject addresses outside the window first, then run io_access before they touch a
// register. Narrow stores become a lane mask plus a value shifted into that lane. I_STAT stores
// end in ack_i_stat and I_MASK stores in interrupt_write_mask_masked, which also fills the trace
// ring. That trace is the only state kept here; registers are shared globals and devices are
// reached through the hook table.
constexpr uint32_t kIoBase = 0x1F801000u;
constexpr uint32_t kIoEnd = 0x1F803FFFu;
// Interrupt lines occupy bits 0 to 10. An I_MASK store keeps no bit above them, and an I_STAT
// store clears none above them.
constexpr uint32_t kLineBits = 0x7FFu;
constexpr uint32_t kGpuUploadLoopPc = 0xBFC38B1Cu;  // the BIOS's word-by-word GP0 upload

// Ring of the latest I_MASK writes. The index stays equal to count modulo the ring size; once
// count has passed 4096, the next slot also holds the oldest record.
struct ImaskTrace {
  ImaskTraceRecord ring[PSX_IMASK_TRACE_SIZE];
  uint32_t index;  // next slot
  uint32_t count;  // writes ever made
  uint32_t bit7_set, bit7_clear;
};
ImaskTrace s_imask;

inline MemoryBusHooks& hooks() { return *memory_bus_hooks(); }

// Every access catches the devices up first and feeds the idle-skip and
// overlay-loader counters.
inline void io_access() {
  psx_devices_mmio_sync();
  g_mmio_access_count++;
  // Adds the watch value itself, so a watch of 0 leaves the hit count unchanged without a branch.
  g_shadow_mmio_hits += g_shadow_mmio_watch;
}

inline bool in_range(uint32_t p, uint32_t lo, uint32_t hi) { return p >= lo && p <= hi; }

inline void sio_tick0() {
  if (hooks().sio_tick) hooks().sio_tick(0);
}

// ===========================================================================
// [INTERRUPTS]
// ===========================================================================

// A 0 written to one of the lines inside the written lane clears it.
void ack_i_stat(uint32_t lane_value, uint32_t lane) {
  // The old value is kept to spot bit 0 going from 1 to 0; acknowledging an already clear VBlank
  // is not counted.
  uint32_t old = i_stat;
  // Bits outside the lane or above the lines are forced to 1 in the AND mask and so survive. With
  // i_stat 0x005, a byte store of 0xFE to lane 0xFF gives the mask 0xFFFFFFFE and leaves 0x004.
  i_stat &= lane_value | ~lane | ~kLineBits;
  if ((old & 1u) && !(i_stat & 1u)) g_vblank_ack_count++;
  psx_irq_refresh_cause_ip2();
}

// Expects lane_value already shifted into position; its bits outside the lane are ignored. Old
// 0x0089 with value 0x0200 and lane 0xFF00 gives 0x0289.
inline uint32_t merge(uint32_t old, uint32_t lane_value, uint32_t lane) {
  return (old & ~lane) | (lane_value & lane);
}

// Device read/write helpers with the absent-device defaults.
inline uint32_t dev_dma_read(uint32_t p) { return hooks().dma_read ? hooks().dma_read(p) : 0; }
// Partial words reach the DMA device only through the masked hook. The plain hook has no way to
// tell which bytes were written, so it serves full-word stores alone.
inline void dev_dma_write_masked(uint32_t p, uint32_t v, uint32_t lanes) {
  if (hooks().dma_write_masked)
    hooks().dma_write_masked(p, v, lanes);
  else if (lanes == 0xFFFFFFFFu && hooks().dma_write)
    hooks().dma_write(p, v);
}
inline uint32_t dev_mdec_read(uint32_t p) { return hooks().mdec_read ? hooks().mdec_read(p) : 0; }
inline void dev_mdec_write(uint32_t p, uint32_t v) {
  if (hooks().mdec_write) hooks().mdec_write(p, v);
}
inline uint32_t dev_sio_read(uint32_t p) { return hooks().sio_read ? hooks().sio_read(p) : 0; }
inline void dev_sio_write(uint32_t p, uint32_t v) {
  if (hooks().sio_write) hooks().sio_write(p, v);
}
inline uint32_t dev_timers_read(uint32_t p) {
  return hooks().timers_read ? hooks().timers_read(p) : 0;
}
inline void dev_timers_write(uint32_t p, uint32_t v) {
  if (hooks().timers_write) hooks().timers_write(p, v);
}
inline uint32_t dev_cdrom_read(uint32_t p) {
  return hooks().cdrom_read ? hooks().cdrom_read(p) : 0;
}
inline void dev_cdrom_write(uint32_t p, uint32_t v) {
  if (hooks().cdrom_write) hooks().cdrom_write(p, (uint8_t)v);
}
inline uint32_t dev_spu_read(uint32_t p) { return hooks().spu_read ? hooks().spu_read(p) : 0; }
inline void dev_spu_write(uint32_t p, uint32_t v) {
  if (hooks().spu_write) hooks().spu_write(p, (uint16_t)v);
}

}  // namespace

// Shared end of I_MASK stores of every width: merge the lane, apply the memory-card hold, store,
// trace, then notify the card port. v must already sit in its lane; width is only recorded in the
// trace.
extern "C" void interrupt_write_mask_masked(uint32_t v, uint32_t lanes, uint32_t width) {
  uint32_t old = i_mask;
  uint32_t merged = merge(old, v, lanes);
  uint32_t next = merged & kLineBits;
  // Memory-card workaround: while the port wants it, the game may not
  // withdraw line 7 from the mask; the pending card interrupt is raised.
  if ((old & 0x80u) && !(merged & 0x80u) && hooks().sio_card_should_hold_imask_bit7 &&
      hooks().sio_card_should_hold_imask_bit7()) {
    // With old 0x88 and a word store of 0x08, a hold keeps the mask at 0x88 and sets bit 7 of
    // i_stat. The trace then sees no falling edge, because it compares against next and not the
    // value the game wrote.
    next |= 0x80u;
    i_stat |= 0x80u;
  }
  i_mask = next;

  ImaskTraceRecord& r = s_imask.ring[s_imask.index];
  r.old_mask = old;
  r.new_mask = next;
  r.func_addr = g_debug_current_func_addr;
  r.store_pc = g_debug_last_store_pc;
  r.width = (uint8_t)width;
  // The result is exactly 0 or 1, which lets the counters below simply add it.
  r.bit7_set = !(old & 0x80u) && (next & 0x80u);
  r.bit7_clear = (old & 0x80u) && !(next & 0x80u);
  r.in_exception = hooks().in_exception && hooks().in_exception() ? 1 : 0;
  s_imask.bit7_set += r.bit7_set;
  s_imask.bit7_clear += r.bit7_clear;
  s_imask.index = (s_imask.index + 1) % PSX_IMASK_TRACE_SIZE;
  s_imask.count++;

  // Called after i_mask is stored, so the hook sees the same new mask in its argument and in the
  // register.
  if (hooks().sio_card_handoff_on_imask) hooks().sio_card_handoff_on_imask(old, i_mask);
  // Comes last because the steps above can change i_stat as well as i_mask.
  psx_irq_refresh_cause_ip2();
}

// Returns the live ring, not a copy, so later I_MASK writes change what the caller sees. Either
// output pointer may be null.
extern "C" const ImaskTraceRecord* memory_get_imask_trace(uint32_t* out_index,
                                                          uint32_t* out_count) {
  if (out_index) *out_index = s_imask.index;
  if (out_count) *out_count = s_imask.count;
  return s_imask.ring;
}
extern "C" uint32_t memory_get_imask_bit7_set_count(void) { return s_imask.bit7_set; }
extern "C" uint32_t memory_get_imask_bit7_clear_count(void) { return s_imask.bit7_clear; }
// Clears ring, position and totals together, which keeps index and count in step.
extern "C" void memory_imask_trace_reset(void) { std::memset(&s_imask, 0, sizeof s_imask); }

// ===========================================================================
// [ROUTING]
// ===========================================================================

extern "C" uint32_t mmio_read32(uint32_t p) {
  if (!in_range(p, kIoBase, kIoEnd)) return 0;
  io_access();
  // The last word address, 0x1F80103C, gives index 15, the end of the 16-entry array.
  if (p <= 0x1F80103Cu) return mem_ctrl[(p - kIoBase) >> 2];
  if ((p & 0x1F803FE0u) == 0x1F801040u) return dev_sio_read(p);
  if (p == 0x1F801074u) return i_mask;
  if (p == 0x1F801070u) {
    // Ticked before i_stat is loaded, so an interrupt bit raised by the SIO hook shows in this
    // same read.
    sio_tick0();
    return i_stat;
  }
  if (p == 0x1F801060u) return ram_size_reg;
  if ((p & 0x1F803F80u) == 0x1F801080u) return dev_dma_read(p);
  if (in_range(p, 0x1F801100u, 0x1F80112Fu)) return dev_timers_read(p);
  if ((p & 0x1F803FFCu) == 0x1F801800u) return dev_cdrom_read(p);
  if (p == 0x1F801814u) return hooks().gpu_read_gpustat ? hooks().gpu_read_gpustat() : 0;
  if (p == 0x1F801810u) return hooks().gpu_read_gpuread ? hooks().gpu_read_gpuread() : 0;
  // The mask ignores only bit 2, so exactly 0x1F801820 and 0x1F801824 match.
  if ((p & 0x1F803FFBu) == 0x1F801820u) return dev_mdec_read(p);
  if ((p & 0x1F803C00u) == 0x1F801C00u) return dev_spu_read(p);
  return 0;
}

extern "C" void mmio_write32(uint32_t p, uint32_t v) {
  if (!in_range(p, kIoBase, kIoEnd)) return;
  io_access();
  if (p <= 0x1F80103Cu) {
    mem_ctrl[(p - kIoBase) >> 2] = v;
  } else if ((p & 0x1F803FE0u) == 0x1F801040u) {
    dev_sio_write(p, v);
  } else if (p == 0x1F801074u) {
    interrupt_write_mask_masked(v, 0xFFFFFFFFu, 32);
  } else if (p == 0x1F801070u) {
    ack_i_stat(v, 0xFFFFFFFFu);
  } else if (p == 0x1F801060u) {
    ram_size_reg = v;
  } else if ((p & 0x1F803F80u) == 0x1F801080u) {
    dev_dma_write_masked(p, v, 0xFFFFFFFFu);
  } else if (in_range(p, 0x1F801100u, 0x1F80112Fu)) {
    dev_timers_write(p, v);
  } else if ((p & 0x1F803FFCu) == 0x1F801800u) {
    dev_cdrom_write(p, v);
  } else if (p == 0x1F801814u) {
    if (hooks().gpu_write_gp1) hooks().gpu_write_gp1(v);
  } else if (p == 0x1F801810u) {
    // Tell the GPU which RAM word this GP0 word came from: inside the BIOS's
    // upload loop it is the word just below the loop's source pointer (r4).
    uint32_t src = 0x1F801810u;
    // Both the slot and the context it points to may be null; in either case src stays the port's
    // own address.
    CPUState* cpu = hooks().debug_cpu ? *hooks().debug_cpu : nullptr;
    // Adding 0x1FFFFC and masking subtracts 4 modulo 2 MiB and drops the segment bits: r4 =
    // 0x80010004 gives 0x010000, and r4 = 0x80000000 wraps to 0x1FFFFC.
    if (g_debug_last_store_pc == kGpuUploadLoopPc && cpu) src = (cpu->r[4] + 0x1FFFFCu) & 0x1FFFFCu;
    // The source goes first so that it is already set when the GP0 handler receives the word.
    if (hooks().gpu_set_gp0_source) hooks().gpu_set_gp0_source(src);
    if (hooks().gpu_write_gp0) hooks().gpu_write_gp0(v);
  } else if ((p & 0x1F803FFBu) == 0x1F801820u) {
    dev_mdec_write(p, v);
  } else if ((p & 0x1F803C00u) == 0x1F801C00u) {
    dev_spu_write(p, v);
  }
}

extern "C" uint16_t mmio_read16(uint32_t p) {
  if (!in_range(p, kIoBase, kIoEnd)) return 0;
  io_access();
  // Bit position of the addressed half within its word: 0 or 16.
  uint32_t s = (p & 2u) * 8;
  if (p <= 0x1F80103Fu) return (uint16_t)(mem_ctrl[(p - kIoBase) >> 2] >> s);
  if ((p & 0x1F803FFCu) == 0x1F801060u) return (uint16_t)(ram_size_reg >> s);
  // Only SIO addresses can arrive here, since the first test has already taken everything up to
  // 0x1F80103F. Moving this test up would swallow the memory-control registers.
  if (p <= 0x1F80105Fu) return (uint16_t)dev_sio_read(p);
  if (in_range(p, 0x1F801070u, 0x1F801072u)) {
    sio_tick0();
    return (uint16_t)(i_stat >> s);
  }
  if (in_range(p, 0x1F801074u, 0x1F801076u)) return (uint16_t)(i_mask >> s);
  if (in_range(p, 0x1F801100u, 0x1F80112Fu)) return (uint16_t)dev_timers_read(p);
  // Asks for the whole aligned word and picks the half out: 0x1F8010F6 reads 0x1F8010F4 and shifts
  // by 16.
  if ((p & 0x1F803F80u) == 0x1F801080u) return (uint16_t)(dev_dma_read(p & 0x1F8010FCu) >> s);
  if ((p & 0x1F803FF8u) == 0x1F801820u) return (uint16_t)(dev_mdec_read(p & 0x1F801824u) >> s);
  if ((p & 0x1F803C00u) == 0x1F801C00u) return (uint16_t)dev_spu_read(p);
  return 0;  // CD-ROM and GPU are not reachable with halfwords
}

extern "C" void mmio_write16(uint32_t p, uint16_t value) {
  if (!in_range(p, kIoBase, kIoEnd)) return;
  io_access();
  // Widening value to 32 bits first keeps the shift unsigned. Storing 0x8000 at 0x1F8010F6 gives s
  // = 16, lane 0xFFFF0000 and lv 0x80000000.
  uint32_t s = (p & 2u) * 8, lane = 0xFFFFu << s, v = value, lv = v << s;
  if (p <= 0x1F80103Fu) {
    uint32_t& w = mem_ctrl[(p - kIoBase) >> 2];
    w = merge(w, lv, lane);
  } else if ((p & 0x1F803FFCu) == 0x1F801060u) {
    ram_size_reg = merge(ram_size_reg, lv, lane);
  } else if (p <= 0x1F80105Fu) {
    dev_sio_write(p, v);
  } else if (in_range(p, 0x1F801070u, 0x1F801072u)) {
    // A store to the upper half, at 0x1F801072, covers no interrupt line and therefore clears
    // nothing.
    ack_i_stat(lv, lane);
  } else if (in_range(p, 0x1F801074u, 0x1F801076u)) {
    interrupt_write_mask_masked(lv, lane, 16);
  } else if (in_range(p, 0x1F801100u, 0x1F80112Fu)) {
    dev_timers_write(p, v);
  } else if ((p & 0x1F803F80u) == 0x1F801080u) {
    // The lanes travel with the value, leaving the unwritten bytes to the device instead of
    // filling them from a read.
    dev_dma_write_masked(p & 0x1F8010FCu, lv, lane);
  } else if ((p & 0x1F803FF8u) == 0x1F801820u) {
    uint32_t a = p & 0x1F801824u;
    // The MDEC write hook takes no lanes, so the other half is filled from a real device read,
    // which runs before the write. With no read hook that half is 0.
    dev_mdec_write(a, merge(dev_mdec_read(a), lv, lane));
  } else if ((p & 0x1F803C00u) == 0x1F801C00u) {
    dev_spu_write(p, v);
  }
}

extern "C" uint8_t mmio_read8(uint32_t p) {
  if (!in_range(p, kIoBase, kIoEnd)) return 0;
  io_access();
  // Bit position of the addressed byte: 0, 8, 16 or 24.
  uint32_t s = (p & 3u) * 8;
  if (p <= 0x1F80103Fu) return (uint8_t)(mem_ctrl[(p - kIoBase) >> 2] >> s);
  if ((p & 0x1F803FFCu) == 0x1F801074u) return (uint8_t)(i_mask >> s);
  if ((p & 0x1F803FFCu) == 0x1F801070u) {
    sio_tick0();
    return (uint8_t)(i_stat >> s);
  }
  if ((p & 0x1F803FFCu) == 0x1F801060u) return (uint8_t)(ram_size_reg >> s);
  if (p <= 0x1F80104Fu) return (uint8_t)dev_sio_read(p & 0x1F803FFCu);
  if ((p & 0x1F803F80u) == 0x1F801080u) return (uint8_t)(dev_dma_read(p & 0x1F8010FCu) >> s);
  if ((p & 0x1F803FF8u) == 0x1F801820u) return (uint8_t)(dev_mdec_read(p & 0x1F801824u) >> s);
  if ((p & 0x1F803FFCu) == 0x1F801800u) return (uint8_t)dev_cdrom_read(p);
  return 0;  // GPU, SPU and timer reads are not reachable with bytes
}

extern "C" void mmio_write8(uint32_t p, uint8_t value) {
  if (!in_range(p, kIoBase, kIoEnd)) return;
  io_access();
  uint32_t s = (p & 3u) * 8, lane = 0xFFu << s, v = value, lv = v << s;
  if (p <= 0x1F80103Fu) {
    uint32_t& w = mem_ctrl[(p - kIoBase) >> 2];
    w = merge(w, lv, lane);
  } else if ((p & 0x1F803FFCu) == 0x1F801074u) {
    // Only a store to the lowest byte, 0x1F801074, can drop bit 7 and so trigger the memory-card
    // hold.
    interrupt_write_mask_masked(lv, lane, 8);
  } else if ((p & 0x1F803FFCu) == 0x1F801070u) {
    ack_i_stat(lv, lane);
  } else if ((p & 0x1F803FFCu) == 0x1F801060u) {
    ram_size_reg = merge(ram_size_reg, lv, lane);
  } else if (p <= 0x1F80105Fu) {
    dev_sio_write(p & 0x1F803FFCu, v);
  } else if ((p & 0x1F803F80u) == 0x1F801080u) {
    dev_dma_write_masked(p & 0x1F8010FCu, lv, lane);
  } else if (in_range(p, 0x1F801100u, 0x1F80112Fu)) {
    uint32_t a = p & 0x1F80113Cu;
    // Read, merge and write back at the aligned address: storing 0x02 at 0x1F801111 while
    // 0x1F801110 reads 0x0034 writes 0x0234.
    dev_timers_write(a, merge(dev_timers_read(a), lv, lane));
  } else if ((p & 0x1F803FF8u) == 0x1F801820u) {
    uint32_t a = p & 0x1F801824u;
    dev_mdec_write(a, merge(dev_mdec_read(a), lv, lane));
  } else if ((p & 0x1F803FFCu) == 0x1F801800u) {
    dev_cdrom_write(p, v);
  }
}
