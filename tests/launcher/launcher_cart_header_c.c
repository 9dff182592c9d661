/* The cartridge options', other consoles' bindings and patch headers
 * compile as C. */
#include "launcher/launcher_cart.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/rom_patch.h"

int launcher_cart_header_c_compiles(void) { return ROM_PATCH_MAX_OUTPUT > 0 && RUI_N64_INPUTS == 18; }
