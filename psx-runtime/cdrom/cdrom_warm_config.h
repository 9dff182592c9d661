// The host's step after cdrom_init: registers the game's warm CD routes from
// its runtime configuration and announces each. C++ only (the configuration
// record is C++); the caller links psx_config.
#pragma once

#include <cstdio>
#include <vector>

#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/config/runtime_config.h"

inline void cdrom_register_warm_routes(const std::vector<TarvelV4::RuntimeConfig::WarmCdRoute>& routes) {
  for (const TarvelV4::RuntimeConfig::WarmCdRoute& route : routes) {
    cdrom_register_warm_route(route.arm_lba, route.lbas.data(), (uint32_t)route.lbas.size(),
                              (int32_t)route.instant_max_per_frame);
    std::fprintf(stderr, "tarvel: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n", route.arm_lba,
                 route.lbas.size(), (int)route.instant_max_per_frame);
  }
}

inline void cdrom_register_warm_routes(const TarvelV4::RuntimeConfig& config) {
  cdrom_register_warm_routes(config.warm_cd_routes);
}
