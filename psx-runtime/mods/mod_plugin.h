/* The plugin C interface: what trusted plugins (functions compiled into the
 * program) reach of the runtime. Registration of activation, vertical-blank
 * and function-entry plugins; the options and resources the user chose for
 * the active mod plan; guest memory and the memory windows reserved for mods;
 * a few facts about the picture. Integer results: 1 success (yes), 0 failure
 * (no). Text results are copied whole with their NUL into the caller's
 * buffer, never cut; every failure of a query leaves an empty text behind.
 * Main thread only. C and C++. */
#ifndef PSX_RUNTIME_MODS_MOD_PLUGIN_H
#define PSX_RUNTIME_MODS_MOD_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct CPUState;

typedef void (*PsxModPluginFn)(void);
typedef void (*PsxModFunctionEntryFn)(struct CPUState* ctx, uint32_t address);

/* ---- Registration ---------------------------------------------------------- */
int psx_mod_register_activation_plugin(const char* plugin_id, PsxModPluginFn activation);
int psx_mod_register_vblank_plugin(const char* plugin_id, PsxModPluginFn vblank);
/* 0 for a null or empty name, a null callback, the address 0 or a name and
 * address already registered. The address is compared exactly, segment bits
 * included. */
int psx_mod_register_function_entry_plugin(const char* name, uint32_t address, PsxModFunctionEntryFn callback);
/* Runs, in registration order, every function-entry callback registered for
 * exactly this address (the dispatcher calls it before interpreting guest
 * code there). Nothing for a null context. */
void psx_mod_function_entry(struct CPUState* ctx, uint32_t address);

/* ---- The active plan ---------------------------------------------------------- */
/* 1 once the dispatcher has reached the game's own program in this boot. */
int psx_mod_game_started(void);
/* The value of a mod option (the user's, else the option's default) while a
 * plan is in force; 0 for an option that does not exist or has no value. */
int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                         uint32_t capacity);
/* The path the user selected for a resource of the running plugin's
 * feature; only during an activation or vertical-blank plugin call. */
int psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t capacity);

/* ---- Guest memory: through the whole memory map, like guest loads and stores -- */
uint8_t psx_mod_read_byte(uint32_t address);
uint16_t psx_mod_read_half(uint32_t address);
uint32_t psx_mod_read_word(uint32_t address);
void psx_mod_write_byte(uint32_t address, uint8_t value);
void psx_mod_write_half(uint32_t address, uint16_t value);
void psx_mod_write_word(uint32_t address, uint32_t value);
/* A word written as code: its four bytes are recorded as code written at run
 * time, so nothing compiled or validated for the old bytes runs for them. */
void psx_mod_write_code_word(uint32_t address, uint32_t value);
/* Zeroed, never freed memory in the 1 MiB mod window (addresses from
 * 0x9F000000) or the 1 MiB window for GPU DMA data (from 0x80F00000); 0 for
 * a size of 0, an alignment above 4,096 or not a power of two (0 counts as
 * 1), or a window that is full. */
uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t alignment);
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t alignment);

/* ---- The picture --------------------------------------------------------------- */
/* The widescreen horizontal margin in units of the 320-pixel-wide screen. */
int psx_mod_widescreen_x_margin(void);
/* Width and visible height of the picture being displayed. */
uint32_t psx_mod_display_width(void);
uint32_t psx_mod_display_height(void);

#ifdef __cplusplus
}
#endif

#endif
