// The admission scheduler's one internal entry beyond the public header:
// returning its process-wide state (switches, delay timers, grace state) to
// start-up, so tests in one process stay independent.
#ifndef VOR_RBE_SCHED_INT_H
#define VOR_RBE_SCHED_INT_H

void rbe_sched_process_reset_for_test(void);

#endif
