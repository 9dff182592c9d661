// The N64 profile's bindings store over input.cfg: two devices (the
// keyboard and one controller shared by every gamepad), 18 inputs, two
// slots each, every slot a kind and a value. Lines are
// <dev>.<INPUT>.<idx>=<field> with no blanks; anything else is skipped.
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "launcher/binds_files.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/other_binds_internal.h"
#include "platform/file.h"

namespace {

// Keeps all bindings in s_n64, loaded at the first use, and saves by composing the whole file
// anew. Loading starts from the default tables, and read_line overrides one slot for each line it
// understands. Each set or device reset changes memory and calls save, which replaces the file
// with the output of compose, so comments and unknown lines in the old file do not survive. The
// reader and compose rely on each other: a slot without a line keeps its default, and a primary's
// line must come before its secondary's.
constexpr int kDevices = 2, kInputs = RUI_N64_INPUTS, kSlots = 2;

// kind is an index into kKindWord, and value is the scancode, button or axis number that goes with
// it.
struct Bind {
  int32_t kind;
  int32_t value;
};
// The value -1 keeps an empty slot apart from real number 0, such as button 0.
constexpr Bind kNone = {0, -1};

constexpr const char* kDeviceName[kDevices] = {"kb", "pad"};
// The position in this list is the input number of the public calls and the row in both default
// tables, so a reordering must be made in all of them.
constexpr const char* kN64InputKey[kInputs] = {
    "A",     "B",       "Z",       "START",     "DPAD_UP",  "DPAD_DOWN",   "DPAD_LEFT", "DPAD_RIGHT", "L",
    "R",     "C_UP",    "C_DOWN",  "C_LEFT",    "C_RIGHT",  "STICK_UP",    "STICK_DOWN", "STICK_LEFT", "STICK_RIGHT",
};
// File words of kinds 1 to 7.
constexpr const char* kKindWord[8] = {"none", "key", "button", "axis+", "axis-", "joybtn", "joyaxis+", "joyaxis-"};

// These four build the table entries below; their first numbers are the positions of "key",
// "button", "axis+" and "axis-" in kKindWord.
constexpr Bind key(int32_t sc) { return {1, sc}; }
constexpr Bind button(int32_t b) { return {2, b}; }
constexpr Bind axis_pos(int32_t a) { return {3, a}; }
constexpr Bind axis_neg(int32_t a) { return {4, a}; }

// One row for each input, with the primary in column 0 and the secondary in column 1. Row 2, "Z",
// has two keys: 225 and then 44.
constexpr Bind kN64DefaultsKb[kInputs][kSlots] = {
    {key(27), kNone},  {key(29), kNone},  {key(225), key(44)}, {key(40), key(88)}, {key(82), kNone},
    {key(81), kNone},  {key(80), kNone},  {key(79), kNone},    {key(20), kNone},   {key(8), kNone},
    {key(12), kNone},  {key(14), kNone},  {key(13), kNone},    {key(15), kNone},   {key(26), kNone},
    {key(22), kNone},  {key(4), kNone},   {key(7), kNone},
};
constexpr Bind kN64DefaultsPad[kInputs][kSlots] = {
    {button(0), kNone},    {button(1), kNone},    {axis_pos(4), axis_pos(5)}, {button(6), kNone},
    {button(11), kNone},   {button(12), kNone},   {button(13), kNone},        {button(14), kNone},
    {button(9), kNone},    {button(10), kNone},   {axis_neg(3), kNone},       {axis_pos(3), kNone},
    {axis_neg(2), kNone},  {axis_pos(2), kNone},  {axis_neg(1), kNone},       {axis_pos(1), kNone},
    {axis_neg(0), kNone},  {axis_pos(0), kNone},
};

constexpr const char kHeader[] =
    "# Tarvel input bindings - managed by the launcher's\n"
    "# per-controller rebinding menu. Format: <dev>.<input>.<idx>=<field>\n"
    "#   dev:   kb (keyboard) | pad (controller, shared by all gamepads)\n"
    "#   field: key:<scancode> | button:<n> | axis+:<n> | axis-:<n> | none\n";

struct N64State {
  Bind binds[kDevices][kInputs][kSlots];
  bool loaded = false;
};
N64State s_n64;

const char* path_or_default(const char* path) { return path && path[0] ? path : "input.cfg"; }

bool in_range(int device, int input, int slot) {
  return device >= 0 && device < kDevices && input >= 0 && input < kInputs && slot >= 0 && slot < kSlots;
}

// The reference points into a constant table and stays valid. Device 0 takes the keyboard table,
// and every other number takes the pad table.
const Bind& default_bind(int device, int input, int slot) {
  return (device == 0 ? kN64DefaultsKb : kN64DefaultsPad)[input][slot];
}

void set_defaults(int device) {
  for (int i = 0; i < kInputs; i++)
    for (int s = 0; s < kSlots; s++) s_n64.binds[device][i][s] = default_bind(device, i, s);
}

// Exact comparison with regard to case; -1 when the name is not in the list.
int index_of(std::string_view name, const char* const* names, int count) {
  for (int i = 0; i < count; i++)
    if (name == names[i]) return i;
  return -1;
}

// A whole decimal number, with an optional minus sign.
bool parse_decimal(std::string_view s, int32_t& out) {
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  // Ten digits are enough for every 32-bit value and keep the sum below well inside 64 bits.
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  v = negative ? -v : v;
  // Checked after the sign is applied, so "-2147483648" passes and "2147483648" is refused.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = (int32_t)v;
  return true;
}

// "none" or <word>:<decimal>.
bool parse_field(std::string_view field, Bind& out) {
  if (field == "none") {
    out = kNone;
    return true;
  }
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const int kind = index_of(field.substr(0, colon), kKindWord, 8);
  int32_t value = 0;
  // Below 1 covers both an unknown word (-1) and "none" followed by a colon (0). out is written
  // only after the number has parsed too.
  if (kind < 1 || !parse_decimal(field.substr(colon + 1), value)) return false;
  out = {kind, value};
  return true;
}

// "kb.DPAD_UP.0=key:82" becomes device 0, input 4, slot 0 and the bind {1, 82}. A line that fails
// at any step changes nothing.
void read_line(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view name = line.substr(0, eq);
  // The input is what lies between the first and the last dot, so a name needs at least two dots.
  // Any further dot stays inside the input name, which then matches nothing.
  const size_t first = name.find('.'), last = name.rfind('.');
  if (first == std::string_view::npos || first == last) return;
  const int device = index_of(name.substr(0, first), kDeviceName, kDevices);
  const int input = index_of(name.substr(first + 1, last - first - 1), kN64InputKey, kInputs);
  const std::string_view idx = name.substr(last + 1);
  const int slot = idx == "0" ? 0 : idx == "1" ? 1 : -1;
  Bind bind;
  if (device < 0 || input < 0 || slot < 0 || !parse_field(line.substr(eq + 1), bind)) return;
  s_n64.binds[device][input][slot] = bind;
  // Also drops a default secondary: "pad.Z.0=button:4" alone removes the default axis 5 from slot
  // 1. A line for slot 1 therefore takes effect only after the one for slot 0.
  if (slot == 0) s_n64.binds[device][input][1] = kNone;  // a secondary must follow its primary
}

std::string compose() {
  std::string out = kHeader;
  char line[96];
  // Slot is the innermost loop, which puts each primary right before its secondary, as read_line
  // needs.
  for (int d = 0; d < kDevices; d++)
    for (int i = 0; i < kInputs; i++)
      for (int s = 0; s < kSlots; s++) {
        const Bind& b = s_n64.binds[d][i][s];
        std::string field;
        if (b.kind == 0) {
          // A cleared slot whose default is bound says so, else the default
          // would come back at the next load.
          if (default_bind(d, i, s).kind == 0) continue;
          field = "none";
        } else if (b.kind >= 1 && b.kind <= 7) {
          // "axis+" with value 4 becomes "axis+:4", the form that parse_field splits at the colon.
          field = std::string(kKindWord[b.kind]) + ":" + std::to_string(b.value);
        } else {
          field = "none";
        }
        // The longest line, "pad.STICK_RIGHT.1=joyaxis+:-2147483648" with its newline, takes 39
        // characters, so 96 leaves ample room.
        std::snprintf(line, sizeof line, "%s.%s.%d=%s\n", kDeviceName[d], kN64InputKey[i], s, field.c_str());
        out += line;
      }
  return out;
}

void save(const char* path) { vor_other_binds::replace_file(path_or_default(path), compose()); }

void ensure_loaded(const char* path) {
  if (!s_n64.loaded) rui_n64_binds_init(path);
}

}  // namespace

namespace vor_other_binds {
// With loaded false again, the next call rebuilds the state from the defaults and the file.
void n64_reset() { s_n64 = N64State{}; }
}  // namespace vor_other_binds

extern "C" {

void rui_n64_binds_init(const char* path) {
  // Both devices get their defaults before the file is read, because a slot that no line mentions
  // must keep its default.
  set_defaults(0);
  set_defaults(1);
  s_n64.loaded = true;
  std::string text;
  if (vor_binds::read_file(path_or_default(path), text) != PLAT_FILE_OK) return;
  for (std::string_view line : vor_binds::split_lines(text)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // Only a "#" in the very first column marks a comment. An indented one goes to read_line,
    // which accepts it only if it has the full form of a binding.
    if (line.empty() || line[0] == '#') continue;
    read_line(line);
  }
}

void rui_n64_binds_get(const char* path, int device, int input, int slot, int32_t* kind, int32_t* value) {
  ensure_loaded(path);
  // Out of range reads as an empty slot: kind 0 and value -1.
  const Bind b = in_range(device, input, slot) ? s_n64.binds[device][input][slot] : kNone;
  if (kind) *kind = b.kind;
  if (value) *value = b.value;
}

void rui_n64_binds_set(const char* path, int device, int input, int slot, int32_t kind, int32_t value) {
  ensure_loaded(path);
  if (!in_range(device, input, slot)) return;
  // Only this slot changes; unlike a file line, setting a primary leaves the secondary in place.
  // The kind is stored as given, and compose writes one outside 1 to 7 as "none" or leaves it out.
  s_n64.binds[device][input][slot] = {kind, value};
  save(path);
}

void rui_n64_binds_reset_device(const char* path, int device) {
  ensure_loaded(path);
  if (device < 0 || device >= kDevices) return;
  set_defaults(device);
  save(path);
}

// snprintf cuts a long label to capacity and still ends it with a zero, so a small buffer yields a
// shortened name.
void rui_n64_binds_label(int32_t kind, int32_t value, char* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return;
  // The order is SDL's numbering of gamepad buttons, and the two axis tables follow its numbering
  // of gamepad axes.
  static constexpr const char* kButtons[15] = {"A",  "B",  "X",  "Y",        "Back",       "Guide",      "Start",
                                               "L3", "R3", "LB", "RB",       "D-Pad Up",   "D-Pad Down", "D-Pad Left",
                                               "D-Pad Right"};
  static constexpr const char* kAxisPos[6] = {"L-Stick Right", "L-Stick Down", "R-Stick Right",
                                              "R-Stick Down",  "LT",           "RT"};
  // The triggers carry the same label in both directions.
  static constexpr const char* kAxisNeg[6] = {"L-Stick Left", "L-Stick Up", "R-Stick Left", "R-Stick Up", "LT", "RT"};
  // Guards the index into the two six-entry axis tables; other axis numbers get a general label.
  const bool small = value >= 0 && value < 6;
  switch (kind) {
    case 1: {
      // The range is checked before the cast to SDL's enumeration. A key without a name falls
      // through to its number, as in "Key 200".
      const char* name = value > 0 && value < SDL_SCANCODE_COUNT ? SDL_GetScancodeName((SDL_Scancode)value) : "";
      if (name && name[0])
        std::snprintf(buffer, capacity, "%s", name);
      else
        std::snprintf(buffer, capacity, "Key %d", (int)value);
      return;
    }
    case 2: std::snprintf(buffer, capacity, "%s", value >= 0 && value < 15 ? kButtons[value] : "Button"); return;
    case 3: std::snprintf(buffer, capacity, "%s", small ? kAxisPos[value] : "Axis+"); return;
    case 4: std::snprintf(buffer, capacity, "%s", small ? kAxisNeg[value] : "Axis-"); return;
    case 5: std::snprintf(buffer, capacity, "Btn %d", (int)value); return;
    case 6: std::snprintf(buffer, capacity, "Axis %d+", (int)value); return;
    case 7: std::snprintf(buffer, capacity, "Axis %d-", (int)value); return;
    // Kind 0 and unknown kinds share this label; the escaped bytes make it independent of the
    // source file's encoding.
    default: std::snprintf(buffer, capacity, "\xE2\x80\x94"); return;
  }
}

}  // extern "C"
