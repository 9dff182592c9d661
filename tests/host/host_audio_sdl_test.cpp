// The audio output through a real SDL stream on the disk audio driver: the
// ring-mode bring-up with its resampler, a stub SPU tone pumped in step with
// wall-clock guest time, and the tone found again in the driver's output
// file; plus the stream wrapper's one-stream rule. Runs with
// SDL_AUDIO_DRIVER=disk (set by the test's environment).
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "host/host_audio.h"
#include "psx-runtime/core/guest_time.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint64_t kCyclesPerSecond = 33868800;
uint64_t g_tone_pos = 0;

void tone_spu(int16_t* frames, int32_t count) {
  for (int32_t i = 0; i < count; i++, g_tone_pos++) {
    const int16_t v = (int16_t)std::lround(12000.0 * std::sin(2 * kPi * 1000.0 * g_tone_pos / 44100.0));
    frames[2 * i] = frames[2 * i + 1] = v;
  }
}

std::filesystem::path output_file() {
  return std::filesystem::temp_directory_path() / ("vor_host_audio_" + std::to_string(::getpid()) + ".raw");
}

TEST(HostAudioSdl, DiskDriverPlaysThePumpedToneThroughTheResampler) {
  const auto path = output_file();
  std::filesystem::remove(path);
  SDL_SetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, path.c_str());
  host_audio_reset();
  host_audio_set_render(tone_spu);
  psx_cycle_count = 0;
  host_audio_output_start();
  const uint32_t dev = host_audio_device();
  ASSERT_NE(dev, 0u) << SDL_GetError();
  EXPECT_EQ(host_audio_host_rate(), 44100);  // the stream converts to the device

  PsxSdlAudioSpec again{44100, (int32_t)SDL_AUDIO_S16LE, 2, 1024, nullptr, nullptr};
  EXPECT_EQ(psx_sdl_audio_open(&again, nullptr), 0u);  // one stream only

  SDL_AudioSpec device_spec{};
  int device_frames = 0;
  ASSERT_TRUE(SDL_GetAudioDeviceFormat(dev, &device_spec, &device_frames));

  // 1.5 s of guest time paced by the wall clock, pumped every 5 ms.
  const uint64_t start = SDL_GetTicksNS();
  while (SDL_GetTicksNS() - start < 1'500'000'000ull) {
    SDL_DelayNS(5'000'000);
    psx_cycle_count = (SDL_GetTicksNS() - start) * kCyclesPerSecond / 1'000'000'000ull;
    sdl_audio_pump(0);
  }
  RabStats stats{};
  double fill = 0;
  ASSERT_EQ(host_audio_drc_stats(&stats, &fill), 1);
  EXPECT_GT(stats.pushed_frames, 44100u);
  EXPECT_GT(stats.pulled_frames, 0u);
  EXPECT_GT(fill, 100.0);
  EXPECT_LT(fill, 280.0);
  double buffered = 0, target = 0, adj = 0;
  uint64_t under = 0, over = 0;
  int legacy = 1;
  int32_t rate = 0;
  EXPECT_EQ(psx_audio_out_stats(&buffered, &target, &under, &over, &adj, &legacy, &rate), 1);
  EXPECT_EQ(legacy, 0);
  EXPECT_EQ(target, 180.0);
  EXPECT_EQ(over, 0u);
  host_audio_output_shutdown();
  EXPECT_EQ(host_audio_device(), 0u);
  EXPECT_EQ(host_audio_drc_stats(&stats, &fill), 0);

  // The file holds the device's format: find the tone in its left channel.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> left;
  const int ch = device_spec.channels;
  if (device_spec.format == SDL_AUDIO_F32) {
    const float* f = reinterpret_cast<const float*>(bytes.data());
    for (size_t i = 0; i + ch <= bytes.size() / 4; i += ch) left.push_back(f[i] * 32768.0);
  } else {
    ASSERT_EQ(device_spec.format, SDL_AUDIO_S16LE);
    const int16_t* s = reinterpret_cast<const int16_t*>(bytes.data());
    for (size_t i = 0; i + ch <= bytes.size() / 2; i += ch) left.push_back(s[i]);
  }
  const size_t rate_hz = (size_t)device_spec.freq;
  ASSERT_GT(left.size(), rate_hz / 2) << "too little output";
  // The last half second: the tone at its level, past the start fill.
  const size_t from = left.size() - rate_hz / 2;
  int crossings = 0;
  double peak = 0;
  for (size_t i = from + 1; i < left.size(); i++) {
    if (left[i - 1] < 0 && left[i] >= 0) crossings++;
    peak = std::max(peak, std::fabs(left[i]));
  }
  EXPECT_NEAR(crossings, 500, 10);
  EXPECT_NEAR(peak, 12000, 600);
  std::filesystem::remove(path);
  host_audio_reset();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace
