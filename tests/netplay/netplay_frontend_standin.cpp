// The host front end's calls from the driver: the netplay GPU switch when a
// session starts and the front end's part of a rollback snapshot load.
// These programs have no front end; the switch is counted and the load
// hands the port to the driver's own merge of the local pad, as the front
// end does after its own work.
#include "psx-runtime/netplay/netplay.h"

extern "C" {
int g_netplay_test_force_sw_gpu_calls = 0;
void psx_frontend_netplay_force_sw_gpu(void) { g_netplay_test_force_sw_gpu_calls++; }
void psx_frontend_on_rb_snap_saved(void) {}
void psx_frontend_on_rb_snap_loaded(void) { psx_netplay_on_rb_snap_loaded(); }
}
