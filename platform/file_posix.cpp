// POSIX implementation of platform/file.h: bounded reads of outside files
// (O_NONBLOCK open, fstat on the opened descriptor) and atomic, durable
// writes (temporary file, fsync, rename, fsync of the folder).
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<int> s_failing_syncs{0};

int sync_fd(int fd) {
  int pending = s_failing_syncs.load();
  while (pending > 0 && !s_failing_syncs.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending > 0) {
    errno = EIO;
    return -1;
  }
  return fsync(fd);
}

int status_of_errno(int e) { return e == ENOENT || e == ENOTDIR ? PLAT_FILE_MISSING : PLAT_FILE_IO_ERROR; }

// Opens for reading without blocking on a FIFO; the descriptor is switched
// back to blocking once fstat proved it a regular file.
int open_regular(const char* path, uint64_t max_size, int* status, uint64_t* size) {
  *status = PLAT_FILE_IO_ERROR;
  if (!path || !*path) {
    *status = PLAT_FILE_MISSING;
    return -1;
  }
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *status = status_of_errno(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    *status = PLAT_FILE_NOT_REGULAR;
    return -1;
  }
  if ((uint64_t)st.st_size > max_size) {
    close(fd);
    *status = PLAT_FILE_TOO_LARGE;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (size) *size = (uint64_t)st.st_size;
  *status = PLAT_FILE_OK;
  return fd;
}

// Creates or truncates (O_TRUNC) or opens for appending and reading back
// (O_APPEND) without blocking and without following a link; the descriptor
// is switched back to blocking once proved regular.
int open_regular_for_write(const char* path, int* status, int mode_flags) {
  *status = PLAT_FILE_IO_ERROR;
  if (!path || !*path) {
    *status = PLAT_FILE_MISSING;
    errno = ENOENT;
    return -1;
  }
  const int access_mode = mode_flags == O_APPEND ? O_RDWR : O_WRONLY;
  int fd = open(path, access_mode | O_CREAT | mode_flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    const int e = errno;
    // ENXIO: a FIFO without a reader; ELOOP: a link; EISDIR: a folder.
    if (e == ENXIO || e == ELOOP || e == EISDIR) *status = PLAT_FILE_NOT_REGULAR;
    else if (e == ENOENT || e == ENOTDIR) *status = PLAT_FILE_MISSING;
    errno = e;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {  // a FIFO with a reader, a device
    close(fd);
    *status = PLAT_FILE_NOT_REGULAR;
    errno = EINVAL;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *status = PLAT_FILE_OK;
  return fd;
}

std::string folder_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, (size_t)(slash - path));
}

void set_err(char* err, size_t size, const char* step, const char* path, int e) {
  if (err && size) std::snprintf(err, size, "%s %s: %s", step, path, std::strerror(e));
}

}  // namespace

extern "C" const char* plat_file_status_text(int status) {
  switch (status) {
    case PLAT_FILE_OK: return "";
    case PLAT_FILE_MISSING: return "no such file";
    case PLAT_FILE_NOT_REGULAR: return "not a regular file";
    case PLAT_FILE_TOO_LARGE: return "too large";
    default: return "read error";
  }
}

extern "C" int plat_file_probe(const char* path, uint64_t* size) {
  if (!path || !*path) return PLAT_FILE_MISSING;
  struct stat st;
  if (stat(path, &st) != 0) return status_of_errno(errno);
  if (!S_ISREG(st.st_mode)) return PLAT_FILE_NOT_REGULAR;
  if (size) *size = (uint64_t)st.st_size;
  return PLAT_FILE_OK;
}

extern "C" FILE* plat_file_open_read(const char* path, uint64_t max_size, int* status, uint64_t* size) {
  int local = 0;
  int* st = status ? status : &local;
  int fd = open_regular(path, max_size, st, size);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    *st = PLAT_FILE_IO_ERROR;
  }
  return f;
}

extern "C" int plat_file_read_all(const char* path, uint64_t max_size, void** data, size_t* size) {
  *data = nullptr;
  *size = 0;
  int status = 0;
  uint64_t expected = 0;
  int fd = open_regular(path, max_size, &status, &expected);
  if (fd < 0) return status;
  // The size may change while we read; never read past the bound.
  size_t cap = (size_t)expected + 1;
  char* buf = static_cast<char*>(std::malloc(cap + 1));
  if (!buf) {
    close(fd);
    return PLAT_FILE_IO_ERROR;
  }
  size_t used = 0;
  for (;;) {
    if (used == cap) {
      if (cap > max_size) break;  // grew past the bound while reading
      size_t next = cap * 2 > max_size + 1 ? (size_t)max_size + 1 : cap * 2;
      char* grown = static_cast<char*>(std::realloc(buf, next + 1));
      if (!grown) {
        std::free(buf);
        close(fd);
        return PLAT_FILE_IO_ERROR;
      }
      buf = grown;
      cap = next;
    }
    ssize_t n = read(fd, buf + used, cap - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::free(buf);
      close(fd);
      return PLAT_FILE_IO_ERROR;
    }
    if (n == 0) break;
    used += (size_t)n;
  }
  close(fd);
  if (used > max_size) {
    std::free(buf);
    return PLAT_FILE_TOO_LARGE;
  }
  buf[used] = '\0';
  *data = buf;
  *size = used;
  return PLAT_FILE_OK;
}

namespace {

FILE* open_write_stream(const char* path, int* status, int mode_flags, const char* mode) {
  int local = 0;
  int* st = status ? status : &local;
  int fd = open_regular_for_write(path, st, mode_flags);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (!f) {
    const int e = errno;
    close(fd);
    errno = e;
    *st = PLAT_FILE_IO_ERROR;
  }
  return f;
}

}  // namespace

extern "C" FILE* plat_file_open_write(const char* path, int* status) {
  return open_write_stream(path, status, O_TRUNC, "wb");
}

extern "C" FILE* plat_file_open_append(const char* path, int* status) {
  return open_write_stream(path, status, O_APPEND, "a+b");
}

extern "C" int plat_file_writable(const char* path) {
  if (!path || !*path) return 0;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return 0;
  return access(path, W_OK) == 0 ? 1 : 0;
}

extern "C" int plat_file_sync(FILE* stream) {
  if (!stream) {
    errno = EINVAL;
    return -1;
  }
  if (std::fflush(stream) != 0) return -1;
  return sync_fd(fileno(stream));
}

extern "C" int plat_file_commit(const char* tmp_path, const char* path) {
  if (std::rename(tmp_path, path) != 0) return -1;
  int dfd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  int rc = sync_fd(dfd);
  int e = errno;
  close(dfd);
  errno = e;
  return rc;
}

extern "C" int plat_file_lock_folder(const char* path) {
  int dfd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  while (flock(dfd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int e = errno;
      close(dfd);
      errno = e;
      return -1;
    }
  }
  return dfd;
}

extern "C" void plat_file_unlock_folder(int lock) {
  if (lock >= 0) close(lock);  // closing the last descriptor drops the lock
}

namespace {

int write_atomic_locked(const char* path, const void* data, size_t size, int dfd, char* err, size_t err_size) {
  std::string tmp = std::string(path) + ".tmp";
  int status = 0;
  int fd = open_regular_for_write(tmp.c_str(), &status, O_TRUNC);
  if (fd < 0) {
    if (status == PLAT_FILE_NOT_REGULAR) {
      if (err && err_size) std::snprintf(err, err_size, "cannot create %s: not a regular file", tmp.c_str());
    } else {
      set_err(err, err_size, "cannot create", tmp.c_str(), errno);
    }
    return -1;
  }
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      set_err(err, err_size, "cannot write", tmp.c_str(), n < 0 ? errno : EIO);
      close(fd);
      unlink(tmp.c_str());
      return -1;
    }
    p += n;
    left -= (size_t)n;
  }
  if (sync_fd(fd) != 0) {
    set_err(err, err_size, "cannot flush", tmp.c_str(), errno);
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  if (close(fd) != 0) {
    set_err(err, err_size, "cannot close", tmp.c_str(), errno);
    unlink(tmp.c_str());
    return -1;
  }
  if (std::rename(tmp.c_str(), path) != 0) {
    set_err(err, err_size, "cannot replace", path, errno);
    unlink(tmp.c_str());
    return -1;
  }
  // The new file is in place; a failed folder flush only risks the rename
  // itself on a power loss, which the caller still hears about.
  if (sync_fd(dfd) != 0) {
    set_err(err, err_size, "cannot flush folder of", path, errno);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int plat_file_write_atomic(const char* path, const void* data, size_t size, char* err,
                                      size_t err_size) {
  if (err && err_size) err[0] = '\0';
  // Another process may write the same file at the same time (two players
  // started in one folder): the folder lock keeps their temporary files
  // apart.
  const int lock = plat_file_lock_folder(path);
  if (lock < 0) {
    set_err(err, err_size, "cannot open the folder of", path, errno);
    return -1;
  }
  const int rc = write_atomic_locked(path, data, size, lock, err, err_size);
  plat_file_unlock_folder(lock);
  return rc;
}

namespace {

// Whether the resolved path lies at or below the resolved root.
bool inside(const std::string& root, const char* resolved) {
  const size_t n = root.size();
  return std::strncmp(resolved, root.c_str(), n) == 0 && (resolved[n] == '\0' || resolved[n] == '/');
}

}  // namespace

extern "C" int plat_path_confine(const char* folder, const char* name, int make_dir, char* out, size_t out_size) {
  if (!folder || !*folder || !name || !*name || !out || out_size == 0 || name[0] == '/') return -1;
  if (mkdir(folder, 0755) != 0 && errno != EEXIST) return -1;
  char root_buf[PATH_MAX];
  if (!realpath(folder, root_buf)) return -1;
  const std::string root = root_buf;
  std::string joined = folder;
  for (const char* at = name; *at;) {
    const char* end = std::strchr(at, '/');
    const size_t len = end ? (size_t)(end - at) : std::strlen(at);
    const std::string part(at, len);
    at += len + (end ? 1 : 0);
    if (part.empty() || part == ".") continue;
    if (part == "..") return -1;
    joined += "/" + part;
    // Every link already on the way must resolve inside the folder (a
    // dangling one resolves nowhere and is refused with the rest).
    struct stat st;
    if (lstat(joined.c_str(), &st) != 0) continue;  // made later by the writer
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      if (!realpath(joined.c_str(), target) || !inside(root, target)) return -1;
    }
  }
  if (joined == folder) return -1;  // names the folder itself
  if (make_dir && mkdir(joined.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  if (joined.size() + 1 > out_size) return -1;
  std::memcpy(out, joined.c_str(), joined.size() + 1);
  return 0;
}

extern "C" void plat_file_fail_next_syncs(int n) { s_failing_syncs.store(n < 0 ? 0 : n); }
