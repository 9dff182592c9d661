// Hand-over points of the LAN lobby to the launcher's netplay adapter, which
// is not built yet: each leaves things as they are until the adapter
// replaces its definition here.
#include "psx-runtime/lobby/lobby_internal.h"

// Leaving a lobby clears the adapter's pending LAN launch; there is none yet.
void lan_clear_pending_launch() {}
