/* Unrecoverable stop of the emulation: prints the reason and ends the
 * process with exit code 1.  The run report, freeze dump and post-mortem
 * debug server belong to the diagnostics, which this build does not have. */
#include <stdio.h>
#include <stdlib.h>

#include "psx-runtime/core/psx_runtime.h"

static volatile int s_fatal_halt_entered;

int psx_fatal_halt_entered(void) { return s_fatal_halt_entered; }

void psx_fatal_halt(const char *reason) {
  s_fatal_halt_entered = 1; /* exit handlers run after this: they can ask */
  fprintf(stderr, "FATAL: %s\n", reason != NULL ? reason : "(fatal)");
  fflush(stderr);
  exit(1);
}
