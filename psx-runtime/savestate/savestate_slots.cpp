// Save slots: 12 state-image files a game (".pst") with a 128 x 96 thumbnail
// each (".thumb", "PSTH" header), in one folder per BIOS under the save-state
// root, named with the disc on multi-disc games; the one-time move of older
// root-level files into the per-BIOS folders. Every file is written under a
// temporary name and moved into place, so a failed write keeps the old one.
//
// [SECTION] Configuration and names
// [SECTION] Migration
// [SECTION] Slot files
// [SECTION] Thumbnails
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "psx-runtime/savestate/savestate_internal.h"

namespace fs = std::filesystem;

namespace savestate {

namespace {

// Builds save-slot paths from one configuration record, then reads, checks, lists and writes the
// files behind them. savestate_configure fills s_slots and settles the folder; afterwards
// file_name derives each slot path afresh from that record, so a later change of disc or
// configuration takes effect at the next call. Images go through boot-state checks with the
// configured BIOS checksum and entry point. Thumbnails are sampled through the display hooks and
// written in two steps, staging and committing, which must see the same configuration.
constexpr size_t kPathMax = 512;  // paths hold at most 511 characters

// The root loses its trailing separators, and dir is the root itself, root plus BIOS token, or
// empty. An empty dir makes slot names relative to the current directory. The disc token is set
// separately and survives savestate_configure.
struct Slots {
  bool configured;
  uint32_t bios_checksum, entry_pc;
  char root[kPathMax];
  char bios_token[32];
  uint32_t openbios_wordsum;
  char dir[kPathMax];
  char disc_token[16];
};
Slots s_slots;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// "state_" + 1..8 hex digits + "_slot" + 2 digits + ".pst": names from
// before per-disc naming.
bool legacy_name(const std::string& n) {
  // Per-disc names must fail here: in "state_80010000_disc1_slot03.pst" the digits end at
  // "_disc1", where "_slot" is required. The slot number is not range-checked, so 99 passes too.
  if (n.rfind("state_", 0) != 0) return false;
  size_t i = 6, hex = 0;
  while (i < n.size() && std::isxdigit((unsigned char)n[i])) i++, hex++;
  if (hex < 1 || hex > 8) return false;
  if (n.compare(i, 5, "_slot") != 0) return false;
  i += 5;
  if (i + 2 > n.size() || !std::isdigit((unsigned char)n[i]) || !std::isdigit((unsigned char)n[i + 1])) return false;
  // The whole rest of the name has to match, so a longer ending after ".pst" is rejected.
  return n.compare(i + 2, std::string::npos, ".pst") == 0;
}

// With dir "saves/bios", entry_pc 0x80010000, disc 2 and slot 3 the result is
// "saves/bios/state_80010000_disc2_slot03.pst". Text that does not fit returns false, but out then
// holds the cut name, so callers must test the result. A buffer of twice kPathMax fits the longest
// name.
bool file_name(int slot, const char* ext, char* out, size_t size) {
  if (!s_slots.configured || slot < 0 || slot >= SAVESTATE_SLOTS || !out || size == 0) return false;
  const int n = std::snprintf(out, size, "%s%sstate_%08X%s_slot%02d.%s", s_slots.dir, s_slots.dir[0] ? "/" : "",
                              s_slots.entry_pc, s_slots.disc_token, slot, ext);
  return n > 0 && (size_t)n < size;
}

// Low byte first whatever the host's byte order: 60 00 00 00 in hex gives 96.
uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

}  // namespace

// This clears the disc token as well, so the disc scope has to be set again along with the
// configuration.
void slots_reset() { s_slots = Slots{}; }
bool slots_configured() { return s_slots.configured; }

// On success the caller owns *out and releases it with std::free. On failure the outputs that were
// given are null and 0, and why receives a short reason; on success why is left untouched.
bool read_slot_file(int slot, uint8_t** out, size_t* out_len, char* why, size_t why_size) {
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  auto say = [why, why_size](const char* text) {
    if (why && why_size) std::snprintf(why, why_size, "%s", text);
    return false;
  };
  char path[kPathMax * 2];
  if (!out || !out_len || !file_name(slot, "pst", path, sizeof path)) return say("missing");
  void* data = nullptr;
  size_t size = 0;
  const int status = plat_file_read_all(path, SAVESTATE_SLOT_MAX_BYTES, &data, &size);
  if (status != PLAT_FILE_OK) {
    std::error_code ec;
    if (status == PLAT_FILE_MISSING) return say("missing");
    if (status == PLAT_FILE_NOT_REGULAR) return say(fs::is_directory(path, ec) ? "a directory" : "not a regular file");
    if (status == PLAT_FILE_TOO_LARGE) return say("too large");
    return say("read error");
  }
  // A zero-length file counts as a failure, in line with savestate_slot_exists, and the buffer is
  // released here because the caller gets no pointer.
  if (size == 0) {
    std::free(data);
    return say("empty");
  }
  *out = static_cast<uint8_t*>(data);
  *out_len = size;
  return true;
}

// =============================================================================
// [SECTION] Migration
// =============================================================================

namespace {

const char kMarker[] = ".pst_bios_isolated";

// Sorts old root files into two fixed folders by their first 12 bytes. The folder names do not
// depend on the current BIOS token. Needs root and openbios_wordsum to be set already.
void migrate_once() {
  const fs::path root(s_slots.root);
  std::error_code ec;
  if (fs::exists(root / kMarker, ec)) return;
  ensure_dir(s_slots.root);
  int moved = 0, skipped = 0;
  // Names are collected first and moved afterwards, since renaming entries while a directory is
  // being iterated may or may not show up in the iteration.
  std::vector<fs::path> files;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps one unreadable entry from ending the loop, which stops as soon
    // as ec is set.
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;  // folders, FIFOs and devices stay where they are
    if (legacy_name(it->path().filename().string())) files.push_back(it->path());
  }
  for (const fs::path& p : files) {
    uint8_t head[12] = {};
    size_t got = 0;
    if (FILE* f = plat_file_open_read(p.c_str(), UINT64_MAX, nullptr, nullptr)) {
      got = std::fread(head, 1, sizeof head, f);
      std::fclose(f);
    }
    // A file that cannot be opened or is shorter than 12 bytes leaves got too small and goes to
    // "scph1001". A word sum of 0 means unknown and matches nothing, even a header that holds 0.
    const bool openbios = got == sizeof head && get32(head) == BOOT_STATE_MAGIC && get32(head + 4) == BOOT_STATE_VERSION &&
                          get32(head + 8) == s_slots.openbios_wordsum && s_slots.openbios_wordsum != 0;
    const fs::path folder = root / (openbios ? "openbios" : "scph1001");
    ensure_dir(folder.c_str());
    const fs::path target = folder / p.filename();
    std::error_code e3;
    // Rename can silently replace an existing file, so a name already present in the folder wins
    // and the old file stays in the root.
    if (fs::exists(target, e3)) {
      skipped++;
      continue;
    }
    fs::rename(p, target, e3);
    if (e3)
      skipped++;
    else
      moved++;
  }
  char marker[96];
  std::snprintf(marker, sizeof marker, "tarvel-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved, skipped);
  // Written even when files were skipped, so those are not tried again while the marker exists.
  plat_file_write_string((root / kMarker).string(), marker);
  if (moved > 0 || skipped > 0) {
    std::printf("tarvel: savestate BIOS isolate \xE2\x80\x94 migrated %d legacy .pst (skipped %d) under %s\n", moved,
                skipped, s_slots.root);
    std::fflush(stdout);
  }
}

// Only counts and reports. Once a disc token is set, file_name no longer produces the old form, so
// these files would otherwise seem to have vanished.
void legacy_notice() {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(s_slots.dir), ec), end; !ec && it != end; it.increment(ec))
    if (legacy_name(it->path().filename().string())) count++;
  if (count > 0) {
    std::printf("tarvel: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them says which "
                "disc they were taken on, so rename with the disc token to use one.\n",
                count, s_slots.dir);
    std::fflush(stdout);
  }
}

}  // namespace

// =============================================================================
// [SECTION] Thumbnails
// =============================================================================

void grab_thumbnail(uint32_t* pixels, uint32_t blank_pixel) {
  const PsxSaveStateHooks& h = hooks();
  uint32_t w = 0, hgt = 0;
  int blanked = 0;
  if (h.display_size) h.display_size(&w, &hgt, &blanked);
  if (w == 0) w = 320;
  if (hgt == 0) hgt = 240;
  for (uint32_t y = 0; y < SAVESTATE_THUMB_H; y++)
    for (uint32_t x = 0; x < SAVESTATE_THUMB_W; x++) {
      uint32_t p = blank_pixel;
      // Alpha is forced to opaque for sampled pixels, and a missing pixel hook gives opaque black.
      // A blanked display uses blank_pixel exactly as passed.
      if (!blanked) p = (h.display_pixel ? h.display_pixel(x * w / SAVESTATE_THUMB_W, y * hgt / SAVESTATE_THUMB_H) : 0) | 0xFF000000u;
      pixels[y * SAVESTATE_THUMB_W + x] = p;
    }
}

}  // namespace savestate

using namespace savestate;

namespace {

// Borrows the bytes, which must outlive the write; written lets the error report show how far a
// failed write got.
struct ByteSpan {
  const uint8_t* data;
  size_t length;
  size_t written = 0;  // by write_span
};

bool write_span(void* file, void* user) {
  ByteSpan* s = static_cast<ByteSpan*>(user);
  s->written = std::fwrite(s->data, 1, s->length, static_cast<FILE*>(file));
  return s->written == s->length;
}

}  // namespace

extern "C" {

// =============================================================================
// [SECTION] Configuration and names
// =============================================================================

void savestate_set_disc_scope(int disc_number) {
  // The token is 16 bytes: "_disc" plus the ten digits of the largest int is 15 characters and the
  // terminator. Call this before savestate_configure if the notice about old names is wanted, as
  // it is only given there.
  if (disc_number < 1)
    s_slots.disc_token[0] = '\0';
  else
    std::snprintf(s_slots.disc_token, sizeof s_slots.disc_token, "_disc%d", disc_number);
}

void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum) {
  s_slots.bios_checksum = bios_checksum;
  s_slots.entry_pc = entry_pc;
  s_slots.configured = true;
  // Without a root nothing is created or migrated, and slot files land in the current directory.
  if (!root || !*root) {
    s_slots.root[0] = s_slots.dir[0] = '\0';
    return;
  }
  std::snprintf(s_slots.root, sizeof s_slots.root, "%s", root);
  // Trailing separators go, so "saves//" becomes "saves", but a lone "/" is kept because it is the
  // file-system root.
  size_t n = std::strlen(s_slots.root);
  while (n > 1 && is_sep(s_slots.root[n - 1])) s_slots.root[--n] = '\0';
  // Without a BIOS token the files stay directly in the root and no migration runs.
  if (!bios_token || !*bios_token) {
    s_slots.bios_token[0] = '\0';
    std::snprintf(s_slots.dir, sizeof s_slots.dir, "%s", s_slots.root);
    ensure_dir(s_slots.dir);
    return;
  }
  std::snprintf(s_slots.bios_token, sizeof s_slots.bios_token, "%s", bios_token);
  // Has to be stored before migrate_once, which compares it with the file headers.
  s_slots.openbios_wordsum = openbios_wordsum;
  migrate_once();
  const bool root_is_sep = n == 1 && is_sep(s_slots.root[0]);
  const int w = std::snprintf(s_slots.dir, sizeof s_slots.dir, "%s%s%s", s_slots.root, root_is_sep ? "" : "/",
                              s_slots.bios_token);
  // A joined path that was cut would name some other folder, so the root is used instead.
  if (w < 0 || (size_t)w >= sizeof s_slots.dir) std::snprintf(s_slots.dir, sizeof s_slots.dir, "%s", s_slots.root);
  ensure_dir(s_slots.dir);
  // Without a disc token the old form is the current form, and such files are still found.
  if (s_slots.disc_token[0]) legacy_notice();
}

// The returned text lives in s_slots: it changes with the next configuration or reset and must not
// be freed.
const char* savestate_dir(void) { return s_slots.dir; }
const char* savestate_root_dir(void) { return s_slots.root; }
const char* savestate_bios_token(void) { return s_slots.bios_token; }
uint32_t savestate_openbios_wordsum(void) { return s_slots.openbios_wordsum; }
void savestate_get_integrity(uint32_t* bios_checksum, uint32_t* entry_pc) {
  if (bios_checksum) *bios_checksum = s_slots.bios_checksum;
  if (entry_pc) *entry_pc = s_slots.entry_pc;
}

int savestate_slot_path(int slot, char* buffer, size_t size) { return file_name(slot, "pst", buffer, size) ? 1 : 0; }

// Creation errors on the way are ignored, and the final directory test alone decides the result. A
// folder that already exists is therefore a success, and a plain file of that name a failure.
int ensure_dir(const char* path) {
  if (!path || !*path) return 0;
  char copy[kPathMax];
  std::snprintf(copy, sizeof copy, "%s", path);
  size_t n = std::strlen(copy);
  while (n > 1 && is_sep(copy[n - 1])) copy[--n] = '\0';
  std::string p(copy);
  for (char& c : p)
    if (c == '\\') c = '/';
  size_t start = (p.size() >= 2 && p[1] == ':') ? 2 : 0;  // a drive prefix is no folder
  std::error_code ec;
  // Parents are created from the top down, as create_directory makes one level only: "C:/a/b"
  // gives "C:/a" here and the full path after the loop.
  for (size_t at = p.find('/', start + 1); at != std::string::npos; at = p.find('/', at + 1))
    if (at > start) fs::create_directory(p.substr(0, at), ec);
  fs::create_directory(p, ec);
  return fs::is_directory(p, ec) ? 1 : 0;
}

// =============================================================================
// [SECTION] Slot files
// =============================================================================

int savestate_slot_exists(int slot) {
  char path[kPathMax * 2];
  if (!savestate_slot_path(slot, path, sizeof path)) return 0;
  std::error_code ec;
  // On an error file_size returns the largest possible value, which would pass the > 0 test, so ec
  // is checked last.
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec ? 1 : 0;
}

int savestate_slot_mtime(int slot, int64_t* out_time) {
  if (out_time) *out_time = 0;
  if (!savestate_slot_exists(slot)) return 0;
  char path[kPathMax * 2];
  savestate_slot_path(slot, path, sizeof path);
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  // The file clock's epoch is not fixed by the standard; converting to the system clock gives
  // seconds since 1970.
  const auto sys = std::chrono::file_clock::to_sys(t);
  if (out_time) *out_time = (int64_t)std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return 1;
}

int savestate_read_slot(int slot, uint8_t** out, size_t* out_len) {
  return read_slot_file(slot, out, out_len, nullptr, 0) ? 1 : 0;
}

// The reason comes from whichever step fails: the configuration test, the file read or the image
// check. The image is only inspected and then freed.
int savestate_slot_compatible(int slot, char* reason, size_t reason_size) {
  if (reason && reason_size) reason[0] = '\0';
  if (!s_slots.configured) {
    if (reason && reason_size) std::snprintf(reason, reason_size, "not_configured");
    return 0;
  }
  uint8_t* image = nullptr;
  size_t length = 0;
  if (!read_slot_file(slot, &image, &length, reason, reason_size)) return 0;
  const int ok = boot_state_check_buffer(image, length, s_slots.bios_checksum, s_slots.entry_pc, reason, reason_size);
  std::free(image);
  return ok;
}

// An image from outside (a peer) is checked like a load before it is written.
int savestate_write_slot(int slot, const uint8_t* image, size_t length) {
  if (!image || length == 0) return 0;
  if (slot < 0 || slot >= SAVESTATE_SLOTS || !s_slots.configured) {
    std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n", slot,
                 s_slots.dir, s_slots.configured ? 1 : 0);
    return 0;
  }
  char reason[256];
  // Runs before the folder or file is touched, so a refused image leaves the slot as it was.
  if (!boot_state_validate_buffer(image, length, s_slots.bios_checksum, s_slots.entry_pc, reason, sizeof reason)) {
    std::fprintf(stderr, "savestate: write_slot=%d refused: %s\n", slot, reason);
    return 0;
  }
  char path[kPathMax * 2];
  // The result can be ignored: slot and configuration were tested above, and the buffer fits the
  // longest name.
  savestate_slot_path(slot, path, sizeof path);
  // The folder may have been removed since configuration.
  if (s_slots.dir[0]) ensure_dir(s_slots.dir);
  ByteSpan span{image, length};
  WriteFailure failure;
  if (write_file_replacing(path, write_span, &span, &failure)) return 1;
  const char* error = failure.not_regular ? "not a regular file" : std::strerror(failure.error);
  switch (failure.stage) {
    case WriteStage::open:
      std::fprintf(stderr, "savestate: write_slot fopen('%s') failed: %s\n", path, error);
      break;
    case WriteStage::write:
      std::fprintf(stderr, "savestate: write_slot fwrite('%s') %zu/%zu failed: %s\n", path, span.written, length, error);
      break;
    case WriteStage::sync:
      std::fprintf(stderr, "savestate: write_slot fsync('%s') failed: %s\n", path, error);
      break;
    case WriteStage::commit:
      std::fprintf(stderr, "savestate: write_slot rename('%s') failed: %s\n", path, error);
      break;
    default:
      std::fprintf(stderr, "savestate: write_slot flush/close('%s') failed: %s\n", path, error);
      break;
  }
  return 0;
}

// The commit runs only if staging succeeded, so a failed capture keeps the previous thumbnail.
int savestate_capture_thumb(int slot) { return stage_thumbnail(slot) && commit_thumbnail(slot) ? 1 : 0; }

int savestate_read_thumb(int slot, uint32_t* pixels, int width, int height) {
  // No scaling is done; other dimensions are refused.
  if (!pixels || width != SAVESTATE_THUMB_W || height != SAVESTATE_THUMB_H) return 0;
  char path[kPathMax * 2];
  if (!file_name(slot, "thumb", path, sizeof path)) return 0;
  FILE* f = plat_file_open_read(path, UINT64_MAX, nullptr, nullptr);  // never blocks on a FIFO
  if (!f) return 0;
  uint8_t head[12];
  bool ok = std::fread(head, 1, sizeof head, f) == sizeof head && get32(head) == SAVESTATE_THUMB_MAGIC &&
            get32(head + 4) == SAVESTATE_THUMB_W && get32(head + 8) == SAVESTATE_THUMB_H;
  if (ok) {
    // The body of 128 * 96 * 4 = 49152 bytes is read aside first, so a short file leaves the
    // caller's pixels untouched. Extra bytes at the end are ignored.
    std::vector<uint8_t> body(SAVESTATE_THUMB_W * SAVESTATE_THUMB_H * 4);
    ok = std::fread(body.data(), 1, body.size(), f) == body.size();
    if (ok)
      for (size_t i = 0; i < body.size() / 4; i++) pixels[i] = get32(body.data() + 4 * i);
  }
  std::fclose(f);
  return ok ? 1 : 0;
}

}  // extern "C"

namespace savestate {

// Writes the temporary file only. The visible thumbnail changes in commit_thumbnail, and
// drop_thumbnail is for abandoning the staged one.
bool stage_thumbnail(int slot) {
  char path[kPathMax * 2];
  if (!file_name(slot, "thumb", path, sizeof path)) return false;
  // The loops below index without checks, so this size must cover 12 header bytes plus 49152 pixel
  // bytes, 49164 in all.
  std::vector<uint8_t> file(SAVESTATE_THUMB_FILE_BYTES);
  std::vector<uint32_t> px(SAVESTATE_THUMB_W * SAVESTATE_THUMB_H);
  grab_thumbnail(px.data(), 0xFF000000u);
  const uint32_t head[3] = {SAVESTATE_THUMB_MAGIC, SAVESTATE_THUMB_W, SAVESTATE_THUMB_H};
  for (int i = 0; i < 3; i++)
    for (int b = 0; b < 4; b++) file[4 * i + b] = (uint8_t)(head[i] >> (8 * b));
  // Low byte first, as get32 reads it back: 0xFF102030 is stored as 30 20 10 FF.
  for (size_t i = 0; i < px.size(); i++)
    for (int b = 0; b < 4; b++) file[12 + 4 * i + b] = (uint8_t)(px[i] >> (8 * b));
  if (s_slots.dir[0]) ensure_dir(s_slots.dir);
  ByteSpan span{file.data(), file.size()};
  WriteFailure failure;
  if (write_temp_file(path, write_span, &span, &failure)) return true;
  report_write_failure("thumbnail not saved:", path, failure);
  return false;
}

// The path is rebuilt from s_slots, so slot, disc and configuration must be those used when
// staging.
bool commit_thumbnail(int slot) {
  char path[kPathMax * 2];
  if (!file_name(slot, "thumb", path, sizeof path)) return false;
  WriteFailure failure;
  if (commit_temp_file(path, &failure)) return true;
  report_write_failure("thumbnail not saved:", path, failure);
  return false;
}

void drop_thumbnail(int slot) {
  char path[kPathMax * 2];
  if (file_name(slot, "thumb", path, sizeof path)) drop_temp_file(path);
}

}  // namespace savestate
