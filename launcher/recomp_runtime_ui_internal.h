// The in-game settings overlay's record and the helpers its two renderers
// share with the menu model. Only launcher/ and tests/launcher/ include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/recomp_runtime_ui.h"

struct RecompRuntimeUi {
  RecompRuntimeUiConfig config;
  // The distinct section names in order of first appearance: pointers into
  // the items (or the "Settings" literal), one slot per item.
  const char** sections;
  size_t section_count;
  size_t chosen_section;
  size_t chosen_item;  // among the items of the chosen section
  int open;
  int in_section;  // 0: the menu lists the sections
  int status_timer;  // rendered frames the status stays
  const char* status_text;
  // What recomp_runtime_ui_create_standard allocated, freed with the overlay.
  RecompRuntimeUiItem* owned_items;
  const char** owned_choice_labels;
  int* owned_choice_values;
  int text_input;  // a text item is being edited
  char text[128];
};

namespace vor_runtime_ui {

constexpr size_t kTextCapacity = sizeof(RecompRuntimeUi{}.text);

// The section an item is listed under: its section text, or "Settings".
const char* item_section(const RecompRuntimeUiItem& item);
// The chosen item, or null (no valid section, index past its items).
const RecompRuntimeUiItem* chosen_item(const RecompRuntimeUi* ui);
// The chosen section's name, or null.
const char* chosen_section_name(const RecompRuntimeUi* ui);

// The label of a choice item's value: found among its values, or at
// value - minimum without them; null when there is none.
const char* choice_label(const RecompRuntimeUiItem& item, int value);

// The value text of an item row. Software renderer: ">" for an action, "On"
// or "Off", a choice's label, else "%d"; "?" when there is no value or label.
void sw_value_text(const RecompRuntimeUi* ui, const RecompRuntimeUiItem& item, char* out, size_t cap);
// Dear ImGui renderer: a text item's text or "(not set)", "OPEN" for an
// action, "On"/"Off", a choice's label, "input.gyro_sensitivity" as "%.2fx"
// of value / 100, else "%d"; "Unavailable" when there is no value or label.
void imgui_value_text(const RecompRuntimeUi* ui, const RecompRuntimeUiItem& item, char* out, size_t cap);

// The software renderer's bitmap text: 5 x 7 glyphs of scale x scale
// squares advancing 6 x scale, in rgb at alpha 0xFF; bytes of 128 and above
// skipped, lower case drawn as upper case, characters outside 32..95 as
// "?". Stops before the first glyph whose right edge passes right_limit;
// returns the x after the last glyph drawn. Clipped to the buffer.
int draw_text(uint32_t* pixels, int width, int height, int stride, int x, int y, int scale, uint32_t rgb,
              const char* text, int right_limit);

}  // namespace vor_runtime_ui
