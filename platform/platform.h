/* The one layer over the operating system. The program was made for Windows;
 * every operating-system service it calls on (paths, time, child processes,
 * dynamic libraries, random bytes, log streams) goes through these functions,
 * implemented here over POSIX. Nothing outside platform/ includes a system
 * header for these services. Compiles as C and as C++.
 *
 * Sockets live in platform/socket.h, fibers in platform/fiber.h. */
#ifndef VOR_PLATFORM_H
#define VOR_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Paths ---------------------------------------------------------------- */

/* 1 when the path starts at the file-system root ("/"), else 0. */
int plat_path_is_absolute(const char* path);

/* Writes the folder holding the running executable (no trailing slash) into
 * out. Returns 0, or -1 when it cannot be read or does not fit. */
int plat_executable_dir(char* out, size_t out_size);
/* Writes the running executable's own path into out. Returns 0, or -1 when
 * it cannot be read or does not fit. */
int plat_executable_path(char* out, size_t out_size);

/* ---- Time ----------------------------------------------------------------- */

uint64_t plat_mono_ns(void);   /* monotonic clock, nanoseconds */
uint64_t plat_mono_ms(void);   /* monotonic clock, milliseconds */
int64_t plat_wall_ms(void);    /* wall clock, milliseconds since 1970 */
uint64_t plat_thread_cpu_ns(void); /* CPU time of the calling thread, nanoseconds */

/* High-resolution sleeps on the monotonic clock; they resume after signals
 * until the whole interval has passed. */
void plat_sleep_ns(uint64_t ns);
void plat_sleep_ms(double ms);

/* ---- Child processes ------------------------------------------------------ */

typedef struct PlatProcess PlatProcess;

typedef struct PlatSpawnOptions {
  const char* cwd;          /* NULL: the caller's working folder */
  const char* stdout_path;  /* NULL: inherit (unless capture_output) */
  const char* stderr_path;  /* NULL: inherit (unless capture_output) */
  int capture_output;       /* 1: stdout and stderr into one pipe read by plat_process_read */
  int stdin_null;           /* 1: stdin from /dev/null */
  int capture_stdout_only;  /* 1 with capture_output: stderr stays as stderr_path says */
  const char* const* env;   /* NULL: the caller's environment; else "NAME=value" entries */
  /* NULL-terminated "NAME=value" entries put into the child's environment
   * (the one above), replacing its entries of those names; the caller's own
   * environment is never changed. NULL: none. */
  const char* const* env_set;
  int set_umask;            /* 1: the child starts with file mode mask umask */
  uint32_t umask;
} PlatSpawnOptions;

/* Starts argv[0] (searched on PATH when it has no slash) with the argument
 * vector as given; no shell ever sees it. The child leads its own process
 * group so that a kill reaches its children too. Returns the process, or NULL
 * with the reason in err and the system's error number in errno. */
PlatProcess* plat_spawn(const char* const* argv, const PlatSpawnOptions* options,
                        char* err, size_t err_size);

/* The program search of plat_spawn: a name with a '/' as it is, else the
 * first executable regular file of that name on PATH. Writes its path into
 * out and returns 1, else 0. */
int plat_find_program(const char* name, char* out, size_t out_size);

/* Waits at most timeout_ms (negative: without limit). Returns 1 with the exit
 * code in *exit_code when the child ended (128 + signal number when killed by
 * a signal), 0 when the time ran out, -1 on error. */
int plat_process_wait(PlatProcess* process, int64_t timeout_ms, int* exit_code);

/* Reads captured output for at most timeout_ms: returns the bytes read, 0 at
 * the end of the output, -1 when nothing came in time or on error. */
int64_t plat_process_read(PlatProcess* process, char* buf, size_t size, int64_t timeout_ms);

/* Sends SIGKILL to the child's process group without reaping it: safe while
 * another thread waits for the child. */
void plat_process_terminate(PlatProcess* process);

/* Kills the child's process group (SIGKILL) and reaps the child. */
void plat_process_kill(PlatProcess* process);

int plat_process_pid(const PlatProcess* process);

/* The id of the running process. */
int plat_self_pid(void);

/* Releases the record; a child still running is killed and reaped first. */
void plat_process_close(PlatProcess* process);

/* Starts argv[0] (searched on PATH when it has no slash) detached from this
 * process: in a new session, working folder cwd (NULL: the caller's), stdin
 * from /dev/null, stdout and stderr appended to log_path (NULL: /dev/null),
 * no other descriptor open, default signal handling. It is not this process's
 * child, so it outlives it and is never reaped here. Returns 0, or -1 with
 * the reason in err (a program that cannot start or a cwd that cannot be
 * entered is reported here). */
int plat_spawn_detached(const char* const* argv, const char* cwd, const char* log_path, char* err,
                        size_t err_size);

/* Runs argv to completion with output captured into out (NUL-terminated,
 * truncated to out_size), killing it after timeout_ms. Returns 1 with the
 * exit code when it ended, 0 when it was killed for its time, -1 when it
 * could not start (reason in out). */
int plat_run_capture(const char* const* argv, const char* cwd, int64_t timeout_ms,
                     int* exit_code, char* out, size_t out_size);

/* ---- Environment -------------------------------------------------------- */

/* Sets the process environment variable name to value (NULL removes it).
 * Returns 0, or -1 for an empty or malformed name. Children started later
 * inherit it. */
int plat_env_set(const char* name, const char* value);

/* ---- Dynamic libraries ---------------------------------------------------- */

typedef struct PlatLibrary PlatLibrary;

/* Loads a shared object with all its symbols bound now and kept local.
 * Returns NULL with the loader's error text in err. */
PlatLibrary* plat_library_open(const char* path, char* err, size_t err_size);

/* Loads a shared object that arrived from outside the program (a native
 * overlay shard). Loading runs the object's constructors, so the file is
 * checked before it is loaded, and what is loaded is the file checked: it is
 * opened without following a final symbolic link (and without blocking), must
 * be a regular file owned by this user or by root and writable by neither
 * group nor others, and is loaded through its open descriptor. The
 * descriptor stays open for as long as the object it loaded may stay loaded
 * (the loader knows an object by the name it was loaded under, and a closed
 * descriptor's number comes back for the next file). The first call raises
 * the soft limit of open descriptors to the hard one. Returns NULL with the
 * reason (a failed check, or the loader's error text) in err. */
PlatLibrary* plat_library_open_trusted(const char* path, char* err, size_t err_size);

/* plat_library_open_trusted with one more check before loading: verify gets
 * the canonical path of the file actually opened (its descriptor's) and
 * returns 1 to load it, or 0 with its reason written into reason (size
 * reason_size) to refuse it. */
typedef int (*PlatLibraryVerify)(void* user, const char* canonical_path, char* reason, size_t reason_size);
PlatLibrary* plat_library_open_verified(const char* path, PlatLibraryVerify verify, void* user, char* err,
                                        size_t err_size);

void* plat_library_symbol(PlatLibrary* library, const char* name);

/* Calls fn(user, name) for each name the object exports (the defined global
 * and weak symbols of its dynamic symbol table), in byte order of the names;
 * fn returning non-zero stops the walk. Returns the number of names visited,
 * or -1 when the object has no dynamic symbol table or it cannot be read. */
int plat_library_each_export(PlatLibrary* library, int (*fn)(void* user, const char* name), void* user);

void plat_library_close(PlatLibrary* library);

/* ---- Threads -------------------------------------------------------------- */

/* Lowers the calling thread's scheduling priority one step below normal. */
void plat_thread_set_below_normal(void);

/* ---- Random --------------------------------------------------------------- */

/* Fills buf with random bytes from the kernel. Returns 0 or -1. */
int plat_random_bytes(void* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
