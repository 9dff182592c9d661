/* dispatch_game_unit.h - body of the generated game dispatch unit.
 *
 * The code generator writes the game dispatch table and the code-range
 * table, defines the text window below and then includes this file, which
 * adds the game's lookups and the start-up constructor.  The searches are
 * psx_game_table_find and friends in the runtime.
 *
 * The including unit provides, before the #include:
 *   static const PsxGameDispatchRow k_psx_game_dispatch[];   sorted by key & 0x1FFFFFFF
 *   static const PsxGameCodeRange k_psx_game_code_ranges[];  one row per function
 *   PSX_GAME_TEXT_PAGE_LO    physical start of the game's text (8 KiB pages)
 *   PSX_GAME_TEXT_PAGE_SPAN  bytes of whole pages it spans
 * and, for the forwarders to the code-generation host:
 *   static const char *const kCodegenConfig[14];             the generator texts
 *   #define PSX_GAME_CODEGEN_CONFIG kCodegenConfig
 */
#ifndef PSX_GAME_TEXT_PAGE_LO
#error "define PSX_GAME_TEXT_PAGE_LO before including dispatch_game_unit.h"
#endif

#include "psx-runtime/core/psx_runtime.h"

static const PsxGameDispatchTable psx_game_unit_table = {
    k_psx_game_dispatch,
    (uint32_t)(sizeof(k_psx_game_dispatch) / sizeof(k_psx_game_dispatch[0])),
    k_psx_game_code_ranges,
    (uint32_t)(sizeof(k_psx_game_code_ranges) / sizeof(k_psx_game_code_ranges[0])),
};

int32_t psx_game_address_in_text(uint32_t address) {
  return ((address & 0x1FFFE000u) - (uint32_t)PSX_GAME_TEXT_PAGE_LO) <
                 (uint32_t)PSX_GAME_TEXT_PAGE_SPAN
             ? 1
             : 0;
}

int32_t psx_game_text_native_ok(uint32_t address) {
  return psx_game_table_native_ok(&psx_game_unit_table, address, 0);
}

int32_t psx_game_text_native_ok_full(uint32_t address) {
  return psx_game_table_native_ok(&psx_game_unit_table, address, 1);
}

int32_t psx_game_is_function_entry(uint32_t address) {
  return psx_game_table_find(&psx_game_unit_table, address) != NULL ? 1 : 0;
}

int32_t psx_dispatch_game_compiled(CPUState *ctx, uint32_t address) {
  return psx_game_dispatch_compiled_run(&psx_game_unit_table, ctx, address);
}

/* Generated code in continuation form is present.  Start-up constructors
 * need gcc or clang: tcc 0.9.27 accepts the attribute but never runs them. */
__attribute__((constructor)) static void psx_cps_mark_game_ctor(void) { g_psx_cps_mode = 1; }

#ifdef PSX_GAME_CODEGEN_CONFIG
uint8_t psx_game_codegen_setup_apply(struct RecompLauncherCConfig *config) {
  return tarvel_codegen_host_apply(config, PSX_GAME_CODEGEN_CONFIG);
}

void psx_game_codegen_relaunch_or_exit(const char *disc_path) {
  tarvel_codegen_host_relaunch_or_exit(disc_path);
}

void psx_game_codegen_forward_if_built(uint32_t argc, char **argv) {
  tarvel_codegen_host_forward_if_built(PSX_GAME_CODEGEN_CONFIG, argc, argv);
}
#endif
