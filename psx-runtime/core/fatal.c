/* Unrecoverable stop of the emulation: prints "FATAL: <reason>" and hands
 * over to the diagnostics' stop (run report, last-gasp freeze dump, exit
 * code 1). The stop is reached through a weak reference, so the core still
 * links without the diagnostics; it then ends with exit code 1 itself. */
#include <stdio.h>
#include <stdlib.h>

#include "psx-runtime/core/psx_runtime.h"

static volatile int s_fatal_halt_entered;

int psx_fatal_halt_entered(void) { return s_fatal_halt_entered; }

void psx_unrecoverable_stop(const char *reason) __attribute__((weak, noreturn));

void psx_fatal_halt(const char *reason) {
  const char *text = reason != NULL ? reason : "(fatal)";
  s_fatal_halt_entered = 1; /* exit handlers run after this: they can ask */
  fprintf(stderr, "FATAL: %s\n", text);
  fflush(stderr);
  if (psx_unrecoverable_stop) psx_unrecoverable_stop(text);
  exit(1);
}
