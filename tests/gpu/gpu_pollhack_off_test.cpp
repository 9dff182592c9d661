// The GPUSTAT poll hack stays off unless its switch begins with the digit 1
// (this program runs with PSX_POLLHACK_VBLANK=true).
#include "gpu_fixture.h"

using namespace gpu_test;

namespace {

class GpuPollHackOffTest : public GpuTest {};

TEST_F(GpuPollHackOffTest, a_switch_of_true_leaves_the_hack_off) {
  for (int i = 0; i < 3000; ++i) gpu_read_gpustat();
  EXPECT_TRUE(rec().events.empty());
  EXPECT_EQ(gpu_pollhack_vblank_count(), 0u);
}

}  // namespace
