// The delay the setup host adds to the launcher's start in a project tree:
// the toolchain readiness check (activation, health probe with a real
// compile and link, at most three rounds) with a healthy stand-in pack in
// the shared cache, and the update check against the local release server
// (one transfer answering {"tag_name": ...}), then both in a row.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/setup_host.h"
#include "platform/platform.h"
#include "tests/host/setup_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vor_setup;

const fs::path kRoot = VOR_SETUP_FIXTURES;
PlatProcess* g_server = nullptr;
int g_port = 0;

// A project, a healthy pack as the cache's "latest", and the server.
void set_up() {
  if (g_server) return;
  fs::remove_all(kRoot);
  const fs::path base = kRoot / "home/.local/share/ombrel/toolchains/cmake-clang-v1";
  setup_fixture::make_pack(base / "1.0.15");
  fs::create_directory_symlink(base / "1.0.15", base / "latest");
  fs::create_directories(kRoot / "proj");
  fs::create_directories(kRoot / "tmp");
  setup_fixture::write_text(kRoot / "www/api/latest", "{\"tag_name\": \"v1.0.16\"}");
  for (const char* v : setup_fixture::kSetupVariables) unsetenv(v);
  setenv("HOME", (kRoot / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (kRoot / "home/.local/share").c_str(), 1);
  setenv("TMPDIR", (kRoot / "tmp").c_str(), 1);

  const std::string out = (kRoot / "server.out").string(), log = (kRoot / "server.log").string();
  const std::string www = (kRoot / "www").string();
  const char* argv[] = {VOR_PYTHON3, VOR_RELEASE_SERVER, "--root", www.c_str(), "--log", log.c_str(), nullptr};
  PlatSpawnOptions opt{};
  opt.stdin_null = 1;
  opt.stdout_path = out.c_str();
  char err[256];
  g_server = plat_spawn(argv, &opt, err, sizeof err);
  for (int i = 0; g_server && i < 2000 && !g_port; i++) {
    const std::string text = setup_fixture::read_text(out);
    if (text.find('\n') != std::string::npos && text.rfind("port ", 0) == 0) g_port = std::atoi(text.c_str() + 5);
    plat_sleep_ms(5);
  }
  if (!g_port) std::exit(1);
  setenv("OMBREL_TOOLCHAIN_RELEASE_API", ("http://127.0.0.1:" + std::to_string(g_port) + "/api/latest").c_str(), 1);
}

void fresh_start() {
  setup_host_reset();
  copy_text(g_project_root, sizeof g_project_root, (kRoot / "proj").c_str());
  unsetenv("OMBREL_TOOLCHAIN_DIR");
}

void BM_toolchain_ready(benchmark::State& state) {
  set_up();
  for (auto _ : state) {
    fresh_start();
    if (host_toolchain_is_ready() != 1) state.SkipWithError("not ready");
  }
}

void BM_update_check(benchmark::State& state) {
  set_up();
  for (auto _ : state) {
    fresh_start();
    char current[64], latest[64];
    if (host_toolchain_update_available(current, sizeof current, latest, sizeof latest) != 1)
      state.SkipWithError("no offer");
  }
}

void BM_launcher_start_delay(benchmark::State& state) {
  set_up();
  for (auto _ : state) {
    fresh_start();
    char current[64], latest[64];
    if (host_toolchain_is_ready() != 1 ||
        host_toolchain_update_available(current, sizeof current, latest, sizeof latest) != 1)
      state.SkipWithError("not ready or no offer");
  }
}

BENCHMARK(BM_toolchain_ready)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_update_check)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_launcher_start_delay)->Unit(benchmark::kMillisecond)->Iterations(10);

// The server is killed by its pid when the program ends.
struct ServerReaper {
  ~ServerReaper() {
    if (g_server) plat_process_kill(g_server);
  }
} g_reaper;

}  // namespace
