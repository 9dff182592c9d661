// The generate job: the launcher's generate callback runs the SDK's generate
// command on the player's disc and BIOS, turns its JSON progress lines into
// progress reports and keeps a tail of its output for the failure text. A
// successful run leaves the generate stamp, which the loop-breaker note reads
// when a fresh generation still left the sources missing.
//
// [SECTION] JSON progress lines
// [SECTION] Output tail
// [SECTION] Disc set
// [SECTION] Generate job
// [SECTION] Stamp and loop breaker
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/setup_host.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace vor_setup {

namespace {

// The name that opens the failure texts, as in "tarvel generate failed (exit 2): ...".
constexpr const char* kProgramLabel = "tarvel generate";
// The longest output line LineReader stores. The rest of a longer line is dropped up to its
// newline, so a runaway line cannot grow memory without bound.
constexpr size_t kLineCap = 16383;
// Six hours: an older stamp no longer counts as a recent generation in host_loop_breaker_note.
constexpr int64_t kStampWindowSeconds = 21600;
// The match is case-sensitive and looks for a substring, so the first letter is left off where it
// varies: "rror" finds both "Error" and "error", "ailed" both "Failed" and "failed".
constexpr const char* kErrorWords[] = {"rror", "ailed", "FAILED", "Traceback", "fatal", "Fatal"};

// Static because host_loop_breaker_note returns a pointer to it and the launcher's record keeps
// that pointer as its help text. The next note overwrites it.
char g_loop_breaker_note[1024];

void report(RecompLauncherCProgressFn progress, void* user, float fraction, const char* text) {
  if (progress) progress(user, fraction, text);
}

// A format with %ld takes a, n, b in that order, and one without takes a, b. The number is passed
// last by the caller but printed between the texts: ("%s failed (exit %ld): %s", label, why, 2)
// prints the label, then 2, then why. A format must not use %ld in any other position.
void set_error(char* error, int size, const char* fmt, const char* a = "", const char* b = "", long n = 0) {
  if (!error || size <= 0) return;
  // Formats take either two texts, or a text, a number and a text.
  if (std::strstr(fmt, "%ld"))
    std::snprintf(error, (size_t)size, fmt, a, n, b);
  else
    std::snprintf(error, (size_t)size, fmt, a, b);
}

bool has_error_word(const char* text) {
  for (const char* w : kErrorWords)
    if (std::strstr(text, w)) return true;
  return false;
}

// False while no project root is known, so no stamp is read or written relative to the working
// folder.
bool stamp_path(char* out, size_t size) {
  return g_project_root[0] && join_path(out, size, g_project_root, ".tarvel_last_generate");
}

}  // namespace

// ---- [SECTION] JSON progress lines ---------------------------------------------------

bool json_text_value(const char* line, const char* key, char* out, size_t size) {
  if (!out || size == 0) return false;
  // Emptied before the search, so a caller may ignore the result and test the text instead, as
  // handle_progress_line does with event and message.
  out[0] = '\0';
  // This is a text search and not a JSON parse: the first "key": in the line wins, at whatever
  // depth it stands.
  const std::string quoted = std::string("\"") + key + "\":";
  const char* at = std::strstr(line, quoted.c_str());
  if (!at) return false;
  const char* p = at + quoted.size();
  // The value must be a string that starts right after the colon. With "message": "x", a space
  // stands there and the lookup fails.
  if (*p != '"') return false;
  p++;
  size_t n = 0;
  for (; *p && *p != '"'; p++) {
    char c = *p;
    // The backslash is dropped and the next character is kept as it is, so an escaped quote lands
    // in the text and does not end the value.
    if (c == '\\' && p[1]) c = *++p;
    // A value too long for the buffer is cut, one byte being kept for the terminator. The scan
    // still runs on to the closing quote and the result is still true.
    if (n + 1 < size) out[n++] = c;
  }
  out[n] = '\0';
  return true;
}

bool json_number_value(const char* line, const char* key, double* out) {
  const std::string quoted = std::string("\"") + key + "\":";
  const char* at = std::strstr(line, quoted.c_str());
  if (!at) return false;
  const char* p = at + quoted.size();
  while (*p == ' ' || *p == '\t') p++;
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  // No digits were read, for example for null or a quoted value. *out keeps what the caller put
  // there.
  if (end == p) return false;
  *out = v;
  return true;
}

// Acts on lines that start with a brace; plain output is left to cli_tail_note. The result event
// is handled before the progress check, so the toolchain folder is recorded even when no callback
// was given.
void handle_progress_line(const char* line, RecompLauncherCProgressFn progress, void* user) {
  if (!line || line[0] != '{') return;
  char event[64];
  json_text_value(line, "event", event, sizeof event);
  if (std::strcmp(event, "result") == 0) {
    char bin[kToolCap], mirror[kToolCap];
    // The reported folder is taken if it exists as named, or if store_python_localcache_mirror
    // accepts it.
    if (json_text_value(line, "toolchain_bin", bin, sizeof bin) && bin[0] &&
        (dir_exists(bin) || store_python_localcache_mirror(bin, mirror, sizeof mirror))) {
      copy_text(g_cli_toolchain_bin, sizeof g_cli_toolchain_bin, bin);
      char parent[kToolCap];
      // The variable gets the folder above bin: for /t/kit/bin it is set to /t/kit.
      if (parent_dir(bin, parent, sizeof parent)) plat_env_set("TARVEL_TOOLCHAIN_DIR", parent);
    }
  }
  if (!progress) return;
  char message[240];
  json_text_value(line, "message", message, sizeof message);
  if (std::strcmp(event, "phase") == 0) {
    char phase[64];
    json_text_value(line, "phase", phase, sizeof phase);
    double pct = -1;
    // A phase without a readable pct is reported as -1, the same value that log and error lines
    // use for having no fraction.
    if (!json_number_value(line, "pct", &pct)) pct = -1;
    // The message is preferred, then the phase name. With neither, the callback receives a null
    // text along with the fraction.
    const char* text = message[0] ? message : phase[0] ? phase : nullptr;
    progress(user, (float)pct, text);
  } else if (std::strcmp(event, "log") == 0 || std::strcmp(event, "error") == 0) {
    if (message[0]) progress(user, -1.0f, message);
  }
}

// ---- [SECTION] Output tail -----------------------------------------------------------

void cli_tail_note(CliTail* tail, const char* line) {
  // Keeps two texts: last is the newest line with content, error the newest one that looks like an
  // error. The failure text prefers error, since ordinary output may follow the real cause. Empty
  // lines change neither.
  if (!tail || !line || !*line) return;
  if (line[0] == '{') {
    char message[kTailCap];
    // A JSON line counts by its message alone; one without a message leaves both texts as they
    // were.
    if (!json_text_value(line, "message", message, sizeof message) || !message[0]) return;
    copy_text(tail->last, sizeof tail->last, message);
    // An error event counts even if its message holds none of the error words. The event test
    // needs the spelling without spaces.
    if (std::strstr(line, "\"event\":\"error\"") || has_error_word(message))
      copy_text(tail->error, sizeof tail->error, message);
    return;
  }
  std::snprintf(tail->last, sizeof tail->last, "%s", line);
  if (has_error_word(line)) std::snprintf(tail->error, sizeof tail->error, "%s", line);
}

// ---- [SECTION] Disc set --------------------------------------------------------------

void host_update_disc_set(RecompLauncherCProgressFn progress, void* user) {
  // Passes the wizard's discs to the SDK's update script before generation. A single disc needs no
  // set, and a missing tool or path ends the step silently, because generation can go on with the
  // boot disc.
  if (g_wizard_disc_count < 2 || !g_python[0] || !g_cli_path[0] || !g_game_toml[0]) return;
  char sdk[kPathCap], tool[kComposedCap];
  if (!std::strchr(g_cli_path, '/') || !parent_dir(g_cli_path, sdk, sizeof sdk)) return;
  if (!join_path(tool, sizeof tool, sdk, "tools/new_project_layout/update_disc_set.py") ||
      std::strlen(tool) >= 1200 || !file_exists(tool))
    return;
  // Estimates the command's length: the three texts plus 16, then each disc's length plus 3. Above
  // 4,095 the step is skipped.
  size_t command = std::strlen(g_python) + std::strlen(tool) + std::strlen(g_game_toml) + 16;
  // Four fixed arguments, up to kMaxDiscs discs and the closing null pointer.
  const char* argv[4 + kMaxDiscs + 1] = {g_python, tool, "--game-toml", g_game_toml};
  const int count = g_wizard_disc_count < kMaxDiscs ? g_wizard_disc_count : kMaxDiscs;
  for (int i = 0; i < count; i++) {
    // An empty slot among the counted discs drops the whole update, so no set with a gap is
    // recorded.
    if (!g_wizard_discs[i][0]) return;
    argv[4 + i] = g_wizard_discs[i];
    command += std::strlen(g_wizard_discs[i]) + 3;
  }
  argv[4 + count] = nullptr;
  if (command > 4095) return;
  report(progress, user, 0.03f, "Recording the disc set\xE2\x80\xA6");
  int code = 1;
  // A failed start and a nonzero exit code are treated alike: the player is told and the generate
  // job continues.
  if (!run_quiet(argv, nullptr, &code) || code != 0)
    report(progress, user, 0.03f, "Could not record every disc \xE2\x80\x94 continuing with the boot disc.");
}

// ---- [SECTION] Generate job ----------------------------------------------------------

namespace {

// TMPDIR when it is set and not empty, else /tmp. A path over 259 characters gives false, and the
// caller then skips its temporary-folder check.
bool temporary_folder(char* out, size_t size) {
  const char* tmp = std::getenv("TMPDIR");
  return copy_text(out, size, tmp && *tmp ? tmp : "/tmp") && std::strlen(out) <= 259;
}

// Looks for Python first and runs the toolchain step only when none is found, then searches again.
// The second activate_toolchain_path call is needed so that the search can see what the step has
// just installed.
bool find_python_with_toolchain(char* error, int error_size, RecompLauncherCProgressFn progress, void* user) {
  activate_toolchain_path();
  if (find_python()) return true;
  if (!host_ensure_toolchain_with_progress(1, nullptr, error, error_size, progress, user)) return false;
  activate_toolchain_path();
  if (find_python()) return true;
  set_error(error, error_size,
            "No usable Python. Install the portable toolchain step (includes CPython under python/), or set "
            "OMBREL_PYTHON.");
  return false;
}

// Feeds one finished line to the progress reader and the tail.
struct LineReader {
  // Carries an unfinished line from one chunk to the next, since a read can end in the middle of a
  // line.
  std::string line;
  bool overflow = false;
  CliTail* tail;
  RecompLauncherCProgressFn progress;
  void* user;
  void flush() {
    // Both readers get every line: this one drives the progress display, the tail collects text
    // for a possible failure.
    handle_progress_line(line.c_str(), progress, user);
    cli_tail_note(tail, line.c_str());
    line.clear();
  }
  void feed(const char* data, size_t n) {
    for (size_t i = 0; i < n; i++) {
      const char c = data[i];
      // Dropped wherever it occurs, so CRLF and LF output give the same lines.
      if (c == '\r') continue;
      if (c == '\n') {
        flush();
        continue;
      }
      if (line.size() < kLineCap) line += c;
    }
  }
};

}  // namespace

// Tests write access by creating a file in the project root and removing it again, which shows a
// read-only folder before the toolchain step or the generator starts.
bool generator_writable_probe(char* error, int error_size) {
  char probe[kComposedCap];
  if (!join_path(probe, sizeof probe, g_project_root, ".tarvel_write_probe")) return true;
  int status = 0;
  std::FILE* f = plat_file_open_write(probe, &status);
  if (!f) {
    set_error(error, error_size,
              "The install folder is not writable: %s. Move the game folder somewhere writable (e.g. your user "
              "folder) or fix its permissions, then retry.",
              g_project_root);
    return false;
  }
  std::fclose(f);
  std::remove(probe);
  return true;
}

// Returns 1 with the disc path in out, or 0 with a reason in error. The cheap checks come first,
// then the toolchain step that may install, then the disc set, the BIOS choice and the child
// process.
int host_prepare_generate(const char* disc, char* out, int out_size, char* error, int error_size,
                          RecompLauncherCProgressFn progress, void* user) {
  // Cleared first so that a text from an earlier attempt is not shown for this one.
  if (error && error_size > 0) error[0] = '\0';
  if (!g_ready) {
    set_error(error, error_size, "Local codegen tools are not available.");
    return 0;
  }
  char tmp[kToolCap];
  if (temporary_folder(tmp, sizeof tmp) && path_is_under_dir(g_project_root, tmp)) {
    set_error(error, error_size,
              "This game is running from a temporary folder (%s), usually because the downloaded ZIP was opened "
              "without extracting it. Extract the whole ZIP to a normal folder, then run the game from there.",
              g_project_root);
    return 0;
  }
  if (!disc || !*disc) {
    set_error(error, error_size, "No disc selected.");
    return 0;
  }
  if (!generator_writable_probe(error, error_size)) return 0;
  if (!find_python_with_toolchain(error, error_size, progress, user)) return 0;
  report(progress, user, 0.02f, "Starting tarvel generate\xE2\x80\xA6");
  // Must come before the spawn, because the generator is given the same game.toml through
  // --config.
  host_update_disc_set(progress, user);

  // Stays empty when the player explicitly chose no BIOS or none can be resolved; the command then
  // has no --bios and the log says OpenBIOS.
  char bios[kPathCap] = "";
  if (g_wizard_bios[0]) {
    // The path is made absolute because the child runs in the project root, where a path relative
    // to the launcher's folder would point elsewhere.
    if (!absolutize_existing_file(bios, sizeof bios, g_wizard_bios)) {
      set_error(error, error_size, "Staged BIOS not found: %s", g_wizard_bios);
      return 0;
    }
    copy_text(g_wizard_bios, sizeof g_wizard_bios, bios);
  } else if (!g_wizard_bios_explicit && resolve_bios_arg(bios, sizeof bios)) {
    copy_text(g_wizard_bios, sizeof g_wizard_bios, bios);
  }
  // The settled BIOS (a copy: the persist callback rewrites g_wizard_bios).
  host_persist_setup(nullptr, disc, bios);
  std::fprintf(stderr, "tarvel-codegen: generate disc=%s bios=%s\n", disc, bios[0] ? bios : "(OpenBIOS)");

  const char* marker = gen_marker_rel();
  // The generator gets only the file name: "generated/game_dispatch.c" becomes "game_dispatch.c".
  if (const char* slash = std::strrchr(marker, '/')) marker = slash + 1;
  // At most 15 entries are used: nine fixed, two for the BIOS, three for the marker and JSON
  // switches, and the null. The array borrows its strings, so bios and marker must live until the
  // spawn.
  const char* argv[20];
  int n = 0;
  for (const char* a : {(const char*)g_python, (const char*)g_cli_path, "generate", "--project-root",
                        (const char*)g_project_root, "--config", (const char*)g_game_toml, "--disc", disc})
    argv[n++] = a;
  if (bios[0]) {
    argv[n++] = "--bios";
    argv[n++] = bios;
  }
  argv[n++] = "--gen-marker";
  argv[n++] = marker;
  argv[n++] = "--json-progress";
  argv[n] = nullptr;

  PlatSpawnOptions opt{};
  opt.cwd = g_project_root;
  opt.capture_output = 1;
  char err[256];
  PlatProcess* child = plat_spawn(argv, &opt, err, sizeof err);
  if (!child) {
    if (std::strstr(err, "pipe"))
      set_error(error, error_size, "CreatePipe failed.");
    else
      set_error(error, error_size, "Failed to spawn %s.", kProgramLabel);
    return 0;
  }
  CliTail tail{};
  LineReader reader{{}, false, &tail, progress, user};
  char chunk[512];
  for (;;) {
    const int64_t got = plat_process_read(child, chunk, sizeof chunk, 1000);
    // Zero ends the loop; a negative result brings no data and the read is tried again.
    if (got == 0) break;
    if (got > 0) reader.feed(chunk, (size_t)got);
  }
  // The last line may lack a newline and would otherwise be lost, often the very line that
  // explains a failure.
  if (!reader.line.empty()) reader.flush();
  int code = 1;
  // If the wait does not succeed, the run counts as failed whatever code holds.
  if (plat_process_wait(child, -1, &code) != 1) code = 1;
  plat_process_close(child);

  if (code == 0) {
    char stamp[kComposedCap];
    // Written only after exit code 0, as wall time in whole seconds, which host_loop_breaker_note
    // later compares with its own clock.
    if (stamp_path(stamp, sizeof stamp)) {
      char now[32];
      std::snprintf(now, sizeof now, "%lld", (long long)(plat_wall_ms() / 1000));
      write_line_file(stamp, now);
    }
    if (out && out_size > 0) std::snprintf(out, (size_t)out_size, "%s", disc);
    report(progress, user, 1.0f, "Generate complete");
    return 1;
  }
  // Exit code 3 gets a fixed text in place of the output tail.
  if (code == 3) {
    set_error(error, error_size, "Disc verification failed (wrong dump).");
    return 0;
  }
  const char* why = tail.error[0] ? tail.error : tail.last;
  if (why[0])
    set_error(error, error_size, "%s failed (exit %ld): %s", kProgramLabel, why, code);
  else
    set_error(error, error_size, "%s failed (exit %ld).", kProgramLabel, "", code);
  return 0;
}

// ---- [SECTION] Stamp and loop breaker ------------------------------------------------

void host_clear_generate_stamp() {
  // Apply calls this once the sources are present, so a later loss of them is not blamed on an old
  // run.
  char stamp[kComposedCap];
  if (stamp_path(stamp, sizeof stamp)) write_line_file(stamp, nullptr);
}

// Returns a warning when a recent successful run still left sources missing, else null. It catches
// the case where setup would ask for the same generation again and again.
const char* host_loop_breaker_note() {
  char stamp[kComposedCap], line[64];
  if (!stamp_path(stamp, sizeof stamp) || !read_first_line(stamp, line, sizeof line)) return nullptr;
  size_t len = std::strlen(line);
  while (len && std::strchr(" \t\r\n", line[len - 1])) line[--len] = '\0';
  char* end = nullptr;
  const long long t = std::strtoll(line, &end, 10);
  const long long now = plat_wall_ms() / 1000;
  // The trimmed line must be one whole positive number, not in the future and at most 21,600
  // seconds old. With now at 1,000,000, a stamp of 978,400 counts and 978,399 does not.
  if (end == line || *end || t <= 0 || t > now || now - t > kStampWindowSeconds) return nullptr;

  char marker[kComposedCap];
  const bool marker_missing =
      !join_path(marker, sizeof marker, g_project_root, gen_marker_rel()) || !file_exists(marker);
  const bool backends_missing = bios_backends_missing();
  if (!marker_missing && !backends_missing) return nullptr;

  std::string listing;
  char generated[kComposedCap];
  if (join_path(generated, sizeof generated, g_project_root, "generated")) {
    struct Listing {
      std::string names;
      const char* folder;
      bool full;
    } list{{}, generated, false};
    // The callback is a plain function pointer, so the lambda captures nothing and reaches its
    // state through ctx.
    plat_dir_each(
        generated,
        [](void* ctx, const char* name) {
          auto* l = static_cast<Listing*>(ctx);
          const size_t n = std::strlen(name);
          const size_t tail = std::strlen("_dispatch.c");
          char path[kComposedCap];
          // The length test comes before the suffix compare, which would otherwise start ahead of
          // a short name.
          if (l->full || n < tail || std::strcmp(name + n - tail, "_dispatch.c") != 0 ||
              !join_path(path, sizeof path, l->folder, name) || !file_exists(path))
            return 0;
          // Each name after the first also costs two characters for ", ". "game_dispatch.c" takes
          // 15, and a second name of that length 17, making 32 of the 511 allowed.
          const size_t need = (l->names.empty() ? 0 : 2) + n;
          if (l->names.size() + need > 511) {
            // Once one name does not fit, the flag keeps out later, shorter ones too.
            l->full = true;
            return 1;
          }
          if (!l->names.empty()) l->names += ", ";
          l->names += name;
          return 0;
        },
        &list);
    listing = list.names;
  }
  std::snprintf(g_loop_breaker_note, sizeof g_loop_breaker_note,
                "A Generate completed here recently, yet the launcher still cannot find %s%s%s. generated/ contains: "
                "%s. Running Generate again will very likely loop \xE2\x80\x94 please report this to the port "
                "maintainer: the project's boot-EXE names disagree.",
                marker_missing ? gen_marker_rel() : "", marker_missing && backends_missing ? " and " : "",
                backends_missing ? "the BIOS backends under tarvel/generated/" : "",
                listing.empty() ? "no *_dispatch.c at all" : listing.c_str());
  std::fprintf(stderr, "tarvel-codegen: %s\n", g_loop_breaker_note);
  return g_loop_breaker_note;
}

}  // namespace vor_setup
