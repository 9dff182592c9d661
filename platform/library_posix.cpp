// POSIX implementation of the dynamic-library part of platform.h: dlopen
// with every symbol bound at load and kept local; the checked load of shared
// objects from outside the program through their open descriptor; and the
// walk of an object's exported names read from its ELF dynamic symbol table.
#include "platform/platform.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

struct PlatLibrary {
  void* handle;
  int fd;            // descriptor the object was loaded through, -1 when loaded by path
  std::string path;  // the path given by the caller
};

namespace {

void set_error(char* err, size_t size, const char* text) {
  if (err && size) std::snprintf(err, size, "%s", text);
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Every checked load keeps a descriptor open, so allow as many as the hard
// limit lets this process have.
void raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

// Whether an object is still loaded under the name of descriptor fd. glibc
// finds a loaded object by any name it was loaded or met under, and by its
// file's identity; RTLD_NOLOAD only looks and maps nothing.
bool still_loaded_under(int fd) {
  dlerror();
  void* again = dlopen(descriptor_path(fd).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!again) {
    dlerror();
    return false;
  }
  dlclose(again);
  return true;
}

PlatLibrary* new_library(void* handle, int fd, const char* path) {
  PlatLibrary* lib = new (std::nothrow) PlatLibrary{handle, fd, path};
  if (!lib) {
    dlclose(handle);
    if (fd >= 0 && !still_loaded_under(fd)) close(fd);
  }
  return lib;
}

// ---- ELF dynamic symbol table ----

constexpr uint64_t kMaxTableBytes = 256ull << 20;  // larger tables are refused

bool read_at(int fd, void* out, uint64_t size, uint64_t offset) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, (off_t)offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= (uint64_t)n;
    offset += (uint64_t)n;
  }
  return true;
}

bool in_file(uint64_t offset, uint64_t size, uint64_t file_size) {
  return size <= kMaxTableBytes && offset <= file_size && size <= file_size - offset;
}

// The exported names of the 64-bit little-endian ELF object open on fd, or
// false when it has no readable dynamic symbol table.
bool read_export_names(int fd, std::vector<char>& strings, std::vector<uint32_t>& offsets) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t file_size = (uint64_t)st.st_size;
  Elf64_Ehdr eh;
  if (!read_at(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0)
    return false;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  const uint64_t table_size = (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr);
  if (!in_file(eh.e_shoff, table_size, file_size) || !read_at(fd, sections.data(), table_size, eh.e_shoff))
    return false;
  const Elf64_Shdr* dynsym = nullptr;
  for (const Elf64_Shdr& s : sections)
    if (s.sh_type == SHT_DYNSYM) {
      dynsym = &s;
      break;
    }
  if (!dynsym || dynsym->sh_entsize != sizeof(Elf64_Sym) || dynsym->sh_link >= sections.size()) return false;
  const Elf64_Shdr& strtab = sections[dynsym->sh_link];
  if (strtab.sh_type != SHT_STRTAB || !in_file(dynsym->sh_offset, dynsym->sh_size, file_size) ||
      !in_file(strtab.sh_offset, strtab.sh_size, file_size))
    return false;
  std::vector<Elf64_Sym> symbols(dynsym->sh_size / sizeof(Elf64_Sym));
  strings.resize(strtab.sh_size + 1);
  if (!read_at(fd, symbols.data(), symbols.size() * sizeof(Elf64_Sym), dynsym->sh_offset) ||
      !read_at(fd, strings.data(), strtab.sh_size, strtab.sh_offset))
    return false;
  strings[strtab.sh_size] = '\0';  // a name running off the table's end stops there
  for (size_t i = 1; i < symbols.size(); i++) {
    const Elf64_Sym& sym = symbols[i];
    const unsigned bind = ELF64_ST_BIND(sym.st_info);
    const unsigned vis = ELF64_ST_VISIBILITY(sym.st_other);
    if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0 || sym.st_name >= strtab.sh_size) continue;
    if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
    if (vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
    offsets.push_back(sym.st_name);
  }
  return true;
}

}  // namespace

extern "C" PlatLibrary* plat_library_open(const char* path, char* err, size_t err_size) {
  dlerror();
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    set_error(err, err_size, e ? e : "cannot load library");
    return nullptr;
  }
  PlatLibrary* lib = new_library(h, -1, path);
  if (!lib) set_error(err, err_size, "out of memory");
  return lib;
}

extern "C" PlatLibrary* plat_library_open_trusted(const char* path, char* err, size_t err_size) {
  return plat_library_open_verified(path, nullptr, nullptr, err, err_size);
}

extern "C" PlatLibrary* plat_library_open_verified(const char* path, PlatLibraryVerify verify, void* user, char* err,
                                                   size_t err_size) {
  raise_descriptor_limit();
  if (!path || !*path) {
    set_error(err, err_size, "empty path");
    return nullptr;
  }
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    set_error(err, err_size, errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    return nullptr;
  }
  struct stat st;
  char reason[320] = "";
  if (fstat(fd, &st) != 0)
    std::snprintf(reason, sizeof reason, "cannot read its status: %s", std::strerror(errno));
  else if (!S_ISREG(st.st_mode))
    std::snprintf(reason, sizeof reason, "not a regular file");
  else if (st.st_uid != geteuid() && st.st_uid != 0)
    std::snprintf(reason, sizeof reason, "owned by another user (uid %u)", (unsigned)st.st_uid);
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    std::snprintf(reason, sizeof reason, "writable by group or others (mode %03o)", (unsigned)(st.st_mode & 0777));
  if (!reason[0] && verify) {
    char target[PATH_MAX + 1];
    const ssize_t n = readlink(descriptor_path(fd).c_str(), target, sizeof target - 1);
    if (n <= 0 || (size_t)n >= sizeof target - 1) {
      std::snprintf(reason, sizeof reason, "cannot read the path of the open file");
    } else {
      target[n] = '\0';
      char why[256] = "";
      if (!verify(user, target, why, sizeof why)) std::snprintf(reason, sizeof reason, "%s", why[0] ? why : "refused");
    }
  }
  if (reason[0]) {
    close(fd);
    set_error(err, err_size, reason);
    return nullptr;
  }
  dlerror();
  void* h = dlopen(descriptor_path(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // A failed load leaves no object behind under this descriptor's name.
    const char* e = dlerror();
    set_error(err, err_size, e ? e : "cannot load library");
    close(fd);
    return nullptr;
  }
  PlatLibrary* lib = new_library(h, fd, path);
  if (!lib) set_error(err, err_size, "out of memory");
  return lib;
}

extern "C" void* plat_library_symbol(PlatLibrary* library, const char* name) {
  return library && name ? dlsym(library->handle, name) : nullptr;
}

extern "C" int plat_library_each_export(PlatLibrary* library, int (*fn)(void* user, const char* name), void* user) {
  if (!library || !fn) return -1;
  int fd = library->fd;
  if (fd < 0) fd = open(library->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  std::vector<char> strings;
  std::vector<uint32_t> offsets;
  const bool ok = read_export_names(fd, strings, offsets);
  if (fd != library->fd) close(fd);
  if (!ok) return -1;
  const char* base = strings.data();
  std::sort(offsets.begin(), offsets.end(),
            [base](uint32_t a, uint32_t b) { return std::strcmp(base + a, base + b) < 0; });
  int visited = 0;
  for (uint32_t off : offsets) {
    visited++;
    if (fn(user, base + off)) break;
  }
  return visited;
}

extern "C" void plat_library_close(PlatLibrary* library) {
  if (!library) return;
  dlclose(library->handle);
  // While the object stays loaded (another handle holds it, or it cannot be
  // unloaded) the descriptor's number must not come back for another file.
  if (library->fd >= 0 && !still_loaded_under(library->fd)) close(library->fd);
  delete library;
}
