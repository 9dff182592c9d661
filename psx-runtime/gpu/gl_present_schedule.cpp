// The present schedule of temporal frame blending: for each guest frame, the
// times (performance-counter ticks) of the blended presents that fall in
// its interval and their blend fractions. The schedule runs on from frame
// to frame while the guest keeps up, restarts after a stall, and drops the
// presents it missed rather than drawing them late (but never a whole frame). Pure arithmetic; the
// presenter (gl_present.cpp) waits for each time and draws.
#include <cmath>

#include "psx-runtime/gpu/gl_present.h"

namespace {

constexpr double kMaxRate = 1000.0;
constexpr double kStallPeriods = 4.0;  // an end this many source periods old restarts the schedule

bool rates_ok(double source, double target) {
  return std::isfinite(source) && std::isfinite(target) && source >= 1.0 && target <= kMaxRate &&
         source <= kMaxRate && source <= target;
}

}  // namespace

extern "C" {

void frame_interpolation_schedule_reset(FrameInterpolationSchedule* schedule) {
  if (schedule) *schedule = FrameInterpolationSchedule{};
}

int frame_interpolation_schedule_begin(FrameInterpolationSchedule* schedule, uint64_t now_ticks, uint64_t freq,
                                       double source_hz, double target_hz) {
  if (!schedule) return 0;
  const double f = static_cast<double>(freq);
  const double source_period = rates_ok(source_hz, target_hz) ? f / source_hz : 0.0;
  const double present_period = rates_ok(source_hz, target_hz) ? f / target_hz : 0.0;
  if (freq == 0 || source_period < 1.0 || present_period < 1.0) {
    frame_interpolation_schedule_reset(schedule);
    return 0;
  }
  const double now = static_cast<double>(now_ticks);
  const double end = schedule->source_end;
  if (end <= 0.0 || end > now + source_period || now > end + kStallPeriods * source_period) {
    schedule->source_start = now;
    schedule->source_end = now + source_period;
    schedule->next_present = now + present_period;
  } else {
    schedule->source_start = end;
    schedule->source_end = end + source_period;
  }
  schedule->end_time = schedule->source_end;
  schedule->present_interval = present_period;
  // Presents missed are dropped and the one just due is kept; a frame whose
  // whole interval has passed still gets its last present (fraction 1), at once.
  if (now >= schedule->next_present + present_period) {
    schedule->next_present += std::floor((now - schedule->next_present) / present_period) * present_period;
    schedule->next_present = std::fmin(schedule->next_present, schedule->end_time);
  }
  return 1;
}

int frame_interpolation_schedule_next(FrameInterpolationSchedule* schedule, uint64_t now_ticks, uint64_t* out_time,
                                      float* out_alpha) {
  if (!schedule || schedule->present_interval <= 0.0 || schedule->next_present > schedule->end_time + 0.5) return 0;
  const double now = static_cast<double>(now_ticks);
  const double t = std::fmin(schedule->end_time, std::fmax(now, schedule->next_present));
  schedule->next_present += schedule->present_interval;
  const double span = schedule->end_time - schedule->source_start;
  const double alpha = span > 0.0 ? (t - schedule->source_start) / span : 1.0;
  if (out_time) *out_time = static_cast<uint64_t>(std::llround(t));
  if (out_alpha) *out_alpha = static_cast<float>(std::fmin(1.0, std::fmax(0.0, alpha)));
  return 1;
}

uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule* schedule) {
  if (!schedule || schedule->source_end <= 0.0) return 0;
  return static_cast<uint64_t>(std::llround(schedule->source_end));
}

}  // extern "C"
