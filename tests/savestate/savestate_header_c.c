/* The save-state header compiles as C (C11) and names what it promises. */
#include "psx-runtime/savestate/savestate.h"

int savestate_header_compiles_as_c(void);
int savestate_header_compiles_as_c(void) {
  BootStateWriter writer = {0};
  BootStateMachine machine = {0};
  PsxSaveStateHooks hooks = {0};
  (void)machine;
  (void)hooks;
  return writer.raw + BOOT_STATE_SECTION_COUNT + SAVESTATE_SLOTS;
}
