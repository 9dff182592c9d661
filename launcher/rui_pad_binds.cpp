// The launcher's gamepad store over input.ini, console-neutral: one store per
// console spec holding the default map ([mapping]) and up to 16 device maps
// keyed by SDL joystick GUID ([mapping.<guid>], named in [gamepads]), loaded
// when first used or when the path changes, healed (a D-pad direction
// duplicated onto another) and written through after every change. The
// PlayStation wrappers pass kPsxPadSpec. Launcher main thread only.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/binds_files.h"
#include "launcher/launcher_binds.h"
#include "platform/file.h"

namespace {

// One console's bindings in memory, found by the address of its spec rather than by its contents,
// so callers must keep passing the same object. A call with another path makes store_for read that
// file into the same entry, replacing the maps.
struct RuiPadStore {
  const RuiPadSpec* spec;  // null: a free entry
  vor_binds::PadMaps pad;
  int32_t loaded;
  char path[1024];
};
RuiPadStore s_stores[RUI_PAD_MAX_STORES];

template <size_t N>
void copy(char (&dst)[N], std::string_view src) {
  const size_t n = std::min(src.size(), N - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// A null pointer or zero capacity means no text is written; without that check capacity - 1 would
// wrap around to a huge count.
void copy_out(char* out, size_t capacity, std::string_view src) {
  if (!out || capacity == 0) return;
  const size_t n = std::min(src.size(), capacity - 1);
  std::memcpy(out, src.data(), n);
  out[n] = '\0';
}

bool empty(const char* s) { return !s || !s[0]; }
int inputs(const RuiPadSpec* spec) { return std::clamp(spec->count, 0, RUI_PAD_MAX_INPUTS); }
const char* path_or_default(const char* path) { return empty(path) ? "input.ini" : path; }

RuiPadMap* find_map(RuiPadStore& st, std::string_view guid) { return vor_binds::pad_maps_find(st.pad, guid); }
RuiPadMap* find_or_alloc(RuiPadStore& st, std::string_view guid) {
  return vor_binds::pad_maps_find_or_add(*st.spec, st.pad, guid);
}

// Reads the file again just before composing, so the new text is built from what is on disk now,
// not from what load saw earlier. A failed write is reported on stderr and the change stays in
// memory.
void write_ini(RuiPadStore& st) {
  const char* path = path_or_default(st.path);
  std::string existing;
  const int status = vor_binds::read_file(path, existing);
  const std::string text = vor_binds::input_ini_compose(*st.spec, existing, st.pad);
  std::string err;
  if (!vor_binds::write_file(path, text, status, err))
    std::fprintf(stderr, "launcher: cannot write %s: %s\n", path, err.c_str());
}

void load(RuiPadStore& st, const char* path) {
  copy(st.path, path_or_default(path));
  std::string text;
  const int status = vor_binds::read_file(st.path, text);
  if (status != PLAT_FILE_OK) text.clear();
  const bool healed = vor_binds::input_ini_read(*st.spec, text, st.pad);
  // The file is written back at load time in three cases: it did not exist, reading it repaired
  // something, or its text does not satisfy the probe for this spec. Otherwise loading leaves the
  // file alone.
  if (status == PLAT_FILE_MISSING || healed || !vor_binds::input_ini_has_probe(text, *st.spec)) write_ini(st);
  st.loaded = 1;
}

// The console's store (claimed when new), loaded from the path.
RuiPadStore* store_for(const RuiPadSpec* spec, const char* path, bool reload = false) {
  if (!spec) return nullptr;
  RuiPadStore* st = nullptr;
  for (RuiPadStore& s : s_stores)
    if (s.spec == spec) st = &s;
  if (!st) {
    for (RuiPadStore& s : s_stores) {
      if (s.spec) continue;
      std::memset(&s, 0, sizeof s);
      s.spec = spec;
      st = &s;
      break;
    }
  }
  if (!st) {
    std::fprintf(stderr, "[pad_binds] no free store for spec %p \xE2\x80\x94 raise RUI_PAD_MAX_STORES\n",
                 (const void*)spec);
    return nullptr;
  }
  if (reload) st->loaded = 0;
  const char* p = path_or_default(path);
  // With the same path and no reload request the maps in memory are used as they are, so edits
  // made to the file by others meanwhile are not seen here.
  if (!st->loaded || std::strcmp(st->path, p) != 0) load(*st, p);
  return st;
}

// The map a change works on: created when missing; null for an empty GUID
// or a full table.
RuiPadMap* change_target(RuiPadStore*& st, const RuiPadSpec* spec, const char* path, const char* guid) {
  // A non-null map implies a non-null store and spec, which is why the callers check the map alone
  // before using either.
  st = store_for(spec, path);
  if (!st || empty(guid)) return nullptr;
  return find_or_alloc(*st, guid);
}

bool proper_name(const char* name) { return !empty(name) && std::strcmp(name, "Gamepad") != 0; }

}  // namespace

extern "C" {

void rui_pad_binds_init(const RuiPadSpec* spec, const char* path) { store_for(spec, path, true); }

// Updates what is known of a device without overriding the user: a name marked custom is kept
// unless it is blank, and a negative deadzone leaves the stored one as it is. Values above 100 are
// stored as 100.
void rui_pad_binds_remember(const RuiPadSpec* spec, const char* path, const char* guid, const char* name,
                            int deadzone) {
  RuiPadStore* st;
  RuiPadMap* m = change_target(st, spec, path, guid);
  if (!m) return;
  if (proper_name(name) && (!m->name_custom || !m->name[0])) copy(m->name, name);
  if (deadzone >= 0) m->deadzone = std::min(deadzone, 100);
  write_ini(*st);
}

// Unlike remember, this replaces a custom name too and sets the custom flag from the argument. A
// negative deadzone selects the spec's default here, while 130 gives 100. An empty name keeps the
// old text.
void rui_pad_binds_save_profile(const RuiPadSpec* spec, const char* path, const char* guid, const char* name,
                                int custom, int deadzone) {
  RuiPadStore* st;
  RuiPadMap* m = change_target(st, spec, path, guid);
  if (!m) return;
  if (!empty(name)) copy(m->name, name);
  m->name_custom = custom ? 1 : 0;
  m->deadzone = std::clamp(deadzone < 0 ? spec->default_deadzone : deadzone, 0, 100);
  write_ini(*st);
}

void rui_pad_binds_rename(const RuiPadSpec* spec, const char* path, const char* guid, const char* name) {
  if (empty(name)) return;
  RuiPadStore* st;
  RuiPadMap* m = change_target(st, spec, path, guid);
  if (!m) return;
  copy(m->name, name);
  m->name_custom = 1;
  write_ini(*st);
}

// Looks the map up without creating it, so deleting an unknown GUID writes no change to the file.
// Zeroing the map also clears in_use, which takes it out of the count and the listing.
void rui_pad_binds_delete(const RuiPadSpec* spec, const char* path, const char* guid) {
  RuiPadStore* st = store_for(spec, path);
  if (!st || empty(guid)) return;
  RuiPadMap* m = find_map(*st, guid);
  if (!m) return;
  std::memset(m, 0, sizeof *m);
  write_ini(*st);
}

void rui_pad_binds_set(const RuiPadSpec* spec, const char* path, const char* guid, int input, int kind,
                       int sdl_index, int direction) {
  // The spec is tested first because inputs dereferences it. The index is rejected before
  // change_target runs, so a bad input creates no map.
  if (!spec || input < 0 || input >= inputs(spec)) return;
  RuiPadStore* st;
  RuiPadMap* m = change_target(st, spec, path, guid);
  if (!m) return;
  char* entry = m->binds[input];
  // Clearing first makes any kind other than 1 or 2 an unbind; the label then falls back to the
  // default map.
  entry[0] = '\0';
  if (kind == 1) {
    const char* name = SDL_GetGamepadStringForButton((SDL_GamepadButton)sdl_index);
    copy(m->binds[input], name ? name : "");
  } else if (kind == 2) {
    const char* name = SDL_GetGamepadStringForAxis((SDL_GamepadAxis)sdl_index);
    // An axis is stored as its SDL name with the direction as a sign: the left stick's horizontal
    // axis pushed left becomes "leftx-". A direction of 0 counts as positive.
    std::snprintf(entry, RUI_PAD_SOURCE_CHARS, "%s%c", name ? name : "axis", direction < 0 ? '-' : '+');
  }
  write_ini(*st);
}

void rui_pad_binds_reset(const RuiPadSpec* spec, const char* path, const char* guid) {
  RuiPadStore* st;
  RuiPadMap* m = change_target(st, spec, path, guid);
  if (!m) return;
  // Takes the built-in defaults of the spec, not the default map read from the file, which may
  // differ. The name and deadzone of the device are kept.
  for (int i = 0; i < inputs(spec); i++) copy(m->binds[i], spec->defaults[i]);
  write_ini(*st);
}

void rui_pad_binds_label(const RuiPadSpec* spec, const char* path, const char* guid, int input, char* out,
                         size_t capacity) {
  copy_out(out, capacity, "");
  RuiPadStore* st = store_for(spec, path);
  if (!st || input < 0 || input >= inputs(spec)) {
    copy_out(out, capacity, "(unbound)");
    return;
  }
  const RuiPadMap* m = empty(guid) ? nullptr : find_map(*st, guid);
  // The first non-empty source wins: the device's own bind, then the file's default map, then the
  // spec's default. An unbound device entry therefore shows the default's name, and "(unbound)"
  // appears when all three are empty.
  const char* text = m && m->binds[input][0] ? m->binds[input]
                     : st->pad.default_map[input][0] ? st->pad.default_map[input]
                     : spec->defaults[input];
  copy_out(out, capacity, !empty(text) ? text : "(unbound)");
}

int rui_pad_binds_known_count(const RuiPadSpec* spec, const char* path) {
  RuiPadStore* st = store_for(spec, path);
  if (!st) return 0;
  int n = 0;
  for (const RuiPadMap& m : st->pad.maps) n += m.in_use ? 1 : 0;
  return n;
}

int rui_pad_binds_known_at(const RuiPadSpec* spec, const char* path, int position, char* guid_out,
                           size_t guid_capacity, char* name_out, size_t name_capacity) {
  RuiPadStore* st = store_for(spec, path);
  if (!st || position < 0) return 0;
  for (const RuiPadMap& m : st->pad.maps) {
    // Unused slots are skipped before position is decremented, since || stops at the first true
    // operand. With slots used, free, used and position 1, the first slot takes position to 0, the
    // free one leaves it, and the third is returned.
    if (!m.in_use || position-- > 0) continue;
    copy_out(guid_out, guid_capacity, m.guid);
    // A map without a proper name is labelled with the last eight characters of its GUID, which
    // helps to tell unnamed pads apart; a shorter GUID gives plain "Controller".
    const size_t len = std::strlen(m.guid);
    std::string label;
    if (proper_name(m.name))
      label = m.name;
    else if (len > 7)
      label = std::string("Controller \xE2\x80\xA6") + (m.guid + len - 8);
    else
      label = "Controller";
    copy_out(name_out, name_capacity, label);
    return 1;
  }
  return 0;
}

void rui_pad_binds_name(const RuiPadSpec* spec, const char* path, const char* guid, char* out, size_t capacity) {
  copy_out(out, capacity, "");
  RuiPadStore* st = store_for(spec, path);
  const RuiPadMap* m = st && !empty(guid) ? find_map(*st, guid) : nullptr;
  if (m) copy_out(out, capacity, m->name);
}

int rui_pad_binds_name_is_custom(const RuiPadSpec* spec, const char* path, const char* guid) {
  RuiPadStore* st = store_for(spec, path);
  const RuiPadMap* m = st && !empty(guid) ? find_map(*st, guid) : nullptr;
  return m && m->name_custom ? 1 : 0;
}

int rui_pad_binds_deadzone(const RuiPadSpec* spec, const char* path, const char* guid) {
  RuiPadStore* st = store_for(spec, path);
  if (!st) return spec ? spec->default_deadzone : 0;
  const RuiPadMap* m = empty(guid) ? nullptr : find_map(*st, guid);
  return m ? std::clamp(m->deadzone, 0, 100) : spec->default_deadzone;
}

// Forgets the stores without writing, as the setters have already written their changes. The next
// call claims an entry again and reads its file.
void rui_pad_binds_module_reset(void) { std::memset(s_stores, 0, sizeof s_stores); }

// ---- PlayStation wrappers -------------------------------------------------------------

void rui_psx_pad_binds_init(const char* path) { rui_pad_binds_init(&kPsxPadSpec, path); }
void rui_psx_pad_binds_remember(const char* path, const char* guid, const char* name, int deadzone) {
  rui_pad_binds_remember(&kPsxPadSpec, path, guid, name, deadzone);
}
void rui_psx_pad_binds_save_profile(const char* path, const char* guid, const char* name, int custom, int deadzone) {
  rui_pad_binds_save_profile(&kPsxPadSpec, path, guid, name, custom, deadzone);
}
void rui_psx_pad_binds_rename(const char* path, const char* guid, const char* name) {
  rui_pad_binds_rename(&kPsxPadSpec, path, guid, name);
}
void rui_psx_pad_binds_delete(const char* path, const char* guid) { rui_pad_binds_delete(&kPsxPadSpec, path, guid); }
void rui_psx_pad_binds_set(const char* path, const char* guid, int input, int kind, int sdl_index, int direction) {
  rui_pad_binds_set(&kPsxPadSpec, path, guid, input, kind, sdl_index, direction);
}
void rui_psx_pad_binds_reset(const char* path, const char* guid) { rui_pad_binds_reset(&kPsxPadSpec, path, guid); }
void rui_psx_pad_binds_label(const char* path, const char* guid, int input, char* out, size_t capacity) {
  rui_pad_binds_label(&kPsxPadSpec, path, guid, input, out, capacity);
}
int rui_psx_pad_binds_known_count(const char* path) { return rui_pad_binds_known_count(&kPsxPadSpec, path); }
int rui_psx_pad_binds_known_at(const char* path, int position, char* guid_out, size_t guid_capacity, char* name_out,
                               size_t name_capacity) {
  return rui_pad_binds_known_at(&kPsxPadSpec, path, position, guid_out, guid_capacity, name_out, name_capacity);
}
void rui_psx_pad_binds_name(const char* path, const char* guid, char* out, size_t capacity) {
  rui_pad_binds_name(&kPsxPadSpec, path, guid, out, capacity);
}
int rui_psx_pad_binds_name_is_custom(const char* path, const char* guid) {
  return rui_pad_binds_name_is_custom(&kPsxPadSpec, path, guid);
}
int rui_psx_pad_binds_deadzone(const char* path, const char* guid) {
  return rui_pad_binds_deadzone(&kPsxPadSpec, path, guid);
}

}  // extern "C"
