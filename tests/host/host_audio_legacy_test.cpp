// Legacy queue mode of the audio output (TARVEL_AUDIO_LEGACY=1, set before
// the output reads it once; SDL's dummy driver): pumped frames go straight into the SDL
// stream, and a batch that finds the queue above 35,280 bytes is dropped.
#include <gtest/gtest.h>

#include <vector>

#include <SDL3/SDL.h>

#include <cstdlib>

#include "host/host_audio.h"
#include "psx-runtime/core/guest_time.h"

namespace {

void flat_spu(int16_t* frames, int32_t count) {
  for (int32_t i = 0; i < 2 * count; i++) frames[i] = 1000;
}

TEST(HostAudioLegacy, QueuesFramesAndDropsBatchesOverTheLimit) {
  ::setenv("TARVEL_AUDIO_LEGACY", "1", 1);
  host_audio_reset();
  host_audio_set_render(flat_spu);
  host_audio_set_netplay(1);  // lets one pump render 1 s at once
  psx_cycle_count = 0;
  host_audio_output_start();
  const uint32_t dev = host_audio_device();
  ASSERT_NE(dev, 0u) << SDL_GetError();
  EXPECT_EQ(psx_sdl_audio_resume(dev), 0);
  psx_sdl_audio_clear(dev);
  // 4096 frames = 16,384 bytes: below the limit, queued.
  psx_cycle_count += 768ull * 4096;
  sdl_audio_pump(0);
  const uint32_t q1 = psx_sdl_audio_queued_size(dev);
  EXPECT_GT(q1, 0u);
  EXPECT_LE(q1, 16384u);
  // 2 x 2048 frames more: the queue passes the limit after the first of them
  // unless the device drained it meanwhile.
  for (int i = 0; i < 6; i++) {
    psx_cycle_count += 768ull * 2048;
    sdl_audio_pump(0);
  }
  EXPECT_LE(psx_sdl_audio_queued_size(dev), 35280u + 8192u);  // a batch never lands on a full queue
  int legacy = 0;
  int32_t rate = 0;
  double buffered = 0;
  EXPECT_EQ(psx_audio_out_stats(&buffered, nullptr, nullptr, nullptr, nullptr, &legacy, &rate), 1);
  EXPECT_EQ(legacy, 1);
  EXPECT_GT(buffered, 0.0);
  host_audio_output_shutdown();
  EXPECT_EQ(psx_sdl_audio_queued_size(dev), 0u);
  host_audio_reset();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// With the stream held locked the device cannot drain it, so the queue only
// grows: past the limit the pump's batches are dropped, while a mute's
// fade-out tail is still queued whole.
TEST(HostAudioLegacy, TheMuteTailIsQueuedPastTheLimit) {
  ::setenv("TARVEL_AUDIO_LEGACY", "1", 1);
  host_audio_reset();
  host_audio_set_render(flat_spu);
  host_audio_set_netplay(1);
  psx_cycle_count = 0;
  host_audio_output_start();
  const uint32_t dev = host_audio_device();
  ASSERT_NE(dev, 0u) << SDL_GetError();
  psx_sdl_audio_lock(dev);
  psx_sdl_audio_clear(dev);
  for (int i = 0; i < 6; i++) {
    psx_cycle_count += 768ull * 2048;
    sdl_audio_pump(0);
  }
  const uint32_t full = psx_sdl_audio_queued_size(dev);
  ASSERT_GT(full, 35280u);
  psx_cycle_count += 768ull * 2048;
  sdl_audio_pump(0);
  EXPECT_EQ(psx_sdl_audio_queued_size(dev), full) << "a pump batch over the limit is dropped";
  std::vector<int16_t> tail(2 * HOST_AUDIO_FADE_FRAMES, 7);
  host_audio_output_frames(tail.data(), HOST_AUDIO_FADE_FRAMES);
  EXPECT_EQ(psx_sdl_audio_queued_size(dev), full + 4u * HOST_AUDIO_FADE_FRAMES);
  psx_sdl_audio_unlock(dev);
  host_audio_output_shutdown();
  host_audio_reset();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace
