// Host fibers: switching back and forth keeps each fiber's own stack and
// locals, and a fiber's stack bounds contain its frames.
#include <gtest/gtest.h>

#include <vector>

#include "platform/fiber.h"

namespace {

struct PingPong {
  PlatFiber* main = nullptr;
  PlatFiber* worker = nullptr;
  std::vector<int> trace;
  bool on_own_stack = false;
};

void worker_body(void* arg) {
  auto* p = static_cast<PingPong*>(arg);
  int local = 0;  // lives on the worker's stack across switches
  void* low = nullptr;
  void* high = nullptr;
  plat_fiber_stack_bounds(plat_fiber_current(), &low, &high);
  p->on_own_stack = (void*)&local > low && (void*)&local < high;
  for (int i = 0; i < 3; i++) {
    p->trace.push_back(100 + local++);
    plat_fiber_switch(p->main);
  }
  for (;;) plat_fiber_switch(p->main);  // never returns
}

TEST(PlatformFiber, SwitchesKeepEachFibersStack) {
  PingPong p;
  p.main = plat_fiber_convert_thread();
  ASSERT_NE(p.main, nullptr);
  EXPECT_EQ(plat_fiber_convert_thread(), p.main);  // already a fiber
  EXPECT_EQ(plat_fiber_current(), p.main);
  p.worker = plat_fiber_create(256 * 1024, worker_body, &p);
  ASSERT_NE(p.worker, nullptr);
  for (int i = 0; i < 3; i++) {
    p.trace.push_back(i);
    plat_fiber_switch(p.worker);
  }
  EXPECT_EQ(p.trace, (std::vector<int>{0, 100, 1, 101, 2, 102}));
  EXPECT_TRUE(p.on_own_stack);
  EXPECT_EQ(plat_fiber_current(), p.main);
  plat_fiber_destroy(p.worker);
  EXPECT_EQ(plat_fiber_create(100, worker_body, &p), nullptr);  // too small a stack
}

}  // namespace
