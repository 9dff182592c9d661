// Internal helpers of the launcher library shared by its modules: bounded
// text copies, file-name parts, and the outside-file checks the game file
// and disc set use. Only launcher/ and tests/launcher/ include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/launcher_model.h"

namespace vor_launcher {

// Copies src (null: "") into dst of capacity cap, keeping at most cap - 1
// characters and always terminating; nothing for cap 0.
void copy_text(char* dst, size_t cap, const char* src);
template <size_t N>
inline void copy_text(char (&dst)[N], const char* src) {
  copy_text(dst, N, src);
}

bool text_empty(const char* text);
// ASCII letters compared without case.
bool equals_ignore_case(const char* a, const char* b);
// The part after the last "/" or "\" (the whole text without one).
const char* file_name_part(const char* path);

// A game file or disc entry from outside: sized without opening a FIFO or a
// device. true with the size for a regular file.
bool outside_file_size(const char* path, uint64_t* size);
// The file opens for reading (a regular file, opened without blocking).
bool outside_file_opens(const char* path);

// "%.2f MB (%ld Mbit)" of a positive size into out.
void format_size_text(uint64_t size, char* out, size_t cap);

// The folders the setup files are written to besides the relaunch
// executable's: the current folder (null: file names alone) and the running
// executable's (null: found from the process). Tests point both at folders
// of their own; null, null restores the process's own.
void setup_files_set_folders(const char* current, const char* executable);

// The palette family a platform key chooses ("ps", "gba", "gbc", other "gb",
// "ge", "nds", "n64", "nes", else the default), shared by the launcher's
// theme and the in-game settings overlay.
enum class PlatformPalette { Default, Ps, Gba, Gbc, Gb, Ge, Nds, N64, Nes };
PlatformPalette platform_palette(const char* key);

// The entry point's process-wide state (relaunch text, keep-SDL switch,
// timing marks, shell seam) back to its start-up values.
void entry_reset();

// The 22-byte game password record of cartridge profiles, in a save file of
// at most kPasswordFileMaxBytes.
constexpr size_t kPasswordRecordSize = 22;
constexpr uint64_t kPasswordFileMaxBytes = 64ull << 20;
constexpr char kPasswordMagic[8] = {'Q', 'V', 'D', 'P', 'A', 'S', 'S', 0};
// Check byte over the 12 digit values (shared by the writer and the reader).
uint8_t password_check_byte(const uint8_t digits[12]);

// Game file selection for cartridge profiles: the file's hashes against the
// expected ones (the hash-match bytes and rom_sha1), and the MSU-1 patch
// offer that follows from them.
void check_cartridge_file(LauncherModel* model);
void refresh_msu1_offer(LauncherModel* model);

}  // namespace vor_launcher
