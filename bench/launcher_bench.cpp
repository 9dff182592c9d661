// zq_disc_verify on the demo disc, as the launcher calls it at each
// selection: with the demo's game.toml as shipped (no image CRC: identity,
// serial and TOC fingerprint), with an image CRC to check (the whole image
// is read), and the whole selection through launcher_model_set_rom.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "host/host_internal.h"
#include "host/host_launcher.h"
#include "launcher/launcher_model.h"
#include "platform/file.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;

const fs::path kDemoCue = fs::path(VOR_HOST_GAME_TOML).parent_path() / "disc/demo.cue";

// The demo's game.toml, with an image CRC to check when asked.
void load_demo(bool with_crc) {
  static disc_fixtures::TempDir dir;
  std::string text;
  if (plat_file_read_string(VOR_HOST_GAME_TOML, 1 << 20, text) != PLAT_FILE_OK) std::exit(1);
  if (with_crc) text.replace(text.find("[game]\n"), 7, "[game]\ndisc_crc = \"DEADBEEF\"\n");
  disc_fixtures::write_file(dir / "game.toml", text);
  vor_host::host_state_reset();
  vor_host::StartupValues v;
  v.game_path = (dir / "game.toml").string();
  if (!vor_host::load_and_apply_game_config(v)) std::exit(1);
  vor_host::LauncherRecords records;
  vor_host::launcher_fill_config(records);
}

void BM_disc_verify_demo(benchmark::State& state) {
  load_demo(state.range(0) != 0);
  RecompLauncherCDiscVerify v{};
  for (auto _ : state) {
    zq_disc_verify(kDemoCue.c_str(), &v);
    benchmark::DoNotOptimize(v.verdict);
  }
  state.counters["verdict"] = v.verdict;
  state.counters["bytes"] = (double)fs::file_size(kDemoCue.parent_path() / "demo.bin");
}
BENCHMARK(BM_disc_verify_demo)->Arg(0)->Arg(1)->ArgNames({"crc"})->Unit(benchmark::kMillisecond);

void BM_select_demo_disc(benchmark::State& state) {
  load_demo(false);
  RecompLauncherCSettings block{};
  RecompLauncherCConfig config{};
  config.system_title = "PLAYSTATION";
  config.verify_disc = zq_disc_verify;
  auto model = std::make_unique<LauncherModel>();
  launcher_model_init(model.get(), &block, &config, nullptr);
  for (auto _ : state) {
    launcher_model_set_rom(model.get(), kDemoCue.c_str());
    benchmark::DoNotOptimize(model->disc_verdict);
  }
  state.counters["verdict"] = model->disc_verdict;
}
BENCHMARK(BM_select_demo_disc)->Unit(benchmark::kMillisecond);

}  // namespace
