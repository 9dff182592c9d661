// The debug server's command table: one row per command, in the order the
// server searches it (exact names, from the top). The command families add
// their rows here, each with its handler from the family's own file and,
// for the one family that writes its errors as "err", that key.
#include "psx-runtime/diagnostics/diag_server.h"

namespace {

const DebugCommand kCommands[] = {
    {nullptr, nullptr, nullptr},  // end of the table
};

}  // namespace

extern "C" const DebugCommand* debug_server_program_commands(void) { return kCommands; }
