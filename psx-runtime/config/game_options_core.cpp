// Binds the game-options persistence to the guest execution core: guest
// bytes through psx_read_byte, the unrecoverable-stop mark of
// psx_fatal_halt, which keeps the exit-time save from writing after a stop,
// and the store filter at the options' initialising stores.
#include "psx-runtime/config/game_options.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"

extern "C" void game_options_bind_core(void) {
  const GameOptionsGuest guest = {psx_read_byte, psx_fatal_halt_entered};
  game_options_bind_guest(&guest);
}

extern "C" void game_options_arm_init_stores(const uint32_t* pcs, int32_t count) {
  memory_set_store_value_filter(pcs, count, count > 0 ? psx_game_option_store : nullptr);
}
