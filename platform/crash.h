/* Crash handling over the operating system: the signal handlers that stand in
 * for the unhandled-exception filter and the console control handler, an
 * alternate signal stack, and the async-signal-safe helpers the crash paths
 * write with (raw file writes moved into place, memory probes, the module
 * map read at installation). Used by the diagnostics. Compiles as C and C++. */
#ifndef VOR_PLATFORM_CRASH_H
#define VOR_PLATFORM_CRASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a fatal signal carries: the signal, its code and fault address
 * (siginfo) and the interrupted thread's registers (ucontext). */
typedef struct PlatFaultInfo {
  int signo;
  int si_code;
  int has_context;   /* 1 when pc .. r9 are filled */
  int access;        /* SIGSEGV: 0 read, 1 write, 8 execute; -1 unknown */
  uint64_t fault_addr;
  uint64_t pc, sp;
  uint64_t rax, rcx, rdx, r8, r9;
} PlatFaultInfo;

typedef void (*PlatSoftExitFn)(void);
typedef void (*PlatFatalFn)(const PlatFaultInfo* info);

/* Installs, on an alternate signal stack: for SIGINT, SIGTERM, SIGQUIT and
 * SIGHUP (the console's Ctrl+C, Ctrl+\ and hang-up) a handler
 * that only sets a flag and wakes a helper thread, which then calls
 * soft_exit in ordinary thread context; for SIGABRT, SIGSEGV, SIGBUS, SIGILL
 * and SIGFPE a handler that calls fatal. Also reads the module map and
 * prepares the memory probe. Later calls only replace the two callbacks.
 * Returns 0, or -1 when a handler could not be installed. */
int plat_crash_install(PlatSoftExitFn soft_exit, PlatFatalFn fatal);

/* Sets up the alternate signal stack of the calling thread (threads other
 * than the installing one call this to take fatal signals safely). */
void plat_crash_thread_altstack(void);

/* 1 once one of those requests arrived. */
int plat_crash_soft_exit_requested(void);

/* Restores the default action of signo and raises it again. */
void plat_crash_reraise(int signo);

/* Writes buf to tmp_path and moves it over path; async-signal-safe (open,
 * write, fsync, close, rename). mid_write, when set, is called once after
 * half of the bytes are written (a test seam). Returns 0, or -1 when the
 * file could not be written (the temporary is then removed). */
int plat_crash_write_file(const char* path, const char* tmp_path, const char* buf, size_t len,
                          void (*mid_write)(void));

/* 1 when len bytes at addr can be read, without touching them; async-signal-safe. */
int plat_crash_readable(uint64_t addr, size_t len);

/* The calling thread's id (gettid); async-signal-safe. */
uint64_t plat_crash_thread_id(void);

/* Approximate stack pointer of the caller. */
uint64_t plat_crash_current_sp(void);

/* Seconds since 1970 (time); async-signal-safe. */
int64_t plat_crash_wall_seconds(void);

/* The executable mapping that holds addr, from the map read at installation:
 * its file path and the lowest address the file is mapped at. Returns 1, or
 * 0 when addr lies in no executable mapping. */
int plat_crash_module_of(uint64_t addr, const char** path, uint64_t* base);

/* The program's own image: its lowest mapped address and the bounds of its
 * executable text; all 0 when unknown. */
void plat_crash_text_range(uint64_t* base, uint64_t* text_lo, uint64_t* text_hi);

/* Stack bounds of the installing thread (base = highest address); 0 and 0
 * for any other thread. */
void plat_crash_stack_bounds(uint64_t* base, uint64_t* limit);

/* Up to max return addresses of the calling thread (backtrace, preloaded at
 * installation so that it does not allocate in a handler). */
int plat_crash_backtrace(void** frames, int max);

/* Symbol name and its start address for addr (dladdr), or 0 when unknown. */
int plat_crash_symbol(uint64_t addr, const char** name, uint64_t* symbol_addr, const char** module,
                      uint64_t* module_base);

/* ---- Capturing another thread's stack ------------------------------------- */

typedef struct PlatThreadRef PlatThreadRef;

/* A reference to the calling thread that another thread can capture. */
PlatThreadRef* plat_crash_thread_self(void);

/* Interrupts the thread, records up to max return addresses of its stack
 * while it waits, then lets it go on. Returns the number of frames, or -1
 * when the thread did not answer within 200 ms (or is the caller). */
int plat_crash_thread_capture(PlatThreadRef* thread, void** frames, int max);

#ifdef __cplusplus
}
#endif

#endif
