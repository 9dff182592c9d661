// Debug commands of the GPU's display and drawing state and of the
// widescreen engine: its debug record and reports, its developer controls
// (margins, aspect, native-wide mode, backdrop stretching, far plane and sky
// dome, the primitive census, the background refill fix) and the geometry
// and texture correction switches. Every setter acts at once on the running
// emulation; nothing is saved. The host's switches (scan lines, native
// wide) are reached through the host's services; the precise-vertex tracker
// and the GTE's widescreen projection are the core's.
//
// Sections: [STATE] [CORRECTION] [WIDESCREEN] [BACKDROP] [PROJECTION] [CENSUS]
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/pgxp.h"
#include "psx-runtime/core/ws_sites.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/gpu/gpu.h"

namespace {

// "m" and "t" are optional; this value counts as not given.
constexpr int64_t kNotGiven = -123456789;

}  // namespace

// ==========================================================================
// [STATE]
// ==========================================================================

namespace {

// The eight counters of an aspect cone, in their order.
const char* const kConeCounters[8] = {"calls",      "identity_43",     "vanilla_keep",   "visible_keep",
                                      "guard_keep", "hysteresis_keep", "outside_reject", "queue_reject"};

// The widescreen debug record, member by member in its field order.
void ws_record(DebugReply& r, const GpuWsDebugInfo& w) {
  // Writes the record as one nested object inside the caller's reply. Each close ends the
  // innermost open object, so the last one in the function ends ws itself and must stay paired
  // with this line.
  r.open_object("ws");
  r.u64("configured", w.configured);
  r.u64("active", w.active);
  r.u64("game_mode", w.game_mode);
  r.u64("present_native_43", w.present_native_43);
  r.i64("x_margin", w.x_margin);
  r.i64("activation_margin", w.activation_margin);
  r.raw(",\"squash\":[%d,%d]", w.squash_num, w.squash_den);
  r.i64("mode", w.mode);
  r.i64("nw_extra", w.nw_extra);
  r.u64("cur_frame", w.cur_frame);
  r.u64("last_tag_frame", w.last_tag_frame);
  r.u64("last_3d_frame", w.last_3d_frame);
  r.u64("gte_verts", w.gte_verts);
  r.u64("last_world3d_frame", w.last_world3d_frame);
  r.u64("ovh_prims", w.ovh_prims);
  r.u64("last_ovh_frame", w.last_ovh_frame);
  r.open_object("auto_ui");
  r.u64("configured", w.auto_ui_configured);
  r.u64("dense", w.auto_ui_dense);
  r.i64("ot_rank", w.ot_rank);
  r.u64("candidates", w.auto_ui_candidates);
  r.u64("transforms", w.auto_ui_transforms);
  r.close();
  r.open_object("aspect_cone");
  // Names and counters are matched by index alone, so the name table and the cone array have to
  // keep the same order.
  for (int i = 0; i < 8; i++) r.u64(kConeCounters[i], w.cone[i]);
  r.raw(",\"queue_highwater\":[%u,%u,%u]", w.cone_queue_highwater[0], w.cone_queue_highwater[1],
        w.cone_queue_highwater[2]);
  r.close();
  r.open_object("terrain_angle");
  r.u64("calls", w.angle_calls);
  r.u64("identity_43", w.angle_identity_43);
  r.u64("max_vanilla", w.angle_max_vanilla);
  r.u64("max_widened", w.angle_max_widened);
  r.close();
  r.close();
}

}  // namespace

void handle_gpu_state(int id, const char*) {
  GpuDisplayInfo d;
  gpu_get_display_info(&d);
  uint32_t hx1 = 0, hx2 = 0, vy1 = 0, vy2 = 0, hres1 = 0, hres2 = 0;
  gpu_get_crtc_debug(&hx1, &hx2, &vy1, &vy2, &hres1, &hres2);
  // Read once and kept, so that the reply costs the guest state a single poll.
  const uint32_t gpustat = gpu_read_gpustat();  // a guest read: counts as one poll
  uint64_t nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
  gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
  GpuDrawArea area;
  gpu_get_draw_area(&area);
  int split = 0, left_age = 0, right_age = 0;
  gpu_vertical_split_debug(&split, &left_age, &right_age);
  GpuWsDebugInfo ws;
  gpu_ws_get_debug(&ws);

  DebugReply r(id, 8192);
  r.u64("display_x", d.display_x);
  r.u64("display_y", d.display_y);
  r.u64("width", d.width);
  r.u64("height", d.height);
  // The cast shows an offset above the screen as a negative number: 0xFFFFFFF8 is sent as -8.
  r.i64("screen_offset_y", (int32_t)d.screen_offset_y);
  r.i64("depth", d.depth24 ? 24 : 15);
  r.u64("depth24", d.depth24);
  r.u64("disabled", d.disabled);
  r.raw(",\"h_display\":[%u,%u],\"v_display\":[%u,%u]", hx1, hx2, vy1, vy2);
  r.u64("hres1", hres1);
  r.u64("hres2", hres2);
  r.word("gpustat", gpustat);
  r.u64("gp0_writes", gpu_get_gp0_count());
  r.u64("gp0_nop", nop);
  r.u64("gp0_fill", fill);
  r.u64("gp0_draw", draw);
  r.u64("gp0_env", env);
  r.u64("gp0_copy", copy);
  r.raw(",\"draw_area\":[%d,%d,%d,%d],\"draw_offset\":[%d,%d]", area.draw_area_left, area.draw_area_top,
        area.draw_area_right, area.draw_area_bottom, area.draw_offset_x, area.draw_offset_y);
  r.open_object("vertical_split");
  r.i64("active", split);
  r.i64("left_age", left_age);
  r.i64("right_age", right_age);
  r.close();
  ws_record(r, ws);
  r.send();
}

// ==========================================================================
// [CORRECTION]
// ==========================================================================

namespace {

// The precise-vertex figures: switch, CPU mode, tolerance and the ten counters.
void pgxp_figures(DebugReply& r) {
  // Adds its members to whichever object the caller has open, and takes the counters from one
  // snapshot.
  PgxpStats st{};
  pgxp_get_stats(&st);
  r.i64("enabled", pgxp_enabled());
  r.i64("cpu_mode", pgxp_cpu_mode());
  r.real("tolerance", pgxp_tolerance(), 3);
  // Pairs each name in the reply with its counter, as the two often differ: fallbacks is sent as
  // native and unusable as value_mismatch. A new counter needs its row here and the array size
  // raised.
  const struct {
    const char* name;
    uint64_t value;
  } counters[10] = {{"lookups", st.vertex_lookups},         {"dataflow_hit", st.tracked_hits},
                    {"fallback_hit", st.correction_hits},   {"native", st.fallbacks},
                    {"value_mismatch", st.unusable},        {"trunc_reject", st.integer_mismatches},
                    {"tolerance_reject", st.tolerance_rejections}, {"w_valid", st.z_hits},
                    {"produced", st.sxy_pushes},            {"swc2_stores", st.gte_stores}};
  for (const auto& c : counters) r.u64(c.name, c.value);
}

}  // namespace

// Joins the figures of three sources: the GTE's vertex lookups, the GPU's texture correction and
// the precise-vertex tracker, the last in an object of its own.
void handle_geom_correction(int id, const char*) {
  uint32_t lookups = 0, hits = 0, miss_unrecorded = 0, miss_ambiguous = 0;
  gte_geometry_correction_stats(&lookups, &hits, &miss_unrecorded, &miss_ambiguous);
  uint64_t attempts = 0, armed = 0, none = 0, no_source = 0, no_depth = 0;
  gpu_texture_correction_stats(&attempts, &armed, &none, &no_source, &no_depth);
  DebugReply r(id);
  r.i64("geometry_correction", gte_geometry_correction_enabled() != 0);
  r.u64("geometry_vertex_hits", hits);
  // Comes from a counter separate from the five in the texcorr object.
  r.u64("perspective_triangles", gpu_texture_correction_hits());
  r.open_object("texcorr");
  r.u64("attempts", attempts);
  r.u64("armed", armed);
  r.u64("no_correction", none);
  r.u64("no_source", no_source);
  r.u64("no_depth", no_depth);
  r.close();
  r.u64("lookups", lookups);
  r.u64("miss_unrecorded", miss_unrecorded);
  r.u64("miss_ambiguous", miss_ambiguous);
  r.open_object("pgxp");
  pgxp_figures(r);
  r.close();
  r.send();
}

// Each field is optional and a negative or missing one leaves its setting alone, so an empty
// request only reads. The reply is built from the getters after the changes.
void handle_pgxp(int id, const char* req) {
  const int64_t geometry = debug_field_int(req, "geometry", -1);
  const int64_t texture = debug_field_int(req, "texture", -1);
  const int64_t cpu_mode = debug_field_int(req, "cpu_mode", -1);
  // Geometry is set before texture because the texture call that follows, even when it only sets
  // the present value again, has to see the new geometry switch. A request with geometry 1 alone
  // therefore makes both calls.
  if (geometry >= 0) gte_geometry_correction_set(geometry != 0);
  if (texture >= 0)
    gpu_texture_correction_set(texture != 0);
  else if (geometry >= 0)
    gpu_texture_correction_set(gpu_texture_correction_enabled());  // re-derives precise-vertex tracking
  if (cpu_mode >= 0) pgxp_set_cpu_mode(cpu_mode != 0);
  double tolerance = 0;
  // Applied whenever the field can be read, with no range check here; unlike the switches, a
  // negative number does not mean "keep".
  if (debug_json_get_real(req, "tolerance", &tolerance)) pgxp_set_tolerance((float)tolerance);
  DebugReply r(id);
  r.i64("enabled", pgxp_enabled());
  r.i64("cpu_mode", pgxp_cpu_mode());
  r.real("tolerance", pgxp_tolerance(), 3);
  r.u64("suppress", pgxp_test_suppress_depth());
  r.i64("active", pgxp_test_active());
  r.send();
}

// ==========================================================================
// [WIDESCREEN]
// ==========================================================================

void handle_ws_aspect_cone_site(int id, const char* req) {
  uint32_t address = 0;
  if (!debug_json_get_hex(req, "address", &address)) return send_error(id, "missing address");
  uint64_t site[9] = {};  // the site's address, then its eight counters
  // The lookup works by address, so a site that is not configured gets an error instead of eight
  // zeros.
  if (!gpu_ws_get_aspect_cone_site_debug(address, site)) return send_error(id, "aspect-cone site not configured");
  DebugReply r(id);
  r.word("address", static_cast<uint32_t>(site[0]));
  // Index 0 holds the address, so the counters start at 1, in the order the widescreen record uses
  // too.
  for (int i = 0; i < 8; i++) r.u64(kConeCounters[i], site[1 + i]);
  r.send();
}

void handle_ws_margin(int id, const char* req) {
  // The default of -2 lies just below the valid values, so a missing field fails the next test
  // while -1 still clears the override.
  const int64_t value = debug_field_int(req, "value", -2);
  if (value < -1) return send_error(id, "missing value (>=0 to force, -1 to clear)");
  // Larger values are held at the greatest int before narrowing, which could otherwise turn them
  // negative and so into a different request.
  const int pixels = value > 0x7FFFFFFF ? 0x7FFFFFFF : (int)value;
  gpu_ws_set_margin_override(pixels);
  // The record is fetched after the override is set, so the reply puts the forced value beside the
  // margins the engine reports with it.
  GpuWsDebugInfo ws;
  gpu_ws_get_debug(&ws);
  DebugReply r(id);
  r.i64("override", pixels);
  r.i64("x_margin", ws.x_margin);
  r.i64("activation_margin", ws.activation_margin);
  r.u64("active", ws.active);
  r.send();
}

void handle_ws_hud_mode(int id, const char* req) {
  const int64_t flag = debug_field_int(req, "tag_rects", -1);
  if (flag < 0) return send_error(id, "missing tag_rects (0|1)");
  DebugReply r(id);
  // The setter's return value is what gets reported, so the reply shows the engine's answer and
  // not the request.
  r.i64("tag_rects", gpu_ws_set_nw_hud_tag_rects(flag != 0));
  r.send();
}

void handle_ws_aspect(int id, const char* req) {
  // Missing fields read as 0 and are refused by the same test that keeps a zero out of the ratio.
  const int64_t num = debug_field_int(req, "num", 0), den = debug_field_int(req, "den", 0);
  // The upper limits are needed because both numbers are narrowed to int for the GTE.
  if (num <= 0 || den <= 0 || num > 0x7FFFFFFF || den > 0x7FFFFFFF)
    return send_error(id, "need num>0 den>0 (4 3 = squash off)");
  gte_set_display_aspect((int)num, (int)den);
  DebugReply r(id);
  r.i64("num", num);
  r.i64("den", den);
  r.send();
}

void handle_ws_nw(int id, const char* req) {
  const DiagHostServices* host = diag_host();
  const int64_t on = debug_field_int(req, "on", -1);
  // Switches only when the field is given and the host offers the service. The mode and extra
  // width are read afterwards, so they belong to the state after the switch.
  if (on >= 0 && host->set_native_wide) host->set_native_wide(on != 0);
  GpuWsDebugInfo ws;
  gpu_ws_get_debug(&ws);
  DebugReply r(id);
  r.i64("native_wide", host->get_native_wide ? host->get_native_wide() : 0);
  r.i64("mode", ws.mode);
  r.i64("nw_extra", ws.nw_extra);
  r.send();
}

// "on" below 0 keeps the switch; "pct" 0..100 sets the strength, any other
// value (read as unsigned, so a negative one too) keeps it. Nothing given:
// nothing is set.
void handle_scanline(int id, const char* req) {
  const DiagHostServices* host = diag_host();
  const int64_t on = debug_field_int(req, "on", -1), pct = debug_field_int(req, "pct", -1);
  float strength = 0.0f;
  // The present switch and strength are read first because the host's setter takes both at once;
  // whichever the request leaves out is passed back unchanged.
  int now_on = host->get_scanlines ? host->get_scanlines(&strength) : 0;
  const bool set_on = on >= 0, set_pct = (uint64_t)pct <= 100;
  if ((set_on || set_pct) && host->set_scanlines) {
    // With on 1 and no pct the old strength is kept; with pct 50 alone the switch stays as it was
    // and the strength becomes 0.5.
    host->set_scanlines(set_on ? (on != 0) : now_on, set_pct ? (float)pct / 100.0f : strength);
    // Read again so that the reply shows what the host took over, not what was asked.
    now_on = host->get_scanlines ? host->get_scanlines(&strength) : 0;
  }
  DebugReply r(id);
  r.i64("scanlines", now_on ? 1 : 0);
  // Rounds to the nearest percent. A strength set from 35 is stored as a float slightly below
  // 0.35, and plain truncation would report 34.
  r.i64("strength_pct", (long long)std::floor((double)strength * 100.0 + 0.5));
  r.send();
}

// ==========================================================================
// [BACKDROP]
// ==========================================================================

namespace {

// A report its owner writes as members, in a buffer of that size.
void owner_members(int id, size_t size, int (*writer)(char*, int)) {
  // Taken from the heap because the reports can be as large as 524288 bytes, too much to put on
  // the stack without care.
  char* text = (char*)std::malloc(size);
  DebugReply r(id, size + 256);
  // Either allocation can fail alone. Freeing a null pointer does nothing, so one path serves both
  // cases.
  if (!text || r.failed()) {
    std::free(text);
    return send_error(id, "alloc failed");
  }
  const int n = writer(text, (int)size);
  // A length of 0 or less, or one that does not fit, makes the text empty. Without that check a
  // result of 65536 for a 65536-byte buffer would put the terminator one byte past its end.
  text[n > 0 && (size_t)n < size ? n : 0] = '\0';
  // The buffer is freed before the reply is sent, so this relies on members having taken the
  // characters over.
  r.members(text);
  std::free(text);
  r.send();
}

}  // namespace

void handle_ws_backdrop_ring(int id, const char*) { owner_members(id, 65536, psx_ws_backdrop_ring_json); }

void handle_ws_ui_groups(int id, const char*) { owner_members(id, 524288, psx_ws_ui_groups_json); }

void handle_ws_backdrop_margin(int id, const char* req) {
  // Negative margins have a meaning of their own, so the usual default of -1 cannot stand for a
  // missing field here.
  const int64_t m = debug_field_int(req, "m", kNotGiven);
  // Values beyond the int range are held at its ends, the same distance on both sides of zero.
  if (m != kNotGiven) g_ws_bd_margin = m > 0x7FFFFFFF ? 0x7FFFFFFF : m < -0x7FFFFFFF ? -0x7FFFFFFF : (int)m;
  DebugReply r(id);
  r.i64("margin", g_ws_bd_margin);
  // The sign alone selects the label: -1 gives whole-row, 0 gives off and 16 gives widen-cols.
  r.text("mode", g_ws_bd_margin < 0 ? "whole-row" : g_ws_bd_margin == 0 ? "off" : "widen-cols");
  r.send();
}

// The table ties each request key to the global it sets, so one loop handles them all. A negative
// or missing value keeps the setting, which means these four cannot be made negative from here.
void handle_ws_backdrop_stretch(int id, const char* req) {
  const struct {
    const char* key;
    int* target;
  } fields[] = {{"on", &g_ws_bd_stretch_on},
                {"pct", &g_ws_bd_stretch_pct},
                {"thresh", &g_ws_bd_phase_thresh},
                {"mode", &g_ws_bd_phase_mode}};
  for (const auto& f : fields) {
    const int v = debug_json_get_int(req, f.key, -1);
    if (v >= 0) *f.target = v;
  }
  DebugReply r(id);
  r.i64("on", g_ws_bd_stretch_on);
  r.i64("pct", g_ws_bd_stretch_pct);
  r.i64("thresh", g_ws_bd_phase_thresh);
  r.i64("mode", g_ws_bd_phase_mode);
  // The dbg object only reports; the command does not set these values.
  r.raw(",\"dbg\":{\"applied\":%d,\"prims\":%d,\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,\"bd_lo\":%d,"
        "\"bd_hi\":%d,\"src_lo\":\"%08x\",\"src_hi\":\"%08x\"}",
        g_bdg_applied, g_bdg_prims, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off, g_ws_backdrop_lo, g_ws_backdrop_hi,
        (unsigned)g_bdg_src_lo, (unsigned)g_bdg_src_hi);
  r.send();
}

void handle_ws_dbg_stretch(int id, const char* req) {
  const int mode = debug_json_get_int(req, "mode", -1), pct = debug_json_get_int(req, "pct", -1);
  // Choosing a debug mode, 0 included, also turns stretching on and puts the phase mode at 1.
  // These are the globals that handle_ws_backdrop_stretch sets, so its earlier choices are
  // replaced and are not put back later.
  if (mode >= 0) {
    g_dbg_mode = mode;
    g_ws_bd_stretch_on = 1;
    g_ws_bd_phase_mode = 1;
  }
  if (pct >= 0) g_ws_bd_stretch_pct = pct;
  uint32_t v = 0;
  // The mask drops the top three address bits, so a guest address matches whichever segment it is
  // given in: 0x80123456 becomes 0x00123456.
  if (debug_json_get_hex(req, "lo", &v)) g_dbg_lo = v & 0x1FFFFFFFu;
  if (debug_json_get_hex(req, "hi", &v)) g_dbg_hi = v & 0x1FFFFFFFu;
  // A CLUT attribute in a GPU primitive is 16 bits wide, hence the narrower mask.
  if (debug_json_get_hex(req, "clut", &v)) g_dbg_clut = v & 0xFFFFu;
  DebugReply r(id);
  r.i64("mode", g_dbg_mode);
  r.i64("on", g_ws_bd_stretch_on);
  r.i64("pct", g_ws_bd_stretch_pct);
  r.raw(",\"lo\":\"%08x\",\"hi\":\"%08x\",\"clut\":\"%04x\"", g_dbg_lo, g_dbg_hi, g_dbg_clut);
  r.i64("matched", g_dbg_match_n);
  r.i64("matched_tagged", g_dbg_match_tagged);
  r.i64("applied", g_bdg_applied);
  r.send();
}

// ==========================================================================
// [PROJECTION]
// ==========================================================================

void handle_ws_far_threshold(int id, const char* req) {
  const int64_t t = debug_field_int(req, "t", kNotGiven);
  // Zero and negative thresholds are passed on, which is why kNotGiven and not -1 marks a missing
  // field. The value is held within the int range before narrowing.
  if (t != kNotGiven) gte_ws_set_far_threshold(t > 0x7FFFFFFF ? 0x7FFFFFFF : t < -0x7FFFFFFF ? -0x7FFFFFFF : (int)t);
  int32_t sz_min = 0, sz_max = 0, sz_n = 0, sz_far = 0;
  // Two calls in a row do not show the same figures: the second covers only what came after the
  // first.
  gte_ws_get_sz_stats(&sz_min, &sz_max, &sz_n, &sz_far);  // reading resets them
  DebugReply r(id);
  r.i64("threshold", gte_ws_get_far_threshold());
  r.i64("sz_min", sz_min);
  r.i64("sz_max", sz_max);
  r.u64("sz_n", (uint32_t)sz_n);
  r.u64("sz_far", (uint32_t)sz_far);
  r.send();
}

// The values go to the GTE as read, without a range check.
void handle_ws_dome(int id, const char* req) {
  // The defaults here are settings, not "keep": a request without fields turns the expansion on at
  // 16 to 9. To switch it off, on must be given as 0.
  const int on = debug_json_get_int(req, "on", 1);
  const int num = debug_json_get_int(req, "num", 16), den = debug_json_get_int(req, "den", 9);
  gte_ws_set_dome_expand(on, num, den);
  DebugReply r(id);
  // The reply repeats the request, with on reduced to 0 or 1; it is not read back from the GTE.
  r.i64("on", on != 0);
  r.i64("num", num);
  r.i64("den", den);
  r.send();
}

void handle_ws_dome_probe(int id, const char* req) {
  const int on = debug_json_get_int(req, "on", -1), thr = debug_json_get_int(req, "thr", -1);
  // A threshold counts only together with on; sent alone it is ignored and the call just lists the
  // results.
  if (on >= 0) gte_dome_probe(on, thr);
  enum { kEntries = 48 };
  uint32_t ra[kEntries] = {}, count[kEntries] = {}, max_sz[kEntries] = {};
  int n = gte_dome_probe_dump(ra, count, max_sz, kEntries);
  // The count is brought into 0 to 48 because the sort and the listing index the three arrays with
  // it.
  if (n < 0) n = 0;
  if (n > kEntries) n = kEntries;
  // Insertion sort by count, largest first; equal counts keep the probe's order.
  for (int i = 1; i < n; i++) {
    // The three arrays are parallel, so an entry's address, count and depth are lifted out
    // together and must move together.
    const uint32_t a = ra[i], c = count[i];
    const uint32_t z = max_sz[i];
    int j = i;
    // The strict comparison stops at an equal count, which keeps the order stable. Counts 3, 9, 9
    // for entries A, B, C become B, A, C after the first pass and B, C, A after the second.
    for (; j > 0 && count[j - 1] < c; j--) {
      ra[j] = ra[j - 1];
      count[j] = count[j - 1];
      max_sz[j] = max_sz[j - 1];
    }
    ra[j] = a;
    count[j] = c;
    max_sz[j] = z;
  }
  DebugReply r(id, 4096);
  // Sent before the list, so it counts the entries collected even if the list is cut short below.
  r.i64("n", n);
  r.open_list("funcs", 4016);
  // Stops at the first item the reply refuses. As the list runs from the largest count down, what
  // falls away is the entries with the smallest counts.
  for (int i = 0; i < n; i++)
    if (!r.item("{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}", ra[i], count[i], (int)max_sz[i])) break;
  r.send();
}

// ==========================================================================
// [CENSUS]
// ==========================================================================

// "on"/"off" switch the census; otherwise the frames start..end are written
// as CSV to "out" inside the dump folder (a name leading out of it is
// refused like a file that cannot be opened).
void handle_ws_census(int id, const char* req) {
  char action[16] = "";
  json_get_str(req, "action", action, sizeof action);
  if (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0) {
    // The test above has let only "on" and "off" through, so the second letter is enough to tell
    // them apart.
    const int on = gpu_ws_census_set(action[1] == 'n');
    DebugReply r(id);
    r.i64("on", on);
    r.u64("seq", gpu_ws_census_seq());
    return r.send();
  }
  // An unknown action is not refused as such: it ends up here and is treated as a dump request,
  // which needs both frame numbers.
  const int64_t start = debug_field_int(req, "start", -1), end = debug_field_int(req, "end", -1);
  if (start < 0 || end < 0) return send_error(id, "missing start/end (or action on|off)");
  // The preset name serves a request that gives no out.
  char out[256] = "psx_census.csv";
  json_get_str(req, "out", out, sizeof out);
  char path[1024];
  // The name is turned into a path inside the dump folder before the census writer sees it, and a
  // refusal ends the command with no file written.
  if (debug_dump_path(out, 0, path, sizeof path) != 0) return send_error(id, "census dump: cannot open file");
  // Frame numbers past 32 bits are held at 0xFFFFFFFF, as cutting them would wrap round to a low
  // frame: 4294967301 would become 5.
  const int64_t rows = gpu_ws_census_dump(start > 0xFFFFFFFF ? 0xFFFFFFFFu : (uint32_t)start,
                                          end > 0xFFFFFFFF ? 0xFFFFFFFFu : (uint32_t)end, path);
  // A negative row count signals failure, so 0 rows is still a successful dump.
  if (rows < 0) return send_error(id, "census dump: cannot open file");
  DebugReply r(id);
  r.i64("rows", rows);
  r.text("path", path);
  r.u64("seq", gpu_ws_census_seq());
  r.send();
}

void handle_qvd6_freshfix(int id, const char* req) {
  const int64_t on = debug_field_int(req, "on", -1);
  // Switched before the validation below, so a request with both fields checks the state under the
  // new setting.
  if (on >= 0) gpu_ws_qvd6_set_freshfix(on != 0);
  const bool validate = debug_field_int(req, "validate", 0) > 0;
  // These values stay when no validation is asked for, so validate_bad -1 with a total of 0 is the
  // answer of a request that did not run it.
  int bad = -1, total = 0;
  if (validate) total = gpu_ws_qvd6_validate(&bad);
  DebugReply r(id);
  r.i64("freshfix", gpu_ws_qvd6_freshfix_get());
  r.i64("last_refill_cols", gpu_ws_qvd6_refill_cols());
  r.i64("validate_total", total);
  r.i64("validate_bad", bad);
  r.send();
}
