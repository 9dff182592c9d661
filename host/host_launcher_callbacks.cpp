// The host callbacks the launcher calls while it is open, all on the main
// thread: the BIOS check (size, CRC-32, compiled-in backend), the disc check
// (identity, serial, CRC, netplay policy, verdict), the memory-card summary
// and the conversion of a 2,448-byte-per-sector dump by
// tools/prepare_disc.py. Failures are reported only through the records'
// texts; none ends the program.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_launcher.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/cdrom/disc_identity.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/lobby/lobby_adapter.h"

namespace fs = std::filesystem;

namespace {

using vor_host::host_state;
using vor_host::launcher_adapter_values;

// The size message spells out 512 KiB and the CRC message spells out 37157331 as plain text, so a
// change to either constant needs the matching text changed too.
constexpr uint64_t kBiosSize = 524288;
constexpr uint32_t kScph1001Crc = 0x37157331u;  // the validated retail dump

// Settings of the disc conversion: the interpreter, the script, the output
// folder beside the tools folder, and the bound on the script's run.
constexpr const char* kPrepareInterpreter = "python3";
constexpr const char* kPrepareScript = "tools/prepare_disc.py";
constexpr const char* kPrepareOutDir = "vesk";
// This comes to 1,800,000 ms. The wait in zq_prepare_disc blocks its caller for up to that long.
constexpr int64_t kPrepareTimeoutMs = 30 * 60 * 1000;

// N is deduced from the destination, so only real arrays are accepted and a pointer does not
// compile. Text longer than N - 1 bytes is cut and still terminated, and the "%s" keeps percent
// signs in paths or messages from being read as a format.
template <size_t N>
void put(char (&dst)[N], const std::string& text) {
  std::snprintf(dst, N, "%s", text.c_str());
}

// The counterpart of put for a caller's buffer whose size arrives as an argument. A null buffer or
// a capacity of zero or less drops the text, so callers need no check of their own.
void put_error(char* error, int capacity, const char* text) {
  if (error && capacity > 0) std::snprintf(error, (size_t)capacity, "%s", text);
}

void verify_bios_file(const std::string& given, RecompLauncherCBiosVerify* out) {
  std::string path = vor_host::resolve_bios_path(given, launcher_adapter_values().argv0.c_str());
  // An unresolved path is tried as given, so the user gets the "not found" message from the open
  // below.
  if (path.empty()) path = given;
  int status = 0;
  uint64_t size = 0;
  std::FILE* f = plat_file_open_read(path.c_str(), UINT64_MAX, &status, &size);
  if (!f) {
    put(out->message, "BIOS file not found.");
    return;
  }
  // The size arrives with the open, so a wrong file is turned away before anything is allocated or
  // read. A 1 MiB image stops here with ok still 0 from the caller's memset.
  if (size != kBiosSize) {
    std::fclose(f);
    std::snprintf(out->message, sizeof out->message, "BIOS must be exactly 512 KiB (got %lld). Use SCPH1001.BIN.",
                  (long long)size);
    return;
  }
  std::vector<uint8_t> data(kBiosSize);
  // With an element size of 1 the return value counts bytes, so a short read shows up as a
  // mismatch here.
  const bool read = std::fread(data.data(), 1, data.size(), f) == data.size();
  std::fclose(f);
  if (!read) {
    put(out->message, "Failed to read BIOS file.");
    return;
  }
  const uint32_t crc = crc32_compute(data.data(), data.size());
  if (crc == kScph1001Crc) {
    put(out->message, "SCPH1001.BIN (CRC OK).");
  } else {
    out->retail = 1;  // the CRC differs from the validated dump
    std::snprintf(out->message, sizeof out->message, "CRC32 %08X (validated dump is SCPH1001 CRC32 37157331).", crc);
  }
  // Acceptance depends on a compiled-in backend for this CRC and size, not on the CRC comparison
  // above. An image with another CRC still gets ok = 1 if a backend matches, and keeps its CRC
  // text as a note.
  if (vor_host::bios_backend_for_image(crc, kBiosSize)) {
    out->ok = 1;
  } else {
    out->ok = 0;
    out->needs_regen = 1;
    // Replaces whichever CRC text was written above, even "CRC OK", because the rebuild is what
    // the user has to act on.
    put(out->message,
        "This BIOS is not compiled into the current build. Generate & rebuild to switch (or use OpenBIOS).");
  }
}

// The disc's identity as far as it can be read. A path that is not a
// regular file (a FIFO, a folder) is not opened, so it never blocks.
TarvelV4::DiscIdentity identify(const std::string& path, const std::string& expected,
                                const TarvelV4::NetplayDiscExpect* policy) {
  // The expected CRC comes from the adapter values, so those must be set before the launcher can
  // call the disc check.
  const vor_host::LauncherAdapterValues& a = launcher_adapter_values();
  const int status = plat_file_probe(path.c_str(), nullptr);
  if (status != PLAT_FILE_OK) {
    TarvelV4::DiscIdentity id;
    // The same text goes into error and netplay_reason. zq_disc_verify copies only netplay_reason,
    // into the note, so the reason has to be there to be seen.
    id.error = std::string("Disc image cannot be read: ") + plat_file_status_text(status) + ".";
    id.netplay_ok = false;
    id.netplay_reason = id.error;
    return id;
  }
  return TarvelV4::identify_disc(path, expected, a.expected_crc, a.has_crc, a.has_crc, policy);
}

}  // namespace

extern "C" {

// The return value only says that out was filled: it is 0 for a null out and 1 otherwise, even
// when the check failed. The outcome is in ok and message, and exceptions are turned into a
// message so that they do not cross the C interface.
int zq_bios_verify(const char* path, RecompLauncherCBiosVerify* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  try {
    if (path && path[0]) {
      verify_bios_file(path, out);
      return 1;
    }
    const vor_host::HostState& h = host_state();
    // With no path given, a bundled OpenBIOS is enough if the host allows it. If it is allowed but
    // no backend at all is registered, ok is still set, with a text that points to the rebuild.
    // Otherwise ok stays 0 and the user must pick a file.
    if (h.openbios_allowed && psx_bios_bundled()) {
      out->ok = 1;
      put(out->message, "Using bundled OpenBIOS.");
    } else if (h.openbios_allowed && psx_bios_registry_count == 0) {
      out->ok = 1;
      put(out->message,
          "OpenBIOS will be emitted on Generate & rebuild (optional: pick SCPH1001). Play uses build-release/ after "
          "rebuild.");
    } else {
      put(out->message, "PlayStation BIOS required (SCPH1001.BIN).");
    }
  } catch (const std::exception& e) {
    std::snprintf(out->message, sizeof out->message, "BIOS check failed: %s", e.what());
  } catch (...) {
    put(out->message, "BIOS check failed.");
  }
  return 1;
}

// Besides filling out, this records the disc's fingerprint and netplay verdict in the adapter
// values and, for a netplay game, passes the fingerprint to the lobby. The last disc checked
// therefore decides what the session uses.
int zq_disc_verify(const char* path, RecompLauncherCDiscVerify* out) {
  if (!path || !path[0] || !out) return 0;
  std::memset(out, 0, sizeof *out);
  vor_host::LauncherAdapterValues& a = launcher_adapter_values();
  const std::string expected = vor_host::expected_serial_for_disc(path, a.expected_serial);
  TarvelV4::NetplayDiscExpect policy;
  if (a.netplay_available) policy = vor_host::netplay_expect_for_disc(path);
  const TarvelV4::DiscIdentity id = identify(path, expected, a.netplay_available ? &policy : nullptr);
  // When no boot serial could be read, the expected one is shown in its place, so a filled serial
  // does not prove that the disc was recognised. The identified field tells that.
  put(out->serial, id.boot_serial.empty() ? expected : id.boot_serial);
  put(out->region, id.region);
  out->identified = id.iso9660 ? 1 : 0;
  if (a.netplay_available) {
    out->tracks = id.track_count;
    out->netplay_ok = id.netplay_ok ? 1 : 0;
    put(out->fingerprint, id.toc_fingerprint);
    put(out->note, id.netplay_reason);
    a.session_disc_fp = id.toc_fingerprint;
    // Stricter than out->netplay_ok: a disc that passes the policy but has no fingerprint leaves
    // the session flag false.
    a.session_netplay_disc_ok = id.netplay_ok && !id.toc_fingerprint.empty();
    vor_host::handover_lobby_set_disc_fp(id.toc_fingerprint.c_str());
  } else {
    out->netplay_ok = 1;
    // Values left from an earlier check are cleared, so they cannot be taken for this disc's.
    a.session_disc_fp.clear();
    a.session_netplay_disc_ok = false;
  }
  // A serial or CRC counts as wrong only when there was something to compare: an expected value
  // and, for the CRC, one that was computed. A missing expectation is not a mismatch.
  const bool serial_wrong = id.has_expected_serial && !id.serial_match;
  const bool crc_wrong = id.crc_computed && id.has_expected_crc && !id.crc_match;
  // The worst result is tested first. A disc with the right serial but a wrong CRC gets 2, while a
  // wrong serial gives 3 whatever the CRC says.
  if (!id.ok || !id.iso9660 || serial_wrong)
    out->verdict = 3;
  else if (crc_wrong || (a.netplay_available && !id.netplay_ok))
    out->verdict = 2;
  else
    out->verdict = 1;
  return 1;
}

int zq_memcard_inspect(const char* path, RecompLauncherCMemcard* out) {
  if (!path || !path[0] || !out) return 0;
  MemcardSummary summary;
  std::memset(&summary, 0, sizeof summary);
  // The summary is read into a local first, so on failure out keeps what the caller had in it.
  if (memcard_summary_path(path, &summary) != 0) return 0;
  std::memset(out, 0, sizeof *out);
  out->valid = summary.valid;
  out->used_blocks = summary.used_blocks;
  // sizeof counts bytes, so the bound equals the number of entries only while block_used has
  // one-byte elements. summary.used must have at least as many.
  for (size_t i = 0; i < sizeof out->block_used; i++) out->block_used[i] = summary.used[i];
  return 1;
}

// Returns 1 with the converted disc's path in out, or 0 with the reason in error. Missing
// arguments return 0 without touching either buffer.
int zq_prepare_disc(const char* source, char* out, int out_capacity, char* error, int error_capacity,
                    RecompLauncherCProgressFn progress, void* job) {
  (void)progress, (void)job;
  if (!source || !out || out_capacity <= 0 || !source[0]) return 0;
  out[0] = '\0';
  if (error && error_capacity > 0) error[0] = '\0';
  if (plat_file_probe(source, nullptr) != PLAT_FILE_OK) {
    put_error(error, error_capacity, "Source dump not found.");
    return 0;
  }
  const vor_host::HostState& h = host_state();
  // The folder is worked out from argv0 only when the host has not recorded one.
  const std::string exe_dir = h.exe_dir.empty() ? vor_host::exe_dir_from_argv(launcher_adapter_values().argv0.c_str())
                                                : h.exe_dir;
  // The search climbs from the executable's folder with the install tree's root as its bound. The
  // result is the folder that contains tools/, which is why the script path and the output folder
  // are both joined to it.
  const std::string tools_root = vor_host::find_upward(exe_dir, kPrepareScript, vor_host::install_tree_root(exe_dir));
  if (tools_root.empty()) {
    put_error(error, error_capacity, "tools/prepare_disc.py not found near the executable.");
    return 0;
  }
  const fs::path out_dir = fs::path(tools_root) / kPrepareOutDir;
  std::error_code ec;
  // The error_code form reports a failure without throwing. If the folder cannot be made, the
  // conversion still ends in a failure below, since no output file is found.
  fs::create_directories(out_dir, ec);
  const std::string script = (fs::path(tools_root) / kPrepareScript).string();
  const std::string out_dir_text = out_dir.string();
  // argv holds bare pointers, so script and out_dir_text are named strings that live until the
  // child has been waited for. The list ends with a null pointer.
  const char* argv[] = {kPrepareInterpreter, script.c_str(), source, "--out-dir", out_dir_text.c_str(), nullptr};
  char spawn_error[256] = "";
  PlatSpawnOptions options{};
  options.stdin_null = 1;
  PlatProcess* child = plat_spawn(argv, &options, spawn_error, sizeof spawn_error);
  int exit_code = -1;
  if (child) {
    // A failed start and a run past the time limit both leave -1, so the single test below covers
    // them together with the script's own non-zero exits.
    if (plat_process_wait(child, kPrepareTimeoutMs, &exit_code) != 1) exit_code = -1;
    plat_process_close(child);  // kills a child that ran out of time
  }
  if (exit_code != 0) {
    char text[160];
    std::snprintf(text, sizeof text, "prepare_disc.py failed (exit %d). Check the dump is 2448 bytes/sector.",
                  exit_code);
    put_error(error, error_capacity, text);
    return 0;
  }
  // The script writes <stem>.cue with its one track <stem>.bin.
  const std::string stem = fs::path(source).stem().string();
  for (const char* ext : {".cue", ".bin"}) {
    const fs::path written = out_dir / (stem + ext);
    if (plat_file_probe(written.string().c_str(), nullptr) == PLAT_FILE_OK) {
      std::snprintf(out, (size_t)out_capacity, "%s", vor_host::normalize_disc_path_for_launch(written.string()).c_str());
      return 1;
    }
  }
  put_error(error, error_capacity, "prepare_disc finished but no .cue/.bin was written.");
  return 0;
}

}  // extern "C"

// ---- [SECTION] The lobby adapter's host values ------------------------------------------------

namespace {

// A path for which no backend is found counts as not retail, just as a bundled image does.
bool lobby_is_retail_dump(const std::string& path) {
  const PsxBiosBackend* backend = vor_host::bios_backend_for_file(path, nullptr, nullptr);
  return backend && backend->image && backend->image->bundled == 0;
}
bool lobby_builtin_backend_present() { return psx_bios_bundled() != nullptr; }
bool lobby_selectable_backend_present() { return psx_bios_has_selectable() != 0; }
std::string lobby_session_disc_fp() { return launcher_adapter_values().session_disc_fp; }

}  // namespace

namespace vor_host {

void launcher_install_lobby_adapter(const LauncherRecords& r) {
  const HostState& h = host_state();
  const LauncherAdapterValues& a = launcher_adapter_values();
  // The hooks are matched to the fields by position, so their order must follow ZqLobbyBiosHooks.
  // The table is static because its address is handed out and must stay valid after this function
  // returns.
  static const ZqLobbyBiosHooks kHooks = {resolve_bios_path,         lobby_is_retail_dump,
                                          read_cached_path,          discover_retail_bios_near,
                                          lobby_builtin_backend_present, lobby_selectable_backend_present};
  zq_np_set_bios_hooks(&kHooks);
  zq_np_set_host_values(h.argv0.c_str(), a.netplay_game_name.c_str(), h.openbios_allowed);
  ZqNpAdapterHostValues v;
  v.lobby_url = r.snapshot.s.has_lobby_url ? r.snapshot.s.lobby_url : std::string();
  v.settings_path = h.settings_path;
  v.game_name = a.netplay_game_name;
  v.game_players = h.players;
  v.multitap_analog = h.multitap_analog;
  v.force_digital_pads = h.force_digital_pads;
  // A function is passed here, not the text, so a disc checked later, while the launcher is open,
  // is reported with its own fingerprint.
  v.disc_fp = lobby_session_disc_fp;
  zq_np_adapter_set_host_values(v);
}

}  // namespace vor_host
