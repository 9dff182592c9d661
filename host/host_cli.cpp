// Command line of the player: the option table, the option value joiner that
// puts unquoted paths with blanks back together, the bare-word BIOS rule, and
// the "--net" options layered onto the netplay parameter block after its
// defaults and the PSX_NET variables (psx-runtime/netplay).
// Called once by host_main before the configuration layering.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/host_internal.h"

namespace vor_host {

namespace {

// The second character is read only if the first is a dash, so an empty word is fine.
bool starts_with_dashes(const char* word) { return word[0] == '-' && word[1] == '-'; }

// Leading decimal digits (with an optional sign), as atoi reads them.
int32_t leading_int(const char* text) { return (int32_t)std::strtol(text, nullptr, 10); }
// Text without leading digits gives 0.
uint32_t leading_uint(const char* text) { return (uint32_t)std::strtoul(text, nullptr, 10); }

// Taking the array by reference keeps its size in the type; with a plain pointer, sizeof would
// give the pointer's size.
void copy_address(char (&field)[64], const char* text) {
  std::snprintf(field, sizeof field, "%s", text);  // cut to 63 characters
}

// Joined may take several words up to the next one that starts with two dashes, OneWord takes
// exactly the next word, and NoValue takes none.
enum class OptionKind { Joined, OneWord, NoValue };
enum class Option {
  Bios, Game, Disc, DebugPort, MemcardDir, Renderer, WindowTitle, Launcher, NoLauncher, Headless,
  Netplay, NetSlot, NetInputPlayer, NetBind, NetPeer, NetDelay, NetSessionId
};
struct OptionRow {
  const char* name;
  OptionKind kind;
  Option option;
};
// Names are compared whole and with case, so "--bios=x" matches no row and is dropped as an
// unknown option.
constexpr OptionRow kOptions[] = {
    {"--bios", OptionKind::Joined, Option::Bios},
    {"--game", OptionKind::Joined, Option::Game},
    {"--disc", OptionKind::Joined, Option::Disc},
    {"--debug-port", OptionKind::OneWord, Option::DebugPort},
    {"--memcard-dir", OptionKind::Joined, Option::MemcardDir},
    {"--renderer", OptionKind::OneWord, Option::Renderer},
    {"--window-title", OptionKind::OneWord, Option::WindowTitle},
    {"--launcher", OptionKind::NoValue, Option::Launcher},
    {"--no-launcher", OptionKind::NoValue, Option::NoLauncher},
    {"--headless", OptionKind::NoValue, Option::Headless},
    {"--netplay", OptionKind::NoValue, Option::Netplay},
    {"--net-slot", OptionKind::OneWord, Option::NetSlot},
    {"--net-input-player", OptionKind::OneWord, Option::NetInputPlayer},
    {"--net-bind", OptionKind::OneWord, Option::NetBind},
    {"--net-peer", OptionKind::OneWord, Option::NetPeer},
    {"--net-delay", OptionKind::OneWord, Option::NetDelay},
    {"--net-session-id", OptionKind::OneWord, Option::NetSessionId},
};

}  // namespace

// Only the first character counts: unset, empty, "0" and "01" are off, while "no" is on.
bool env_switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] && v[0] != '0';
}

// The link itself is examined, not its target, so a dangling symbolic link still counts as
// existing. An error counts as missing.
bool path_exists_any(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

// Only an empty bind address refuses netplay. The input player and the slot count are corrected in
// place instead.
bool netplay_block_ready(PsxNetplayConfig& np, const PortSettings& ports) {
  if (!np.bind[0]) {
    std::fprintf(stderr, "tarvel: netplay refused — empty bind (bind='%s' peer='%s' session=%u)\n", np.bind, np.peer,
                 np.session_id);
    return false;
  }
  // The first of the host's own two ports that has a device feeds the seat.
  if (np.input_player != 0 && np.input_player != 1)
    np.input_player = ports.device[0] == "none" && ports.device[1] != "none" ? 1 : 0;
  if (np.slots > 2) np.slots = 2;
  return true;
}

// The longest run of words that names an existing path wins. For "--disc My Games/a.cue" the word
// "My" need not exist, as "My Games/a.cue" is tested next. A word must follow the option, which
// the parser checks, and the index ends on the last word used.
std::string join_option_value(int argc, char** argv, int* index, const ExistsFn& exists,
                              std::vector<std::string>& store) {
  const int i = *index;
  std::string candidate = argv[i + 1];
  std::string best;
  int last = -1;
  if (exists(candidate)) {
    best = candidate;
    last = i + 1;
  }
  for (int j = i + 2; j < argc; j++) {
    // Only two dashes end the value, so a path such as "Game - Disc 1.cue" is still put together
    // from its words.
    if (starts_with_dashes(argv[j])) break;
    if (!candidate.empty()) candidate += ' ';
    candidate += argv[j];
    if (exists(candidate)) {
      best = candidate;
      last = j;
    }
  }
  // When nothing exists only the first word is taken, and the words after it go back to the main
  // loop as ordinary arguments.
  if (last < 0) {
    best = argv[i + 1];
    last = i + 1;
  }
  *index = last;
  store.push_back(std::move(best));
  return store.back();
}

void parse_command_line(int argc, char** argv, const ExistsFn& exists, std::vector<std::string>& store,
                        StartupValues& v) {
  // A joined option uses at least two words and stores one string, so a store that starts empty
  // does not reallocate during the parse.
  store.reserve((size_t)argc);
  for (int i = 1; i < argc; i++) {
    const char* word = argv[i];
    const OptionRow* row = nullptr;
    for (const OptionRow& r : kOptions) {
      if (std::strcmp(word, r.name) != 0) continue;
      // An option that needs a value but stands last is not that option.
      if (r.kind != OptionKind::NoValue && i + 1 >= argc) break;
      row = &r;
      break;
    }
    if (!row) {
      if (word[0] == '-') continue;  // unknown options are ignored silently
      // The first bare word names the BIOS unless --bios came earlier. A later --bios still
      // replaces it, while further bare words only print a notice.
      if (!v.bios_word_taken) {
        v.bios_path = word;
        v.bios_given = v.bios_word_taken = true;
      } else {
        std::fprintf(stderr, "tarvel: ignoring unexpected positional argument after BIOS selection: %s\n", word);
      }
      continue;
    }
    std::string value;
    if (row->kind == OptionKind::Joined) {
      value = join_option_value(argc, argv, &i, exists, store);
    } else if (row->kind == OptionKind::OneWord) {
      // The table search has already made sure that a word follows, so this stays inside argv.
      value = argv[++i];
    }
    PsxNetplayConfig& np = v.netplay;
    switch (row->option) {
      case Option::Bios:
        v.bios_path = value;
        v.bios_given = v.bios_word_taken = true;
        break;
      case Option::Game: v.game_path = value; break;
      case Option::Disc: v.disc_path = value; break;
      case Option::DebugPort: break;  // accepted; no debug server is started from here
      case Option::MemcardDir: v.memcard_dir = value; break;
      case Option::Renderer:
        // An unknown renderer name leaves the request as it was.
        if (value == "software") v.renderer_request = 0;
        else if (value == "opengl") v.renderer_request = 1;
        else if (value == "vulkan") v.renderer_request = 2;
        break;
      case Option::WindowTitle: v.window_title = value; break;
      case Option::Launcher: v.force_launcher = true; break;
      case Option::NoLauncher: v.skip_launcher = true; break;
      // Headless also skips the launcher.
      case Option::Headless: v.headless = v.skip_launcher = true; break;
      case Option::Netplay: np.enabled = 1; break;
      // Each netplay option that carries a value switches netplay on by itself, so --netplay is
      // not needed beside it.
      case Option::NetSlot: np.enabled = 1; np.local_slot = leading_int(value.c_str()); break;
      case Option::NetInputPlayer: np.enabled = 1; np.input_player = leading_int(value.c_str()); break;
      case Option::NetBind: np.enabled = 1; copy_address(np.bind, value.c_str()); break;
      case Option::NetPeer: np.enabled = 1; copy_address(np.peer, value.c_str()); break;
      case Option::NetDelay: np.enabled = 1; np.input_delay = leading_int(value.c_str()); break;
      case Option::NetSessionId: np.enabled = 1; np.session_id = leading_uint(value.c_str()); break;
    }
  }
}

}  // namespace vor_host
