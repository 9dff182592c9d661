// The mod option editors: a checkbox for a boolean, a combo for a choice, a
// number field with - and + for an integer, a text field for a text. Values
// go to the provider at once; the number being typed and the text being
// edited survive between frames in state keyed by the field's UI id.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "imgui.h"
#include "launcher/launcher_mods.h"
#include "launcher/recomp_launcher.h"

namespace vor_launcher {
namespace {

// Label and control share a row: the label starts at the left and the control at this x, which
// lines the controls up in a column.
constexpr float kEditorX = 260.0f;
constexpr float kEditorWidth = 230.0f;

// What one integer field remembers between frames. source tells a change from the provider apart
// from a number still being typed.
struct ModIntegerEditState {
  int64_t value = 0;
  std::string source;  // the option value text value was last taken from
};

// Tests the item drawn last, so it has to follow the control directly.
void description_tooltip(const RecompLauncherCModOption& option) {
  if (option.description[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", option.description);
}

// Leaves the cursor and the width set for the next item; the caller must draw its control right
// after this.
void editor_label(const RecompLauncherCModOption& option) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(option.label);
  ImGui::SameLine(kEditorX);
  ImGui::SetNextItemWidth(kEditorWidth);
}

// The lower bound is applied last, so it wins if the limits cross: v = 4 with min 5 and max 3
// gives 5.
int64_t clamp_to(int64_t v, const RecompLauncherCModOption& o) {
  if (v > o.max) v = o.max;
  if (v < o.min) v = o.min;
  return v;
}

}  // namespace

// Turns option text into a number within the limits. Null or empty text starts from 0, while
// malformed or overflowing text takes min. With min 10 and max 50, "" gives 10, "12x" gives 10,
// "99" gives 50 and "20" gives 20.
int64_t mod_integer_parse(const char* value, const RecompLauncherCModOption& option) {
  int64_t v = 0;
  if (value && value[0]) {
    // strtoll sets errno on overflow but does not reset it on success, so an old error would spoil
    // a good number.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(value, &end, 10);
    v = (errno == 0 && end && *end == '\0' && end != value) ? (int64_t)parsed : option.min;
  }
  return clamp_to(v, option);
}

// Rounds down to the grid that starts at min, not at 0. With min 5, max 30 and step 10, 27 becomes
// 25, and so does 30, so max itself is reachable only if it lies on the grid. Steps below 2 leave
// just the clamp.
int64_t mod_integer_snap(int64_t value, const RecompLauncherCModOption& option) {
  const int64_t v = clamp_to(value, option);
  if (option.step < 2 || v < option.min) return v;
  // v - min in unsigned arithmetic: with min INT64_MIN and max INT64_MAX the
  // signed difference would overflow.
  const uint64_t offset = (uint64_t)v - (uint64_t)option.min;
  return (int64_t)((uint64_t)v - offset % (uint64_t)option.step);
}

// Returns true when an edit is finished, not on each keystroke, with the snapped number as text in
// value. The record is copied because mod_seal changes it.
bool draw_mod_integer_option(const RecompLauncherCModOption& given, char* value, size_t capacity) {
  RecompLauncherCModOption option = given;
  mod_seal(option);
  static std::unordered_map<ImGuiID, ModIntegerEditState> edits;
  editor_label(option);
  // The ID depends on the caller's ID stack, so callers must push something unique for each option
  // or two fields would share one state.
  const ImGuiID id = ImGui::GetID("##integer");
  ModIntegerEditState& state = edits[id];
  // While the user types, the option's text stays the same and the typed number is kept. A new
  // text from the provider replaces it.
  if (state.source != option.value) {
    state.value = mod_integer_parse(option.value, option);
    state.source = option.value;
  }
  // The - and + buttons need a step of at least 1; a step of 0 would leave them without effect.
  const int64_t step = option.step < 2 ? 1 : option.step;
  const bool changed = ImGui::InputScalar("##integer", ImGuiDataType_S64, &state.value, &step, nullptr, "%lld");
  description_tooltip(option);
  // Two ways to finish: a typed edit ends when the field loses activity, and a change can also
  // arrive while the field is not active.
  if (!ImGui::IsItemDeactivatedAfterEdit() && !(changed && !ImGui::IsItemActive())) return false;
  state.value = mod_integer_snap(state.value, option);
  char text[128];
  std::snprintf(text, sizeof text, "%lld", (long long)state.value);
  // Recording the committed text avoids a reload if the provider takes it. If the provider keeps
  // another text, the difference makes the next frame show that one.
  state.source = text;
  if (value && capacity > 0) std::snprintf(value, capacity, "%s", text);
  return true;
}

bool draw_mod_text_option(const RecompLauncherCModOption& given, char* value, size_t capacity) {
  RecompLauncherCModOption option = given;
  mod_seal(option);
  static ImGuiID owner = 0;
  static char edit[128];
  editor_label(option);
  const ImGuiID id = ImGui::GetID("##text");
  // Outside an edit the buffer follows the provider's text; during one, the field owns it and the
  // typed text is left alone.
  if (owner != id) std::snprintf(edit, sizeof edit, "%s", option.value);
  ImGui::InputText("##text", edit, sizeof edit);
  description_tooltip(option);
  bool changed = false;
  if (ImGui::IsItemActivated()) owner = id;
  if (ImGui::IsItemDeactivatedAfterEdit()) {
    if (value && capacity > 0) std::snprintf(value, capacity, "%s", edit);
    changed = true;
  }
  // Giving up ownership makes the next frame load the provider's text again, so a refused edit
  // does not linger.
  if (ImGui::IsItemDeactivated() && owner == id) owner = 0;
  return changed;
}

// Only the exact text "true" counts as on; "1" or "TRUE" shows an empty box. value is written
// without a check, so it must be a real buffer.
static bool draw_mod_bool_option(const RecompLauncherCModOption& option, char* value, size_t capacity) {
  bool on = std::strcmp(option.value, "true") == 0;
  const bool clicked = ImGui::Checkbox(option.label, &on);
  description_tooltip(option);
  if (!clicked) return false;
  std::snprintf(value, capacity, "%s", on ? "true" : "false");
  return true;
}

static bool draw_mod_choice_option(const RecompLauncherCModOption& option, const ModChoiceSource& source, char* value,
                            size_t capacity) {
  editor_label(option);
  const char* preview = option.value;
  // Declared outside the loop because preview points into it after the search has ended.
  RecompLauncherCModChoice shown{};
  const int n = source.get ? option.choice_count : 0;
  for (int i = 0; i < n; i++) {
    RecompLauncherCModChoice c{};
    if (!source.get(source.context, i, &c)) continue;
    mod_seal(c);
    if (std::strcmp(c.value, option.value) != 0) continue;
    shown = c;
    preview = shown.label[0] ? shown.label : shown.value;
    break;
  }
  bool changed = false;
  if (ImGui::BeginCombo("##choice", preview)) {
    // The choices are fetched a second time, and only while the combo is open. Picking the current
    // choice again also counts as a change.
    for (int i = 0; i < n; i++) {
      RecompLauncherCModChoice c{};
      if (!source.get(source.context, i, &c)) continue;
      mod_seal(c);
      // Two choices may carry the same label, so the index keeps their IDs apart.
      ImGui::PushID(i);
      const bool current = std::strcmp(c.value, option.value) == 0;
      if (ImGui::Selectable(c.label, current)) {
        std::snprintf(value, capacity, "%s", c.value);
        changed = true;
      }
      if (current) ImGui::SetItemDefaultFocus();
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  description_tooltip(option);
  return changed;
}

bool draw_mod_option_editor(const RecompLauncherCModOption& given, const ModChoiceSource& choices, char* value,
                            size_t capacity) {
  RecompLauncherCModOption option = given;
  mod_seal(option);
  // value starts as the current text, so it is valid even when nothing changes or the kind is
  // unknown.
  std::snprintf(value, capacity, "%s", option.value);
  switch (option.kind) {
    case 0: return draw_mod_bool_option(option, value, capacity);
    case 1: return draw_mod_choice_option(option, choices, value, capacity);
    case 2: return draw_mod_integer_option(option, value, capacity);
    case 3: return draw_mod_text_option(option, value, capacity);
    default: return false;
  }
}

void draw_mod_feature_option(LauncherModel* model, const RecompLauncherCModFeature& feature,
                             const RecompLauncherCModOption& option) {
  if (!model || !model->mods) return;
  RecompLauncherCModProvider* p = model->mods;
  // Carries what the choice callback needs besides the index. It lives on the stack, which
  // suffices because the choices are read during the call below.
  struct Ctx {
    RecompLauncherCModProvider* p;
    const RecompLauncherCModFeature* f;
    const RecompLauncherCModOption* o;
  } ctx{p, &feature, &option};
  ModChoiceSource choices{};
  choices.context = &ctx;
  if (p->feature_choice_get)
    choices.get = [](void* c, int index, RecompLauncherCModChoice* out) {
      const Ctx* x = static_cast<const Ctx*>(c);
      return x->p->feature_choice_get(x->p->user, x->f->package_id, x->f->feature_id, x->o->id, index, out) != 0;
    };
  // The editors use fixed labels such as "##integer"; the option id separates them.
  ImGui::PushID(option.id);
  ImGui::BeginDisabled(option.disabled != 0);
  char value[128];
  const bool changed = draw_mod_option_editor(option, choices, value, sizeof value);
  ImGui::EndDisabled();
  ImGui::PopID();
  if (!changed || option.disabled) return;
  // A provider without a setter is reported like one that refuses the value.
  if (!p->feature_set_option || !p->feature_set_option(p->user, feature.package_id, feature.feature_id, option.id, value))
    mod_note_error(model);
}

}  // namespace vor_launcher
