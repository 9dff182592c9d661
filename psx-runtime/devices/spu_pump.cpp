// Connects the SPU to the core: its slots in the memory bus and device hook
// tables, and the audio pump that guest time calls (every vertical blank and,
// while the IRQ enable bit is set, every 768 cycles) to render the frames
// guest time has produced, with or without an audio device behind the sink.
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/devices/spu_internal.h"

extern "C" void spu_audio_pump(void) {
  SpuState& s = s_spu;
  const uint64_t now = psx_get_cycle_count();
  if (now < s.pump_last_cycle) {
    // Guest time restarted (a new boot): the clock restarts with it.
    s.pump_last_cycle = now;
    s.pump_carry = 0;
    return;
  }
  const uint64_t elapsed = now - s.pump_last_cycle + s.pump_carry;
  s.pump_last_cycle = now;
  uint64_t frames = elapsed / SPU_CYCLES_PER_FRAME;
  s.pump_carry = elapsed % SPU_CYCLES_PER_FRAME;
  if (frames == 0) return;
  if (frames > SPU_PUMP_MAX_FRAMES) {
    frames = SPU_PUMP_MAX_FRAMES;  // a long gap is not caught up
    s.pump_carry = 0;
  }
  spu_render(s.pump_buf, (int32_t)frames);
  if (s.pump_sink) s.pump_sink(s.pump_buf, (int32_t)frames);
}

extern "C" void spu_connect(SpuAudioSink sink) {
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->spu_read = spu_read;
  bus->spu_write = spu_write;
  psx_devices_hooks()->spu_ctrl_read = spu_ctrl_read;
  DmaDeviceHooks* dma = dma_device_hooks();  // channel 4
  dma->spu_dma_write = spu_dma_write;
  dma->spu_dma_read = spu_dma_read;
  dma->audio_trace_event = audio_trace_event;
  s_spu.pump_sink = sink;
  s_spu.pump_last_cycle = psx_get_cycle_count();
  s_spu.pump_carry = 0;
  psx_set_midframe_audio_pump(spu_audio_pump);
}
