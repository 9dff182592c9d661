// The unrecoverable stop behind the core's psx_fatal_halt: the first call
// writes the run report and the freeze watchdog's last-gasp dump; every
// call then ends the process with exit code 1, whose exit handler leaves
// the stop's report alone. With a listening debug server the stopped
// emulation would stay inspectable instead (nothing starts the server).
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "psx-runtime/diagnostics/diag_internal.h"

namespace {
struct StopState {
  bool halted = false;
};
StopState s_stop;
}  // namespace

extern "C" void psx_unrecoverable_stop(const char* reason) {
  const char* text = reason ? reason : "(fatal)";
  if (!s_stop.halted) {
    s_stop.halted = true;
    // Set before the report is written, so a fault inside it still leaves
    // the stop's reason and the exit handler does not replace its report.
    g_psx_fatal_reason = text;
    psx_crash_trace_dump(text, nullptr);
    freeze_heartbeat_fatal_dump(text);
  }
  int listening = 0, port = 0;
  debug_server_get_status(&listening, &port, nullptr);
  if (!listening) std::exit(1);
  std::fprintf(stderr,
               "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for post-mortem "
               "ring queries.\n",
               text, port);
  std::fflush(stderr);
  for (;;) {
    debug_server_poll();
    plat_sleep_ms(1.0);
  }
}
