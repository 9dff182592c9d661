// The SNES RuiPadSpec of the console-neutral gamepad store (input.ini),
// its forwarding wrappers, the views' row order and the translation of older
// source names. The SNES profile itself keeps its gamepad order in
// config.ini (the bindings layer), so nothing calls these in the library.
#include <cstring>
#include <string>

#include "launcher/binds_files.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_other_binds.h"

namespace {

// Names of the inputs in store order; kSnesPadDefaults and the values of kUiToStore use the same
// index, so the three must change together.
constexpr const char* kSnesPadKeyName[12] = {"up", "down", "left", "right", "select", "start",
                                             "a",  "b",    "x",    "y",     "l",      "r"};
// SDL names follow the positions on an Xbox-style pad, so the letters cross over: the SNES A
// button, on the right, defaults to SDL's "b", and X, at the top, to "y".
constexpr const char* kSnesPadDefaults[12] = {"dpup", "dpdown", "dpleft", "dpright", "back",         "start",
                                              "b",    "a",      "y",      "x",       "leftshoulder", "rightshoulder"};
constexpr const char kSnesSeed[] =
    "; Tarvel input mapping. A SNES button is active when any listed\n"
    "; source is pressed. Per-device overrides live in [mapping.<guid>],\n"
    "; keyed by SDL joystick GUID so each controller keeps its own layout.\n"
    "; [gamepads] lists previously used pads (guid = display name).\n"
    "\n";

// kUiToStore: the views' rows up down left right a b x y l r start select.
constexpr int kUiToStore[12] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4};

// Pairs an older source name with the SDL gamepad name that replaces it. old_name must be lower
// case, because the lookup lowers its input before comparing.
struct Legacy {
  const char* old_name;
  const char* token;
};
// Several old names may lead to one token, as l1 and lb both give leftshoulder. Names that did not
// change are listed too, since a name absent from the table counts as unknown.
constexpr Legacy kLegacyToken[] = {
    {"dpadup", "dpup"},          {"dpaddown", "dpdown"},        {"dpadleft", "dpleft"},   {"dpadright", "dpright"},
    {"a", "a"},                  {"b", "b"},                    {"x", "x"},               {"y", "y"},
    {"back", "back"},            {"start", "start"},            {"guide", "guide"},       {"l1", "leftshoulder"},
    {"lb", "leftshoulder"},      {"r1", "rightshoulder"},       {"rb", "rightshoulder"},  {"l2", "lefttrigger"},
    {"r2", "righttrigger"},      {"l3", "leftstick"},           {"r3", "rightstick"},
};

}  // namespace

extern "C" {

// The store finds its entry by this object's address, so the wrappers below must pass this very
// object; a copy with equal contents would claim a second entry.
const RuiPadSpec kSnesPadSpec = {kSnesPadKeyName, kSnesPadDefaults, 12, 4, 10, 0, kSnesSeed, nullptr};

void rui_snes_pad_binds_init(const char* path) { rui_pad_binds_init(&kSnesPadSpec, path); }
void rui_snes_pad_binds_label(const char* path, const char* guid, int input, char* out, size_t capacity) {
  rui_pad_binds_label(&kSnesPadSpec, path, guid, input, out, capacity);
}
void rui_snes_pad_binds_set(const char* path, const char* guid, int input, int kind, int sdl_index, int direction) {
  rui_pad_binds_set(&kSnesPadSpec, path, guid, input, kind, sdl_index, direction);
}
void rui_snes_pad_binds_reset(const char* path, const char* guid) { rui_pad_binds_reset(&kSnesPadSpec, path, guid); }
void rui_snes_pad_binds_remember(const char* path, const char* guid, const char* name, int deadzone) {
  rui_pad_binds_remember(&kSnesPadSpec, path, guid, name, deadzone);
}
void rui_snes_pad_binds_save_profile(const char* path, const char* guid, const char* name, int custom,
                                     int deadzone) {
  rui_pad_binds_save_profile(&kSnesPadSpec, path, guid, name, custom, deadzone);
}
void rui_snes_pad_binds_rename(const char* path, const char* guid, const char* name) {
  rui_pad_binds_rename(&kSnesPadSpec, path, guid, name);
}
void rui_snes_pad_binds_delete(const char* path, const char* guid) { rui_pad_binds_delete(&kSnesPadSpec, path, guid); }
int rui_snes_pad_binds_known_count(const char* path) { return rui_pad_binds_known_count(&kSnesPadSpec, path); }
int rui_snes_pad_binds_known_at(const char* path, int position, char* guid_out, size_t guid_capacity,
                                char* name_out, size_t name_capacity) {
  return rui_pad_binds_known_at(&kSnesPadSpec, path, position, guid_out, guid_capacity, name_out, name_capacity);
}
void rui_snes_pad_binds_name(const char* path, const char* guid, char* out, size_t capacity) {
  rui_pad_binds_name(&kSnesPadSpec, path, guid, out, capacity);
}
int rui_snes_pad_binds_name_is_custom(const char* path, const char* guid) {
  return rui_pad_binds_name_is_custom(&kSnesPadSpec, path, guid);
}
int rui_snes_pad_binds_deadzone(const char* path, const char* guid) {
  return rui_pad_binds_deadzone(&kSnesPadSpec, path, guid);
}

// Row 4 is the A button and gives store index 6; row 10, start, gives 5. A row outside 0 to 11
// gives -1, which rui_pad_binds_set ignores and rui_pad_binds_label shows as "(unbound)".
int rui_snes_pad_binds_index_from_ui(int row) { return row >= 0 && row < 12 ? kUiToStore[row] : -1; }

// Returns a string literal, which the caller must not free, or null for an unknown name. "LB" is
// lowered to "lb" and gives "leftshoulder".
const char* rui_snes_pad_binds_legacy_token(const char* name) {
  // The length limit rejects no known name, as the longest in the table has nine characters; it
  // bounds the text that gets lowered.
  if (!name || !name[0] || std::strlen(name) >= 24) return nullptr;
  const std::string lowered = vor_binds::lower(name);
  for (const Legacy& l : kLegacyToken)
    if (lowered == l.old_name) return l.token;
  return nullptr;
}

}  // extern "C"
