/* Host fibers for guest threads: cooperative contexts of the one emulation
 * thread, switched explicitly (ucontext here). Exactly one fiber runs at a
 * time. Compiles as C and as C++. */
#ifndef VOR_PLATFORM_FIBER_H
#define VOR_PLATFORM_FIBER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatFiber PlatFiber;

/* Turns the calling thread into a fiber; when it already is one, returns the
 * current fiber. NULL on failure. */
PlatFiber* plat_fiber_convert_thread(void);

/* The running fiber, or NULL before the thread was converted. */
PlatFiber* plat_fiber_current(void);

/* A new fiber with its own stack of stack_bytes that runs entry(arg) when it
 * is first switched to. The entry must never return; it switches away for
 * good instead. NULL on failure. */
PlatFiber* plat_fiber_create(size_t stack_bytes, void (*entry)(void* arg), void* arg);

/* Suspends the running fiber and resumes `to`. */
void plat_fiber_switch(PlatFiber* to);

/* Frees a fiber that is not running (NULL is ignored). */
void plat_fiber_destroy(PlatFiber* fiber);

/* Bounds of the running fiber's stack ([low, high)); for a converted thread
 * both are 0. Stack guards measure against these. */
void plat_fiber_stack_bounds(const PlatFiber* fiber, void** low, void** high);

#ifdef __cplusplus
}
#endif

#endif
