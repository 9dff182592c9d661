// PS-X EXE reader: header checks in their order, address normalisation,
// size rules (a huge file refused before it is read), BSS, the analysis
// guard and the static-analysis bound. Images are made by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "psx-runtime/config/ps1_exe.h"
#include "tests/config/config_fixture.h"
#include "tests/support/fifo_trap.h"

namespace fs = std::filesystem;
using Tarvel::PS1ExeHeader;
using Tarvel::PS1ExeParser;

namespace {

using cfgtest::TempDir;

// Builds an EXE in memory: the header with its magic and six words, then the image. The defaults
// describe a file the parser accepts without a warning: entry at the load address, 0x800 bytes of
// image, no BSS. A test names just the fields it changes with designated initialisers, and the
// rest keep these values.
struct Exe {
  uint32_t pc = 0x80010000, load = 0x80010000, size = 0x800, bss = 0, bss_size = 0, stack = 0x801FFF00;
  std::vector<uint8_t> image;  // defaults to size zero bytes
  int extra = 0;               // bytes added to (or taken from) the file

  // The header still states `size` when `image` or `extra` makes the real length differ, which is
  // how the mismatch cases arise. An `image` that is set must therefore hold `size` bytes to pass
  // the length check.
  std::vector<uint8_t> bytes() const {
    PS1ExeHeader h;
    std::memcpy(h.bytes.data(), "PS-X EXE", 8);
    h.set_word(0x10, pc);
    h.set_word(0x18, load);
    h.set_word(0x1C, size);
    h.set_word(0x28, bss);
    h.set_word(0x2C, bss_size);
    h.set_word(0x30, stack);
    std::vector<uint8_t> out(h.bytes.begin(), h.bytes.end());
    std::vector<uint8_t> img = image.empty() ? std::vector<uint8_t>(size, 0) : image;
    out.insert(out.end(), img.begin(), img.end());
    // The sum is signed so that a negative `extra` shortens the file. A positive one pads it with
    // zero bytes.
    out.resize((size_t)((int64_t)out.size() + extra));
    return out;
  }
};

// Covers the refusals and the warning by exact text, so a case fails if a different check answers
// first.
TEST(PS1Exe, HeaderChecksInOrder) {
  struct Case {
    const char* what;
    Exe exe;
    bool ok;
    // With `ok` true, a text here is a warning: the parse succeeds and still fills `error`.
    const char* message;  // exact text, or "" for none
  };
  // The magic is patched after building because `bytes()` writes the correct one.
  Exe bad_magic;
  auto magic_bytes = bad_magic.bytes();
  std::memcpy(magic_bytes.data(), "PS-X EXF", 8);
  std::string error;
  EXPECT_FALSE(PS1ExeParser::parse_buffer(magic_bytes, error));
  EXPECT_EQ(error, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'");

  // The size 0 row adds 4 bytes to reach the 2052-byte minimum, otherwise the length check would
  // answer first. The whole RAM row ends exactly at 0x80200000 and passes. The past RAM row is
  // under 2 MiB in itself, but 0x80100000 + 0x100004 ends 4 bytes beyond that limit.
  const Case cases[] = {
      {"plain", Exe{}, true, ""},
      {"RAM offsets read as KSEG0", Exe{.pc = 0x10000, .load = 0x10000}, true, ""},
      {"load 0 is not normalised", Exe{.load = 0}, false,
       "Invalid load address 0x00000000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
      {"size 0", Exe{.size = 0, .image = {}, .extra = 4}, false, "Invalid file size: 0 bytes"},
      {"whole RAM", Exe{.pc = 0x80000000, .load = 0x80000000, .size = 0x200000}, true, ""},
      {"over 2 MiB", Exe{.pc = 0x80000000, .load = 0x80000000, .size = 0x200001}, false,
       "Suspicious file size: 2097153 bytes (> 2MB). PS1 only has 2MB RAM"},
      {"past RAM", Exe{.load = 0x80100000, .size = 0x100004}, false,
       "Load region overflows RAM: 0x80100000-0x80200004 (beyond 0x80200000)"},
      {"entry not KSEG0", Exe{.pc = 0xA0010000}, false, "Invalid entry point 0xA0010000. Must be in KSEG0"},
      {"entry outside the image warns", Exe{.pc = 0x80200000}, true,
       "Warning: Entry point 0x80200000 is outside loaded range [0x80010000, 0x80010800). This may indicate "
       "overlay-based loading."},
      {"file longer than the header says", Exe{.extra = 4}, false,
       "File size mismatch: header specifies 4096 bytes total (2048 + 2048), got 4100"},
      {"BSS inside the image over zeros", Exe{.bss = 0x80010400, .bss_size = 0x1000}, true, ""},
      {"BSS before the code", Exe{.bss = 0x8000F000, .bss_size = 0x10}, false,
       "BSS section [0x8000F000, 0x8000F010) begins before code [0x80010000, 0x80010800)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A stale text proves that a parse without a warning empties `error`.
    error = "stale";
    auto exe = PS1ExeParser::parse_buffer(c.exe.bytes(), error);
    EXPECT_EQ(exe.has_value(), c.ok);
    EXPECT_EQ(error, c.message);
  }

  // Same BSS range as the accepted row above, but the last image byte, at 0x800107FF, lies inside
  // it and is not zero.
  Exe dirty{.bss = 0x80010400, .bss_size = 0x1000};
  dirty.image.assign(0x800, 0);
  dirty.image[0x7FF] = 1;
  EXPECT_FALSE(PS1ExeParser::parse_buffer(dirty.bytes(), error));
  EXPECT_EQ(error, "BSS section [0x80010400, 0x80011400) overlaps non-zero code/data [0x80010000, 0x80010800)");
}

TEST(PS1Exe, NormalisedAddressesAndSmallestImage) {
  std::string error;
  // Entry, load and stack are given as plain RAM offsets and come back with 0x80000000 added. The
  // entry equals the end of the 4-byte image, which is exclusive, so the parse warns yet succeeds.
  auto exe = PS1ExeParser::parse_buffer(Exe{.pc = 0x10004, .load = 0x10000, .size = 4, .stack = 0x1FFFF0}.bytes(),
                                        error);
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->header.load_address(), 0x80010000u);
  EXPECT_EQ(exe->header.initial_pc(), 0x80010004u);  // outside [load, load + 4): warned
  EXPECT_EQ(exe->header.stack_base(), 0x801FFFF0u);
  EXPECT_EQ(exe->image.size(), 4u);
  // 2048 header bytes plus a 4-byte image is exactly the minimum, so dropping one byte must be
  // refused.
  std::vector<uint8_t> short_buffer = Exe{.size = 4}.bytes();
  short_buffer.pop_back();
  EXPECT_FALSE(PS1ExeParser::parse_buffer(short_buffer, error));
  EXPECT_EQ(error, "Buffer too small: 2051 bytes (minimum 2052 bytes)");
}

TEST(PS1Exe, FileSizesAreCheckedBeforeReading) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(PS1ExeParser::parse_file(dir.path / "missing.exe", error));
  EXPECT_EQ(error, "Failed to open file: " + (dir.path / "missing.exe").string());
  EXPECT_FALSE(PS1ExeParser::parse_file(dir.path, error));  // a folder
  EXPECT_EQ(error, "Failed to open file: " + dir.path.string() + " (not a regular file)");
  {
    // A FIFO named by game.toml is refused before anything waits on it.
    test_support::FifoTrap fifo(dir.path / "pipe.exe");
    ASSERT_TRUE(fifo.made());
    EXPECT_FALSE(PS1ExeParser::parse_file(dir.path / "pipe.exe", error));
    fifo.disarm();
    EXPECT_FALSE(fifo.tripped()) << "blocked on the FIFO";
    EXPECT_EQ(error, "Failed to open file: " + (dir.path / "pipe.exe").string() + " (not a regular file)");
  }

  const fs::path small = dir.path / "small.exe";
  // The temporary stream closes at the end of this statement, so the magic is on disk before the
  // resize.
  std::ofstream(small, std::ios::binary).write("PS-X EXE", 8);
  fs::resize_file(small, 2051);
  EXPECT_FALSE(PS1ExeParser::parse_file(small, error));
  EXPECT_EQ(error, "File too small: 2051 bytes (minimum 2052 bytes)");

  // A sparse 64 MiB file is refused from its size alone.
  const fs::path huge = dir.path / "huge.exe";
  std::ofstream(huge, std::ios::binary).write("PS-X EXE", 8);
  fs::resize_file(huge, 64ull << 20);
  // The maximum is the 2048-byte header plus 2 MiB of RAM: 2048 + 2097152 = 2099200.
  EXPECT_FALSE(PS1ExeParser::parse_file(huge, error));
  EXPECT_EQ(error, "File too large: 67108864 bytes (maximum 2099200 bytes)");

  const fs::path good = dir.path / "good.exe";
  const auto bytes = Exe{}.bytes();
  std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
  EXPECT_TRUE(PS1ExeParser::parse_file(good, error)) << error;
}

TEST(PS1Exe, AnalysisGuardBytes) {
  // A guard counts only if at least 4 image bytes remain after it: 4096 + 4 = 4100 fits, but 4099
  // is one short. 6 is refused as not a multiple of 4, and 4100 as above the 4096 limit although
  // it would fit. A refusal returns 0, the same as no guard.
  struct Case {
    uint32_t guard, image_size, want;
  } cases[] = {{4096, 4099, 0}, {4096, 4100, 4096}, {6, 100, 0}, {0, 100, 0}, {4100, 8192, 0}, {8, 12, 8}};
  for (const Case& c : cases) {
    PS1ExeHeader h;
    std::memcpy(h.bytes.data() + 0x7E0, "TRVLGRD1", 8);
    h.set_word(0x7E8, c.guard);
    EXPECT_EQ(Tarvel::decode_analysis_guard_bytes(h, c.image_size), c.want) << c.guard << " " << c.image_size;
  }
  // Without the tag at 0x7E0 the word at 0x7E8 is ignored, even though 8 would be valid.
  PS1ExeHeader untagged;
  untagged.set_word(0x7E8, 8);
  EXPECT_EQ(Tarvel::decode_analysis_guard_bytes(untagged, 100), 0u);
}

// A bound below the image size must be page-aligned and cuts the image. A larger one is accepted
// only when it equals the image size rounded up to 4 KiB, as 0x1801 gives 0x2000, and changes
// nothing.
TEST(PS1Exe, StaticAnalysisBound) {
  struct Case {
    uint32_t size, text;
    bool ok;
    const char* message;
    uint32_t size_after;
  } cases[] = {
      {0x3000, 0, false, "game.text_size must be nonzero", 0x3000},
      {0x3000, 0x1002, false, "game.text_size 0x1002 is not instruction-aligned", 0x3000},
      {0x3000, 0x200000, false, "game.text_size 0x200000 extends past PS1 RAM", 0x3000},
      {0x1801, 0x2000, true, "", 0x1801},  // the page-rounded reservation
      {0x1801, 0x3000, false,
       "game.text_size 0x3000 exceeds PS-X EXE size 0x1801 and is not its canonical page-rounded reservation", 0x1801},
      {0x3000, 0x3000, true, "", 0x3000},
      {0x3000, 0x1800, false, "truncated game.text_size 0x1800 must be 4 KiB page-aligned", 0x3000},
      {0x3000, 0x2000, true, "", 0x2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto exe = PS1ExeParser::parse_buffer(Exe{.size = c.size}.bytes(), error);
    ASSERT_TRUE(exe) << error;
    // Cleared so that the text compared below can come only from the bound check.
    error.clear();
    EXPECT_EQ(Tarvel::apply_static_analysis_bound(*exe, c.text, error), c.ok);
    EXPECT_EQ(error, c.message);
    // Header size and image length must stay equal: both shrink on a cut, and both keep their
    // value on a refusal.
    EXPECT_EQ(exe->header.image_size(), c.size_after);
    EXPECT_EQ(exe->image.size(), c.size_after);
  }
  std::string error;
  // The entry lies inside the full image, which ends at 0x80013000, but a 0x1000 bound would end
  // it at 0x80011000. That bound is page-aligned and smaller than the image, so only the entry
  // check can refuse it.
  auto exe = PS1ExeParser::parse_buffer(Exe{.pc = 0x80012000, .size = 0x3000}.bytes(), error);
  ASSERT_TRUE(exe);
  EXPECT_FALSE(Tarvel::apply_static_analysis_bound(*exe, 0x1000, error));
  EXPECT_EQ(error, "game.text_size 0x1000 excludes entry_pc 0x80012000");
}

}  // namespace
