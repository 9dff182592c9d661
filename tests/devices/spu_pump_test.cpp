// The SPU's connection to the core: its hook slots and the audio pump, which
// renders one frame per 768 guest cycles (carrying the remainder, at most
// 2,048 a call) whether or not a sink listens.
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/dma.h"
#include "tests/devices/spu_fixture.h"

namespace spu_test {
namespace {

std::vector<int32_t> g_batches;

void counting_sink(const int16_t* frames, int32_t count) {
  (void)frames;
  g_batches.push_back(count);
}

class SpuPump : public SpuTest {
 protected:
  void SetUp() override {
    SpuTest::SetUp();
    g_batches.clear();
    psx_cycles_reset_for_boot();
  }
  void TearDown() override {
    psx_set_midframe_audio_pump(nullptr);
    memory_bus_hooks()->spu_read = nullptr;
    memory_bus_hooks()->spu_write = nullptr;
    psx_devices_hooks()->spu_ctrl_read = nullptr;
    psx_cycles_reset_for_boot();
  }
};

TEST_F(SpuPump, ConnectFillsTheHookSlots) {
  spu_connect(counting_sink);
  EXPECT_EQ(memory_bus_hooks()->spu_read, &spu_read);
  EXPECT_EQ(memory_bus_hooks()->spu_write, &spu_write);
  EXPECT_EQ(psx_devices_hooks()->spu_ctrl_read, &spu_ctrl_read);
  EXPECT_EQ(dma_device_hooks()->audio_trace_event, &audio_trace_event);  // channel-4 transfers
  // The sample event asks the control register through the device hooks.
  EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu);
  reg(kControl, kEnableCtrl | kCtrlIrqEnable);
  psx_cycle_count = 100;
  EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 768u - 100u);
}

TEST_F(SpuPump, RendersTheFramesGuestTimeProduced) {
  psx_cycle_count = 1000;
  spu_connect(counting_sink);
  psx_cycle_count = 1000 + 768 * 5 + 700;
  spu_audio_pump();
  psx_cycle_count += 68;  // with the carried 700 cycles: one more frame
  spu_audio_pump();
  psx_cycle_count += 767;
  spu_audio_pump();  // not a frame yet
  psx_cycle_count += 768 * 3000;
  spu_audio_pump();  // capped, the carry dropped
  psx_cycle_count += 768;
  spu_audio_pump();
  EXPECT_EQ(g_batches, (std::vector<int32_t>{5, 1, 2048, 1}));
  EXPECT_EQ(s_spu.render_frames, 5u + 1 + 2048 + 1);
}

TEST_F(SpuPump, InitKeepsTheConnectionAndRestartsTheClock) {
  spu_connect(counting_sink);
  psx_cycle_count = 768 * 50;
  spu_init();  // a rematch brings the devices up again
  psx_cycle_count += 768 * 2;
  spu_audio_pump();
  EXPECT_EQ(g_batches, (std::vector<int32_t>{2}));
}

TEST_F(SpuPump, ClockRestartsWhenGuestTimeDoes) {
  psx_cycle_count = 768 * 10;
  spu_connect(counting_sink);
  psx_cycle_count = 768;  // a new boot
  spu_audio_pump();
  psx_cycle_count = 768 * 3;
  spu_audio_pump();
  EXPECT_EQ(g_batches, (std::vector<int32_t>{2}));
}

TEST_F(SpuPump, WithoutASinkTheSpuAdvancesTheSame) {
  auto run = [](SpuAudioSink sink) {
    spu_init();
    psx_cycles_reset_for_boot();
    spu_connect(sink);
    reg(kControl, kEnableCtrl);
    reg(kMainVolL, 0x8010);  // a sweep that moves every pumped frame
    for (int i = 1; i <= 20; i++) {
      psx_cycle_count = (uint64_t)i * 10007;
      spu_audio_pump();
    }
    std::vector<uint8_t> snap(SPU_SNAPSHOT_BYTES);
    spu_snapshot_write(snap.data());
    return snap;
  };
  const std::vector<uint8_t> heard = run(counting_sink);
  EXPECT_FALSE(g_batches.empty());
  EXPECT_EQ(run(nullptr), heard);
}

}  // namespace
}  // namespace spu_test
