// The demo game end to end, headless with the software renderer: the
// attract run (no pads, no input) boots from its disc through the test BIOS
// (SYSTEM.CNF), reads its data file from the disc, decodes its clip, plays its song, draws 600 frames and ends by itself; the display
// area every 60th frame gives the same checksums compiled (from the .cue/.bin)
// and interpreted (from the .chd),
// equal to the checked-in goldens, and its audio through a sink is the same
// compiled, interpreted and on every run. During the attract run the drive
// streams a channel of the disc's XA music into the SPU: the sink hears it
// (against a run with the SPU's CD input silenced while it streams). A
// scripted pad sequence (digital pad 1, analog pad 2) plays,
// scores and saves to memory card 1; a second run loads the save.
// VOR_UPDATE_GOLDENS=1 rewrites the goldens; VOR_DEMO_PNG_DIR=DIR also
// writes the checked frames there as PNG.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "demo.h"
#include "psx-runtime/cdrom/cdrom_audio.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/idle_skip.h"
#include "psx-runtime/core/pgxp.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/gpu/gpu.h"
#include "stb_image_write.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

using vor_e2e::fnv1a;
using vor_e2e::kFnvBasis;
constexpr int kW = vor_e2e::kDemoW, kH = vor_e2e::kDemoH;
constexpr uint64_t kAttractFrames = 600, kEvery = 60;

uint32_t status(int i) { return vor_e2e::read_word(DEMO_STATUS_ADDR + 4u * (uint32_t)i); }


// ---- what a run sees
std::vector<uint64_t> g_frame_sums;
std::vector<std::vector<uint16_t>> g_frames;
uint64_t g_audio_sum;
uint64_t g_audio_frames;
int g_audio_peak;


void capture(uint64_t frames) {
  if (frames % kEvery != 0 || frames > kAttractFrames) return;
  std::vector<uint16_t> px = vor_e2e::display_area(gpu_get_vram());
  g_frame_sums.push_back(fnv1a(kFnvBasis, px.data(), px.size() * 2));
  g_frames.push_back(std::move(px));
}

void audio_sink(const int16_t* frames, int32_t count) {
  g_audio_sum = fnv1a(g_audio_sum, frames, (size_t)count * 4);
  g_audio_frames += (uint64_t)count;
  for (int32_t i = 0; i < 2 * count; i++) g_audio_peak = std::max(g_audio_peak, std::abs((int)frames[i]));
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("e2e_demo_" + std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

vor_e2e::HarnessOptions demo_options(void (*on_frame)(uint64_t), bool interpreted) {
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(interpreted ? VOR_E2E_CHD : VOR_E2E_CUE);
  o.spu_sink = audio_sink;
  o.on_frame = on_frame;
  o.force_interp = interpreted;
  return o;
}

// Pads and cards from their start-up state; cards in dir.
void bring_up_port(const fs::path& dir) {
  sio_init();
  sio_card_handoff_reset();
  ASSERT_EQ(memcard_init_slots(dir.c_str(), nullptr, nullptr), 0);
}

vor_e2e::HarnessResult attract_run(bool interpreted, bool idle_skip = false) {
  g_frame_sums.clear();
  g_frames.clear();
  g_audio_sum = kFnvBasis;
  g_audio_frames = 0;
  g_audio_peak = 0;
  TempDir cards;
  bring_up_port(cards.path);
  vor_e2e::HarnessOptions o = demo_options(capture, interpreted);
  o.lobby_after_frames = 2 * kAttractFrames;  // a bound: the game ends before it
  o.idle_skip = idle_skip;
  return vor_e2e::run(o);
}

std::string golden_path() { return std::string(VOR_SOURCE_DIR) + "/tests/e2e/golden/demo_attract.txt"; }

using vor_e2e::hex64;
using vor_e2e::golden_lines;

// The frame sums and the audio sum against the checked-in goldens.
void expect_goldens(const std::vector<uint64_t>& sums, uint64_t audio) {
  const std::vector<std::string> golden = golden_lines(golden_path());
  ASSERT_EQ(golden.size(), sums.size() + 1) << golden_path();
  for (size_t i = 0; i < sums.size(); i++) EXPECT_EQ(hex64(sums[i]), golden[i]) << "frame " << (i + 1) * kEvery;
  EXPECT_EQ(hex64(audio), golden.back()) << "audio";
}

void write_png(const std::string& path, const std::vector<uint16_t>& px) {
  std::vector<uint8_t> rgba;
  auto widen = [](uint32_t c5) { return static_cast<uint8_t>(c5 << 3 | c5 >> 2); };
  for (uint16_t p : px) rgba.insert(rgba.end(), {widen(p & 31), widen(p >> 5 & 31), widen(p >> 10 & 31), 255});
  stbi_write_png(path.c_str(), kW, kH, 4, rgba.data(), kW * 4);
}

TEST(E2E_demo, AttractRunEndsByItselfWithTheSameFramesCompiledInterpretedAndGolden) {
  const vor_e2e::HarnessResult compiled = attract_run(false);
  ASSERT_EQ(compiled.init_error, 0);
  EXPECT_EQ(compiled.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN) << "no pad: the game ends after its attract run";
  EXPECT_GE(compiled.frames, kAttractFrames);
  EXPECT_EQ(status(DS_MAGIC), (uint32_t)DEMO_MAGIC);
  EXPECT_EQ(status(DS_MODE), (uint32_t)DEMO_MODE_ATTRACT);
  EXPECT_EQ(status(DS_ATTRACT_RUNS), 1u);
  EXPECT_EQ(status(DS_FRAME), (uint32_t)(DEMO_TITLE_FRAMES + DEMO_ATTRACT_FRAMES));
  EXPECT_EQ(status(DS_THREAD_RUNS), status(DS_FRAME)) << "one physics step on the guest thread a frame";
  EXPECT_EQ(status(DS_PAD1_ID), 0xFFu);
  EXPECT_EQ(status(DS_PAD2_ID), 0xFFu);
  EXPECT_EQ(status(DS_MDEC_OK), 1u);
  EXPECT_EQ(status(DS_DATA_FILE), 1u) << "the data file read from the disc";
  EXPECT_EQ(status(DS_CDDA), 1u) << "the drive took the CD-DA play command";
  // The XA music: one stream from the attract run's frame DEMO_XA_AT; its
  // channel's end of file comes when the drive has read the whole file at
  // double speed (150 sectors a second, 60 game frames), then CD-DA again.
  EXPECT_EQ(status(DS_XA_STREAMS), 1u);
  EXPECT_EQ(status(DS_XA_START), (uint32_t)(DEMO_TITLE_FRAMES + DEMO_XA_AT));
  EXPECT_NEAR((double)(status(DS_XA_END) - status(DS_XA_START)),
              DEMO_XA_CHANNELS * DEMO_XA_CHANNEL_SECTORS / 150.0 * 60.0, 3.0);
  EXPECT_EQ(status(DS_XA_STATE), (uint32_t)DEMO_XA_RESUMED);
  EXPECT_EQ(status(DS_LOADED), 0u) << "blank cards hold no save";
  EXPECT_GT(status(DS_SCORE), 0u) << "the script kicks";
  // Vertical blanks reach the game's handler from its start (after the disc
  // boot), one a game frame; root counter 2 at system clock / 8 with target
  // 0xFFFF interrupts every 524,288 cycles, a vertical blank's 564,480 apart.
  EXPECT_GE(status(DS_VBLANKS), status(DS_FRAME));
  // CPU-bound like a game, yet on time: little of a frame is left idle (a
  // poll of the vertical-blank wait is a few cycles of 564,480), and no game
  // frame took longer than one vertical blank.
  EXPECT_LT((double)status(DS_IDLE_POLLS) / status(DS_FRAME), 8000.0);
  EXPECT_LE(status(DS_VBLANKS) - status(DS_FRAME), 1u);
  EXPECT_LE(status(DS_VBLANKS), compiled.frames);
  EXPECT_NEAR((double)status(DS_TIMER_IRQS), status(DS_VBLANKS) * 564480.0 / 524288.0, 4.0);
  EXPECT_EQ(status(DS_SONG_STEPS), status(DS_TIMER_IRQS) / 8);
  ASSERT_EQ(g_frame_sums.size(), kAttractFrames / kEvery);
  const std::vector<uint64_t> compiled_sums = g_frame_sums;
  const std::vector<std::vector<uint16_t>> frames = g_frames;
  const uint64_t audio = g_audio_sum;
  std::printf("demo attract: %llu frames, %.1f M guest cycles, %.2f s host, %llu audio frames, peak %d, "
              "%.0f idle polls a frame, %u vblanks, %u game frames\n",
              (unsigned long long)compiled.frames, compiled.cycles / 1e6, compiled.host_seconds,
              (unsigned long long)g_audio_frames, g_audio_peak, (double)status(DS_IDLE_POLLS) / status(DS_FRAME),
              status(DS_VBLANKS), status(DS_FRAME));

  // Every checked frame differs from the one before: the scene moves.
  for (size_t i = 1; i < compiled_sums.size(); i++) EXPECT_NE(compiled_sums[i], compiled_sums[i - 1]) << i;

  const vor_e2e::HarnessResult interpreted = attract_run(true);
  ASSERT_EQ(interpreted.init_error, 0);
  EXPECT_EQ(interpreted.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(status(DS_DATA_FILE), 1u);
  EXPECT_EQ(g_frame_sums, compiled_sums) << "interpreted frames";
  EXPECT_EQ(hex64(g_audio_sum), hex64(audio)) << "interpreted audio";
  EXPECT_EQ(status(DS_XA_STATE), (uint32_t)DEMO_XA_RESUMED);

  if (const char* dir = std::getenv("VOR_DEMO_PNG_DIR"))
    for (size_t i = 0; i < frames.size(); i++)
      write_png(std::string(dir) + "/demo_" + std::to_string((i + 1) * kEvery) + ".png", frames[i]);
  const char* update = std::getenv("VOR_UPDATE_GOLDENS");
  if (update && update[0] == '1') {
    std::ofstream f(golden_path());
    f << "# Demo attract run: FNV-1a of the 320x240 display area at frames 60, 120, ... 600,\n"
         "# then of the audio heard through the sink over the whole run.\n";
    for (uint64_t s : compiled_sums) f << hex64(s) << "\n";
    f << hex64(audio) << "\n";
  }
  expect_goldens(compiled_sums, audio);
}

// Geometry correction with precise-vertex tracking (CPU-side propagation
// too) changes only what is drawn beyond VRAM: at scale 1 the frames and the
// audio stay the goldens, compiled and interpreted.
// The idle skip advances the vertical-blank wait (its poll count runs down)
// as if it had run: frames, audio, the cycle count and every status word are
// those of the run without it, compiled and interpreted.
TEST(E2E_demo, IdleSkipOnAndOffGiveTheSameFramesAudioCyclesAndStatusWords) {
  for (const bool interpreted : {false, true}) {
    SCOPED_TRACE(interpreted ? "interpreted" : "compiled");
    std::vector<uint32_t> words[2];
    std::vector<uint64_t> sums[2];
    uint64_t audio[2] = {}, cycles[2] = {}, skips[2] = {}, skipped[2] = {};
    for (int on = 0; on < 2; on++) {
      const vor_e2e::HarnessResult r = attract_run(interpreted, on == 1);
      ASSERT_EQ(r.init_error, 0);
      EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
      for (int i = 0; i < DS_WORDS; i++) words[on].push_back(status(i));
      sums[on] = g_frame_sums;
      audio[on] = g_audio_sum;
      cycles[on] = r.cycles;
      skips[on] = g_idle_skip_count;
      skipped[on] = g_idle_skip_cycles;
    }
    EXPECT_EQ(skips[0], 0u);
    EXPECT_GT(skips[1], 500u) << "about one skip a frame";
    EXPECT_GT(skipped[1], cycles[1] / 20) << "the wait is a part of every frame";
    EXPECT_EQ(sums[1], sums[0]);
    EXPECT_EQ(hex64(audio[1]), hex64(audio[0]));
    EXPECT_EQ(cycles[1], cycles[0]);
    EXPECT_EQ(words[1], words[0]);
    expect_goldens(sums[1], audio[1]);
    std::printf("demo attract %s: %llu skips, %.1f M of %.1f M cycles skipped\n",
                interpreted ? "interpreted" : "compiled", (unsigned long long)skips[1], skipped[1] / 1e6,
                cycles[1] / 1e6);
  }
}

TEST(E2E_demo, WithGeometryCorrectionAtScale1TheFramesAndAudioStayTheGoldens) {
  gte_geometry_correction_set(1);
  pgxp_set_cpu_mode(1);
  for (const bool interpreted : {false, true}) {
    PgxpStats before, after;
    pgxp_get_stats(&before);
    const vor_e2e::HarnessResult r = attract_run(interpreted);
    ASSERT_EQ(r.init_error, 0);
    EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
    ASSERT_EQ(g_frame_sums.size(), kAttractFrames / kEvery);
    expect_goldens(g_frame_sums, g_audio_sum);
    pgxp_get_stats(&after);
    EXPECT_GT(after.sxy_pushes, before.sxy_pushes) << "the tracker saw the projections";
    EXPECT_GT(after.vertex_lookups, before.vertex_lookups) << "the GPU asked for precise vertices";
  }
  gte_geometry_correction_set(0);
  pgxp_set_cpu_mode(0);
  EXPECT_EQ(pgxp_enabled(), 0);
}

TEST(E2E_demo, AttractAudioIsHeardAndTheSameOnEveryRun) {
  const vor_e2e::HarnessResult first = attract_run(false);
  ASSERT_EQ(first.init_error, 0);
  const uint64_t sum = g_audio_sum, frames = g_audio_frames;
  EXPECT_GT(g_audio_peak, 2000) << "the song is audible";
  // The pump renders 44,100 frames a second of guest time.
  EXPECT_NEAR((double)frames, first.cycles / (double)SPU_CYCLES_PER_FRAME, 2000.0);
  const vor_e2e::HarnessResult second = attract_run(false);
  ASSERT_EQ(second.init_error, 0);
  EXPECT_EQ(second.cycles, first.cycles);
  EXPECT_EQ(g_audio_frames, frames);
  EXPECT_EQ(g_audio_sum, sum);
}

// ---- the XA music heard: the attract run against the same run with the
// SPU's CD-audio volume at zero while the game reports its stream playing
// (the game never reads the volume back, so it runs the same). Outside that
// window the two are the same sample for sample; inside, their difference
// is the stream: loud, at its channel's first note.
std::vector<int16_t> g_heard;      // interleaved left, right
std::vector<size_t> g_heard_at;    // frames heard when each harness frame ended
std::vector<uint32_t> g_xa_state;  // the game's XA state then
bool g_silence_xa;
uint16_t g_cd_volume[2];
constexpr uint32_t kSpuCdVolume = 0x1F801DB0;  // left; right at + 2

void record_sink(const int16_t* frames, int32_t count) {
  audio_sink(frames, count);
  g_heard.insert(g_heard.end(), frames, frames + 2 * count);
}

void xa_window_frame(uint64_t frames) {
  capture(frames);
  const uint32_t state = status(DS_MAGIC) == DEMO_MAGIC ? status(DS_XA_STATE) : (uint32_t)DEMO_XA_IDLE;
  const bool was = !g_xa_state.empty() && g_xa_state.back() == DEMO_XA_STREAMING;
  const bool is = state == DEMO_XA_STREAMING;
  if (g_silence_xa && is && !was) {
    for (uint32_t i = 0; i < 2; i++) {
      g_cd_volume[i] = spu_read(kSpuCdVolume + 2 * i);
      spu_write(kSpuCdVolume + 2 * i, 0);
    }
  } else if (g_silence_xa && was && !is) {
    for (uint32_t i = 0; i < 2; i++) spu_write(kSpuCdVolume + 2 * i, g_cd_volume[i]);
  }
  g_heard_at.push_back(g_heard.size() / 2);
  g_xa_state.push_back(state);
}

struct HeardRun {
  std::vector<int16_t> heard;
  std::vector<size_t> heard_at;
  std::vector<uint32_t> xa_state;
  std::vector<uint64_t> frame_sums;
};

HeardRun heard_run(bool silence_xa) {
  g_frame_sums.clear();
  g_frames.clear();
  g_audio_sum = kFnvBasis;
  g_audio_frames = 0;
  g_audio_peak = 0;
  g_heard.clear();
  g_heard_at.clear();
  g_xa_state.clear();
  g_silence_xa = silence_xa;
  TempDir cards;
  bring_up_port(cards.path);
  vor_e2e::HarnessOptions o = demo_options(xa_window_frame, false);
  o.spu_sink = record_sink;
  o.lobby_after_frames = 2 * kAttractFrames;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  EXPECT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  return {g_heard, g_heard_at, g_xa_state, g_frame_sums};
}

// Frequency of a signal from its crossings of +-h (hysteresis), over n frames.
double tone_hz(const std::vector<int>& v, size_t begin, size_t n, int h) {
  int crossings = 0, side = 0;
  for (size_t i = begin; i < begin + n && i < v.size(); i++) {
    const int now = v[i] > h ? 1 : v[i] < -h ? -1 : side;
    if (side != 0 && now != side) crossings++;
    side = now;
  }
  return crossings / 2.0 / ((double)n / 44100.0);
}

TEST(E2E_demo, XaStreamIsHeardThroughTheSinkWhileItPlays) {
  const HeardRun with = heard_run(false);
  const HeardRun without = heard_run(true);
  ASSERT_EQ(without.frame_sums, with.frame_sums) << "the game runs the same";
  ASSERT_EQ(without.xa_state, with.xa_state);
  ASSERT_EQ(without.heard_at, with.heard_at);
  ASSERT_EQ(without.heard.size(), with.heard.size());

  // The window: from the end of the frame before the stream was first seen
  // playing to the end of the first frame it was seen over.
  const auto first = std::find(with.xa_state.begin(), with.xa_state.end(), (uint32_t)DEMO_XA_STREAMING);
  ASSERT_NE(first, with.xa_state.end()) << "the stream never played";
  ASSERT_NE(first, with.xa_state.begin());
  const size_t i0 = (size_t)(first - with.xa_state.begin());
  const auto over = std::find_if(first, with.xa_state.end(), [](uint32_t s) { return s != DEMO_XA_STREAMING; });
  ASSERT_NE(over, with.xa_state.end()) << "the stream never ended";
  const size_t begin = with.heard_at[i0 - 1], end = with.heard_at[(size_t)(over - with.xa_state.begin())];
  const double seconds = (double)(end - begin) / 44100.0;
  const double file_seconds = DEMO_XA_CHANNELS * DEMO_XA_CHANNEL_SECTORS / 150.0;
  EXPECT_NEAR(seconds, file_seconds, 0.1) << "the whole file read at double speed";

  size_t outside = 0;
  for (size_t f = 0; f < with.heard.size() / 2; f++)
    if ((f < begin || f >= end) && (with.heard[2 * f] != without.heard[2 * f] ||
                                    with.heard[2 * f + 1] != without.heard[2 * f + 1]))
      outside++;
  EXPECT_EQ(outside, 0u) << "frames that differ outside the stream's window";

  // Inside, the difference is the stream's channel: its first note on the
  // left, the right at three quarters of it.
  std::vector<int> left, right;
  for (size_t f = begin; f < end; f++) {
    left.push_back(with.heard[2 * f] - without.heard[2 * f]);
    right.push_back(with.heard[2 * f + 1] - without.heard[2 * f + 1]);
  }
  const auto loud = std::find_if(left.begin(), left.end(), [](int v) { return std::abs(v) > 1000; });
  ASSERT_NE(loud, left.end()) << "the stream is not heard";
  // Measured past the first sector's 2,352 frames: the audio pump renders
  // them from the start of the batch they arrived in, which leaves a gap of
  // up to a batch before the second sector.
  const size_t note = (size_t)(loud - left.begin()) + 4000;
  const size_t note_frames = 8820;  // 0.2 s of the first note (0.32 s, 14,112 frames long)
  ASSERT_LT(note + note_frames, left.size());
  EXPECT_NEAR(tone_hz(left, note, note_frames, 500), DEMO_XA_FIRST_HZ, DEMO_XA_FIRST_HZ * 0.02);
  int peak_l = 0, peak_r = 0;
  for (size_t i = note; i < note + note_frames; i++) {
    peak_l = std::max(peak_l, std::abs(left[i]));
    peak_r = std::max(peak_r, std::abs(right[i]));
  }
  EXPECT_NEAR((double)peak_r / peak_l, 0.75, 0.05);
  std::printf("XA window: %.2f s from frame %zu, first note %.1f Hz, peak %d left, %d right\n", seconds, begin,
              tone_hz(left, note, note_frames, 500), peak_l, peak_r);
}

// ---- the scripted session: pad 1 digital, pad 2 analog
void press(int slot, uint16_t buttons) { sio_set_pad_state_slot(slot, (uint16_t)~buttons); }

// Scripted by the game's own frame count (the disc boot takes frames first).
void session_script(uint64_t) {
  const uint64_t f = status(DS_MAGIC) == DEMO_MAGIC ? status(DS_FRAME) : 0;
  uint16_t p1 = 0;
  if (f >= 2 && f < 4) p1 |= PAD_START;            // title -> play
  if (f >= 20 && f < 80) p1 |= PAD_RIGHT;            // moves +x
  for (uint64_t k : {40, 46, 52})
    if (f >= k && f < k + 2) p1 |= PAD_CROSS;        // three kicks, three points
  if (f >= 100 && f < 102) p1 |= PAD_SELECT;         // save
  press(0, p1);
  // Pad 2's left stick pushed up (moves +z) for a while.
  const uint8_t ly = (f >= 30 && f < 70) ? 0x00 : 0x80;
  sio_set_pad_analog(1, 1, 0x80, ly, 0x80, 0x80);
}

void idle_script(uint64_t) {}

// A button pressed 30 frames into the XA music ends the attract run.
void interrupt_xa_script(uint64_t) {
  const uint64_t f = status(DS_MAGIC) == DEMO_MAGIC ? status(DS_FRAME) : 0;
  const uint64_t at = DEMO_TITLE_FRAMES + DEMO_XA_AT + 30;
  press(0, f >= at && f < at + 2 ? PAD_CROSS : 0);
}

TEST(E2E_demo, InputDuringTheXaMusicEndsTheAttractRunAndPausesTheStream) {
  TempDir cards;
  bring_up_port(cards.path);
  sio_connect_pad(0);
  vor_e2e::HarnessOptions o = demo_options(interrupt_xa_script, false);
  o.lobby_after_frames = 280;  // the disc boot, then 30 frames after the press
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_RETURN_TO_LOBBY);
  ASSERT_GT(status(DS_FRAME), (uint32_t)(DEMO_TITLE_FRAMES + DEMO_XA_AT + 40));
  EXPECT_EQ(status(DS_MODE), (uint32_t)DEMO_MODE_TITLE);
  EXPECT_EQ(status(DS_ATTRACT_RUNS), 1u);
  EXPECT_EQ(status(DS_XA_STREAMS), 1u);
  EXPECT_EQ(status(DS_XA_END), 0u) << "the stream was stopped before its end of file";
  EXPECT_EQ(status(DS_XA_STATE), (uint32_t)DEMO_XA_IDLE) << "paused, and no CD-DA after it";
  EXPECT_FALSE(cdrom_xa_stream_active());
  EXPECT_FALSE(cdrom_data_read_active());
}

// With a pad connected and nothing pressed the whole attract run plays, and
// then the game goes back to its title instead of ending.
TEST(E2E_demo, AfterTheAttractRunWithAPadConnectedTheGameReturnsToItsTitle) {
  TempDir cards;
  bring_up_port(cards.path);
  sio_connect_pad(0);
  vor_e2e::HarnessOptions o = demo_options(idle_script, false);
  // Past the first attract run's end, into the title's wait after it.
  o.lobby_after_frames = DEMO_TITLE_FRAMES + DEMO_ATTRACT_FRAMES + DEMO_TITLE_FRAMES / 2 + 40;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_RETURN_TO_LOBBY) << "a pad is connected: the game does not end";
  EXPECT_EQ(status(DS_PAD1_ID), 0x41u);
  EXPECT_EQ(status(DS_ATTRACT_RUNS), 1u);
  EXPECT_EQ(status(DS_MODE), (uint32_t)DEMO_MODE_TITLE);
}

TEST(E2E_demo, ScriptedPadsSaveToTheCardAndASecondRunLoadsIt) {
  TempDir cards;
  {
    bring_up_port(cards.path);
    sio_connect_pad(0);
    sio_connect_pad(1);
    sio_set_pad_analog(1, 1, 0x80, 0x80, 0x80, 0x80);
    vor_e2e::HarnessOptions o = demo_options(session_script, false);
    o.lobby_after_frames = 200;
    const vor_e2e::HarnessResult r = vor_e2e::run(o);
    ASSERT_EQ(r.init_error, 0);
    EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_RETURN_TO_LOBBY) << "pads connected: the game does not end";
    EXPECT_EQ(status(DS_PAD1_ID), 0x41u);
    EXPECT_EQ(status(DS_PAD2_ID), 0x73u);
    EXPECT_EQ(status(DS_MODE), (uint32_t)DEMO_MODE_PLAY);
    EXPECT_EQ(status(DS_LOADED), 0u);
    EXPECT_EQ(status(DS_SAVES), 1u);
    EXPECT_EQ(status(DS_SAVE_FAILS), 0u);
    EXPECT_EQ(status(DS_SAVED_SCORE), 3u);
    EXPECT_GT((int32_t)status(DS_SAVED_X), 400) << "pad 1's d-pad moved the player";
    EXPECT_GT((int32_t)status(DS_SAVED_Z), 100) << "pad 2's stick moved the player";
    memcard_flush_all();
  }
  MemcardSummary sum;
  ASSERT_EQ(memcard_summary_path((cards.path / "card1.mcd").c_str(), &sum), 0);
  EXPECT_EQ(sum.valid, 1);
  EXPECT_EQ(sum.used_blocks, 1);
  const uint32_t score = status(DS_SAVED_SCORE), x = status(DS_SAVED_X), z = status(DS_SAVED_Z);

  bring_up_port(cards.path);
  sio_connect_pad(0);
  vor_e2e::HarnessOptions o = demo_options(idle_script, false);
  o.lobby_after_frames = 30;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(status(DS_LOADED), 1u);
  EXPECT_EQ(status(DS_LOADED_SCORE), score);
  EXPECT_EQ(status(DS_LOADED_X), x);
  EXPECT_EQ(status(DS_LOADED_Z), z);
  EXPECT_EQ(status(DS_SCORE), score);
  EXPECT_EQ(status(DS_MODE), (uint32_t)DEMO_MODE_TITLE);
}

}  // namespace
