/* Neighbours of the dispatcher and the interpreter that are not part of the
 * core library (the game dispatch unit's lookups): the least that lets a
 * test link the real dispatcher and interpreter. No game is linked, so
 * nothing has a compiled form. */
#include "psx-runtime/core/psx_runtime.h"

int32_t psx_game_address_in_text(uint32_t address) { (void)address; return 0; }
int32_t psx_game_text_native_ok(uint32_t address) { (void)address; return 0; }
int32_t psx_game_text_native_ok_full(uint32_t address) { (void)address; return 0; }
int32_t psx_game_is_function_entry(uint32_t address) { (void)address; return 0; }
int32_t psx_dispatch_game_compiled(CPUState *ctx, uint32_t address) {
  (void)ctx; (void)address;
  return 0;
}
