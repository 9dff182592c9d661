// The network settings file reader on arbitrary bytes: whatever the file
// holds, only the three keys' buffers change and each stays terminated
// within its width.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/launcher_netplay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                                  "/vor_netplay_settings_fuzz_" + std::to_string(::getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::unique_ptr<LauncherModel> m(new LauncherModel{});
  std::memset(m->np_lobby_url, 'u', sizeof m->np_lobby_url - 1);
  vor_launcher::np_read_network_settings(m.get(), path.c_str());
  if (strnlen(m->np_lobby_url, sizeof m->np_lobby_url) >= sizeof m->np_lobby_url) std::abort();
  if (strnlen(m->np_host_address, sizeof m->np_host_address) > 63) std::abort();
  if (strnlen(m->np_preferred_address, sizeof m->np_preferred_address) > 63) std::abort();
  if (strnlen(m->np_host_port, sizeof m->np_host_port) > 15) std::abort();
  if (std::strchr(m->np_host_port, '\r') || std::strchr(m->np_host_port, '\n')) std::abort();
  if (m->np_player_name[0] || m->netplay_status[0]) std::abort();  // nothing else is touched
  std::remove(path.c_str());
  return 0;
}
