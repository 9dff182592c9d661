/* BIOS backend registry: the BIOS backends linked into the program, the
 * active one, and psx_dispatch / psx_dispatch_call, through which everything
 * else runs guest code.  Each BIOS dispatch unit registers its backend from a
 * start-up constructor; the host activates the bundled one before the first
 * dispatch. */
#include "psx-runtime/core/psx_runtime.h"

const PsxBiosBackend *psx_bios_registry[PSX_BIOS_REGISTRY_MAX];
uint32_t psx_bios_registry_count;
const PsxBiosBackend *psx_bios_active;
PsxBiosImage psx_bios_image;
const PsxBiosKernelBody *psx_bios_kernel_bodies;
uint32_t psx_bios_kernel_body_count;

int psx_bios_register(const PsxBiosBackend *backend) {
  uint32_t i;
  if (backend == NULL) return 0;
  for (i = 0; i < psx_bios_registry_count; i++)
    if (psx_bios_registry[i] == backend) return 1;
  if (psx_bios_registry_count >= PSX_BIOS_REGISTRY_MAX) return 0;
  psx_bios_registry[psx_bios_registry_count++] = backend;
  return 1;
}

void psx_dispatch(CPUState *ctx, uint32_t address) {
  const PsxBiosBackend *backend = psx_bios_active;
  if (backend != NULL && backend->dispatch != NULL) backend->dispatch(ctx, address);
}

void psx_dispatch_call(CPUState *ctx, uint32_t address, uint32_t return_address) {
  const PsxBiosBackend *backend = psx_bios_active;
  if (backend != NULL && backend->dispatch_call != NULL)
    backend->dispatch_call(ctx, address, return_address);
}

/* The first registered backend with an image whose bundled mark is as asked. */
static const PsxBiosBackend *first_backend(int bundled) {
  uint32_t i;
  for (i = 0; i < psx_bios_registry_count; i++) {
    const PsxBiosBackend *b = psx_bios_registry[i];
    if (b->image != NULL && (b->image->bundled != 0) == bundled) return b;
  }
  return NULL;
}

const PsxBiosBackend *psx_bios_bundled(void) { return first_backend(1); }

int psx_bios_has_selectable(void) { return first_backend(0) != NULL; }

const PsxBiosBackend *psx_bios_find(const char *name) {
  uint32_t i;
  if (name == NULL) return NULL;
  for (i = 0; i < psx_bios_registry_count; i++) {
    const PsxBiosBackend *b = psx_bios_registry[i];
    if (b->image != NULL && b->image->image_id != NULL && strcmp(b->image->image_id, name) == 0)
      return b;
  }
  return NULL;
}

int32_t psx_bios_activate(const PsxBiosBackend *backend) {
  if (backend == NULL || backend->image == NULL) return 0;
  psx_bios_active = backend;
  psx_bios_image = *backend->image;
  psx_bios_kernel_bodies = backend->kernel_bodies;
  psx_bios_kernel_body_count = backend->kernel_body_count;
  /* Kernel-call emulation and the boot skip start off; the host configures
   * them anew after activation. */
  psx_bios_hle_configure(0, 0);
  return 1;
}

void psx_dispatch_reset(void) {
  static const PsxBiosImage empty_image;
  g_psx_dispatch_depth = 0;
  g_psx_call_bail = 0;
  g_psx_bail_first = 0;
  g_psx_bail_resolved = 0;
  g_psx_bail_flattened = 0;
  g_dispatch_static_hits = 0;
  g_debug_current_func_addr = 0;
  g_psx_bios_hle_hook = NULL;
  g_psx_last_fn_entry = 0;
  g_debug_last_store_pc = 0;
  psx_bios_active = NULL;
  psx_bios_image = empty_image;
  psx_bios_kernel_bodies = NULL;
  psx_bios_kernel_body_count = 0;
}
