/* dispatch_bios_unit.h - body of a generated BIOS dispatch unit.
 *
 * The code generator writes the BIOS dispatch table and the kernel-body
 * table, defines the parameters below and then includes this file, which
 * adds the unit's dispatch entry points, its backend record and the start-up
 * constructors.  The dispatcher itself is psx_bios_dispatch_run.
 *
 * The including unit provides, before the #include:
 *   static const PsxBiosDispatchRow dispatch_table[];  sorted by key, unique
 *   static const PsxBiosKernelBody kernel_bodies[];    sorted by entry
 *     (or #define PSX_BIOS_NO_KERNEL_BODIES when there are none)
 *   PSX_BIOS_PREFIX             prefix of the unit's names (OpenBIOS_)
 *   PSX_BIOS_KERNEL_RAM_LO/HI   kernel RAM copy [lo, hi), physical
 *   PSX_BIOS_KERNEL_ROM_OFF     ROM offset the kernel copy comes from
 *   PSX_BIOS_SHELL_RAM_LO       RAM offset of the shell copy
 *   PSX_BIOS_SHELL_SIZE         bytes of the shell copy (0 = no shell)
 *   PSX_BIOS_SHELL_ROM_OFF      ROM offset the shell copy comes from
 *   PSX_BIOS_SHELL_ENTRY_PHYS, PSX_BIOS_DELIVER_EVENT_RET (0 = none)
 *   PSX_BIOS_IMAGE_SIZE, PSX_BIOS_IMAGE_CRC32, PSX_BIOS_IMAGE_WORDSUM,
 *   PSX_BIOS_IMAGE_SHA256, PSX_BIOS_IMAGE_ID, PSX_BIOS_BUNDLED
 */
#ifndef PSX_BIOS_PREFIX
#error "define PSX_BIOS_PREFIX before including dispatch_bios_unit.h"
#endif

#include "psx-runtime/core/psx_runtime.h"

#define PSX_BIOS_ROM_PHYS 0x1FC00000u
#define PSX_BIOS_CAT2_(a, b) a##b
#define PSX_BIOS_CAT_(a, b) PSX_BIOS_CAT2_(a, b)
#define PSX_BIOS_NAME(name) PSX_BIOS_CAT_(PSX_BIOS_PREFIX, name)

static const PsxBiosImage psx_bios_unit_image = {
    PSX_BIOS_KERNEL_RAM_LO,    PSX_BIOS_KERNEL_RAM_HI,     PSX_BIOS_KERNEL_ROM_OFF,
    PSX_BIOS_SHELL_ENTRY_PHYS, PSX_BIOS_DELIVER_EVENT_RET, PSX_BIOS_IMAGE_SIZE,
    PSX_BIOS_IMAGE_CRC32,      PSX_BIOS_IMAGE_WORDSUM,     PSX_BIOS_IMAGE_SHA256,
    PSX_BIOS_IMAGE_ID,         PSX_BIOS_BUNDLED,
};

static const PsxBiosDispatchUnit psx_bios_unit = {
    dispatch_table,
    (uint32_t)(sizeof(dispatch_table) / sizeof(dispatch_table[0])),
    {
        PSX_BIOS_KERNEL_RAM_LO,
        PSX_BIOS_KERNEL_RAM_HI - PSX_BIOS_KERNEL_RAM_LO,
        PSX_BIOS_ROM_PHYS + PSX_BIOS_KERNEL_ROM_OFF,
        PSX_BIOS_SHELL_RAM_LO,
        PSX_BIOS_SHELL_SIZE,
        PSX_BIOS_ROM_PHYS + PSX_BIOS_SHELL_ROM_OFF,
    },
};

void PSX_BIOS_NAME(psx_dispatch)(CPUState *ctx, uint32_t address);
void PSX_BIOS_NAME(psx_dispatch_call)(CPUState *ctx, uint32_t address, uint32_t return_address);
extern const PsxBiosBackend PSX_BIOS_NAME(psx_bios_backend);

void PSX_BIOS_NAME(psx_dispatch)(CPUState *ctx, uint32_t address) {
  psx_bios_dispatch_run(&psx_bios_unit, ctx, address, 0);
}

void PSX_BIOS_NAME(psx_dispatch_call)(CPUState *ctx, uint32_t address, uint32_t return_address) {
  psx_bios_dispatch_run(&psx_bios_unit, ctx, address, return_address);
}

const PsxBiosBackend PSX_BIOS_NAME(psx_bios_backend) = {
    &psx_bios_unit_image,
    PSX_BIOS_NAME(psx_dispatch),
    PSX_BIOS_NAME(psx_dispatch_call),
#ifdef PSX_BIOS_NO_KERNEL_BODIES
    NULL,
    0,
#else
    kernel_bodies,
    (uint32_t)(sizeof(kernel_bodies) / sizeof(kernel_bodies[0])),
#endif
};

/* Generated code in continuation form is present.  Start-up constructors
 * need gcc or clang: tcc 0.9.27 accepts the attribute but never runs them. */
__attribute__((constructor)) static void psx_cps_mark_bios_ctor(void) { g_psx_cps_mode = 1; }

__attribute__((constructor)) static void psx_bios_register_ctor(void) {
  psx_bios_register(&PSX_BIOS_NAME(psx_bios_backend));
}
