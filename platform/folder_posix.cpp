// POSIX implementation of the folder and canonical-path part of
// platform/file.h: sorted folder listings, private folder creation,
// realpath, and the ownership walk that proves no other user can place or
// replace a file below a folder.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file.h"

// Sorted folder walks, folder creation, path resolution and ownership checks, each built straight
// on the file system calls with no state kept between calls. The makers return -1 with errno set
// on failure, while the yes/no checks answer 0 both for "no" and for a path they cannot read. The
// ownership walk compares its two paths as plain text, so both must already be canonical, the form
// realpath yields here.
extern "C" int plat_dir_each(const char* folder, int (*fn)(void* user, const char* name), void* user) {
  if (!folder || !*folder || !fn) return -1;
  DIR* d = opendir(folder);
  if (!d) return -1;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  // The names are copied and the folder closed before the first callback, so fn may add or remove
  // entries without disturbing the walk.
  std::sort(names.begin(), names.end());
  int visited = 0;
  for (const std::string& n : names) {
    visited++;
    // The entry that stops the walk is already counted.
    if (fn(user, n.c_str())) break;
  }
  return visited;
}

extern "C" int plat_dir_exists(const char* path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

extern "C" int plat_dir_make_private(const char* path) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  std::string p(path);
  // Starting at 1 keeps a leading slash from yielding an empty part: "/a/b" makes "/a" at i = 2
  // and "/a/b" at i = 4.
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    const std::string part = p.substr(0, i);
    // EEXIST also covers a plain file at that name, which is why the finished path is checked to
    // be a folder afterwards.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  return plat_dir_exists(path) ? 0 : (errno = ENOTDIR, -1);
}

extern "C" int plat_dir_make_temp(const char* prefix, char* out, size_t out_size) {
  const char* base = getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  std::string tmpl = std::string(base) + (base[std::strlen(base) - 1] == '/' ? "" : "/") + (prefix ? prefix : "") +
                     "XXXXXX";
  if (!out || tmpl.size() >= out_size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // mkdtemp overwrites the six X characters in place, so it needs a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return -1;
  std::memcpy(out, buf.data(), buf.size());
  return 0;
}

extern "C" int plat_path_canonical(const char* path, char* out, size_t out_size) {
  if (!path || !*path || !out || out_size == 0) return 0;
  char* r = realpath(path, nullptr);
  if (!r) return 0;
  const size_t n = std::strlen(r);
  const int ok = n < out_size;
  if (ok) std::memcpy(out, r, n + 1);
  free(r);
  return ok;
}

namespace {

bool private_entry(const std::string& p, char* reason, size_t size) {
  struct stat st;
  // lstat judges a link itself, not its target.
  if (lstat(p.c_str(), &st) != 0) {
    std::snprintf(reason, size, "%s: %s", p.c_str(), std::strerror(errno));
    return false;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    std::snprintf(reason, size, "%s is owned by another user (uid %u)", p.c_str(), (unsigned)st.st_uid);
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    std::snprintf(reason, size, "%s is writable by group or others (mode %03o)", p.c_str(),
                  (unsigned)(st.st_mode & 0777));
    return false;
  }
  return true;
}

}  // namespace

extern "C" int plat_path_private_below(const char* root, const char* path, char* reason, size_t reason_size) {
  char scratch[8];
  if (!reason || reason_size == 0) {
    reason = scratch;
    reason_size = sizeof scratch;
  }
  reason[0] = '\0';
  if (!root || !path) return 0;
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  const std::string p(path);
  // The slash test stops a root "/a/b" from matching "/a/bc"; "/" is exempt because it already
  // ends in one. The root itself is refused as path.
  if (p.size() <= r.size() || p.compare(0, r.size(), r) != 0 || (r != "/" && p[r.size()] != '/')) {
    std::snprintf(reason, reason_size, "%s is not inside %s", path, root);
    return 0;
  }
  if (!private_entry(r, reason, reason_size)) return 0;
  // With root "/a" and path "/a/b/c" this checks "/a/b", then "/a/b/c".
  for (size_t i = r.size() + 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    if (!private_entry(p.substr(0, i), reason, reason_size)) return 0;
  }
  return 1;
}

extern "C" uint64_t plat_file_mtime_ns(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return (uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec;
}

extern "C" int plat_file_owner_trusted(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (st.st_uid != geteuid() && st.st_uid != 0) return 0;
  // Group write is accepted here, unlike in private_entry: mode 0664 passes, 0666 does not.
  return (st.st_mode & S_IWOTH) ? 0 : 1;
}
