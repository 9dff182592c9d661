// The CPU-bound guest loop of the interpreter and overlay benchmarks (ALU
// work, a RAM load per iteration, a backward branch) and the bare machine
// it runs on: the real memory bus, guest time and interrupt delivery, no
// devices, the loop copied into RAM above the game's text.
#pragma once

#include <cstdint>
#include <cstring>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"

namespace ram_loop {

inline constexpr uint32_t kLoop = 0x80100000;
inline constexpr uint32_t kTable = 0x80180000;
inline constexpr uint32_t kRet = 0x80001F00;
inline constexpr uint32_t kIterations = 12500;  // 8 instructions each: 100,000 per run

inline const uint32_t kCode[] = {
    0x01044021,  // addu  t0, t0, a0
    0x000848C0,  // sll   t1, t0, 3
    0x01094026,  // xor   t0, t0, t1
    0x8CAA0000,  // lw    t2, 0(a1)
    0x24840001,  // addiu a0, a0, 1
    0x010A4021,  // addu  t0, t0, t2
    0x1486FFF9,  // bne   a0, a2, loop
    0x00000000,  // nop
    0x03E00008,  // jr    ra
    0x00000000,  // nop
};

inline void setup(CPUState& ctx) {
  psx_devices_set_hooks(nullptr);
  psx_exec_set_hooks(nullptr);
  psx_interp_set_hooks(nullptr);
  psx_cycles_reset_for_boot();
  interrupts_init();
  psx_delivery_reset();
  memory_reset();
  code_coherence_reset();
  dirty_ram_interp_reset();
  psx_icache_reset();
  g_overlay_region_floor = 0x100000;  // the loop lies in RAM above the text
  uint8_t* ram = memory_get_ram_ptr();
  std::memcpy(ram + (kLoop & 0x1FFFFF), kCode, sizeof kCode);
  psx_cpu_state_init(&ctx);
  psx_irq_set_cause_ptr(&ctx.cop0[13]);
}

}  // namespace ram_loop
