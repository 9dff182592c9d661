// Hand-over point of the SPU's reverb unit, which is not built yet: the mixer
// calls it once per rendered frame with the reverb input sums, and it gives
// no reverb output and touches neither the work area nor the reverb state
// (the state is kept, zeroed and saved with the snapshot all the same).
#include "psx-runtime/devices/spu_internal.h"

void spu_reverb_frame(int32_t in_l, int32_t in_r, uint16_t control, int32_t* out_l, int32_t* out_r) {
  (void)in_l;
  (void)in_r;
  (void)control;
  *out_l = 0;
  *out_r = 0;
}
