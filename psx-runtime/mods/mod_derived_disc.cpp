// Derived disc images: a package's VCDIFF delta turns the player's stock disc
// image into a complete modified image, built once by the outside xdelta3
// decoder, verified by size and SHA-256 and published into the "cache"
// folder of the mods root under the plan fingerprint, where later commits of
// the same plan find it. A cue-sheet disc gets a cue sheet beside the image
// so that its other tracks (CD audio) stay on the disc that boots.
//
// [SECTION] Cue sheets
// [SECTION] The decoder
// [SECTION] The derived-disc step
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/cdrom/cue_sheet.h"
#include "psx-runtime/mods/mod_runtime_state.h"

namespace TarvelV4 {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDecoderTimeoutMs = 10 * 60 * 1000;
constexpr std::uint64_t kMaxCueBytes = 1 << 20;
constexpr const char* kDefaultDecoder = "/usr/bin/xdelta3";

std::int64_t g_decoder_timeout_ms = kDecoderTimeoutMs;

// ---- [SECTION] Cue sheets ---------------------------------------------------------

struct CueFileName {
  std::size_t begin = 0;  // the name as written, quotes included: [begin, end)
  std::size_t end = 0;
  std::string name;
};

// A FILE line: the keyword in any letter case after leading blanks, blanks,
// then a quoted name (a line without its closing quote is no FILE line) or
// one that runs to the next blank.
bool cue_file_name(const std::string& line, CueFileName& out) {
  const auto blank = [&](std::size_t at) { return at < line.size() && (line[at] == ' ' || line[at] == '\t'); };
  std::size_t at = 0;
  while (blank(at)) at++;
  if (line.size() - at < 4) return false;
  for (std::size_t i = 0; i < 4; i++) {
    if (std::toupper(static_cast<unsigned char>(line[at + i])) != "FILE"[i]) return false;
  }
  at += 4;
  while (blank(at)) at++;
  if (at == line.size()) return false;
  out.begin = at;
  if (line[at] == '"') {
    const std::size_t close = line.find('"', at + 1);
    if (close == std::string::npos) return false;
    out.name = line.substr(at + 1, close - at - 1);
    out.end = close + 1;
    return true;
  }
  std::size_t end = at;
  while (end < line.size() && !blank(end)) end++;
  out.name = line.substr(at, end - at);
  out.end = end;
  return true;
}

// The sheet's lines without their line ends (a CR before the LF included).
bool read_cue_lines(const fs::path& cue, std::vector<std::string>& lines, std::string* error) {
  std::string text;
  if (plat_file_read_string(cue.string(), kMaxCueBytes, text) != PLAT_FILE_OK) {
    if (error) *error = "cannot open disc CUE: " + cue.string();
    return false;
  }
  lines.clear();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return true;
}

// The file a sheet's name stands for, found as the disc reader finds it
// (backslashes as separators, letter case as on disc).
fs::path cue_file_path(const fs::path& cue, const std::string& name) {
  return resolve_cue_relative_file(cue.parent_path(), name).lexically_normal();
}

std::string errno_text(int code) { return std::strerror(code); }

// Writes `text` to `path` through a temporary file of this process, flushed
// to the disk, then renamed over it. False with the system's reason.
bool write_file_durably(const fs::path& path, const std::string& text, std::string& reason) {
  const std::string temporary = path.string() + ".tmp." + std::to_string(plat_self_pid());
  FILE* out = std::fopen(temporary.c_str(), "wb");
  if (!out) {
    reason = errno_text(errno);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && plat_file_sync(out) == 0;
  const int write_errno = errno;
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed || plat_file_commit(temporary.c_str(), path.string().c_str()) != 0) {
    reason = errno_text(written && closed ? errno : write_errno);
    std::error_code ec;
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

// The stock sheet with its first FILE naming the derived image beside it and
// every other FILE by its absolute path, so that the sheet boots from the
// cache folder with all of its tracks.
bool write_derived_cue(const fs::path& stock_cue, const fs::path& image, const fs::path& sheet,
                       std::string& error) {
  std::vector<std::string> lines;
  if (!read_cue_lines(stock_cue, lines, &error)) return false;
  std::string text;
  bool first = true;
  for (std::string& line : lines) {
    CueFileName file;
    if (cue_file_name(line, file)) {
      std::error_code ec;
      const std::string name = first ? image.filename().string()
                                     : fs::absolute(cue_file_path(stock_cue, file.name), ec).lexically_normal().string();
      // A cue sheet has no escape for these.
      if (name.find_first_of("\"\r\n") != std::string::npos) {
        error = "cannot write derived-disc CUE: track file name cannot be quoted: " + name;
        return false;
      }
      line = line.substr(0, file.begin) + "\"" + name + "\"" + line.substr(file.end);
      first = false;
    }
    text += line + "\n";
  }
  std::string reason;
  if (!write_file_durably(sheet, text, reason)) {
    error = "cannot write derived-disc CUE: " + reason;
    return false;
  }
  return true;
}

// ---- [SECTION] The decoder --------------------------------------------------------

// TARVEL_XDELTA3 when set and not empty, else the system's xdelta3; made
// absolute so that a bare name is never looked up on the search path.
fs::path decoder_program() {
  const char* chosen = std::getenv("TARVEL_XDELTA3");
  const fs::path program = chosen && *chosen ? fs::path(chosen) : fs::path(kDefaultDecoder);
  std::error_code ec;
  const fs::path absolute = fs::absolute(program, ec);
  return ec ? program : absolute;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Renames the verified image over the published name, flushed to the disk
// first; a published name in the way is removed before the second try.
bool publish(const fs::path& temporary, const fs::path& published, std::string& reason) {
  FILE* image = std::fopen(temporary.string().c_str(), "r+b");
  if (!image || plat_file_sync(image) != 0) {
    reason = errno_text(errno);
    if (image) std::fclose(image);
    return false;
  }
  std::fclose(image);
  if (plat_file_commit(temporary.string().c_str(), published.string().c_str()) == 0) return true;
  remove_quietly(published);
  if (plat_file_commit(temporary.string().c_str(), published.string().c_str()) == 0) return true;
  reason = errno_text(errno);
  return false;
}

}  // namespace

fs::path raw_image_path(const fs::path& disc_path, std::string* error) {
  if (!path_has_extension_ci(disc_path, ".cue")) return disc_path;
  std::vector<std::string> lines;
  if (!read_cue_lines(disc_path, lines, error)) return {};
  for (const std::string& line : lines) {
    CueFileName file;
    if (cue_file_name(line, file)) return cue_file_path(disc_path, file.name);
  }
  if (error) *error = "disc CUE has no source file: " + disc_path.string();
  return {};
}

bool valid_cached_disc(const fs::path& path, const ModResolution::DerivedDisc& disc) {
  std::uint64_t size = 0;
  return plat_file_probe(path.string().c_str(), &size) == PLAT_FILE_OK && size == disc.output_size;
}

void set_xdelta_decoder_timeout_ms(std::int64_t ms) { g_decoder_timeout_ms = ms < 0 ? kDecoderTimeoutMs : ms; }

bool run_xdelta_decode(const fs::path& decoder, const fs::path& source, const fs::path& patch,
                       const fs::path& output, std::string* error) {
  const auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  // Decode (-d) the patch against the source file (-s), overwrite an
  // existing output (-f), skip the decoder's own checksum (-n): the size and
  // SHA-256 are checked afterwards.
  const std::string words[] = {decoder.string(), source.string(), patch.string(), output.string()};
  const char* argv[] = {words[0].c_str(), "-f", "-n", "-d", "-s", words[1].c_str(), words[2].c_str(),
                        words[3].c_str(), nullptr};
  PlatSpawnOptions options{};
  options.stdin_null = 1;
  char reason[256];
  PlatProcess* child = plat_spawn(argv, &options, reason, sizeof reason);
  if (!child) {
    const int code = errno;
    return fail("cannot start trusted xdelta3 decoder (error " + std::to_string(code) + ")");
  }
  int exit_code = 1;
  const int waited = plat_process_wait(child, g_decoder_timeout_ms, &exit_code);
  if (waited == 0) {
    plat_process_kill(child);
    plat_process_close(child);
    return fail("trusted xdelta3 decoder timed out");
  }
  if (waited < 0) exit_code = 1;
  plat_process_close(child);
  if (exit_code != 0) {
    return fail("trusted xdelta3 decoder failed with exit code " + std::to_string(static_cast<unsigned>(exit_code)));
  }
  return true;
}

std::wstring quote_windows_argument(const std::wstring& text) {
  if (text.find_first_of(L" \t\n\v\"") == std::wstring::npos) return text;
  std::wstring out = L"\"";
  std::size_t at = 0;
  for (;;) {
    std::size_t backslashes = 0;
    while (at < text.size() && text[at] == L'\\') {
      at++;
      backslashes++;
    }
    if (at == text.size()) {
      out.append(2 * backslashes, L'\\');  // the closing quote must stay a quote
      break;
    }
    if (text[at] == L'"') {
      out.append(2 * backslashes + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(text[at++]);
  }
  out.push_back(L'"');
  return out;
}

// ---- [SECTION] The derived-disc step ----------------------------------------------

bool derive_disc(RuntimeMods& s, const std::string& fingerprint, const ModResolution::DerivedDisc& disc,
                 const fs::path& disc_path, fs::path& boot_path) {
  const auto fail = [&](std::string text) {
    s.last_error = std::move(text);
    return false;
  };
  std::string hash;
  if (!sha256_file(disc.patch, hash) || hash != disc.patch_sha256) {
    return fail(disc.package_id + ": derived-disc patch checksum failed");
  }
  const fs::path cache = s.manager.root / "cache";
  const fs::path published = cache / (fingerprint + ".bin");

  // An image of the right size under the published name is trusted as it is.
  if (!valid_cached_disc(published, disc)) {
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) return fail("cannot create derived-disc cache: " + ec.message());
    const fs::path decoder = decoder_program();
    if (plat_file_probe(decoder.string().c_str(), nullptr) != PLAT_FILE_OK) {
      return fail("this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string());
    }
    const fs::path source = raw_image_path(disc_path, &s.last_error);
    if (source.empty()) return false;
    // The decoder would wait for good on a FIFO or a device.
    if (plat_file_probe(source.string().c_str(), nullptr) != PLAT_FILE_OK) {
      return fail("cannot open stock disc image: " + source.string());
    }
    const fs::path building = cache / (fingerprint + ".tmp." + std::to_string(plat_self_pid()));
    remove_quietly(building);
    std::printf("tarvel: building derived disc for %s...\n", disc.package_id.c_str());
    std::fflush(stdout);
    if (!run_xdelta_decode(decoder, source, disc.patch, building, &s.last_error)) {
      remove_quietly(building);
      return false;
    }
    if (!valid_cached_disc(building, disc)) {
      remove_quietly(building);
      return fail(disc.package_id + ": derived disc has the wrong output size");
    }
    if (!sha256_file(building, hash) || hash != disc.output_sha256) {
      remove_quietly(building);
      return fail(disc.package_id + ": derived disc checksum failed");
    }
    std::string reason;
    if (!publish(building, published, reason)) {
      remove_quietly(building);
      return fail("cannot publish derived-disc cache: " + reason);
    }
    std::printf("tarvel: cached derived disc %s\n", published.string().c_str());
    std::fflush(stdout);
  }

  if (!path_has_extension_ci(disc_path, ".cue")) {
    boot_path = published;
    return true;
  }
  const fs::path sheet = cache / (fingerprint + ".cue");
  if (!write_derived_cue(disc_path, published, sheet, s.last_error)) return false;
  boot_path = sheet;
  return true;
}

}  // namespace TarvelV4
