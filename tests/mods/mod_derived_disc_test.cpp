// Derived disc images through the plan commit: the real xdelta3 builds the
// image once, later commits reuse it by its size, a truncated one is rebuilt
// and a changed patch is refused; a cue-sheet disc boots from a cue sheet
// beside the image that keeps its audio track; a recording decoder receives
// each path as one argument; and a hostile table (decoders that fail, hang
// or write the wrong image, unusable cache, cue sheets, pipes) where each
// failure gives its text, leaves no temporary file and keeps the plan in
// force. Also the rows of the Windows argument quoting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "mod_runtime_fixture.h"
#include "platform/platform.h"
#include "psx-runtime/cdrom/iso_reader.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"

namespace TarvelV4 {
namespace {

using namespace test;

constexpr std::uint64_t kRaw = 2352, kUser = 2048;

// TARVEL_XDELTA3 for one scope; unset again afterwards.
struct DecoderChoice {
  explicit DecoderChoice(const std::string& value) { ::setenv("TARVEL_XDELTA3", value.c_str(), 1); }
  ~DecoderChoice() { ::unsetenv("TARVEL_XDELTA3"); }
};

// Files of the cache folder that are neither a published image nor its cue sheet.
std::vector<std::string> leftovers(const fs::path& cache) {
  std::vector<std::string> out;
  for (const std::string& name : tree(cache)) {
    if (name.find(".tmp") != std::string::npos) out.push_back(name);
  }
  return out;
}

// A stock disc (a raw .bin, or a cue sheet with a data and an audio track)
// and derived-disc packages made from it with the real encoder.
struct DerivedBed {
  TempFolder dir;
  fs::path mods = dir.path() / "mods";
  fs::path disc;
  fs::path data;
  Bytes stock = disc_fixtures::raw_from_cooked(pattern(40 * kUser, 21));

  explicit DerivedBed(bool cue) {
    if (cue) {
      disc = disc_fixtures::write_two_track_set(dir.path() / "stock", stock, 200);
      data = dir.path() / "stock" / "game (Track 1).bin";
    } else {
      data = disc = dir.path() / "stock" / "disc.bin";
      write_bytes(disc, stock);
    }
  }
  // The stock data file with `text` written into the user data of sector 16.
  Bytes modified(const std::string& text) const {
    Bytes out = stock;
    std::copy(text.begin(), text.end(), out.begin() + 16 * kRaw + 24 + 8);
    return out;
  }
  // Installs package `id` whose patch turns the stock data file into `output`.
  fs::path add_package(const std::string& id, const Bytes& output) {
    const fs::path folder = mods / "installed" / id / "1.0.0";
    fs::create_directories(folder);
    write_bytes(dir.path() / (id + ".target"), output);
    std::string log;
    EXPECT_TRUE(xdelta_encode(data, dir.path() / (id + ".target"), folder / "disc.vcdiff", &log)) << log;
    const Bytes patch = disc_fixtures::read_file(folder / "disc.vcdiff");
    write_text(folder / "manifest.toml", derived_disc_manifest(id, "disc.vcdiff", sha_of(patch), output.size(),
                                                               sha_of(output)));
    return folder / "disc.vcdiff";
  }
  bool init() { return mod_runtime_initialize(mods, "SLUS-00001", 0x80010000u, {}); }
  void select(const std::string& on, const std::string& off = "") {
    state().manager.selections[on].enabled = true;
    if (!off.empty()) state().manager.selections[off].enabled = false;
  }
  fs::path published() const { return mods / "cache" / (state().active.fingerprint + ".bin"); }
};

std::string commit_output(const fs::path& disc, bool& ok, std::string& error) {
  testing::internal::CaptureStdout();
  ok = mod_runtime_commit(disc, &error);
  return testing::internal::GetCapturedStdout();
}

TEST(ModDerivedDisc, BuildsOnceThenReusesTheCacheBySize) {
  DerivedBed bed(false);
  const Bytes output = bed.modified("PATCHED BY A MOD");
  const fs::path patch = bed.add_package("dd", output);
  ASSERT_TRUE(bed.init());
  bed.select("dd");
  bool ok = false;
  std::string error;
  std::string out = commit_output(bed.disc, ok, error);
  ASSERT_TRUE(ok) << error;
  const fs::path image = bed.published();
  EXPECT_EQ(out, "tarvel: building derived disc for dd...\ntarvel: cached derived disc " + image.string() + "\n");
  EXPECT_EQ(mod_runtime_effective_disc_path(), image);
  EXPECT_EQ(disc_fixtures::read_file(image), output);
  EXPECT_EQ(tree(bed.mods / "cache"), std::vector<std::string>{image.filename().string()});

  // The same plan again: the image is reused without starting the decoder.
  const fs::path record = bed.dir.path() / "ran";
  {
    DecoderChoice failing(write_script(bed.dir.path() / "fail.sh", "touch '" + record.string() + "'\nexit 1\n").string());
    out = commit_output(bed.disc, ok, error);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(record));
    // One of the right size is trusted whatever it holds.
    write_bytes(image, Bytes(output.size(), 0x5A));
    out = commit_output(bed.disc, ok, error);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(out, "");
    EXPECT_EQ(disc_fixtures::read_file(image), Bytes(output.size(), 0x5A));
  }

  // A truncated image (a crash while it was written) is rebuilt; an empty
  // TARVEL_XDELTA3 means the system's decoder.
  {
    DecoderChoice empty("");
    fs::resize_file(image, output.size() / 2);
    out = commit_output(bed.disc, ok, error);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(out.rfind("tarvel: building derived disc for dd...\n", 0), 0u) << out;
    EXPECT_EQ(disc_fixtures::read_file(image), output);
  }

  // A changed or missing patch is refused although the image is cached.
  const std::string fingerprint = mod_runtime_fingerprint();
  Bytes changed = disc_fixtures::read_file(patch);
  changed.push_back(0);
  write_bytes(patch, changed);
  EXPECT_FALSE(mod_runtime_commit(bed.disc, &error));
  EXPECT_EQ(error, "dd: derived-disc patch checksum failed");
  fs::remove(patch);
  EXPECT_FALSE(mod_runtime_commit(bed.disc, &error));
  EXPECT_EQ(error, "dd: derived-disc patch checksum failed");
  EXPECT_EQ(mod_runtime_fingerprint(), fingerprint);
  EXPECT_EQ(mod_runtime_effective_disc_path(), image);
}

// The cue sheet beside the image names it first and the other track files by
// their absolute paths: the disc that boots keeps its audio track.
TEST(ModDerivedDisc, CueSheetDiscBootsWithAllItsTracks) {
  DerivedBed bed(true);
  const Bytes output = bed.modified("NEW SUBTITLE");
  bed.add_package("dd", output);
  ASSERT_TRUE(bed.init());
  bed.select("dd");
  bool ok = false;
  std::string error;
  commit_output(bed.disc, ok, error);
  ASSERT_TRUE(ok) << error;
  const std::string fingerprint = mod_runtime_fingerprint();
  const fs::path sheet = bed.mods / "cache" / (fingerprint + ".cue");
  EXPECT_EQ(mod_runtime_effective_disc_path(), sheet);
  const fs::path audio = fs::absolute(bed.dir.path() / "stock" / "game (Track 2).bin").lexically_normal();
  EXPECT_EQ(read_text(sheet), "FILE \"" + fingerprint + ".bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                  "FILE \"" + audio.string() + "\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n"
                                  "    INDEX 01 00:02:00\n");
  EXPECT_TRUE(leftovers(bed.mods / "cache").empty());

  PS1::ISOReader derived, stock;
  ASSERT_TRUE(derived.Open(sheet.string()));
  ASSERT_TRUE(stock.Open(bed.disc.string()));
  ASSERT_EQ(derived.TrackCount(), 2);
  EXPECT_TRUE(derived.TrackIsAudio(2));
  EXPECT_EQ(derived.TrackStartLBA(2), stock.TrackStartLBA(2));
  std::uint8_t a[2352], b[2352];
  ASSERT_TRUE(derived.ReadRawSector(16, a));
  EXPECT_EQ(Bytes(a, a + kRaw), Bytes(output.begin() + 16 * kRaw, output.begin() + 17 * kRaw));
  const std::uint32_t audio_lba = stock.TrackStartLBA(2) + 3;
  ASSERT_TRUE(derived.ReadRawSector(audio_lba, a));
  ASSERT_TRUE(stock.ReadRawSector(audio_lba, b));
  EXPECT_EQ(Bytes(a, a + kRaw), Bytes(b, b + kRaw));

  // Reusing the image writes the sheet again (the stock sheet may have moved).
  fs::remove(sheet);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mod_runtime_commit(bed.disc, &error)) << error;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::exists(sheet));
}

// A cue sheet has no escape for a double quote: a track file whose path
// holds one cannot be named, and the commit says so.
TEST(ModDerivedDisc, TrackPathThatCannotBeQuotedFailsTheCommit) {
  DerivedBed bed(false);
  const fs::path folder = bed.dir.path() / "say \"cheese\"";
  bed.disc = disc_fixtures::write_two_track_set(folder, bed.stock, 200);
  bed.data = folder / "game (Track 1).bin";
  bed.add_package("dd", bed.modified("QUOTED"));
  ASSERT_TRUE(bed.init());
  bed.select("dd");
  bool ok = true;
  std::string error;
  commit_output(bed.disc, ok, error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "cannot write derived-disc CUE: track file name cannot be quoted: " +
                       fs::absolute(folder / "game (Track 2).bin").lexically_normal().string());
  EXPECT_TRUE(mod_runtime_effective_disc_path().empty());
  EXPECT_TRUE(leftovers(bed.mods / "cache").empty());
}

// No shell: a path with a blank, a double quote or a trailing backslash
// reaches the decoder as one argument, after the fixed options.
TEST(ModDerivedDisc, RecordingDecoderReceivesEachPathAsOneArgument) {
  DerivedBed bed(false);
  const fs::path odd = bed.dir.path() / "with \"quote\" and blank" / "stock.bin\\";
  write_bytes(odd, bed.stock);
  const fs::path folder = bed.mods / "installed" / "dd" / "1.0.0";
  write_bytes(folder / "d.vcdiff", Bytes{1, 2, 3});
  write_text(folder / "manifest.toml", derived_disc_manifest("dd", "d.vcdiff", sha_of(Bytes{1, 2, 3}),
                                                             bed.stock.size(), sha_of(bed.stock)));
  const fs::path record = bed.dir.path() / "args";
  DecoderChoice recording(
      write_script(bed.dir.path() / "record.sh", "printf '%s\\0' \"$@\" > '" + record.string() + "'\ncp \"$5\" \"$7\"\n")
          .string());
  ASSERT_TRUE(bed.init());
  bed.select("dd");
  std::string error;
  testing::internal::CaptureStdout();
  const bool ok = mod_runtime_commit(odd, &error);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << error;
  const std::string text = read_text(record);
  std::vector<std::string> args;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const fs::path building = bed.mods / "cache" / (mod_runtime_fingerprint() + ".tmp." + std::to_string(plat_self_pid()));
  EXPECT_EQ(args, (std::vector<std::string>{"-f", "-n", "-d", "-s", odd.string(), (folder / "d.vcdiff").string(),
                                            building.string()}));
  EXPECT_EQ(disc_fixtures::read_file(bed.published()), bed.stock);
}

struct HostileCase {
  std::string name;
  bool cue;  // the stock disc is a cue sheet
  // Prepares the failure for package "bad" (installed, not yet scanned);
  // returns the decoder to use ("" for the system's).
  std::function<std::string(DerivedBed&)> spoil;
  std::function<std::string(const DerivedBed&)> error;
};

TEST(ModDerivedDisc, HostileCasesKeepThePlanAndLeaveNoTemporaryFile) {
  const auto script = [](DerivedBed& b, const std::string& body) {
    return write_script(b.dir.path() / "decoder.sh", body).string();
  };
  const std::vector<HostileCase> cases = {
      {"decoder_exit_1", false, [&](DerivedBed& b) { return script(b, "exit 1\n"); },
       [](const DerivedBed&) { return std::string("trusted xdelta3 decoder failed with exit code 1"); }},
      {"decoder_exit_255", false, [&](DerivedBed& b) { return script(b, "echo partial > \"$7\"\nexit 255\n"); },
       [](const DerivedBed&) { return std::string("trusted xdelta3 decoder failed with exit code 255"); }},
      {"sleeping_decoder_is_killed", false,
       [&](DerivedBed& b) {
         set_xdelta_decoder_timeout_ms(300);
         return script(b, "echo partial > \"$7\"\nsleep 30\n");
       },
       [](const DerivedBed&) { return std::string("trusted xdelta3 decoder timed out"); }},
      {"output_of_the_wrong_size", false, [&](DerivedBed& b) { return script(b, "printf short > \"$7\"\n"); },
       [](const DerivedBed&) { return std::string("bad: derived disc has the wrong output size"); }},
      {"output_of_the_wrong_hash", false,
       [&](DerivedBed& b) { return script(b, "head -c " + std::to_string(b.stock.size()) + " /dev/zero > \"$7\"\n"); },
       [](const DerivedBed&) { return std::string("bad: derived disc checksum failed"); }},
      {"decoder_missing", false, [](DerivedBed& b) { return (b.dir.path() / "no-decoder").string(); },
       [](const DerivedBed& b) {
         return "this mod needs the trusted xdelta3 decoder, but it is missing: " + (b.dir.path() / "no-decoder").string();
       }},
      {"decoder_that_cannot_start", false,
       [](DerivedBed& b) {
         write_text(b.dir.path() / "plain", "not a program");
         return (b.dir.path() / "plain").string();
       },
       [](const DerivedBed&) { return std::string("cannot start trusted xdelta3 decoder (error 13)"); }},
      {"cache_folder_that_cannot_be_made", false,
       [](DerivedBed& b) {
         fs::remove_all(b.mods / "cache");
         write_text(b.mods / "cache", "a file in the way");
         return std::string();
       },
       [](const DerivedBed&) { return std::string("cannot create derived-disc cache: "); }},
      {"cue_without_file", true,
       [](DerivedBed& b) {
         write_text(b.disc, "REM FILE \"x.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
         return std::string();
       },
       [](const DerivedBed& b) { return "disc CUE has no source file: " + b.disc.string(); }},
      {"cue_with_an_unclosed_quote", true,
       [](DerivedBed& b) {
         write_text(b.disc, "FILE \"game (Track 1).bin BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
         return std::string();
       },
       [](const DerivedBed& b) { return "disc CUE has no source file: " + b.disc.string(); }},
      {"fifo_as_the_cue_sheet", true,
       [](DerivedBed& b) {
         fs::remove(b.disc);
         make_fifo(b.disc);
         return std::string();
       },
       [](const DerivedBed& b) { return "cannot open disc CUE: " + b.disc.string(); }},
      {"fifo_as_the_disc", false,
       [](DerivedBed& b) {
         fs::remove(b.disc);
         make_fifo(b.disc);
         return std::string();
       },
       [](const DerivedBed& b) { return "cannot open stock disc image: " + b.disc.string(); }},
      {"fifo_as_the_patch", false,
       [](DerivedBed& b) {
         const fs::path patch = b.mods / "installed" / "bad" / "1.0.0" / "disc.vcdiff";
         fs::remove(patch);
         make_fifo(patch);
         return std::string();
       },
       [](const DerivedBed&) { return std::string("bad: derived-disc patch checksum failed"); }},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    DerivedBed bed(c.cue);
    bed.add_package("good", bed.modified("GOOD"));
    bed.add_package("bad", bed.modified("BAD"));
    ASSERT_TRUE(bed.init());
    bed.select("good");
    std::string error;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mod_runtime_commit(bed.disc, &error)) << error;
    testing::internal::GetCapturedStdout();
    const std::string fingerprint = mod_runtime_fingerprint();
    const fs::path effective = mod_runtime_effective_disc_path();
    const std::string saved = read_text(bed.mods / "state.toml");

    const std::string decoder = c.spoil(bed);
    const DecoderChoice choice(decoder);
    bed.select("bad", "good");
    const std::uint64_t start = plat_mono_ms();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(mod_runtime_commit(bed.disc, &error));
    testing::internal::GetCapturedStdout();
    set_xdelta_decoder_timeout_ms(-1);
    EXPECT_LT(plat_mono_ms() - start, 10000u) << "nothing waits for long";
    const std::string expected = c.error(bed);
    if (c.name == "cache_folder_that_cannot_be_made") {
      EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
      EXPECT_GT(error.size(), expected.size());
    } else {
      EXPECT_EQ(error, expected);
    }
    EXPECT_EQ(state().last_error, error);
    EXPECT_EQ(mod_runtime_fingerprint(), fingerprint);
    EXPECT_EQ(mod_runtime_effective_disc_path(), effective);
    EXPECT_EQ(read_text(bed.mods / "state.toml"), saved);
    if (fs::is_directory(bed.mods / "cache")) {
      EXPECT_EQ(leftovers(bed.mods / "cache"), std::vector<std::string>{});
    }
  }
}

TEST(ModDerivedDisc, WindowsArgumentQuotingRows) {
  const std::vector<std::pair<std::wstring, std::wstring>> rows = {
      {L"", L""},
      {L"C:\\plain\\path.bin", L"C:\\plain\\path.bin"},
      {L"C:\\with space\\disc.bin", L"\"C:\\with space\\disc.bin\""},
      {L"C:\\with space\\", L"\"C:\\with space\\\\\""},
      {L"C:\\with space\\\\", L"\"C:\\with space\\\\\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"tab\there", L"\"tab\there\""},
      {L"line\nfeed", L"\"line\nfeed\""},
      {L"vertical\vtab", L"\"vertical\vtab\""},
      {L"back\\slash only", L"\"back\\slash only\""},
  };
  for (const auto& [text, quoted] : rows) EXPECT_EQ(quote_windows_argument(text), quoted);
}

}  // namespace
}  // namespace TarvelV4
