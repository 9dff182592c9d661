// The start-up worker (native-overlay preparation on its own thread) and
// the rules it applies, open for the tests.
#pragma once

#include <filesystem>
#include <string>

#include "host/host_handover.h"

namespace vor_host {

// X when it is absolute (a leading '/'), else base / X.
std::filesystem::path resolve_overlay_capture_path(const std::filesystem::path& base, const std::string& text);
// The capture file from the environment, the environment files or the
// executable folder's default.
std::filesystem::path startup_capture_path(const StartupWorkerInputs& inputs);
// The worker's steps, on the calling thread; throws on a fatal error.
void startup_worker_body(const StartupWorkerInputs& inputs);
// The thread: started once per process; the join returns the stored error
// text (empty: none).
void startup_worker_start(const StartupWorkerInputs& inputs);
std::string startup_worker_join();

}  // namespace vor_host
