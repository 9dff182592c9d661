// Debug commands that write pictures of the emulated display to PNG files
// (and the raw VRAM of a recorded frame), or stage the presenter's shot of
// the next presented frame. Every file lies inside the dump folder: a name
// that would lead out of it answers "cannot open file".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_widescreen.h"

namespace {

// Larger displays are cropped to this from the top left corner, not shrunk; the hires shot applies
// the limit before it multiplies by the scale.
constexpr uint32_t kMaxShotW = 640, kMaxShotH = 512;
// Both the size of the buffer handle_wide_full allocates and the limit it gives the renderer:
// 4194304 pixels of 4 bytes are 16 MiB.
constexpr int kWideFullPixels = 4194304;

// The text is copied out of the local buffer into a std::string, so the result outlives the call;
// `def` stands in when the request yields no "path".
std::string path_field(const char* req, const char* def) {
  char out[512];
  return json_get_str(req, "path", out, sizeof out) ? std::string(out) : std::string(def);
}

// Writes an RGB image to the client's name inside the dump folder; null,
// or the error text.
const char* write_png(const std::string& name, const uint8_t* rgb, uint32_t w, uint32_t h) {
  FILE* out = debug_dump_fopen(name.c_str(), "wb");
  if (!out) return "cannot open file";
  const bool ok = png_write_rgb(out, rgb, w, h);
  // Closed before the result is looked at, so a failed encode does not leak the handle.
  std::fclose(out);
  return ok ? nullptr : "png encode failed";
}

// 0x00RRGGBB renderer pixels as RGB bytes.
std::vector<uint8_t> rgb_of_argb(const uint32_t* px, size_t count) {
  std::vector<uint8_t> rgb(count * 3);
  for (size_t i = 0; i < count; i++) {
    // The top byte is dropped: 0x00123456 becomes the bytes 12, 34, 56.
    rgb[i * 3] = (uint8_t)(px[i] >> 16);
    rgb[i * 3 + 1] = (uint8_t)(px[i] >> 8);
    rgb[i * 3 + 2] = (uint8_t)px[i];
  }
  return rgb;
}

// Both renderers' VRAM into the GPU's copy.
void sync_vram() {
  diag_renderer_sync_vram();
  vk_renderer_sync_cpu();
}

// A zero width or height counts as not shown, which keeps the callers from building an empty
// picture and indexing into it.
bool display_shown(const GpuDisplayInfo& info) { return !info.disabled && info.width && info.height; }

void reply_picture(int id, const std::string& path, long long w, long long h) {
  DebugReply r(id);
  r.text("path", path.c_str());
  r.i64("width", w);
  r.i64("height", h);
  r.send();
}

// The frame's display-ring record; null after answering the error.
const DebugDisplayCapture* ring_record(int id, const char* req, int64_t* frame, std::string* path) {
  // A negative frame gets the same answer as an absent one, so the unsigned modulo below works on
  // a value of 0 or more.
  if (!debug_json_get_i64(req, "frame", frame) || *frame < 0) {
    send_error(id, "missing frame");
    return nullptr;
  }
  char out[512];
  // The ring commands have no default file name, unlike those that use path_field.
  if (!json_get_str(req, "path", out, sizeof out)) {
    send_error(id, "missing path");
    return nullptr;
  }
  *path = out;
  const DebugFrameStores* f = debug_frame_stores();
  if (!f->disp_px) {
    send_error(id, "display ring not started");
    return nullptr;
  }
  // Frames f and f + DEBUG_DISPLAY_RING share a slot, so the slot alone proves nothing: the stored
  // frame number must match too, or the picture would be that of another frame.
  const DebugDisplayCapture& d = f->disp[(uint64_t)*frame % DEBUG_DISPLAY_RING];
  if (!d.valid || d.frame != (uint32_t)*frame) {
    send_error(id, "frame not in display ring");
    return nullptr;
  }
  // Points into the ring itself, not to a copy; the handlers finish with it before they return.
  return &d;
}

}  // namespace

void handle_wide_shot(int id, const char* req);

// Builds the picture one pixel at a time through gpu_display_pixel_rgb, which also decodes 24-bit
// scan-out. It therefore accepts display modes that handle_screenshot_hires refuses.
void handle_screenshot_file(int id, const char* req) {
  const std::string path = path_field(req, "psx_screenshot.png");
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  if (!display_shown(info)) return send_error(id, "display disabled");
  if (!info.depth24) sync_vram();
  // Opened ahead of the pixel loop, so a refused name costs no conversion. From here to fclose no
  // path may return, or the handle would leak.
  FILE* out = debug_dump_fopen(path.c_str(), "wb");
  if (!out) return send_error(id, "cannot open file");
  const uint32_t w = info.width < kMaxShotW ? info.width : kMaxShotW;
  const uint32_t h = info.height < kMaxShotH ? info.height : kMaxShotH;
  std::vector<uint8_t> rgb((size_t)w * h * 3);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      // Rows are packed without padding: at w = 320, pixel x = 3, y = 2 starts at byte (2 * 320 +
      // 3) * 3 = 1929.
      uint8_t* p = &rgb[((size_t)y * w + x) * 3];
      gpu_display_pixel_rgb(&info, x, y, &p[0], &p[1], &p[2]);
    }
  const bool ok = png_write_rgb(out, rgb.data(), w, h);
  std::fclose(out);
  if (!ok) return send_error(id, "png encode failed");
  reply_picture(id, path, w, h);
}

// Picks the wide picture when the backend can compose one and there are extra columns to show,
// else the plain one. The default file name follows the handler chosen: psx_wide.png or
// psx_screenshot.png.
void handle_present_screenshot(int id, const char* req) {
  if (gr_wide_supported() && ws_nw_extra() > 0) return handle_wide_shot(id, req);
  handle_screenshot_file(id, req);
}

// Asks the renderer for the display at its internal scale and falls back to the 1x picture when
// that does not fill the buffer. The "scale" in the reply tells the client which one it got.
void handle_screenshot_hires(int id, const char* req) {
  const std::string path = path_field(req, "psx_screenshot_hires.png");
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  if (!display_shown(info)) return send_error(id, "display disabled");
  if (info.depth24) return send_error(id, "24bpp scanout (unsupported)");
  int scale = gr_scale() < 1 ? 1 : gr_scale();
  const int w = (int)(info.width < kMaxShotW ? info.width : kMaxShotW);
  const int h = (int)(info.height < kMaxShotH ? info.height : kMaxShotH);
  // A 320x240 display at scale 4 needs 1280 * 960 = 1228800 pixels. Starting from zero leaves
  // black wherever the renderer writes nothing.
  std::vector<uint32_t> px((size_t)w * scale * h * scale, 0);
  // The second argument is the row pitch in bytes, hence the 4; position and size stay in unscaled
  // display pixels. The result is compared with the pixel count, so a partial copy counts as a
  // failure.
  int got = gr_render_display_hires(px.data(), w * scale * 4, (int)info.display_x, (int)info.display_y, w, h);
  if (got < (int)px.size()) {
    // No copy at the internal scale: the 1x scan-out.
    scale = 1;
    // `scale` is back at 1 by now, so the sizes passed to write_png and those in the reply fit the
    // smaller buffer.
    px.assign((size_t)w * h, 0);
    got = gr_render_display(px.data(), w * 4, (int)info.display_x, (int)info.display_y, w, h);
    if (got < w * h) return send_error(id, "no display surface");
  }
  const std::vector<uint8_t> rgb = rgb_of_argb(px.data(), px.size());
  if (const char* err = write_png(path, rgb.data(), (uint32_t)(w * scale), (uint32_t)(h * scale)))
    return send_error(id, err);
  DebugReply r(id);
  r.text("path", path.c_str());
  r.i64("width", w * scale);
  r.i64("height", h * scale);
  r.i64("scale", scale);
  r.send();
}

// Stages the shot and answers at once, so the reply does not mean that the file exists.
// handle_present_shot_seq reports the same counter later, together with the outcome flag.
void handle_present_shot(int id, const char* req) {
  const std::string name = path_field(req, "psx_present_shot.png");
  // An empty name stays empty (the presenter refuses it); any other is
  // confined to the dump folder before the presenter sees it.
  char path[1024] = "";
  if (!name.empty() && debug_dump_path(name.c_str(), 0, path, sizeof path) != 0)
    return send_error(id, "cannot open file");
  const DiagHostServices* host = diag_host();
  // Host services are optional callbacks: a missing one and a refused request lead to the same
  // error.
  if (!host->present_shot_request || !host->present_shot_request(path))
    return send_error(id, "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
  DebugReply r(id);
  // The client gets back the name it sent, not the full path inside the dump folder that went to
  // the presenter.
  r.text("path", name.c_str());
  r.boolean("staged", true);
  r.u64("seq", host->present_shot_seq ? host->present_shot_seq() : 0);
  r.send();
}

void handle_present_shot_seq(int id, const char*) {
  const DiagHostServices* host = diag_host();
  DebugReply r(id);
  r.u64("seq", host->present_shot_seq ? host->present_shot_seq() : 0);
  // Stays 0 when the host offers no such callback, so 0 does not by itself prove a failed write.
  r.i64("wrote", host->present_shot_ok && host->present_shot_ok() ? 1 : 0);
  r.send();
}

void handle_display_ring_get(int id, const char* req) {
  int64_t frame = 0;
  std::string path;
  const DebugDisplayCapture* d = ring_record(id, req, &frame, &path);
  if (!d) return;
  // The loop below reads one 16-bit word per pixel, which does not hold for 24-bit scan-out.
  if (d->depth24) return send_error(id, "frame is 24bpp scanout (unsupported)");
  const size_t n = (size_t)d->width * d->height;
  std::vector<uint8_t> rgb(n * 3);
  for (size_t i = 0; i < n; i++) {
    const uint16_t p = d->pixels[i];
    // Red sits in the low five bits, then green, then blue; bit 15 is ignored. The shift fills no
    // low bits, so 0x7FFF gives 248, 248, 248 and not 255.
    rgb[i * 3] = (uint8_t)((p & 0x1F) << 3);
    rgb[i * 3 + 1] = (uint8_t)(((p >> 5) & 0x1F) << 3);
    rgb[i * 3 + 2] = (uint8_t)(((p >> 10) & 0x1F) << 3);
  }
  if (const char* err = write_png(path, rgb.data(), d->width, d->height)) return send_error(id, err);
  DebugReply r(id);
  r.i64("frame", frame);
  r.text("path", path.c_str());
  r.u64("width", d->width);
  r.u64("height", d->height);
  r.send();
}

// Writes the recorded words undecoded, which is why a 24-bit frame is accepted here though
// handle_display_ring_get refuses it.
void handle_display_ring_aux(int id, const char* req) {
  int64_t frame = 0;
  std::string path;
  const DebugDisplayCapture* d = ring_record(id, req, &frame, &path);
  if (!d) return;
  FILE* out = debug_dump_fopen(path.c_str(), "wb");
  if (!out) return send_error(id, "cannot open file");
  // Little-endian words, row after row.
  constexpr size_t kWords = (size_t)GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT;
  std::vector<uint8_t> bytes(kWords * 2);
  for (size_t i = 0; i < kWords; i++) {
    // Splitting by shifts fixes the byte order whatever the host's own is: 0x1234 is stored as 34
    // 12.
    bytes[i * 2] = (uint8_t)d->vram[i];
    bytes[i * 2 + 1] = (uint8_t)(d->vram[i] >> 8);
  }
  // With an element size of 2, fwrite counts words. A short write shows as a smaller "vram_words"
  // in the reply, not as an error.
  const size_t written = std::fwrite(bytes.data(), 2, kWords, out);
  std::fclose(out);
  DebugReply r(id);
  r.i64("frame", frame);
  r.text("path", path.c_str());
  r.u64("vram_words", written);
  r.send();
}

void handle_display_ring_stats(int id, const char*) {
  const DebugFrameStores* f = debug_frame_stores();
  uint32_t valid = 0, oldest = 0, newest = 0;
  for (const DebugDisplayCapture& d : f->disp) {
    if (!d.valid) continue;
    // `valid` still being 0 marks the first record found, so the initial 0 cannot win as the
    // oldest. Frames 7, 5, 9 give 5 and 9; an empty ring reports 0 for both.
    if (!valid || d.frame < oldest) oldest = d.frame;
    if (!valid || d.frame > newest) newest = d.frame;
    valid++;
  }
  DebugReply r(id);
  r.i64("capacity", DEBUG_DISPLAY_RING);
  r.u64("valid", valid);
  r.u64("oldest_frame", oldest);
  r.u64("newest_frame", newest);
  r.send();
}

// Shows a fixed 512x240 area of VRAM starting at row `y`, whatever the display is set to, so it
// also works on a buffer not on screen or with the display disabled.
void handle_dump_buffer(int id, const char* req) {
  const int64_t y0 = debug_field_int(req, "y", 0);
  const std::string path = path_field(req, "psx_buffer.png");
  sync_vram();
  // The zeroed fields matter: column 0, 16-bit pixels, display not disabled.
  GpuDisplayInfo area{};
  area.display_y = (uint32_t)y0;
  area.width = 512;
  area.height = 240;
  std::vector<uint8_t> rgb(512 * 240 * 3);
  for (uint32_t y = 0; y < 240; y++)
    for (uint32_t x = 0; x < 512; x++) {
      uint8_t* p = &rgb[((size_t)y * 512 + x) * 3];
      gpu_display_pixel_rgb(&area, x, y, &p[0], &p[1], &p[2]);
    }
  if (const char* err = write_png(path, rgb.data(), 512, 240)) return send_error(id, err);
  DebugReply r(id);
  r.text("path", path.c_str());
  r.i64("y", y0);
  r.send();
}

void handle_wide_full(int id, const char* req) {
  const int base_x = (int)debug_field_int(req, "base_x", 0);
  const std::string path = path_field(req, "psx_wide_full.png");
  diag_renderer_sync_vram();
  // calloc reports failure as null, which becomes an error reply; the zeroed pixels stay black
  // where the renderer draws nothing.
  uint32_t* px = (uint32_t*)std::calloc(kWideFullPixels, sizeof(uint32_t));
  if (!px) return send_error(id, "alloc failed");
  int w = 0, h = 0;
  const int got = gr_wide_dump_full(px, kWideFullPixels, &w, &h, base_x);
  // The product is taken in 64 bits so that it cannot overflow, and it must fit the buffer because
  // rgb_of_argb reads w * h pixels from it.
  if (got <= 0 || w <= 0 || h <= 0 || (int64_t)w * h > kWideFullPixels) {
    std::free(px);
    return send_error(id, "no wide surface (SW backend? native-wide engaged?)");
  }
  const std::vector<uint8_t> rgb = rgb_of_argb(px, (size_t)w * h);
  std::free(px);
  if (const char* err = write_png(path, rgb.data(), (uint32_t)w, (uint32_t)h)) return send_error(id, err);
  reply_picture(id, path, w, h);
}

void handle_wide_shot(int id, const char* req) {
  const std::string path = path_field(req, "psx_wide.png");
  diag_renderer_sync_vram();
  // Checked here as well as in handle_present_screenshot, since this command can also be called
  // directly.
  if (!gr_wide_supported()) return send_error(id, "active backend has no wide compositor");
  const int extra = ws_nw_extra();
  if (extra < 1) return send_error(id, "native-wide not engaged (extra=0; need a wide game frame)");
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  if (!display_shown(info)) return send_error(id, "display disabled");
  const int scale = gr_scale() < 1 ? 1 : gr_scale();
  // The extra columns are in display pixels and are scaled with the rest: width 320, extra 100 and
  // scale 2 give 840. The size limits of the other shots do not apply.
  const int w = ((int)info.width + extra) * scale, h = (int)info.height * scale;
  std::vector<uint32_t> px((size_t)w * h, 0);
  if (gr_render_wide_display(px.data(), w * 4, (int)info.display_x, (int)info.display_y, (int)info.height) < 1)
    return send_error(id, "no wide surface for displayed buffer");
  const std::vector<uint8_t> rgb = rgb_of_argb(px.data(), px.size());
  if (const char* err = write_png(path, rgb.data(), (uint32_t)w, (uint32_t)h)) return send_error(id, err);
  reply_picture(id, path, w, h);
}
