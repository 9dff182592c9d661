// Switches of the execution-verification and data-shard tools that generated
// code and the cycle copies read on every load and charge. They stay 0 until
// those tools run: 0 means live execution with no recording and no replay.
#include "psx-runtime/core/psx_runtime.h"

extern "C" {
int32_t g_ls_mode;
int32_t g_ls_replay_active;
int32_t g_ds_recording;
}
