/* The bindings files the launcher writes and the game reads, one reader and
 * one writer each, shared by the launcher's stores and the session's
 * readers: keybinds.ini (keyboard keys per pad input, five players),
 * input.ini (gamepad sources per pad input, per-device maps) and the KeyMap
 * section of config.ini (hotkeys). Files are read whole under the outside-file
 * rule and replaced through a temporary file and a rename.
 *
 * The C part (console spec, device map, the INI key writer) compiles as C and
 * as C++; the C++ part below is for launcher/ and host/. */
#ifndef VOR_LAUNCHER_BINDS_FILES_H
#define VOR_LAUNCHER_BINDS_FILES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RUI_PAD_MAX_INPUTS 24
#define RUI_PAD_MAX_MAPS 16
#define RUI_PAD_SOURCE_CHARS 48 /* 47 characters and the terminator */

/* A console's pad inputs as the gamepad store sees them. */
typedef struct RuiPadSpec {
  const char* const* key_names; /* file key of each pad input */
  const char* const* defaults;  /* default source text of each pad input */
  int32_t count;                /* pad inputs, at most 24 are used */
  int32_t cardinal_count;       /* the first inputs that are D-pad directions */
  int32_t default_deadzone;     /* percent given to a new device map */
  int32_t key_width;            /* key column of the written file; 0 or less: the longest key, at least 11 */
  const char* seed;             /* written at the top of a file that has nothing else to keep */
  const char* const* legacy_probes; /* null-terminated line prefixes that mark a current file */
} RuiPadSpec;

/* One remembered gamepad: a [mapping.<guid>] section. */
typedef struct RuiPadMap {
  char guid[40];
  char name[64];
  int32_t name_custom;
  int32_t deadzone; /* percent, 0 to 100 */
  char binds[RUI_PAD_MAX_INPUTS][RUI_PAD_SOURCE_CHARS];
  int32_t in_use;
} RuiPadMap;

/* The PlayStation pad: the 24 inputs of keybinds.ini with their gamepad sources. */
extern const RuiPadSpec kPsxPadSpec;

/* The whole file in a new zero-terminated buffer the caller frees, or null
 * with length 0 when it cannot be read (missing, not a regular file, larger
 * than the bindings-file bound). */
char* read_whole(const char* path, size_t* out_length);

/* Sets key = value in [section] of an INI file, keeping every other line;
 * 1 when the file was written, 0 when it was left as it was. */
int launcher_ini_kv_write(const char* path, const char* section, const char* key, const char* value);

#ifdef __cplusplus
}

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vor_binds {

// A bindings file larger than this is not read (the launcher writes a few KB).
constexpr uint64_t kMaxFileBytes = 1u << 20;

// Reads path whole under the outside-file rule; the platform status.
int read_file(const char* path, std::string& text);
// Replaces path with text (temporary file, flush, rename). A path that exists
// but could not be read (status from read_file) is not replaced, so nothing
// it holds is lost. false with the reason in err.
bool write_file(const char* path, const std::string& text, int read_status, std::string& err);

// ---- Key binding values -------------------------------------------------------
// 0 unbound, 1 to 511 an SDL scancode, 513 to 517 mouse buttons 1 to 5.
constexpr int32_t kMouseFirst = 513, kMouseLast = 517;

// The value of a key text: SDL's scancode names, then the aliases (enter,
// space, lshift, mouse1, lmb, mouse left, comma, scancode N, ...); 0 when
// nothing knows it.
int32_t key_value_from_name(std::string_view name);
// The text the writer puts in the file; it reads back as the same value
// (names SDL gives twice, or with a comma, or not at all get a form of
// their own). "None" for 0 and values outside the ranges.
std::string key_value_to_name(int32_t value);
// The label shown for a value: "(unbound)", "Mouse1".."Mouse5" or SDL's name.
std::string key_value_label(int32_t value);

// ---- keybinds.ini ---------------------------------------------------------------
constexpr int kKeyPlayers = 5, kKeyActions = 24;

// Actions in the launcher's index order: up down left right triangle circle
// cross square l1 l2 r1 r2 l3 r3 start select, then ls_ and rs_ directions.
const char* keybinds_action_key(int action);
// The action of a lower-case file key, or -1.
int keybinds_action_index(std::string_view key);
int32_t keybinds_default_key(int action);

struct KeybindsTable {
  int32_t primary[kKeyPlayers][kKeyActions];
  int32_t secondary[kKeyPlayers][kKeyActions];
};
// Default primary keys, no secondary keys.
void keybinds_set_defaults(KeybindsTable& table);
void keybinds_default_row(int32_t row[kKeyActions]);

// Reads the text over table: a line for an action replaces both its keys,
// actions without a line keep their values. Returns the lines that assigned a
// face button, l1, r1 or a stick direction in a player section.
int keybinds_parse(std::string_view text, KeybindsTable& table);
// Players whose 24 primary keys are all unbound get the default primary keys.
void keybinds_fill_empty_players(KeybindsTable& table);
// The file: header, then [player1]..[player5] with one line per action in
// order (24 action indices; null: index order).
std::string keybinds_compose(const KeybindsTable& table, const char* header, const int* order);

// ---- input.ini --------------------------------------------------------------------
// One line of input.ini as its readers see it. Comments ("#" or ";" at the
// start or after a value) and blanks are gone; section names are lower-case
// and at most 95 characters. Display names ([gamepads], name =) keep "#" and
// ";" since they are free text.
struct InputIniItem {
  bool section;       // a "[name]" line; else a key = value line
  std::string name;   // the section this line is in (or opens)
  std::string key;    // as written
  std::string value;
};
std::vector<InputIniItem> input_ini_scan(std::string_view text);
// Any line begins (after blanks) with one of the console's legacy probes.
bool input_ini_has_probe(std::string_view text, const RuiPadSpec& spec);
// The store's reading of one source: the first of a list, trimmed, lower-case,
// at most 47 characters (trimmed again after the cut), "none" and
// "disabled" empty.
std::string input_ini_first_source(std::string_view value);
// The whole file: the existing file's lines outside the owned sections (else
// the seed), [gamepads] with the named devices, [mapping] and the device maps.
std::string input_ini_compose(const RuiPadSpec& spec, std::string_view existing,
                              const char (*default_map)[RUI_PAD_SOURCE_CHARS], const RuiPadMap* maps, int map_count);
// The file a missing input.ini gets: the seed, then [mapping] with the defaults.
std::string input_ini_default_file(const RuiPadSpec& spec);
// The GUID a device section's name or a [gamepads] key gives: lower-case, cut
// to 39 characters, trimmed; empty when the writer could not write it back
// (it holds "]" or "=", or begins with "#", ";" or "[").
std::string input_ini_device_guid(std::string_view text);
// The index of a lower-case pad-input key among the console's keys, or -1.
int input_ini_key_index(const RuiPadSpec& spec, std::string_view key);

// The gamepad store's maps: the default map ([mapping]) and the device maps
// ([mapping.<guid>], named in [gamepads]); an empty source is unbound.
struct PadMaps {
  char default_map[RUI_PAD_MAX_INPUTS][RUI_PAD_SOURCE_CHARS];
  RuiPadMap maps[RUI_PAD_MAX_MAPS];
};
// The console's default sources and no device maps.
void pad_maps_reset(const RuiPadSpec& spec, PadMaps& maps);
RuiPadMap* pad_maps_find(PadMaps& maps, std::string_view guid);
// The device map of guid, added when missing: the console's defaults with the
// default map's sources laid over them. null when all 16 are in use.
RuiPadMap* pad_maps_find_or_add(const RuiPadSpec& spec, PadMaps& maps, std::string_view guid);
// The store's reading of input.ini: maps reset, the text read over them,
// then a D-pad direction that carries another direction's default, while
// that one still has its own, gets its own back. true when that healing
// changed a map.
bool input_ini_read(const RuiPadSpec& spec, std::string_view text, PadMaps& maps);
// input_ini_compose of the store's maps.
std::string input_ini_compose(const RuiPadSpec& spec, std::string_view existing, const PadMaps& maps);

// ---- config.ini ---------------------------------------------------------------------
// The key = value lines of every [section] (the name compared ignoring
// case), in file order; comment lines skipped, the key without trailing
// blanks, the value without leading and trailing blanks.
std::vector<std::pair<std::string, std::string>> ini_section_entries(std::string_view text, std::string_view section);
// The key = value lines of the [KeyMap] section, in file order (an inline
// "#" comment removed from the value).
std::vector<std::pair<std::string, std::string>> keymap_entries(std::string_view text);
// The INI text with key = value set in [section] (see launcher_ini_kv_write).
std::string ini_kv_rewrite(std::string_view text, const char* section, const char* key, const char* value);

// ---- Text helpers ---------------------------------------------------------------------
std::string trim(std::string_view s);
std::string lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// Lines split at "\n", each without a trailing "\r"; no extra line after a final newline.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vor_binds
#endif

#endif
