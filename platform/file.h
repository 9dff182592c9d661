/* Files that come from outside the program (memory cards, save-state slots,
 * configuration and bindings files, mod state, archives, translation tables,
 * one-line path files) and files that must survive a power loss.
 *
 * Reading: regular files only, opened without blocking (a FIFO never hangs
 * the open), the size checked against the caller's bound before anything is
 * read. Writing: a temporary file in the same folder, flushed to the disk,
 * renamed over the target, then the folder flushed, so a reader or a crash
 * sees the old file or the new one, never half of one.
 * Compiles as C and as C++. */
#ifndef VOR_PLATFORM_FILE_H
#define VOR_PLATFORM_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum PlatFileStatus {
  PLAT_FILE_OK = 0,
  PLAT_FILE_MISSING = -1,      /* no such file */
  PLAT_FILE_NOT_REGULAR = -2,  /* a folder, FIFO, device or socket */
  PLAT_FILE_TOO_LARGE = -3,    /* larger than the caller's bound */
  PLAT_FILE_IO_ERROR = -4      /* open, read or stat failed otherwise */
} PlatFileStatus;

/* Short reason for a status, for the caller's own message form:
 * "", "no such file", "not a regular file", "too large", "read error". */
const char* plat_file_status_text(int status);

/* Status of the file at path without opening it for reading: PLAT_FILE_OK
 * for a regular file (following links), with its size in *size when given. */
int plat_file_probe(const char* path, uint64_t* size);

/* Opens path for reading under the rule above (links followed, then the
 * opened object must be a regular file of at most max_size bytes). Returns a
 * stream positioned at the start, or NULL with the status in *status. */
FILE* plat_file_open_read(const char* path, uint64_t max_size, int* status, uint64_t* size);

/* Reads the whole file into a malloc'd buffer (one extra NUL byte after the
 * data, not counted). Returns the status; *data is NULL unless PLAT_FILE_OK. */
int plat_file_read_all(const char* path, uint64_t max_size, void** data, size_t* size);

/* Creates or truncates path for writing under the same rule: the open never
 * blocks (a FIFO there is refused, not waited on), a link at path is not
 * followed, and anything but a regular file is refused with
 * PLAT_FILE_NOT_REGULAR. For temporary files a writer then commits. Returns
 * the stream or NULL with the status in *status (errno kept for
 * PLAT_FILE_IO_ERROR). */
FILE* plat_file_open_write(const char* path, int* status);

/* Opens path for appending under the same rule (created when missing); the
 * stream may also be read (a writer checks how the file ends). Returns the
 * stream or NULL with the status in *status. */
FILE* plat_file_open_append(const char* path, int* status);

/* 1 when path is an existing regular file (links followed) that this process
 * may write and whose mode lets someone write it; a file marked read-only is
 * not writable even for the superuser, so it is never replaced. */
int plat_file_writable(const char* path);

/* Writes size bytes to path atomically and durably: "<path>.tmp" is written,
 * flushed, renamed over path, and the folder is flushed. Returns 0, or -1
 * with the failing step in err; the old file stays as it was and no
 * temporary file is left. */
int plat_file_write_atomic(const char* path, const void* data, size_t size, char* err, size_t err_size);

/* An advisory lock over the folder holding path, for writers that stream
 * into a fixed temporary name: another process taking it waits until the
 * holder unlocks (plat_file_write_atomic takes it itself). Returns a handle
 * (>= 0) or -1 (errno set). */
int plat_file_lock_folder(const char* path);
void plat_file_unlock_folder(int lock);

/* The two halves for writers that stream into their own temporary file:
 * plat_file_sync flushes a written stream to the disk (fflush, then fsync);
 * plat_file_commit renames tmp_path over path and flushes the folder. Both
 * return 0 or -1 (errno set). */
int plat_file_sync(FILE* stream);
int plat_file_commit(const char* tmp_path, const char* path);

/* A name a client chose, resolved inside one folder: folder is made (one
 * level) when missing; name must be relative, without a ".." component,
 * and no link on its way (the folder's own contents included) may lead out
 * of the folder. With make_dir the named folder itself is made when missing
 * (its parent must exist). Writes "folder/name" (with "." and empty
 * components dropped) to out and returns 0; -1 when the name is refused,
 * the folder cannot be made or out is too small. */
int plat_path_confine(const char* folder, const char* name, int make_dir, char* out, size_t out_size);

/* ---- Folders and canonical paths ------------------------------------------ */

/* Calls fn(user, name) for each entry of folder except "." and "..", in byte
 * order of the names; fn returning non-zero stops the walk. Returns the
 * number of entries visited, -1 when the folder cannot be read. */
int plat_dir_each(const char* folder, int (*fn)(void* user, const char* name), void* user);

/* 1 when path names an existing folder (links followed). */
int plat_dir_exists(const char* path);

/* Makes the folder path with its missing parents; every folder made here is
 * private to this user (mode 0700), existing ones are left as they are.
 * Returns 0, or -1 (errno set). */
int plat_dir_make_private(const char* path);

/* Makes a new private folder (mode 0700) named prefix plus six random
 * characters in the temporary folder ($TMPDIR, else /tmp) and writes its
 * path to out. Returns 0, or -1 (errno set). */
int plat_dir_make_temp(const char* prefix, char* out, size_t out_size);

/* The canonical absolute form of an existing file or folder (every link
 * resolved, no "." or ".." components). 1, or 0 when it does not exist or
 * does not fit into out with its terminator. */
int plat_path_canonical(const char* path, char* out, size_t out_size);

/* 1 when every folder from root (canonical) down to the folder of path
 * (canonical, inside root) and path itself are owned by this user or by
 * root and writable by neither group nor others, so no other user can put a
 * file there or replace one; else 0 with the reason in reason. */
int plat_path_private_below(const char* root, const char* path, char* reason, size_t reason_size);

/* 1 when path is a regular file (links followed) owned by this user or by
 * root and not writable by others: a settings file no other user can have
 * put there or changed. */
int plat_file_owner_trusted(const char* path);

/* Last modification time of path in nanoseconds since 1970, 0 when it
 * cannot be read. */
uint64_t plat_file_mtime_ns(const char* path);

/* Test seam: the next n flushes to the disk fail with EIO (0 restores). */
void plat_file_fail_next_syncs(int n);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* C++ conveniences over the same rule. */
inline int plat_file_read_string(const std::string& path, uint64_t max_size, std::string& out) {
  void* data = nullptr;
  size_t size = 0;
  int status = plat_file_read_all(path.c_str(), max_size, &data, &size);
  if (status == PLAT_FILE_OK) out.assign(static_cast<const char*>(data), size);
  free(data);
  return status;
}

inline int plat_file_read_bytes(const std::string& path, uint64_t max_size, std::vector<uint8_t>& out) {
  void* data = nullptr;
  size_t size = 0;
  int status = plat_file_read_all(path.c_str(), max_size, &data, &size);
  if (status == PLAT_FILE_OK) out.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  free(data);
  return status;
}

inline bool plat_file_write_string(const std::string& path, const std::string& text, std::string* err = nullptr) {
  char buf[256] = {0};
  int rc = plat_file_write_atomic(path.c_str(), text.data(), text.size(), buf, sizeof buf);
  if (rc != 0 && err) *err = buf;
  return rc == 0;
}
#endif

#endif
