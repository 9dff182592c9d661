/* The in-game settings overlay's header compiled as C: a host in C builds
 * its items and the standard configuration. */
#include "launcher/recomp_runtime_ui.h"

int recomp_runtime_ui_header_c_item_count(void) {
  static const RecompRuntimeUiItem extra = {"input.gyro_sensitivity", "Input", "Gyro", NULL, RECOMP_RUNTIME_UI_RANGE,
                                            50, 300, 10, NULL, 0, NULL};
  RecompRuntimeUiStandardConfig config = {0};
  config.item_set = RECOMP_RUNTIME_UI_STD_RESUME;
  config.extra_items = &extra;
  config.extra_item_count = 1;
  RecompRuntimeUi* ui = recomp_runtime_ui_create_standard(&config);
  if (!ui) return -1;
  const int n = (int)recomp_runtime_ui_section_item_count(ui, 0) + (int)recomp_runtime_ui_section_item_count(ui, 1);
  recomp_runtime_ui_destroy(ui);
  return n;
}
