// Fibers over ucontext: makecontext/swapcontext with a heap stack each.
#include <stdint.h>
#include <stdlib.h>
#include <ucontext.h>

#include <new>

#include "platform/fiber.h"

struct PlatFiber {
  ucontext_t context;
  void* stack = nullptr;
  size_t stack_bytes = 0;
  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
  bool converted = false;  // the thread's own stack, not created here
};

namespace {

thread_local PlatFiber* t_current = nullptr;
thread_local PlatFiber* t_thread_fiber = nullptr;

// makecontext passes int arguments only: the fiber pointer goes in two halves.
void trampoline(unsigned int hi, unsigned int lo) {
  auto* fiber = reinterpret_cast<PlatFiber*>(((uintptr_t)hi << 32) | (uintptr_t)lo);
  fiber->entry(fiber->arg);
  // An entry that returns has nowhere to go: the guest-thread layer never lets
  // it happen, so reaching this is a broken caller.
  abort();
}

}  // namespace

extern "C" PlatFiber* plat_fiber_convert_thread(void) {
  if (t_current) return t_current;
  auto* f = new (std::nothrow) PlatFiber;
  if (!f) return nullptr;
  f->converted = true;
  t_thread_fiber = f;
  t_current = f;
  return f;
}

extern "C" PlatFiber* plat_fiber_current(void) { return t_current; }

extern "C" PlatFiber* plat_fiber_create(size_t stack_bytes, void (*entry)(void*), void* arg) {
  if (!entry || stack_bytes < 16384) return nullptr;
  auto* f = new (std::nothrow) PlatFiber;
  if (!f) return nullptr;
  f->stack = malloc(stack_bytes);
  if (!f->stack || getcontext(&f->context) != 0) {
    free(f->stack);
    delete f;
    return nullptr;
  }
  f->stack_bytes = stack_bytes;
  f->entry = entry;
  f->arg = arg;
  f->context.uc_stack.ss_sp = f->stack;
  f->context.uc_stack.ss_size = stack_bytes;
  f->context.uc_link = nullptr;
  uintptr_t p = reinterpret_cast<uintptr_t>(f);
  makecontext(&f->context, (void (*)())trampoline, 2, (unsigned int)(p >> 32), (unsigned int)(p & 0xFFFFFFFFu));
  return f;
}

extern "C" void plat_fiber_switch(PlatFiber* to) {
  PlatFiber* from = t_current;
  if (!to || to == from || !from) return;
  t_current = to;
  swapcontext(&from->context, &to->context);
}

extern "C" void plat_fiber_destroy(PlatFiber* fiber) {
  if (!fiber || fiber == t_current) return;
  if (fiber == t_thread_fiber) t_thread_fiber = nullptr;
  free(fiber->stack);
  delete fiber;
}

extern "C" void plat_fiber_stack_bounds(const PlatFiber* fiber, void** low, void** high) {
  void* lo = nullptr;
  void* hi = nullptr;
  if (fiber && !fiber->converted) {
    lo = fiber->stack;
    hi = static_cast<char*>(fiber->stack) + fiber->stack_bytes;
  }
  if (low) *low = lo;
  if (high) *high = hi;
}
