// The honest loop of native overlays in the player: a player folder E in a
// temporary folder, holding as its player the overlay twin (the player
// translated from the overlay loop program, with its phase plugin enabled by
// a package in E/mods) and a game.toml that turns the overlay cache on and names the
// stand-in compile command for the tcc tier, runs headless under umask 002.
// The program loads its routine by CD-ROM DMA above its text and calls it
// each frame; autocapture writes the capture, the compile driver builds the
// shard, the poll binds it and the routine runs natively with the
// interpreter's results; a one-byte CPU store makes it stale (results follow
// the byte) until the variant is compiled into a second shard; the DMA
// reload brings the first back. Compiled, and with the whole program
// interpreted (PSX_FORCE_INTERP); both against a run with native code off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "overlay_loop.h"
#include "platform/file.h"
#include "psx-runtime/config/game_config.h"
#include "tests/host/host_overlay_player_support.h"
#include "tests/mods/mod_runtime_fixture.h"

namespace {

namespace fs = std::filesystem;

using overlay_player::read;
using overlay_player::Temp;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = (uint8_t)bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= (uint8_t)bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) v |= (uint8_t)bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The twin's "twin: <step> key=value ..." lines, by step.
using Step = std::map<std::string, uint64_t>;
std::map<std::string, Step> steps_of(const std::string& out) {
  std::map<std::string, Step> steps;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("twin: ", 0) != 0) continue;
    std::istringstream words(line.substr(6));
    std::string name, kv;
    words >> name;
    Step step;
    while (words >> kv) {
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) step[kv.substr(0, eq)] = std::stoull(kv.substr(eq + 1));
    }
    steps[name] = step;
  }
  return steps;
}

struct Loop {
  fs::path E, shards, captures;
  int code = -1;
  std::string out;
  std::map<std::string, Step> steps;
};

// A player folder for the overlay loop in tmp, run once with `env`.
Loop run_loop(const fs::path& tmp, const std::vector<std::string>& env) {
  Loop r;
  r.E = tmp / "player";
  // The player folder's own parts (its libraries, assets, bundled BIOS and
  // the project-root marker), the twin in the player's place and the
  // overlay loop's files in place of the demo's.
  fs::create_directories(r.E);
  for (const char* item : {"lib", "assets", "bios", ".gitignore"})
    fs::copy(fs::path(VOR_PLAYER_FOLDER) / item, r.E / item,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy_file(VOR_OVERLAY_TWIN, r.E / "Varoth_Orvane_Recompiled");
  fs::copy_file(VOR_OVERLAY_LOOP_EXE, r.E / "OVERLAY.EXE");
  fs::copy_file(VOR_OVERLAY_LOOP_ENTRIES, r.E / "overlay_loop_entries.txt");
  const fs::path cue = VOR_OVERLAY_LOOP_CUE;
  fs::create_directories(r.E / "disc");
  fs::copy_file(cue, r.E / "disc" / cue.filename());
  fs::copy_file(fs::path(cue).replace_extension(".bin"), r.E / "disc" / fs::path(cue).replace_extension(".bin").filename());
  const fs::path toml = r.E / "game.toml";
  std::string text = "[game]\nname = \"Overlay Loop\"\nid = \"SLUS-90001\"\nregion = \"NTSC-U\"\nexe = \"OVERLAY.EXE\"\n"
                     "discs = [\"disc/" + cue.filename().string() + "\"]\ndisc_serials = [\"SLUS-90001\"]\n\n"
                     "[recompiler]\nseeds = \"overlay_loop_entries.txt\"\nout_dir = \"generated\"\n"
                     "out_stem = \"overlay_loop\"\n";
  EXPECT_TRUE(plat_file_write_string(toml.string(), text));
  r.shards = overlay_player::tcc_shard_folder(r.E, "SLUS-90001", toml);
  r.captures = r.E / "overlay_captures.json";
  text += overlay_player::stand_in_runtime_table(r.shards);
  EXPECT_TRUE(plat_file_write_string(toml.string(), text));
  // The phase plugin, enabled by a package of its own.
  fs::create_directories(r.E / "mods/installed/overlay-phases/1.0.0");
  EXPECT_TRUE(plat_file_write_string((r.E / "mods/installed/overlay-phases/1.0.0/manifest.toml").string(),
                                     TarvelV4::test::plugin_manifest("overlay-phases", "phases", "test.overlay-phases")));
  const overlay_player::PlayerRun run = overlay_player::run_player(r.E, {}, env, 400000);
  r.code = run.code;
  r.out = run.out;
  r.steps = steps_of(r.out);
  return r;
}

// The steps the twin reports, in order.
const char* const kSteps[] = {"loaded", "native", "native+10", "changed", "variant", "reloaded"};

void expect_ended(const Loop& r) {
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(has(r.out, "twin: timeout")) << r.out;
  for (const char* step : kSteps) ASSERT_TRUE(r.steps.count(step)) << step << "\n" << r.out;
  EXPECT_TRUE(has(r.out, "tarvel runtime: execution completed")) << r.out;
}

// The results of every step with native code off: the interpreter's.
const std::map<std::string, uint64_t>& reference_results() {
  static std::map<std::string, uint64_t> results;
  if (!results.empty()) return results;
  Temp tmp;
  const Loop r = run_loop(tmp.path, {"PSX_OVERLAY_NATIVE_OFF=1"});
  expect_ended(r);
  for (const char* step : kSteps) {
    if (!r.steps.count(step)) continue;
    const Step& s = r.steps.at(step);
    results[step] = s.at("result");
    EXPECT_EQ(s.at("native"), 0u) << step;
    EXPECT_EQ(s.at("disagree"), 0u) << step;
  }
  EXPECT_EQ(results["native"], OL_STOCK_RESULT);
  EXPECT_EQ(results["changed"], OL_CHANGED_RESULT);
  EXPECT_EQ(results["reloaded"], OL_STOCK_RESULT);
  return results;
}

class OverlayLoop : public ::testing::TestWithParam<bool> {};

TEST_P(OverlayLoop, TheRoutineIsCapturedCompiledBoundAndRunNativelyUntilItsBytesChange) {
  const bool interpreted = GetParam();
  const std::map<std::string, uint64_t> want = reference_results();
  Temp tmp;
  std::vector<std::string> env;
  if (interpreted) env.push_back("PSX_FORCE_INTERP=1");
  const Loop r = run_loop(tmp.path, env);
  expect_ended(r);
  if (HasFatalFailure()) return;
  const auto& st = r.steps;
  for (const char* step : kSteps) {
    EXPECT_EQ(st.at(step).at("result"), want.at(step)) << step;
    EXPECT_EQ(st.at(step).at("disagree"), 0u) << step;
  }

  // The captures (schema v2) the compile runs were given, kept in the
  // history folder (the final one, written at shutdown while the routine
  // ran natively, holds no executed page of it): the routine's page as RAM
  // held it, stock and changed, with its entry among the dispatch entries.
  std::string page = read(fs::path(VOR_OVERLAY_LOOP_CUE).parent_path().parent_path() / "tests" /
                          "overlay_routine.bin");
  ASSERT_EQ(page.size(), 32u);
  page.resize(4096 + 4);  // the rest of the page and the guard word: zero RAM
  std::string changed_page = page;
  changed_page[OL_CONSTANT_OFFSET] = (char)OL_CHANGED_CONSTANT;
  auto element = [](const std::string& bytes) {
    return "    \"schema\": \"tarvel overlay capture v2\",\n    \"load_addr\": \"0x80120000\",\n"
           "    \"size\": 4100,\n    \"guard_bytes\": 4,\n    \"bytes_b64\": \"" +
           base64(bytes) + "\",\n    \"executed_pcs\": [";
  };
  int stock_captures = 0, changed_captures = 0;
  ASSERT_TRUE(fs::is_directory(r.captures.string() + ".d")) << r.out;
  for (const auto& e : fs::directory_iterator(r.captures.string() + ".d")) {
    const std::string text = read(e.path());
    if (!has(text, "\"dispatch_entry_pcs\": [\"0x80120000\"")) continue;
    stock_captures += has(text, element(page));
    changed_captures += has(text, element(changed_page));
  }
  EXPECT_GE(stock_captures, 1) << r.out;
  EXPECT_GE(changed_captures, 1) << r.out;

  // The first shard: compiled, published, prepared and bound by the poll.
  const Step& native = st.at("native");
  EXPECT_EQ(native.at("shard_ok"), 1u);
  EXPECT_EQ(native.at("prepared"), 1u);
  EXPECT_EQ(native.at("loaded"), 1u);
  EXPECT_EQ(native.at("ring"), 1u);
  const Step& later = st.at("native+10");
  EXPECT_GE(later.at("native") - native.at("native"), 10u * OL_CALLS_PER_FRAME);
  if (!interpreted) {
    EXPECT_EQ(later.at("insns"), native.at("insns")) << "nothing of the routine interpreted";
  }

  // The byte change: stale, interpreted, results follow the byte; then the
  // variant's own shard.
  const Step& changed = st.at("changed");
  EXPECT_GT(changed.at("stale"), later.at("stale"));
  if (!interpreted) {
    EXPECT_GT(changed.at("insns"), later.at("insns"));
  }
  const Step& variant = st.at("variant");
  EXPECT_GE(variant.at("runs"), 2u);
  EXPECT_EQ(variant.at("loaded"), 2u);
  EXPECT_GT(variant.at("native"), changed.at("native"));

  // The reload by DMA: the first shard runs again, nothing loaded anew.
  const Step& reloaded = st.at("reloaded");
  EXPECT_EQ(reloaded.at("loaded"), 2u);
  EXPECT_GE(reloaded.at("native") - variant.at("native"), 5u * OL_CALLS_PER_FRAME);
  if (!interpreted) {
    EXPECT_EQ(reloaded.at("insns"), variant.at("insns"));
  }

  // Two shards and their manifests, private to the user under umask 002.
  int so_files = 0;
  ASSERT_TRUE(fs::is_directory(r.shards)) << r.out;
  for (const auto& e : fs::directory_iterator(r.shards)) {
    if (e.path().extension() != ".so") continue;
    so_files++;
    struct stat sb{};
    ASSERT_EQ(::stat(e.path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 077, 0u) << e.path();
    EXPECT_TRUE(fs::exists(fs::path(e.path()).replace_extension(".ranges"))) << e.path();
  }
  EXPECT_EQ(so_files, 2) << r.out;
  if (HasFailure()) {
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("twin: ", 0) == 0 || line.rfind("tarvel: overlay", 0) == 0) std::printf("%s\n", line.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Player, OverlayLoop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "interpreted" : "compiled"; });

}  // namespace
