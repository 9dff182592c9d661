// The host front end's netplay GPU switch, which the driver calls when a
// session starts; these programs have no front end, so the call is counted.
extern "C" {
int g_netplay_test_force_sw_gpu_calls = 0;
void psx_frontend_netplay_force_sw_gpu(void) { g_netplay_test_force_sw_gpu_calls++; }
}
