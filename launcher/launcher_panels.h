/* The launcher's panel registry: every panel the pages know (id, page,
 * column, availability, draw), looked up by id through the profile's panel
 * lists. Main thread only. Compiles as C and as C++. */
#ifndef VOR_LAUNCHER_PANELS_H
#define VOR_LAUNCHER_PANELS_H

#include "launcher/launcher_model.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LAUNCHER_PANEL_COUNT 12

typedef struct LauncherPanelDef {
  const char* id;
  int32_t page;   /* 0 Dashboard, 1 Settings, 2 Controller */
  int32_t column; /* 0..2; the Settings page stacks column 1 under audio */
  int (*available)(const LauncherModel* model); /* null: always */
  void (*draw)(LauncherModel* model, const LauncherTheme* theme);
} LauncherPanelDef;

/* The first of the LAUNCHER_PANEL_COUNT rows. */
const LauncherPanelDef* launcher_panels_all(void);
/* The row with exactly this id (byte comparison), or null. */
const LauncherPanelDef* launcher_panel_find(const char* id);
/* 0 for a null row, 1 without an availability function, else its answer. */
int launcher_panel_available(const LauncherPanelDef* panel, const LauncherModel* model);
/* The row for id when the null-terminated list names it and it is available
 * for the model; null otherwise. */
const LauncherPanelDef* launcher_panel_lookup(const char* const* list, const char* id, const LauncherModel* model);

/* The name of the UI back end, "Dear ImGui". */
const char* launcher_backend_name(void);

#ifdef __cplusplus
}
#endif

#endif
