// Hand-over points of the netplay driver: the parts of the integration and
// of the program it calls that are not built yet. Each is a plain call that
// changes nothing until its part replaces the definition here: the rollback
// controller and the admission scheduler's binding, pad staging and
// publishing (the session's input callbacks), the netplay diagnostics, the
// front end's software-rasteriser switch.
#include "psx-runtime/netplay/netplay_internal.h"

namespace vor_netplay {

// Rollback controller: nothing is bound, started, stopped or reset.
void psx_netplay_rb_bind(const PsxNetplayRbBinding* binding) { (void)binding; }
void psx_netplay_rb_start() {}
void psx_netplay_rb_shutdown() {}
void psx_netplay_rb_cold_reset() {}

// Admission scheduler: its binding stays as it is.
void np_sched_bind(const NpSchedValues* values) { (void)values; }

// Pad staging: no local input is staged, so a tick's local sample is empty
// (not valid); admitted inputs and rollback inputs reach no pad.
void host_sample_local(uint32_t tick, RNetInputSample* out, void* user) {
  (void)user;
  if (!out) return;
  *out = RNetInputSample{};
  out->tick = tick;
}
void host_publish(uint32_t tick, const RNetInputSample* inputs, uint32_t count, void* user) {
  (void)tick, (void)inputs, (void)count, (void)user;
}
void np_publish_hist_sio(uint32_t tick) { (void)tick; }
void np_rb_apply_frame_slot(int seat, uint32_t tick, uint16_t buttons, int8_t stick_x, int8_t stick_y, int analog) {
  (void)seat, (void)tick, (void)buttons, (void)stick_x, (void)stick_y, (void)analog;
}

// Diagnostics: no record is kept and no session log is open.
void np_diag_set_record(const char* architecture, int max_players, int player_count) {
  (void)architecture, (void)max_players, (void)player_count;
}
void np_diag_close_file() {}

}  // namespace vor_netplay

extern "C" {
// The front end keeps the renderer it has.
void psx_frontend_netplay_force_sw_gpu(void) {}
}
