// The last step of plan resolution, shared between mod_resolve.cpp and
// mod_plan_checks.cpp: conflict checks over the assembled plan, then the
// canonical text and fingerprint of a plan without errors.
#ifndef PSX_RUNTIME_MODS_MOD_PLAN_CHECKS_H
#define PSX_RUNTIME_MODS_MOD_PLAN_CHECKS_H

#include <map>
#include <string>

#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_plan.h"

namespace TarvelV4 {

// Refuses a second derived disc, drops duplicate plugins and writes, refuses
// entries that disagree with earlier ones about a byte (each with its
// diagnostic), and marks an error-free plan ok with its fingerprint; a plan
// with errors keeps only its diagnostics and errors.
void check_plan(ModResolution& plan, const std::string& disc_sha256,
                const std::map<std::string, ModPackage>& active,
                const std::map<std::string, ModSelection>& selections);

// The canonical text the fingerprint is taken of.
std::string canonical_plan_text(const ModResolution& plan, const std::string& disc_sha256,
                                const std::map<std::string, ModPackage>& active,
                                const std::map<std::string, ModSelection>& selections);

}  // namespace TarvelV4

#endif
