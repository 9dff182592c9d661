/* The SPU's public header compiles as C. */
#include "psx-runtime/devices/spu.h"

int spu_header_c_snapshot_bytes(void) { return SPU_SNAPSHOT_BYTES; }
