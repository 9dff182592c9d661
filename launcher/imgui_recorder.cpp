// The UI library's test-engine hooks, feeding the item recorder of
// imgui_recorder.h. The library calls ItemAdd with an item's rectangle and
// then ItemInfo with its label; the pair becomes one recorded item.
#include "launcher/imgui_recorder.h"

#include "imgui.h"
#include "imgui_internal.h"

namespace {

struct RecorderState {
  VorImguiRecorder recorder{};
  bool installed = false;
  // The item whose rectangle arrived and whose label has not yet.
  bool pending = false;
  VorImguiItem item{};
};
RecorderState s_rec;

void flush_pending(const char* label) {
  if (!s_rec.pending) return;
  s_rec.pending = false;
  s_rec.item.label = label ? label : "";
  if (s_rec.installed && s_rec.recorder.item) s_rec.recorder.item(s_rec.recorder.user, &s_rec.item);
}

}  // namespace

void vor_imgui_recorder_install(const VorImguiRecorder* recorder) {
  s_rec = RecorderState{};
  if (recorder) {
    s_rec.recorder = *recorder;
    s_rec.installed = true;
  }
}

void vor_imgui_recorder_flush() { flush_pending(""); }

void vor_imgui_recorder_attach(ImGuiContext* context) {
  if (!context) return;
  context->TestEngineHookItems = s_rec.installed;
  if (s_rec.installed && s_rec.recorder.context_attached) s_rec.recorder.context_attached(s_rec.recorder.user, context);
}

void ImGuiTestEngineHook_ItemAdd(ImGuiContext* ctx, ImGuiID id, const ImRect& bb, const ImGuiLastItemData* item_data) {
  flush_pending("");
  if (!s_rec.installed || id == 0) return;
  s_rec.pending = true;
  s_rec.item = VorImguiItem{};
  s_rec.item.id = id;
  s_rec.item.x0 = bb.Min.x, s_rec.item.y0 = bb.Min.y, s_rec.item.x1 = bb.Max.x, s_rec.item.y1 = bb.Max.y;
  const ImGuiItemFlags flags = item_data ? item_data->ItemFlags : ctx->CurrentItemFlags;
  s_rec.item.disabled = (flags & ImGuiItemFlags_Disabled) ? 1 : 0;
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext*, ImGuiID id, const char* label, ImGuiItemStatusFlags) {
  if (s_rec.pending && s_rec.item.id == id) flush_pending(label);
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) { return nullptr; }
