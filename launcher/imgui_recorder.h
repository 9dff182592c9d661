/* The item recorder of the UI library's test hooks: with a recorder
 * installed, every item the UI lays out (id, label, rectangle, disabled) is
 * handed to it. Only tests install one; without one the hooks stay off.
 * Compiled into the UI library itself, which is built with its test-engine
 * hooks on. */
#pragma once

#include <stdint.h>

struct ImGuiContext;

struct VorImguiItem {
  uint32_t id;
  const char* label; /* the item's label as the UI gave it, "" when none */
  float x0, y0, x1, y1;
  int disabled;
};

struct VorImguiRecorder {
  void* user;
  /* Each item once its label is known (items without a label report ""). */
  void (*item)(void* user, const VorImguiItem* item);
  /* A UI context was created and attached (for hooks of the test's own). */
  void (*context_attached)(void* user, ImGuiContext* context);
};

/* Installs (a copy of) the recorder, or removes it with null. */
void vor_imgui_recorder_install(const VorImguiRecorder* recorder);
/* Hands over an item still waiting for its label (the last of a frame). */
void vor_imgui_recorder_flush(void);
/* Called by the owner of a new context: switches the hooks on when a
 * recorder is installed and tells the recorder. */
void vor_imgui_recorder_attach(ImGuiContext* context);
