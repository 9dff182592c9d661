// The SPU end to end: the spu guest program uploads a square-wave sample
// through the SPU's data port and keys voice 0 on; the SPU's audio pump,
// driven by guest time, hands the rendered frames to a test sink, which must
// hear a tone of the programmed pitch (a 56-frame period: 787.5 Hz).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mailbox.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/spu.h"
#include "tests/e2e/harness.h"

namespace {

std::vector<int16_t> g_heard;  // interleaved left, right
int g_sink_calls;

void sink(const int16_t* frames, int32_t count) {
  g_sink_calls++;
  g_heard.insert(g_heard.end(), frames, frames + 2 * count);
}

uint32_t mailbox(int i) { return vor_e2e::read_word(MAILBOX_ADDR + 4u * (uint32_t)i); }

vor_e2e::HarnessResult run_tone(void (*audio_sink)(const int16_t*, int32_t)) {
  g_heard.clear();
  g_sink_calls = 0;
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.with_spu = true;
  o.spu_sink = audio_sink;
  return vor_e2e::run(o);
}

TEST(E2E_spu_tone, GuestKeyedVoiceIsHeardAtItsPitchThroughTheAudioPump) {
  const vor_e2e::HarnessResult r = run_tone(sink);
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE);
  EXPECT_EQ(mailbox(4), 0u);
  EXPECT_EQ(mailbox(MB_RESULTS + 2), 0x7FFFu);  // the envelope holds its top
  EXPECT_EQ(mailbox(MB_RESULTS + 3), 1u);       // voice 0 played its end (looping) block

  // With the IRQ enabled guest time pumps at every 768-cycle boundary: one
  // frame a pump, as many frames as guest time produced.
  const size_t frames = g_heard.size() / 2;
  EXPECT_GE(frames, 10u * 735u);
  EXPECT_LE(frames, r.cycles / SPU_CYCLES_PER_FRAME);
  EXPECT_GE(frames + 2, r.cycles / SPU_CYCLES_PER_FRAME);
  EXPECT_GE((size_t)g_sink_calls, frames * 9 / 10);

  // The IRQ address on the voice's block: the flag and line 9 rose while the
  // guest polled, within the 56 frames between two fetches of the block.
  EXPECT_LT(mailbox(MB_RESULTS + 4), 200000u);
  EXPECT_NE(mailbox(MB_RESULTS + 5) & (1u << 9), 0u);

  // Past the attack: both channels alike, loud, crossing zero twice a period.
  const size_t skip = 2000;
  ASSERT_GT(frames, skip + 44100 / 10);
  int crossings = 0, peak = 0;
  for (size_t f = skip; f < frames; f++) {
    const int16_t l = g_heard[2 * f], r2 = g_heard[2 * f + 1];
    ASSERT_EQ(l, r2) << "frame " << f;
    peak = std::max(peak, std::abs((int)l));
    if (f > skip && (g_heard[2 * (f - 1)] < 0) != (l < 0)) crossings++;
  }
  EXPECT_GT(peak, 20000);
  const double seconds = (double)(frames - skip - 1) / 44100.0;
  const double hz = crossings / 2.0 / seconds;
  EXPECT_NEAR(hz, 44100.0 / 56.0, 44100.0 / 56.0 * 0.01) << crossings << " crossings in " << seconds << " s";
  std::printf("spu tone: %.2f Hz, peak %d, %zu frames in %d pumps, IRQ flag after %u polls\n", hz, peak, frames,
              g_sink_calls, mailbox(MB_RESULTS + 4));
}

TEST(E2E_spu_tone, WithoutASinkTheSpuAdvancesTheSame) {
  const vor_e2e::HarnessResult heard = run_tone(sink);
  ASSERT_EQ(heard.init_error, 0);
  std::vector<uint8_t> with_sink(SPU_SNAPSHOT_BYTES);
  spu_snapshot_write(with_sink.data());

  const vor_e2e::HarnessResult silent = run_tone(nullptr);
  ASSERT_EQ(silent.init_error, 0);
  EXPECT_EQ(g_sink_calls, 0);
  std::vector<uint8_t> without_sink(SPU_SNAPSHOT_BYTES);
  spu_snapshot_write(without_sink.data());
  EXPECT_EQ(heard.cycles, silent.cycles);
  EXPECT_EQ(with_sink, without_sink);
}

}  // namespace
