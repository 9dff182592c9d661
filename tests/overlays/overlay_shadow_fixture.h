// A shadow run of diff mode over a short routine in RAM whose candidate's
// "native code" is the routine run by the interpreter on the context it is
// given, followed by a difference the test plants: the interpreted reference
// and the native replay then agree in everything but that difference.
// Used by the loader's shadow tests and by the debug server's shadow rows.
#pragma once

#include <cstdint>
#include <cstring>

#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/overlays/overlay_internal.h"
#include "psx-runtime/overlays/overlays.h"

namespace shadow_fixture {

inline constexpr uint32_t kEntry = 0x80120000u, kData = 0x80130000u, kRet = 0x80001F00u;

// v0 = a0 + a1 (+ the data word with loads), the sum stored after it, v1 = 5.
inline constexpr uint32_t kAluCode[] = {
    0x00851021u,  // addu  v0, a0, a1
    0x03E00008u,  // jr    ra
    0x24030005u,  //  addiu v1, zero, 5
};
inline constexpr uint32_t kMemoryCode[] = {
    0x8CC80000u,  // lw    t0, 0(a2)
    0x00851021u,  // addu  v0, a0, a1
    0x00481021u,  // addu  v0, v0, t0
    0xACC20004u,  // sw    v0, 4(a2)
    0x03E00008u,  // jr    ra
    0x24030005u,  //  addiu v1, zero, 5
};

// What the native code changes after its interpreted run (null: nothing).
inline void (*g_plant)(CPUState* ctx) = nullptr;
inline int g_native_calls = 0;

inline void native_code(CPUState* ctx) {
  g_native_calls++;
  dirty_ram_dispatch(ctx, kEntry, ctx->r[31]);
  if (g_plant) g_plant(ctx);
}

// The routine at kEntry, its candidate (the index returned), the loader
// active and diff mode on. The caller gives the region floor a value at or
// below the routine so the interpreter admits it. The instruction-cache
// model is off: the interpreter charges fetches only outside a replay, where
// native code charges its own.
template <size_t N>
inline int32_t install(const uint32_t (&code)[N]) {
  g_plant = nullptr;
  g_native_calls = 0;
  g_psx_icache_active = 0;
  std::memcpy(memory_get_ram_ptr() + (kEntry & 0x1FFFFF), code, sizeof code);
  overlay::OverlayManifestEntry rec{};
  rec.entry = kEntry;
  rec.valid = 1;
  rec.nranges = 1;
  rec.start[0] = kEntry;
  rec.len[0] = (uint32_t)sizeof code;
  rec.crc = crc32_compute(memory_get_ram_ptr() + (kEntry & 0x1FFFFF), (uint32_t)sizeof code);
  const int32_t index = overlay::g_registry.count;
  if (overlay::cand_register(kEntry & 0x1FFFFFFFu, native_code, &rec, 0, 1) != 1) return -1;
  overlay::g_loader.active = 1;
  overlay_loader_set_diff_mode(1);
  return index;
}

// One call of the routine through the dispatcher (a0 = 3, a1 = 4, a2 the
// data word's address); the dispatcher's answer.
inline int call(CPUState& ctx) {
  ctx.r[4] = 3;
  ctx.r[5] = 4;
  ctx.r[6] = kData;
  ctx.r[31] = kRet;
  ctx.pc = 0;
  return overlay_loader_dispatch(&ctx, kEntry);
}

}  // namespace shadow_fixture
