// Hand-over points of the netplay driver: the parts of the integration and
// of the program it calls that are not built yet. Each is a plain call that
// changes nothing until its part replaces the definition here: the wire
// reconcile and the core-divergence check.
#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {

// The wire reconcile: predictions stay as they are, and the local tip is
// the one the admission produced.
void np_wire_reconcile() {}
void np_rb_produce_local_tip_for_sim(uint32_t tick) { (void)tick; }
// No core-divergence check and no divergence, fork or rewind latches.
void np_check_core_diverge() {}
void np_reset_divergence_latches() {}
// The calls into the wire reconcile (the video regime's, the NACK
// handling's, the tip extension's abandon): no fork-recovery state to clear.
void psx_netplay_hc_fork_recovery_clear() {}

}  // namespace vor_netplay
