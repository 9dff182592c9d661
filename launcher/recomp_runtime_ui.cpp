// The in-game settings overlay's menu model: creation from the host's items
// (or the standard set), opening and closing, the seven input codes, value
// changes through the host's callbacks, and the text values. The renderers
// (recomp_runtime_ui_sw.cpp, recomp_runtime_ui_imgui.cpp) read the record and
// change it only through these operations.
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "launcher/recomp_runtime_ui.h"
#include "launcher/recomp_runtime_ui_internal.h"

namespace {

using vor_runtime_ui::item_section;

// Items with a null or empty section are grouped under this name. Sections are compared by text,
// so an item that names "Settings" itself lands in the same group.
constexpr const char* kDefaultSection = "Settings";

// Compares contents rather than pointers, because two items may spell the same section from
// different strings. Neither argument may be null; item_section never returns null.
bool same_text(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Keeps the pointer, not a copy, so the text must outlive its display; the callers here pass
// string literals. Each call restarts the timer at its full length.
void set_status(RecompRuntimeUi* ui, const char* text) {
  ui->status_text = text;
  ui->status_timer = RECOMP_RUNTIME_UI_STATUS_FRAMES;
}

// The callback is optional. Callers that change ui->open do so first, so a host that asks
// recomp_runtime_ui_is_open from inside the callback gets the new state.
void notify_open(RecompRuntimeUi* ui, int open) {
  if (ui->config.on_open_changed) ui->config.on_open_changed(ui->config.user, open);
}

// Text entry ends even if the overlay is already closed, but the host is told only on a real
// change from open to closed, so closing twice notifies once.
void close_overlay(RecompRuntimeUi* ui) {
  ui->text_input = 0;
  if (!ui->open) return;
  ui->open = 0;
  ui->in_section = 0;
  notify_open(ui, 0);
}

// The list on screen is either the items of the chosen section or the sections themselves,
// depending on in_section.
size_t current_list_length(const RecompRuntimeUi* ui) {
  return ui->in_section ? recomp_runtime_ui_section_item_count(ui, ui->chosen_section) : ui->section_count;
}

// Up and down within the list shown, wrapping; an index past the list (the
// chosen section changed under it) starts over.
void move_selection(RecompRuntimeUi* ui, int code) {
  // The same stepping code moves either cursor; moving between items leaves chosen_section alone.
  size_t* index = ui->in_section ? &ui->chosen_item : &ui->chosen_section;
  const bool valid_section = ui->chosen_section < ui->section_count;
  const size_t n = valid_section || !ui->in_section ? current_list_length(ui) : 0;
  if (n == 0) {
    *index = 0;
    return;
  }
  // With three entries, up from 0 gives 2 and down from 2 gives 0. A stale index of 7 goes to 2 on
  // up and to 0 on down, so the result is below n either way.
  if (code == RECOMP_RUNTIME_UI_INPUT_UP)
    *index = (*index == 0 || *index >= n) ? n - 1 : *index - 1;
  else
    *index = *index + 1 >= n ? 0 : *index + 1;
}

// The next value of a choice: cycles through the values, or through
// minimum .. minimum + n - 1 without them. Only the given choices are read:
// the values array counts as absent when the choice count is 0.
int64_t next_choice(const RecompRuntimeUiItem& item, int v, int s) {
  // An explicit choice count wins over the range. Without one, minimum 0 and maximum 2 give n = 3;
  // the sum is done in 64 bits so extreme limits cannot overflow int.
  const int64_t n = item.choice_count ? (int64_t)item.choice_count : (int64_t)item.maximum - item.minimum + 1;
  // An empty range (maximum below minimum) keeps the value, and it also keeps the remainders below
  // from dividing by zero.
  if (n < 1) return v;
  if (item.choice_values && item.choice_count) {
    // A current value that is not in the list counts as the first entry, so a step forward from it
    // gives the second. With duplicates the first match is used.
    int64_t i = 0;
    for (int64_t k = 0; k < n; k++)
      if (item.choice_values[k] == v) {
        i = k;
        break;
      }
    // Adding n keeps the sum non-negative when s is -1: with three values, i = 0 gives (3 + 0 - 1)
    // % 3 = 2, the last one.
    return item.choice_values[(n + i + s) % n];
  }
  // Computed in 64 bits and wrapped into 0..n-1, so a value outside the
  // range comes back into it rather than below the minimum.
  int64_t r = ((int64_t)s + v + n - item.minimum) % n;
  // The remainder takes the sign of the dividend in C++. With minimum 0, n = 3, v = -5 and s = 1
  // the sum is -1, its remainder is -1, and adding 3 gives 2.
  if (r < 0) r += n;
  return item.minimum + r;
}

// The next value of a range: the step in 64 bits, then held to the range
// (the maximum wins when the minimum exceeds it).
int64_t next_range(const RecompRuntimeUiItem& item, int v, int direction) {
  // Zero and negative steps count as 1, so direction alone decides which way the value moves.
  const int64_t step = item.step < 2 ? 1 : item.step;
  int64_t nv = direction >= 0 ? (int64_t)v + step : (int64_t)v - step;
  // The order of these two checks is what lets the maximum win. In the ordinary case, 98 with step
  // 5 and maximum 100 becomes 103 and is held to 100.
  if (nv <= item.minimum) nv = item.minimum;
  if (nv >= item.maximum) nv = item.maximum;
  return nv;
}

// Reads the value from the host, works out the next one and hands it back. The menu keeps no copy
// of the value, so the host's callbacks remain the single source.
void change_value(RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, int direction, int repeat) {
  const RecompRuntimeUiConfig& c = ui->config;
  if (!c.set_value) return;
  int v = 0;
  if (!recomp_runtime_ui_current_value(ui, item, &v)) return;
  int64_t nv;
  if (item->kind == RECOMP_RUNTIME_UI_TOGGLE) {
    // A held button must not flip a toggle back and forth; choices and ranges do go on stepping
    // while it is held.
    if (repeat) return;
    // Any non-zero value counts as on and turns to 0. The direction plays no part, so left and
    // right both flip.
    nv = v == 0 ? 1 : 0;
  } else if (item->kind == RECOMP_RUNTIME_UI_CHOICE) {
    nv = next_choice(*item, v, direction < 0 ? -1 : 1);
  } else {
    nv = next_range(*item, v, direction);
  }
  // The callback takes an int, so a result outside int is dropped rather than narrowed. An
  // unchanged value, such as a range already at its end, causes no host call and no "Saved".
  if (nv < INT_MIN || nv > INT_MAX || nv == v) return;
  // The host may refuse the value by returning 0; then neither the status nor on_changed follows.
  if (!c.set_value(c.user, item, (int)nv)) return;
  set_status(ui, "Saved");
  if (c.on_changed) c.on_changed(c.user);
}

// ---- Standard items -----------------------------------------------------------

const char* const kFullscreenChoices[] = {"Windowed", "Borderless", "Exclusive"};
// These rows have no choice values and a minimum of 0, so the position is the value given to the
// host: "Linear" is 1. Reordering the labels changes what a stored value means.
const char* const kTextureFilterChoices[] = {"Nearest", "Linear"};
const char* const kFmvFilterChoices[] = {"Nearest", "Bilinear", "Sharp", "Bicubic"};

// Says where a row's maximum comes from: the row itself or its labels for Fixed, otherwise the
// matching limit in the host's configuration.
enum class StdMax { Fixed, WindowScale, ResolutionScale };

// Template for one standard item. recomp_runtime_ui_create_standard copies the selected rows into
// real items and fills in the parts that depend on the configuration.
struct StandardRow {
  // The row is included when this bit is set in the configuration's item_set.
  uint64_t bit;
  const char* id;
  const char* section;
  const char* label;
  int kind;
  int minimum, maximum, step;  // choices: the maximum follows from them
  StdMax max_from;
  const char* const* choices;
  size_t choice_count;
  const char* description;
};

// Fills two neighbouring fields, choices and choice_count, from one array. It needs a true array:
// with a pointer the sizeof division would give a wrong count.
#define CHOICES(a) a, sizeof(a) / sizeof(a[0])
// Table order is menu order: items appear as listed, and sections in the order of their first
// selected row. A maximum of 0 in the two scale rows is replaced during creation.
const StandardRow kStandardItems[] = {
    {RECOMP_RUNTIME_UI_STD_FULLSCREEN, "display.fullscreen", "Display", "Fullscreen", RECOMP_RUNTIME_UI_CHOICE, 0, 0, 1,
     StdMax::Fixed, CHOICES(kFullscreenChoices), "Choose windowed or fullscreen output."},
    {RECOMP_RUNTIME_UI_STD_WINDOW_SCALE, "display.window_scale", "Display", "Window scale", RECOMP_RUNTIME_UI_RANGE, 1,
     0, 1, StdMax::WindowScale, nullptr, 0, "Resize the window in native-size steps."},
    {RECOMP_RUNTIME_UI_STD_VIEW_MODE, "display.view_mode", "Display", "View mode", RECOMP_RUNTIME_UI_CHOICE, 0, 2, 1,
     StdMax::Fixed, nullptr, 0, "Native, fixed widescreen, or live window aspect."},
    {RECOMP_RUNTIME_UI_STD_WIDESCREEN_HUD, "display.widescreen_hud", "Display", "Edge HUD", RECOMP_RUNTIME_UI_TOGGLE, 0,
     1, 1, StdMax::Fixed, nullptr, 0, "Anchor status groups to widescreen edges."},
    {RECOMP_RUNTIME_UI_STD_INTEGER_SCALE, "graphics.integer_scale", "Graphics", "Integer scaling",
     RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, StdMax::Fixed, nullptr, 0, "Snap output to whole native-pixel multiples."},
    {RECOMP_RUNTIME_UI_STD_LINEAR_FILTER, "graphics.linear_filter", "Graphics", "Linear filter",
     RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, StdMax::Fixed, nullptr, 0, "Smooth the final game image."},
    {RECOMP_RUNTIME_UI_STD_TEXTURE_FILTER, "graphics.texture_filter", "Graphics", "Texture filtering",
     RECOMP_RUNTIME_UI_CHOICE, 0, 0, 1, StdMax::Fixed, CHOICES(kTextureFilterChoices),
     "Choose nearest or linear sampling."},
    {RECOMP_RUNTIME_UI_STD_FMV_FILTER, "graphics.fmv_filter", "Graphics", "FMV filtering", RECOMP_RUNTIME_UI_CHOICE, 0,
     0, 1, StdMax::Fixed, CHOICES(kFmvFilterChoices), "Choose how full-motion video is scaled up."},
    {RECOMP_RUNTIME_UI_STD_RESOLUTION_SCALE, "graphics.resolution_scale", "Graphics", "Resolution scale",
     RECOMP_RUNTIME_UI_RANGE, 1, 0, 1, StdMax::ResolutionScale, nullptr, 0, "Set the internal rendering resolution."},
    {RECOMP_RUNTIME_UI_STD_COLOR_CORRECTION, "graphics.color_correction", "Graphics", "Color correction",
     RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, StdMax::Fixed, nullptr, 0, "Use display-aware handheld color correction."},
    {RECOMP_RUNTIME_UI_STD_LCD_GHOSTING, "graphics.lcd_ghosting", "Graphics", "LCD ghosting", RECOMP_RUNTIME_UI_TOGGLE,
     0, 1, 1, StdMax::Fixed, nullptr, 0, "Simulate the original LCD response."},
    {RECOMP_RUNTIME_UI_STD_AUDIO_ENABLED, "audio.enabled", "Audio", "Audio", RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1,
     StdMax::Fixed, nullptr, 0, "Enable or mute game audio output."},
    {RECOMP_RUNTIME_UI_STD_VOLUME, "audio.volume", "Audio", "Volume", RECOMP_RUNTIME_UI_RANGE, 0, 100, 5, StdMax::Fixed,
     nullptr, 0, "Set the in-game mixer volume."},
    {RECOMP_RUNTIME_UI_STD_RESUME, "system.resume", "System", "Resume game", RECOMP_RUNTIME_UI_ACTION, 0, 0, 0,
     StdMax::Fixed, nullptr, 0, "Close settings and return to the game."},
    {RECOMP_RUNTIME_UI_STD_SAVE_STATE, "system.save_state", "System", "Save state", RECOMP_RUNTIME_UI_ACTION, 0, 0, 0,
     StdMax::Fixed, nullptr, 0, "Save the current state."},
    {RECOMP_RUNTIME_UI_STD_LOAD_STATE, "system.load_state", "System", "Load state", RECOMP_RUNTIME_UI_ACTION, 0, 0, 0,
     StdMax::Fixed, nullptr, 0, "Load the current state slot."},
    {RECOMP_RUNTIME_UI_STD_RESET, "system.reset", "System", "Reset game", RECOMP_RUNTIME_UI_ACTION, 0, 0, 0,
     StdMax::Fixed, nullptr, 0, "Reset the emulated machine."},
};
#undef CHOICES

// Null pointers are fine here because free ignores them, so partly completed allocations can be
// passed too. The label strings themselves are not freed, only the array that points to them.
void free_owned(RecompRuntimeUiItem* items, const char** labels, int* values) {
  std::free(items);
  std::free(labels);
  std::free(values);
}

}  // namespace

namespace vor_runtime_ui {

// Returns the item's own string or the static default, never a copy. The section table stores
// these pointers, so the items' section strings must live as long as the menu.
const char* item_section(const RecompRuntimeUiItem& item) {
  return item.section && item.section[0] ? item.section : kDefaultSection;
}

// Null when either index is out of range. It does not look at in_section, so in the section list
// it still yields an item of the highlighted section.
const RecompRuntimeUiItem* chosen_item(const RecompRuntimeUi* ui) {
  return recomp_runtime_ui_section_item(ui, ui->chosen_section, ui->chosen_item);
}

const char* chosen_section_name(const RecompRuntimeUi* ui) {
  return ui->chosen_section < ui->section_count ? ui->sections[ui->chosen_section] : nullptr;
}

// Null means there is no label for the value. With values {0, 2} and labels {"Native",
// "Adaptive"}, 2 gives "Adaptive" and 1 gives null.
const char* choice_label(const RecompRuntimeUiItem& item, int value) {
  if (!item.choice_labels) return nullptr;
  if (item.choice_values) {
    for (size_t i = 0; i < item.choice_count; i++)
      if (item.choice_values[i] == value) return item.choice_labels[i];
    return nullptr;
  }
  // Without a values array the label position is the distance from the minimum, taken in 64 bits
  // so that the subtraction cannot overflow.
  const int64_t index = (int64_t)value - item.minimum;
  if (index < 0 || (uint64_t)index >= item.choice_count) return nullptr;
  return item.choice_labels[index];
}

}  // namespace vor_runtime_ui

extern "C" {

// Returns null for a missing or empty item list or when memory runs out. The zeroed record starts
// closed, in the section list, with no owned arrays.
RecompRuntimeUi* recomp_runtime_ui_create(const RecompRuntimeUiConfig* config) {
  if (!config || !config->items || config->item_count == 0) return nullptr;
  auto* ui = static_cast<RecompRuntimeUi*>(std::calloc(1, sizeof(RecompRuntimeUi)));
  if (!ui) return nullptr;
  // A shallow copy: the item array and its strings stay the caller's and must outlive the menu.
  // The owned pointers remain null, so destroy leaves that array alone.
  ui->config = *config;
  // One slot per item covers the worst case, where every item has a section of its own.
  ui->sections = static_cast<const char**>(std::calloc(config->item_count, sizeof(const char*)));
  if (!ui->sections) {
    std::free(ui);
    return nullptr;
  }
  // Collects the distinct section names in order of first appearance: items in Audio, Display,
  // Audio give the two sections Audio, Display.
  for (size_t i = 0; i < config->item_count; i++) {
    const char* name = item_section(config->items[i]);
    bool seen = false;
    for (size_t s = 0; s < ui->section_count && !seen; s++) seen = same_text(ui->sections[s], name);
    if (!seen) ui->sections[ui->section_count++] = name;
  }
  return ui;
}

RecompRuntimeUi* recomp_runtime_ui_create_standard(const RecompRuntimeUiStandardConfig* config) {
  if (!config) return nullptr;
  if (config->extra_item_count && !config->extra_items) return nullptr;
  // This counts every set bit, including those without a table row, so it is an upper bound for
  // the allocation and not the final item count.
  const size_t standard = (size_t)std::popcount(config->item_set);
  // Keeps total * sizeof(RecompRuntimeUiItem) within size_t. The division comes first because
  // multiplying could already wrap.
  if (config->extra_item_count > SIZE_MAX / sizeof(RecompRuntimeUiItem) - standard) return nullptr;
  const size_t total = standard + config->extra_item_count;
  if (total == 0) return nullptr;
  auto* items = static_cast<RecompRuntimeUiItem*>(std::calloc(total, sizeof(RecompRuntimeUiItem)));
  if (!items) return nullptr;

  const char** view_labels = nullptr;
  int* view_values = nullptr;
  size_t view_count = 0;
  // The view mode choices depend on what the host supports, so their arrays are built here instead
  // of coming from the table.
  if (config->item_set & RECOMP_RUNTIME_UI_STD_VIEW_MODE) {
    const bool fixed = (config->view_mode_flags & RECOMP_RUNTIME_UI_VIEW_FIXED_WIDE) != 0;
    const bool adaptive = (config->view_mode_flags & RECOMP_RUNTIME_UI_VIEW_ADAPTIVE) != 0;
    const size_t n = 1 + (fixed ? 1 : 0) + (adaptive ? 1 : 0);
    view_labels = static_cast<const char**>(std::calloc(n, sizeof(const char*)));
    view_values = static_cast<int*>(std::calloc(n, sizeof(int)));
    // Either allocation may have failed alone; free_owned releases whichever one succeeded, along
    // with the items.
    if (!view_labels || !view_values) {
      free_owned(items, view_labels, view_values);
      return nullptr;
    }
    view_labels[view_count] = config->native_label ? config->native_label : "Native";
    view_values[view_count++] = 0;
    if (fixed) {
      view_labels[view_count] = config->fixed_wide_label ? config->fixed_wide_label : "16:9 fixed";
      view_values[view_count++] = 1;
    }
    // The values stay fixed when a mode is left out: with only adaptive available the pairs are
    // Native = 0 and Adaptive = 2. That gap is why this item needs a values array.
    if (adaptive) {
      view_labels[view_count] = config->adaptive_label ? config->adaptive_label : "Adaptive";
      view_values[view_count++] = 2;
    }
  }

  const int window_max = config->window_scale_max > 0 ? config->window_scale_max : 8;
  const int resolution_max = config->resolution_scale_max > 0 ? config->resolution_scale_max : 8;
  size_t filled = 0;
  for (const StandardRow& row : kStandardItems) {
    if (!(config->item_set & row.bit)) continue;
    RecompRuntimeUiItem& item = items[filled++];
    item.id = row.id;
    item.section = row.section;
    item.label = row.label;
    item.description = row.description;
    item.kind = row.kind;
    item.minimum = row.minimum;
    // For labelled rows the maximum is the last index, so three fullscreen labels give 2. The view
    // mode row has no labels in the table and keeps its own maximum.
    item.maximum = row.max_from == StdMax::WindowScale       ? window_max
                   : row.max_from == StdMax::ResolutionScale ? resolution_max
                   : row.choices                             ? (int)row.choice_count - 1
                                                             : row.maximum;
    item.step = row.step;
    item.choice_labels = row.choices;
    item.choice_count = row.choice_count;
    if (row.bit == RECOMP_RUNTIME_UI_STD_VIEW_MODE) {
      item.choice_labels = view_labels;
      item.choice_count = view_count;
      item.choice_values = view_values;
    }
  }
  // Bits without a standard item add nothing: only the filled items and the
  // extra ones are handed on.
  for (size_t i = 0; i < config->extra_item_count; i++) items[filled++] = config->extra_items[i];

  // Keeps the host's callbacks and user pointer while replacing the item list. A local is enough
  // because recomp_runtime_ui_create copies the record.
  RecompRuntimeUiConfig copy = config->config;
  copy.items = items;
  copy.item_count = filled;
  RecompRuntimeUi* ui = recomp_runtime_ui_create(&copy);
  // Also reached when item_set holds only bits without a row and there are no extra items: filled
  // is then 0 and creation refuses the empty list. The arrays still belong to this function here.
  if (!ui) {
    free_owned(items, view_labels, view_values);
    return nullptr;
  }
  // Ownership passes to the menu only now; from here on recomp_runtime_ui_destroy frees the three
  // arrays.
  ui->owned_items = items;
  ui->owned_choice_labels = view_labels;
  ui->owned_choice_values = view_values;
  return ui;
}

void recomp_runtime_ui_destroy(RecompRuntimeUi* ui) {
  if (!ui) return;
  // The host hears of the closing before anything is freed, so a menu destroyed while open still
  // gets its closing call.
  if (ui->open) notify_open(ui, 0);
  std::free(ui->sections);
  free_owned(ui->owned_items, ui->owned_choice_labels, ui->owned_choice_values);
  std::free(ui);
}

int recomp_runtime_ui_is_open(const RecompRuntimeUi* ui) { return ui ? ui->open : 0; }

// On an open menu this only returns to the section list, without a second notification.
// chosen_section is kept, so the last section is highlighted again.
void recomp_runtime_ui_open(RecompRuntimeUi* ui) {
  if (!ui) return;
  ui->in_section = 0;
  ui->chosen_item = 0;
  if (ui->open) return;
  ui->open = 1;
  notify_open(ui, 1);
}

void recomp_runtime_ui_close(RecompRuntimeUi* ui) {
  if (ui) close_overlay(ui);
}

// Returns 1 when the menu used up the input and 0 when the caller may pass it on. While closed,
// only a fresh press of the menu code is taken.
int recomp_runtime_ui_handle_input(RecompRuntimeUi* ui, int code, int pressed, int repeat) {
  if (!ui) return 0;
  if (!ui->open) {
    if (code != RECOMP_RUNTIME_UI_INPUT_MENU || !pressed || repeat) return 0;
    ui->chosen_item = 0;
    ui->in_section = 0;
    ui->open = 1;
    notify_open(ui, 1);
    return 1;
  }
  // Releases are swallowed while the menu is open, including the release of the press that opened
  // it.
  if (!pressed) return 1;
  switch (code) {
    case RECOMP_RUNTIME_UI_INPUT_BACK:
      // Each press goes up one level. Ignoring repeats stops a held button from leaving the
      // section and then closing the whole menu.
      if (repeat) break;
      if (ui->in_section)
        recomp_runtime_ui_leave_section(ui);
      else
        close_overlay(ui);
      break;
    case RECOMP_RUNTIME_UI_INPUT_MENU:
      if (!repeat) close_overlay(ui);
      break;
    case RECOMP_RUNTIME_UI_INPUT_UP:
    case RECOMP_RUNTIME_UI_INPUT_DOWN:
      move_selection(ui, code);
      break;
    case RECOMP_RUNTIME_UI_INPUT_LEFT:
    case RECOMP_RUNTIME_UI_INPUT_RIGHT:
      // Left and right have no effect in the section list, but the input still counts as used.
      if (ui->in_section)
        recomp_runtime_ui_adjust_current(ui, code == RECOMP_RUNTIME_UI_INPUT_LEFT ? -1 : 1, 0, repeat);
      break;
    // Inside a section, accept runs an action or starts text entry; on other items it acts like
    // right. In the section list it enters the highlighted section.
    case RECOMP_RUNTIME_UI_INPUT_ACCEPT:
      if (ui->in_section)
        recomp_runtime_ui_adjust_current(ui, 1, 1, repeat);
      else if (!repeat && ui->chosen_section < ui->section_count)
        recomp_runtime_ui_enter_section(ui, ui->chosen_section);
      break;
    default:
      break;
  }
  return 1;
}

// An index out of range changes nothing, so chosen_section is valid whenever this function sets
// in_section.
void recomp_runtime_ui_enter_section(RecompRuntimeUi* ui, size_t section) {
  if (!ui || section >= ui->section_count) return;
  ui->chosen_section = section;
  ui->chosen_item = 0;
  ui->in_section = 1;
}

void recomp_runtime_ui_leave_section(RecompRuntimeUi* ui) {
  if (!ui) return;
  ui->in_section = 0;
  ui->chosen_item = 0;
}

// Acts on the chosen item by kind. activate separates accept from left and right: text and actions
// need it, while values change with either.
void recomp_runtime_ui_adjust_current(RecompRuntimeUi* ui, int direction, int activate, int repeat) {
  if (!ui) return;
  const RecompRuntimeUiItem* item = vor_runtime_ui::chosen_item(ui);
  if (!item || !recomp_runtime_ui_item_enabled(ui, item)) return;
  const RecompRuntimeUiConfig& c = ui->config;
  switch (item->kind) {
    case RECOMP_RUNTIME_UI_TEXT:
      if (!activate || repeat) return;
      // The editing buffer is loaded before text_input is raised, so text entry starts from the
      // host's current text.
      recomp_runtime_ui_current_text(ui, item, ui->text, sizeof ui->text);
      ui->text_input = 1;
      return;
    case RECOMP_RUNTIME_UI_ACTION:
      if (!activate || repeat || !c.activate) return;
      if (c.activate(c.user, item)) set_status(ui, "Done");
      return;
    // Toggles, choices and ranges end up here; change_value treats a kind it does not recognise as
    // a range.
    default:
      change_value(ui, item, direction, repeat);
      return;
  }
}

size_t recomp_runtime_ui_section_item_count(const RecompRuntimeUi* ui, size_t section) {
  if (!ui || section >= ui->section_count) return 0;
  size_t n = 0;
  for (size_t i = 0; i < ui->config.item_count; i++)
    if (same_text(item_section(ui->config.items[i]), ui->sections[section])) n++;
  return n;
}

// n counts only the items of this section. With items in A, B, A, asking for section A and n = 1
// skips the B item and returns the third entry of the configuration's list.
const RecompRuntimeUiItem* recomp_runtime_ui_section_item(const RecompRuntimeUi* ui, size_t section, size_t n) {
  if (!ui || section >= ui->section_count) return nullptr;
  for (size_t i = 0; i < ui->config.item_count; i++) {
    if (!same_text(item_section(ui->config.items[i]), ui->sections[section])) continue;
    if (n == 0) return &ui->config.items[i];
    n--;
  }
  return nullptr;
}

int recomp_runtime_ui_item_enabled(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* item) {
  if (!ui || !item) return 0;
  // Without the callback every item is enabled.
  if (!ui->config.is_enabled) return 1;
  return ui->config.is_enabled(ui->config.user, item) ? 1 : 0;
}

// Returns 0 when there is no value to show, either because the host has no get_value or because it
// declined; change_value then leaves the item alone.
int recomp_runtime_ui_current_value(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, int* out) {
  if (!ui || !item || !out || !ui->config.get_value) return 0;
  return ui->config.get_value(ui->config.user, item, out) ? 1 : 0;
}

void recomp_runtime_ui_current_text(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, char* buffer,
                                    size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = '\0';
  if (!ui || !item || !ui->config.get_text) return;
  // A failed read may have left part of a text behind, so the buffer is emptied again. The last
  // byte is then forced to zero, which ends a text that filled the whole buffer.
  if (!ui->config.get_text(ui->config.user, item, buffer, size)) buffer[0] = '\0';
  buffer[size - 1] = '\0';
}

// Follows the same order as change_value: the host accepts first, then the status is set, then
// on_changed runs. Returns 0 if the host has no set_text or refuses the text.
int recomp_runtime_ui_commit_text(RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, const char* text) {
  if (!ui || !item || !text || !ui->config.set_text) return 0;
  if (!ui->config.set_text(ui->config.user, item, text)) return 0;
  set_status(ui, "Saved");
  if (ui->config.on_changed) ui->config.on_changed(ui->config.user);
  return 1;
}

int recomp_runtime_ui_wants_text_input(const RecompRuntimeUi* ui) { return ui && ui->open && ui->text_input ? 1 : 0; }

}  // extern "C"
