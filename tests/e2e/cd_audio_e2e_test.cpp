// CD audio end to end: the cd_audio guest program plays the XA stream of its
// disc (two interleaved channels, the filter on channel 1) and then the
// disc's CD-DA track 2 through the CD-ROM drive; the SPU mixes both into its
// output, which a test sink installed as the audio pump receives. The sink
// must hear channel 1's tone (882 Hz, mono) and then the CD-DA tone
// (1,378.125 Hz, right the negated left); the program's mailbox holds the
// drive's answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mailbox.h"
#include "psx-runtime/core/scheduler.h"
#include "tests/e2e/harness.h"

namespace {

std::vector<int16_t> g_heard;  // interleaved left, right

void sink(const int16_t* frames, int32_t count) { g_heard.insert(g_heard.end(), frames, frames + 2 * count); }

uint32_t mailbox(int i) { return vor_e2e::read_word(MAILBOX_ADDR + 4u * (uint32_t)i); }

std::string mailbox_text() {
  std::string s;
  for (int i = 0; i < 8 + 14; i++) s += std::to_string(mailbox(i)) + " ";
  return s;
}

// The first frame from `from` on that is loud and, for mono, has equal
// channels or, else, opposite ones.
size_t first_loud(size_t from, bool mono) {
  for (size_t f = from; f < g_heard.size() / 2; f++) {
    const int l = g_heard[2 * f], r = g_heard[2 * f + 1];
    if (std::abs(l) > 4000 && (mono ? std::abs(l - r) <= 2 : std::abs(l + r) <= 2)) return f;
  }
  return g_heard.size() / 2;
}

// Frequency of the left channel over [begin, end) from its zero crossings.
double frequency(size_t begin, size_t end) {
  int crossings = 0;
  for (size_t f = begin + 1; f < end; f++)
    if ((g_heard[2 * (f - 1)] < 0) != (g_heard[2 * f] < 0)) crossings++;
  return crossings / 2.0 / ((double)(end - begin - 1) / 44100.0);
}

TEST(E2E_cd_audio, XaStreamAndCddaTrackAreHeardThroughTheAudioPump) {
  g_heard.clear();
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.with_spu = true;
  o.spu_sink = sink;
  o.with_dma = true;
  o.with_cdrom = true;
  o.disc_path = VOR_E2E_DISC;
  o.lobby_after_frames = 3000;  // a program that hangs ends in the lobby, not in a timeout
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  EXPECT_EQ(mailbox(4), 0u) << mailbox_text();
  EXPECT_EQ(mailbox(3), (uint32_t)MB_CHECKS_CD_AUDIO) << mailbox_text();

  // The XA read: no data sector, one end-of-file INT4 (channel 1's last
  // sector; channel 0's end of file is filtered out), the read still shown.
  EXPECT_EQ(mailbox(MB_RESULTS + 0), 0u);
  EXPECT_EQ(mailbox(MB_RESULTS + 1), 1u);
  EXPECT_EQ(mailbox(MB_RESULTS + 2) & 0x20, 0x20u);
  // CD-DA: track 2 starts at LBA 766 (616 data sectors, a 150-sector
  // pregap) and plays 30 sectors, absolute frames 16..45 of second 12:
  // reports at frames 20, 30 and 40; the first gives the absolute position
  // and the left peak of the tone (16,000 at most).
  EXPECT_EQ(mailbox(MB_RESULTS + 3), 3u);
  EXPECT_EQ(mailbox(MB_RESULTS + 4), 0x02u);
  const uint32_t first_report[6] = {0x82, 0x02, 1, 0x00, 0x12, 0x20};
  for (int i = 0; i < 6; i++) EXPECT_EQ(mailbox(MB_RESULTS + 5 + i), first_report[i]) << "report byte " << i;
  const uint32_t peak = mailbox(MB_RESULTS + 11) | mailbox(MB_RESULTS + 12) << 8;
  EXPECT_GE(peak, 15900u);
  EXPECT_LE(peak, 16000u);

  // What the sink heard: channel 1's mono tone, then the CD-DA tone.
  const size_t frames = g_heard.size() / 2;
  const size_t xa = first_loud(0, true);
  const size_t cdda = first_loud(xa, false);
  ASSERT_LT(xa, frames);
  ASSERT_LT(cdda, frames);
  ASSERT_GT(cdda - xa, 3000u) << "XA at " << xa << ", CD-DA at " << cdda;
  ASSERT_GT(frames - cdda, 10000u);
  const double xa_hz = frequency(xa, xa + 3000);
  const double cdda_hz = frequency(cdda, cdda + 10000);
  EXPECT_NEAR(xa_hz, 882.0, 882.0 * 0.03);
  EXPECT_NEAR(cdda_hz, 1378.125, 1378.125 * 0.03);
  for (size_t f = cdda; f < cdda + 10000; f++)
    ASSERT_LE(std::abs(g_heard[2 * f] + g_heard[2 * f + 1]), 2) << "frame " << f;
  std::printf("cd audio: XA %.1f Hz from frame %zu, CD-DA %.1f Hz from frame %zu, %zu frames heard\n", xa_hz, xa,
              cdda_hz, cdda, frames);
}

}  // namespace
