// Hand-over points of the SPU's diagnostics, which are not built yet: the SPU
// event ring (key-on, key-off, loop ends, IRQ hits), the audio events of
// register writes and CD pushes, the audio taps and the floating-point shadow
// mixer. Each records nothing and leaves the rendered frames as they are.
#include "psx-runtime/devices/spu_internal.h"

void spu_trace_reset(void) {}

void spu_trace_voice_event(SpuEventKind kind, int voice, uint32_t address) {
  (void)kind;
  (void)voice;
  (void)address;
}

void spu_trace_reg_write(uint32_t address, uint16_t value) {
  (void)address;
  (void)value;
}

void spu_trace_cd_push(const int16_t* frames, int32_t count, uint32_t queued) {
  (void)frames;
  (void)count;
  (void)queued;
}

void spu_trace_render(int16_t* frames, int32_t count) {
  (void)frames;
  (void)count;
}
