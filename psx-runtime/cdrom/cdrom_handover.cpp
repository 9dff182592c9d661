// Where the drive hands over to a subsystem not built yet: the netplay bisect log
// of commands, written only while the netplay integration reports its
// developer switch armed for the current tick. The integration does not
// exist yet, so the switch is never armed and nothing is written.
#include "psx-runtime/cdrom/cdrom_internal.h"

namespace cdrom {

void handover_bisect_log(const char*, uint8_t) {}

}  // namespace cdrom
