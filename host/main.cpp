// Entry point of Varoth_Orvane_Recompiled. Until the host front end is in
// place it sets up the log streams, prints its version and usage, and exits.
#include <cstdio>
#include <cstring>

#include "platform/log.h"

#ifndef VOR_VERSION
#define VOR_VERSION "0.0.0"
#endif

static void print_usage(FILE* out) {
  std::fprintf(out,
               "Usage: Varoth_Orvane_Recompiled [--bios PATH] [--game game.toml] [--disc PATH]\n"
               "         [--memcard-dir DIR] [--renderer software|opengl|vulkan] [--window-title TEXT]\n"
               "         [--launcher | --no-launcher] [--headless] [--debug-port N]\n"
               "         [--netplay MODE] [--net-slot N] [--net-input-player N] [--net-delay N]\n"
               "         [--net-session-id ID] [--net-bind HOST:PORT] [--net-peer HOST:PORT]\n");
}

int main(int argc, char** argv) {
  plat_log_init_streams();
  std::printf("Varoth Orvane Recompiled %s\n", VOR_VERSION);
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--version")) return 0;
  }
  print_usage(stdout);
  std::printf(LOG_TARVEL "the emulated console is not part of this build yet; nothing to run\n");
  return 0;
}
