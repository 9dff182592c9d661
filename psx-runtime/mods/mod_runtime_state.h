// Inside the mod runtime: its one process-wide record, RuntimeMods, and the
// steps the entry points share (file hashing, stock overlay ranges, the
// sector indexes, derived disc images and the outside decoder). Every module
// of the runtime (start-up, commit, boot writes, sector patches, plugins,
// the launcher's provider) works on state(); nothing outside the runtime
// includes this header but its tests.
#ifndef PSX_RUNTIME_MODS_MOD_RUNTIME_STATE_H
#define PSX_RUNTIME_MODS_MOD_RUNTIME_STATE_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_plan.h"

namespace TarvelV4 {

// Sector LBA -> positions in the write or overlay list of the active plan.
using ModSectorIndex = std::map<std::uint32_t, std::vector<std::uint64_t>>;

struct RuntimeMods {
  ModPackageManager manager;  // catalog, selections and state.toml; its root is the mods root
  ModResolution active;       // the committed plan; empty (not ok) until a commit succeeds
  ModResolution preview;      // the latest resolution, also a failed one
  // Rebuilt with `active` by every successful commit, emptied by
  // initialisation and the netplay clear; positions stay valid because
  // `active` changes only together with them.
  ModSectorIndex raw_write_index;     // 2,352-byte LBA -> disc_raw writes starting in it
  ModSectorIndex user_write_index;    // 2,048-byte LBA -> disc_user writes starting in it
  ModSectorIndex raw_overlay_index;   // LBA -> disc_raw overlays covering any byte of it
  ModSectorIndex user_overlay_index;  // LBA -> disc_user overlays covering any byte of it
  std::string game_id;
  std::string last_error;  // the last failure of the runtime and of the launcher provider
  std::string exe_sha256;  // of the program image file, or empty
  std::string disc_sha256;  // of the disc of the last commit, or empty
  std::filesystem::path hashed_disc_path;     // the disc whose hash disc_sha256 holds
  std::filesystem::path effective_disc_path;  // derived image to boot instead, or empty
  std::uint32_t entry_pc = 0;  // physical entry PC of the boot executable
  bool initialized = false;
  bool boot_decided = false;          // the boot-entry decision was taken for `active`
  // The boot-entry guard rejected `active`: RAM holds an executable the plan
  // was not made for, so state loads check the bytes before they write.
  bool boot_rejected = false;
  bool disc_patches_enabled = false;  // sector patching is armed
  bool disc_guard_failed = false;     // a disc write's guard failed; sector patching is off
  const ModResolution::Plugin* current_plugin = nullptr;  // the plugin whose function runs
};

// The one record, created with every field empty on first use.
RuntimeMods& state();

// ---- Hashes -------------------------------------------------------------------

// Finishes a SHA-256 as 64 lower-case hex digits.
std::string sha256_text(PsxSha256Ctx& ctx);

// SHA-256 of a disc image or any file as 64 lower-case hex digits. A cue
// sheet (or a .bin a cue sheet owns) hashes as its data-track file; a CHD as
// every raw 2,352-byte sector the reader delivers. An empty path succeeds
// with an empty hash. Regular files only.
bool sha256_file(const std::filesystem::path& path, std::string& hash, std::string* error = nullptr,
                 std::uint64_t max_bytes = UINT64_MAX);

// The largest PS-X EXE: its 2 KiB header and a text as large as main RAM.
constexpr std::uint64_t kProgramImageMaxBytes = 2048 + 0x200000;

// SHA-256 of the stock bytes an overlay replaces: its target's byte stream
// from its offset, as many bytes as its payload holds. False with the reason.
bool stock_range_sha256(const std::filesystem::path& disc_path, const ModResolution::Overlay& overlay,
                        std::string& hash, std::string& error);

// Empties the four sector indexes and refills them from the active plan.
void rebuild_sector_indexes(RuntimeMods& mods);

// ---- Derived disc images ------------------------------------------------------

// The file holding the stock disc's sectors: a cue sheet's first FILE, any
// other disc path itself. Empty with the reason in `error` when a cue sheet
// cannot be read or names no file.
std::filesystem::path raw_image_path(const std::filesystem::path& disc_path, std::string* error);

// A regular file of exactly the derived disc's output size.
bool valid_cached_disc(const std::filesystem::path& path, const ModResolution::DerivedDisc& disc);

// Runs the decoder (argument vector, no shell) to turn `source` and `patch`
// into `output`; true when it ended with exit code 0 within the time limit.
bool run_xdelta_decode(const std::filesystem::path& decoder, const std::filesystem::path& source,
                       const std::filesystem::path& patch, const std::filesystem::path& output,
                       std::string* error);

// Quoting for a Windows command line that its argument splitting undoes.
std::wstring quote_windows_argument(const std::wstring& text);

// The decoder's time limit (10 minutes); tests shorten it. Negative restores it.
void set_xdelta_decoder_timeout_ms(std::int64_t ms);

// The derived-disc step of a commit: checks the patch, reuses the published
// image of this plan or builds, verifies and publishes it, and gives the path
// to boot (for a cue-sheet disc the cue sheet written beside the image, so
// that the other tracks stay). False with `last_error` set.
bool derive_disc(RuntimeMods& mods, const std::string& fingerprint, const ModResolution::DerivedDisc& disc,
                 const std::filesystem::path& disc_path, std::filesystem::path& boot_path);

}  // namespace TarvelV4

#endif
