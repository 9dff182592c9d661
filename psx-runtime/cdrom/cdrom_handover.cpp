// Where the drive hands over to the parts built on it: the drive's
// diagnostics (trace, command and sector history, timing records,
// read bursts, bisect log). Each is the identity here: nothing recorded.
#include "psx-runtime/cdrom/cdrom_internal.h"

namespace cdrom {

void handover_reset() {}
void handover_trace(TraceKind, uint32_t, uint32_t) {}
void handover_command_log(const char*, uint8_t) {}
void handover_sector_read(int32_t, bool) {}
void handover_timing(int, uint64_t) {}
bool handover_recent_burst() { return false; }
uint64_t trace_sequence() { return 0; }

}  // namespace cdrom
