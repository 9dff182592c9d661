/* Unrecoverable stop of the emulation: prints the reason and ends the
 * process with exit code 1.  The run report, freeze dump and post-mortem
 * debug server belong to the diagnostics, which this build does not have. */
#include <stdio.h>
#include <stdlib.h>

#include "psx-runtime/core/psx_runtime.h"

void psx_fatal_halt(const char *reason) {
  fprintf(stderr, "FATAL: %s\n", reason != NULL ? reason : "(fatal)");
  fflush(stderr);
  exit(1);
}
