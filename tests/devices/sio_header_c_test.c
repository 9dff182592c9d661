/* The SIO public header compiles as C: this unit only has to build. */
#include "psx-runtime/devices/sio.h"

int sio_header_c_test_unit(void) {
  MemcardSummary s;
  SioCardHandoffRecord r;
  s.block_count = MEMCARD_BLOCKS;
  r.kind = 1;
  return s.block_count + r.kind + SIO_SNAPSHOT_BYTES;
}
