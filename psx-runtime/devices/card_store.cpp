// Memory-card store: two slots, each a whole 128 KiB card image in memory
// bound to a raw card file on the host (131,072 bytes, no header).  Opens the
// cards at session start (a missing file becomes a blank formatted card),
// writes them back, and serves the launcher's inspector, netplay's export,
// import and rebinding, and the debug server.
//
// Card files are read only when they are regular files (never blocking on a
// FIFO) and written under a temporary name and moved into place, so an
// interrupted write never leaves half a card; a file that exists but cannot
// be read, or is marked read-only, is never replaced.
//
// [SECTION] State and blank card
// [SECTION] Files
// [SECTION] Store operations
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/log.h"
#include "psx-runtime/devices/sio_internal.h"

namespace fs = std::filesystem;

// ---- [SECTION] State and blank card -----------------------------------------

namespace {

struct CardSlot {
  uint8_t image[MEMCARD_IMAGE_BYTES];
  char path[MEMCARD_PATH_MAX];
  int32_t present;
  int32_t dirty;
  int32_t write_failed; // the last attempt to write the file failed
  int32_t open_failed;  // an existing file could not be read and was left alone
};

struct CardStore {
  CardSlot slot[2];
};

CardStore s_cards;
PlatRateLimit s_write_log_limit;

bool valid_slot(int slot) { return slot == 0 || slot == 1; }

// Blank formatted card, frame ranges and the bytes they start with; byte
// 127 of the directory frames is the XOR of bytes 0..126.
struct BlankFrames {
  uint32_t first, last;
  uint8_t fill;
};
constexpr BlankFrames kBlankFill[] = {
    {0, 63, 0x00},    // header, directory, broken-frame list, unused, header copy
    {64, 1023, 0xFF}, // data blocks 1..15
};
constexpr uint32_t kDirFirst = 1, kDirLast = 15;     // free directory entries
constexpr uint32_t kBrokenFirst = 16, kBrokenLast = 35; // empty broken-frame list
constexpr uint32_t kHeaderCopy = 63;

void seal_frame(uint8_t *f) {
  uint8_t x = 0;
  for (int i = 0; i < MEMCARD_FRAME_BYTES - 1; i++) x ^= f[i];
  f[MEMCARD_FRAME_BYTES - 1] = x;
}

std::string default_path(const char *folder, int slot) {
  return std::string(folder) + "/card" + std::to_string(slot + 1) + ".mcd";
}

// Copies a path into a slot; false when it does not fit.
bool bind_path(CardSlot &c, const std::string &path) {
  if (path.size() >= sizeof c.path) {
    std::fprintf(stderr, LOG_TARVEL_ERROR "memory card path too long (%zu bytes): %s\n", path.size(), path.c_str());
    return false;
  }
  std::memcpy(c.path, path.c_str(), path.size() + 1);
  return true;
}

// ---- [SECTION] Files --------------------------------------------------------

// Reads a card file: 1 a whole card, 0 the file opened but is not a card
// (wrong length or unreadable), -1 nothing is there, -2 something is there
// that cannot be read as a file (a folder, FIFO or device, or no access),
// with the reason in *why. Never blocks: the file must be a regular one.
int read_card_file(const char *path, uint8_t *image, std::string *why = nullptr) {
  int status = PLAT_FILE_OK;
  uint64_t size = 0;
  FILE *f = plat_file_open_read(path, UINT64_MAX, &status, &size);
  if (!f) {
    if (status == PLAT_FILE_MISSING) return -1;
    if (why) *why = status == PLAT_FILE_IO_ERROR ? std::strerror(errno) : plat_file_status_text(status);
    return -2;
  }
  // A longer file is not a card either: it must not be cut short later.
  bool whole = size == MEMCARD_IMAGE_BYTES;
  std::vector<uint8_t> buf(MEMCARD_IMAGE_BYTES);
  if (whole) whole = std::fread(buf.data(), 1, buf.size(), f) == buf.size() && std::fgetc(f) == EOF;
  std::fclose(f);
  if (!whole) return 0;
  std::memcpy(image, buf.data(), MEMCARD_IMAGE_BYTES);
  return 1;
}

// Writes a whole image to path through a temporary file in the same folder,
// flushed to the disk, and a rename.  A symbolic link keeps pointing at its
// card: the target is replaced, not the link.  A card file marked read-only
// (or anything but a regular file) is never replaced; the replacement keeps
// the old file's mode.  On failure *err says why and the file is as before.
bool write_card_file(const char *path, const uint8_t *image, std::string *err) {
  std::error_code ec;
  fs::path target(path);
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::path real = fs::canonical(target, ec);
    if (ec) {
      *err = "cannot follow link: " + ec.message();
      return false;
    }
    target = real;
  }
  const int existing = plat_file_probe(target.c_str(), nullptr);
  if (existing == PLAT_FILE_NOT_REGULAR) {
    *err = "not a regular file";
    return false;
  }
  if (existing == PLAT_FILE_OK && !plat_file_writable(target.c_str())) {
    *err = "the card file is read-only";
    return false;
  }
  fs::path tmp = target;
  tmp += ".tmp";
  int status = PLAT_FILE_OK;
  FILE *f = plat_file_open_write(tmp.c_str(), &status);
  if (!f) {
    *err = std::string("cannot create ") + tmp.string() + ": " +
           (status == PLAT_FILE_NOT_REGULAR ? plat_file_status_text(status) : std::strerror(errno));
    return false;
  }
  bool written = std::fwrite(image, 1, MEMCARD_IMAGE_BYTES, f) == MEMCARD_IMAGE_BYTES;
  if (written && plat_file_sync(f) != 0) written = false;
  const int write_errno = errno;
  if (std::fclose(f) != 0) written = false;
  if (!written) {
    *err = std::string("cannot write ") + tmp.string() + ": " + std::strerror(write_errno);
    fs::remove(tmp, ec);
    return false;
  }
  if (existing == PLAT_FILE_OK) fs::permissions(tmp, fs::status(target, ec).permissions(), ec);
  if (plat_file_commit(tmp.c_str(), target.c_str()) != 0) {
    *err = std::string("cannot replace the card file: ") + std::strerror(errno);
    std::error_code ignored;
    fs::remove(tmp, ignored);  // gone already when only the folder flush failed
    return false;
  }
  return true;
}

// Writes a slot's image to its bound file; the slot stays dirty on failure.
bool flush_slot(int i) {
  CardSlot &c = s_cards.slot[i];
  std::string err;
  if (write_card_file(c.path, c.image, &err)) {
    c.dirty = 0;
    c.write_failed = 0;
    return true;
  }
  c.write_failed = 1;
  plat_log_limited(&s_write_log_limit, stderr, LOG_TARVEL_ERROR "memory card %d: not saved to %s (%s); kept in memory",
                   i + 1, c.path, err.c_str());
  return false;
}

// Session start for one bound slot.
void open_slot(int i) {
  CardSlot &c = s_cards.slot[i];
  std::string why;
  const int r = read_card_file(c.path, c.image, &why);
  if (r == 1) {
    c.present = 1;
    return;
  }
  if (r == 0) {
    std::fprintf(stderr, LOG_TARVEL_ERROR "memory card %d: %s is not a 131072-byte card image; slot left empty\n",
                 i + 1, c.path);
    return;
  }
  // Did not open: only a path where nothing exists gets a blank card (a
  // dangling link is something).
  std::error_code ec;
  if (r == -1 && fs::symlink_status(c.path, ec).type() != fs::file_type::not_found) why = "a link to nothing";
  if (!why.empty()) {
    c.open_failed = 1;
    std::fprintf(stderr, LOG_TARVEL_ERROR "memory card %d: cannot read %s (%s); the file is left unchanged and the slot empty\n",
                 i + 1, c.path, why.c_str());
    return;
  }
  memcard_format(c.image);
  std::string err;
  if (write_card_file(c.path, c.image, &err)) {
    c.present = 1;
  } else {
    std::fprintf(stderr, LOG_TARVEL_ERROR "memory card %d: cannot create %s (%s); slot left empty\n", i + 1, c.path,
                 err.c_str());
  }
}

}  // namespace

// ---- [SECTION] Store operations ---------------------------------------------

extern "C" {

void memcard_format(uint8_t *image) {
  if (!image) return;
  for (const BlankFrames &b : kBlankFill)
    std::memset(image + b.first * MEMCARD_FRAME_BYTES, b.fill, (b.last - b.first + 1) * MEMCARD_FRAME_BYTES);
  image[0] = 'M';
  image[1] = 'C';
  seal_frame(image);
  for (uint32_t n = kDirFirst; n <= kDirLast; n++) {
    uint8_t *f = image + n * MEMCARD_FRAME_BYTES;
    f[0] = 0xA0;
    f[8] = f[9] = 0xFF;
    seal_frame(f);
  }
  for (uint32_t n = kBrokenFirst; n <= kBrokenLast; n++) {
    uint8_t *f = image + n * MEMCARD_FRAME_BYTES;
    std::memset(f, 0xFF, 4);
    f[8] = f[9] = 0xFF;
    seal_frame(f);
  }
  std::memcpy(image + kHeaderCopy * MEMCARD_FRAME_BYTES, image, MEMCARD_FRAME_BYTES);
}

int memcard_format_file(const char *path) {
  if (!path || !*path) return -1;
  std::vector<uint8_t> image(MEMCARD_IMAGE_BYTES);
  memcard_format(image.data());
  std::string err;
  return write_card_file(path, image.data(), &err) ? 0 : -1;
}

void memcard_ensure_dir(const char *path) {
  if (!path) return;
  std::string p(path, strnlen(path, MEMCARD_PATH_MAX - 1));
  while (p.size() > 2 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  std::error_code ec;
  for (size_t i = 1; i < p.size(); i++) {
    if (p[i] != '/' && p[i] != '\\') continue;
    p[i] = '/';
    const bool after_drive = i == 2 && p[1] == ':' &&
                             ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
    if (!after_drive) fs::create_directory(p.substr(0, i), ec); // an existing folder is fine
  }
  if (!p.empty()) fs::create_directory(p, ec);
}

int memcard_init_slots(const char *folder, const MemcardSlotConfig *slot1, const MemcardSlotConfig *slot2) {
  std::memset(&s_cards, 0, sizeof s_cards);
  const bool have_folder = folder && *folder;
  if (have_folder) memcard_ensure_dir(folder);
  const MemcardSlotConfig *cfg[2] = {slot1, slot2};
  for (int i = 0; i < 2; i++) {
    if (cfg[i] && !cfg[i]->enabled) continue;
    std::string path;
    if (cfg[i] && cfg[i]->path && *cfg[i]->path)
      path = cfg[i]->path;
    else if (have_folder)
      path = default_path(folder, i);
    else
      continue;
    if (!bind_path(s_cards.slot[i], path)) continue;
    open_slot(i);
  }
  return 0;
}

int memcard_init(const char *folder) { return memcard_init_slots(folder, nullptr, nullptr); }

int memcard_read_sector(int slot, uint32_t frame, uint8_t *out) {
  if (!valid_slot(slot) || frame >= MEMCARD_FRAMES || !s_cards.slot[slot].present || !out) return -1;
  std::memcpy(out, s_cards.slot[slot].image + frame * MEMCARD_FRAME_BYTES, MEMCARD_FRAME_BYTES);
  return 0;
}

int memcard_write_sector(int slot, uint32_t frame, const uint8_t *data) {
  if (!valid_slot(slot) || frame >= MEMCARD_FRAMES || !s_cards.slot[slot].present || !data) return -1;
  std::memcpy(s_cards.slot[slot].image + frame * MEMCARD_FRAME_BYTES, data, MEMCARD_FRAME_BYTES);
  s_cards.slot[slot].dirty = 1;
  return 0;
}

int memcard_flush(int slot) {
  if (!valid_slot(slot)) return -1;
  CardSlot &c = s_cards.slot[slot];
  if (!c.dirty || !c.path[0]) return 0;
  return flush_slot(slot) ? 0 : -1;
}

void memcard_flush_all(void) {
  memcard_flush(0);
  memcard_flush(1);
}

int memcard_is_present(int slot) { return valid_slot(slot) ? s_cards.slot[slot].present : 0; }

int memcard_export_raw(int slot, uint8_t *out) {
  if (!valid_slot(slot) || !out || !s_cards.slot[slot].present) return -1;
  std::memcpy(out, s_cards.slot[slot].image, MEMCARD_IMAGE_BYTES);
  return 0;
}

int memcard_import_raw(int slot, const uint8_t *data) {
  if (!valid_slot(slot) || !data || !s_cards.slot[slot].path[0]) return -1;
  CardSlot &c = s_cards.slot[slot];
  std::memcpy(c.image, data, MEMCARD_IMAGE_BYTES);
  c.present = 1;
  c.dirty = 1;
  // The image is installed whatever the file write gives; a failure is
  // logged, shown by memcard_write_failed, and retried by the next flush.
  flush_slot(slot);
  return 0;
}

int memcard_rebind_dir(const char *folder) {
  if (!folder || !*folder) return -1;
  memcard_ensure_dir(folder);
  for (int i = 0; i < 2; i++) {
    CardSlot &c = s_cards.slot[i];
    if (!c.present && !c.path[0]) continue;
    if (!bind_path(c, default_path(folder, i))) continue;
    c.dirty = 1;
    flush_slot(i);
  }
  return 0;
}

void memcard_rebind_paths(const char *path1, const char *path2) {
  const char *p[2] = {path1, path2};
  for (int i = 0; i < 2; i++)
    if (p[i] && *p[i]) bind_path(s_cards.slot[i], p[i]);
}

void memcard_reload_bound(void) {
  for (CardSlot &c : s_cards.slot) {
    c.dirty = 0;
    c.present = c.path[0] && read_card_file(c.path, c.image) == 1;
  }
}

int memcard_summary_path(const char *path, MemcardSummary *out) {
  if (!out) return -1;
  std::memset(out, 0, sizeof *out);
  out->block_count = MEMCARD_BLOCKS;
  if (!path || !*path) return 0;
  FILE *f = plat_file_open_read(path, UINT64_MAX, nullptr, nullptr);  // never blocks on a FIFO
  if (!f) return 0;
  out->exists = 1;
  std::vector<uint8_t> buf(MEMCARD_IMAGE_BYTES);
  out->bytes_read = (int64_t)std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  if (out->bytes_read == MEMCARD_IMAGE_BYTES && buf[0] == 'M' && buf[1] == 'C') {
    out->valid = 1;
    for (int b = 1; b <= MEMCARD_BLOCKS; b++) {
      const bool used = (buf[(size_t)b * MEMCARD_FRAME_BYTES] & 0xF0) == 0x50;
      out->used[b - 1] = used;
      out->used_blocks += used;
    }
  }
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (!ec)
    out->mtime = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::file_clock::to_sys(t).time_since_epoch())
                     .count();
  return 0;
}

int memcard_debug_info(int slot, char *out_path, uint8_t *out_first2, int32_t *out_present, int32_t *out_dirty) {
  if (!valid_slot(slot)) return -1;
  const CardSlot &c = s_cards.slot[slot];
  if (out_path) std::memcpy(out_path, c.path, sizeof c.path);
  if (out_first2) {
    out_first2[0] = c.image[0];
    out_first2[1] = c.image[1];
  }
  if (out_present) *out_present = c.present;
  if (out_dirty) *out_dirty = c.dirty;
  return 0;
}

uint32_t memcard_debug_read_buffer(int slot, uint32_t offset, uint32_t length, uint8_t *dest) {
  if (!valid_slot(slot) || !s_cards.slot[slot].present || offset >= MEMCARD_IMAGE_BYTES || length == 0 || !dest)
    return 0;
  const uint32_t n = length < MEMCARD_IMAGE_BYTES - offset ? length : MEMCARD_IMAGE_BYTES - offset;
  std::memcpy(dest, s_cards.slot[slot].image + offset, n);
  return n;
}

int memcard_write_failed(int slot) { return valid_slot(slot) ? s_cards.slot[slot].write_failed : 0; }
int memcard_open_failed(int slot) { return valid_slot(slot) ? s_cards.slot[slot].open_failed : 0; }

}  // extern "C"
