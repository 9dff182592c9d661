// Debug commands that report what the GPU was asked to do (opcode counts,
// the GP0 command ring by frame, the histories of CPU-to-VRAM uploads and
// VRAM-to-CPU reads, the shaded-quad capture) and the GTE's registers and
// dump rings.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "psx-runtime/core/gte.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/gpu/gpu.h"

namespace {

// "newest" of the GTE dumps: true unless it holds the number 0.
bool newest_field(const char* req) {
  int64_t v = 1;
  return !debug_json_get_i64(req, "newest", &v) || v != 0;
}

// One GTE dump: its entries text (written by the dump into a buffer of
// text_size bytes) placed between the brackets of the list, with "emitted"
// its count; the ring's total first (total_name null: none) and the echoed
// offset after "emitted" (negative: none).
void gte_dump(int id, size_t text_size, size_t reply_extra, const char* total_name, uint64_t total, int64_t offset,
              const char* list, int (*dump)(char*, size_t)) {
  // The text buffer belongs to this function. The failed-reply path frees it, and the normal path
  // frees it only after r.raw has formatted it into the reply.
  char* text = (char*)std::malloc(text_size);
  if (!text) return send_error(id, "oom");
  // The text is terminated on both sides of the dump: a dump that writes nothing leaves an empty
  // string, and the zero forced into the last byte keeps strlen inside the buffer even if the dump
  // filled it.
  text[0] = '\0';
  const int emitted = dump(text, text_size);
  text[text_size - 1] = '\0';
  // Sized by the text really produced, not by text_size; reply_extra covers the id, the total,
  // "emitted", the offset and the list's name and brackets.
  DebugReply r(id, std::strlen(text) + reply_extra);
  if (r.failed()) {
    std::free(text);
    return send_error(id, "oom");
  }
  if (total_name) r.u64(total_name, total);
  r.i64("emitted", emitted);
  if (offset >= 0) r.i64("offset", offset);
  r.raw(",\"%s\":[%s]", list, text);
  std::free(text);
  r.send();
}

}  // namespace

// Lists only the opcodes that were counted, keyed by their hex byte such as "0x2C", so a client
// must read a missing key as a count of zero.
void handle_gpu_opcodes(int id, const char*) {
  DebugReply r(id, 8192);
  if (r.failed()) return send_error(id, "alloc failed");
  r.open_object("opcodes");
  // Four characters and the terminator are needed, as op stops at 255 and prints as two hex
  // digits.
  char name[8];
  for (uint32_t op = 0; op < 256; op++) {
    const uint32_t n = gpu_get_opcode_count(op);
    if (!n) continue;
    std::snprintf(name, sizeof name, "0x%02X", op);
    r.u64(name, n);
  }
  r.send();
}

void handle_gpu_ring_stats(int id, const char*) {
  uint32_t first = 0, last = 0;
  gpu_gp0_ring_frame_span(&first, &last);
  DebugReply r(id);
  r.u64("total", gpu_gp0_ring_total());
  r.u64("capacity", gpu_gp0_ring_capacity());
  r.i64("max_words", gpu_gp0_ring_max_words());
  r.u64("oldest_frame", first);
  r.u64("newest_frame", last);
  r.send();
}

// Works in two passes: the frame's entries are copied out of the ring first, and the reply is then
// sized by how many were found rather than by how many were asked for.
void handle_gpu_frame_dump(int id, const char* req) {
  int64_t frame = -1;
  if (!debug_json_get_i64(req, "frame", &frame) || frame < 0) return send_error(id, "missing frame");
  const int32_t count = (int32_t)debug_field_count(req, "count", 8192, 65536);
  std::vector<Gp0RingEntry> entries;
  // A failed allocation throws here; catching it turns an oversized request into an error reply
  // instead of letting the exception leave the handler.
  try {
    entries.resize((size_t)count);
  } catch (...) {
    return send_error(id, "alloc failed");
  }
  const int32_t n = gpu_gp0_ring_dump_frame((uint32_t)frame, entries.data(), count);
  // Allows 400 bytes of JSON per entry, so 100 entries give 40000. A negative n is taken as 0,
  // since converting it to size_t would give a huge size.
  const size_t body = (size_t)(n > 0 ? n : 0) * 400;
  DebugReply r(id, body + 256);
  if (r.failed()) return send_error(id, "alloc failed");
  r.u64("frame", (uint32_t)frame);
  r.i64("count", n);
  r.u64("max_words", GPU_GP0_RING_MAX_WORDS);
  r.open_list("entries", body);
  for (int32_t i = 0; i < n; i++) {
    const Gp0RingEntry& e = entries[(size_t)i];
    // Each word takes at most 13 characters: a comma, two quotes and the ten of "0x%08X". The 4
    // spare bytes hold the terminator.
    char words[GPU_GP0_RING_MAX_WORDS * 13 + 4];
    size_t pos = 0;
    // Limits the words read from cmd to GPU_GP0_RING_MAX_WORDS. The "n" member still prints the
    // entry's full word count, so it can be larger than the length of "w".
    const uint32_t shown = e.words < GPU_GP0_RING_MAX_WORDS ? e.words : GPU_GP0_RING_MAX_WORDS;
    for (uint32_t w = 0; w < shown; w++)
      pos += (size_t)std::snprintf(words + pos, sizeof words - pos, "%s\"0x%08X\"", w ? "," : "", e.cmd[w]);
    // Needed when the entry shows no words, because the loop above has then written nothing into
    // the array.
    words[pos] = '\0';
    char copy[160] = "";
    // Opcode 0x80 is the VRAM-to-VRAM copy, and it alone gets the extra "csp" and "bld" members;
    // for other opcodes copy stays empty and adds nothing to the item.
    if (e.opcode == 0x80) {
      size_t c = (size_t)std::snprintf(copy, sizeof copy, ",\"csp\":\"0x%08X\",\"bld\":[", e.sp);
      // Stops at the first zero address or after six. The longest text is 27 characters of prefix,
      // 77 of addresses and the closing bracket, 105 in all, which fits in the 160 bytes.
      for (int k = 0; k < 6 && e.call_stack[k]; k++)
        c += (size_t)std::snprintf(copy + c, sizeof copy - c, "%s\"0x%08X\"", k ? "," : "", e.call_stack[k]);
      std::snprintf(copy + c, sizeof copy - c, "]");
    }
    // A false result ends the list early. "count" was written before it and gives the entries
    // found, which may then be more than those listed.
    if (!r.item("{\"seq\":%u,\"op\":\"0x%02X\",\"n\":%u,\"src\":\"0x%08X\",\"ot\":%u,\"pc\":\"0x%08X\","
                "\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"w\":[%s]%s}",
                e.sequence, e.opcode, e.words, e.source, e.ot_rank, e.last_store_pc, e.function, e.ra, words, copy))
      break;
  }
  r.send();
}

// Each upload is put together from three getters called with the same index; the first one decides
// whether the entry exists, the other two add the registers, stack words and frame.
void handle_a0_history(int id, const char*) {
  const int32_t count = gpu_get_a0_count();
  DebugReply r(id, 65536);
  if (r.failed()) return send_error(id, "OOM");
  r.i64("count", count);
  // Holds back 500 bytes of the reply's 65536 for what stands outside the list.
  r.open_list("uploads", 65536 - 500);
  for (int32_t i = 0; i < count; i++) {
    // Declared inside the loop so every entry starts from zeros: a value the later getters leave
    // unwritten prints as 0, not as the previous upload's.
    uint16_t x = 0, y = 0, w = 0, h = 0;
    uint32_t fw0 = 0, fw1 = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0, a1 = 0, frame = 0, stk[10] = {};
    int32_t words = 0;
    if (!gpu_get_a0_history(i, &x, &y, &w, &h, &fw0, &fw1, &words)) break;
    gpu_get_a0_extra(i, &func, &sp, &ra, &s1, stk);
    gpu_get_a0_src(i, &s2, &a0, &a1, &frame);
    if (!r.item("{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"words\":%d,"
                "\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
                "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[\"0x%08X\",\"0x%08X\",\"0x%08X\","
                "\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]}",
                i, x, y, w, h, fw0, fw1, words, func, sp, ra, s1, s2, a0, a1, frame, stk[0], stk[1], stk[2], stk[3],
                stk[4], stk[5], stk[6], stk[7], stk[8], stk[9]))
      break;
  }
  r.send();
}

// Same form as handle_a0_history, but one getter fills the whole record, so its false result or a
// full list ends the loop.
void handle_c0_history(int id, const char*) {
  const int32_t count = gpu_get_c0_count();
  DebugReply r(id, 8192);
  if (r.failed()) return send_error(id, "alloc failed");
  r.i64("count", count);
  r.open_list("reads", 7892);
  for (int32_t i = 0; i < count; i++) {
    uint16_t x = 0, y = 0, w = 0, h = 0;
    uint32_t func = 0, sp = 0, s1 = 0, fw0 = 0, fw1 = 0;
    int32_t reads = 0;
    if (!gpu_get_c0_history(i, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads)) break;
    if (!r.item("{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"s1\":\"0x%08X\","
                "\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%d}",
                i, x, y, w, h, func, sp, s1, fw0, fw1, reads))
      break;
  }
  r.send();
}

// Only arms the capture and answers at once; the quads are fetched by a later request to
// handle_get_quads.
void handle_capture_quads(int id, const char*) {
  gpu_arm_shaded_quad_capture();
  send_ok(id);
}

void handle_get_quads(int id, const char*) {
  // The getter hands back a pointer to an array that is not freed here. The loop tests it, so a
  // null pointer gives an empty list whatever the count.
  const GpuShadedQuadCapture* quads = nullptr;
  const int32_t count = gpu_get_shaded_quad_capture(&quads);
  DebugReply r(id, 8192);
  if (r.failed()) return send_error(id, "alloc failed");
  r.i64("count", count);
  r.open_list("quads", 7936);
  for (int32_t i = 0; quads && i < count; i++) {
    const GpuShadedQuadCapture& q = quads[i];
    // Keeps the low 24 bits of each colour so that %06X prints exactly six digits: 0x38112233
    // becomes 0x112233.
    if (!r.item("{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}", q.x[0], q.y[0],
                q.x[1], q.y[1], q.x[2], q.y[2], q.x[3], q.y[3], q.colour[0] & 0xFFFFFF, q.colour[1] & 0xFFFFFF,
                q.colour[2] & 0xFFFFFF, q.colour[3] & 0xFFFFFF))
      break;
  }
  r.send();
}

void handle_gte_state(int id, const char*) {
  const CPUState* cpu = debug_cpu_ptr;
  if (!cpu) return send_error(id, "no cpu");
  DebugReply r(id);
  r.u64("gte_exec", gte_get_exec_count());
  // The list is closed before the next one is opened so that "gte_data" is a member beside it and
  // not nested in it. The null name writes each word as a bare list element.
  r.open_list("gte_ctrl");
  for (uint32_t v : cpu->gte_ctrl) r.word(nullptr, v);
  r.close();
  r.open_list("gte_data");
  for (uint32_t v : cpu->gte_data) r.word(nullptr, v);
  r.close();
  r.send();
}

// The dumps' request fields are read by the rule; the rings this system
// keeps are empty, so they select nothing yet.
void handle_gte_ring_dump(int id, const char* req) {
  // The count reaches the dump only through the size of its buffer, at 720 bytes an entry: 64
  // entries give 46336 bytes with the 256 spare.
  const size_t count = (size_t)debug_field_count(req, "count", 64, 512);
  (void)newest_field(req);
  (void)debug_field_int(req, "frame", -1);
  gte_dump(id, count * 720 + 256, 256, "total", gte_rtp_ring_total(), -1, "entries", gte_rtp_ring_dump_json);
}

void handle_gte_intpl_dump(int id, const char* req) {
  const size_t count = (size_t)debug_field_count(req, "count", 64, 512);
  (void)newest_field(req);
  (void)debug_field_int(req, "frame", -1);
  int64_t offset = debug_field_int(req, "offset", 0);
  // gte_dump takes a negative offset as "none" and would drop the member, so the clamp makes this
  // reply always carry "offset".
  if (offset < 0) offset = 0;
  gte_dump(id, count * 420 + 256, 256, "total", gte_intpl_ring_total(), offset, "entries", gte_intpl_ring_dump_json);
}

void handle_gte_frame_stats(int id, const char* req) {
  const size_t frames = (size_t)debug_field_count(req, "frames", 120, 512);
  // With no total to report, the name is null and 128 extra bytes are enough. 120 frames at 96
  // bytes each give a text buffer of 11776.
  gte_dump(id, frames * 96 + 256, 128, nullptr, 0, -1, "frames", gte_fstat_dump_json);
}

void handle_gte_latch_dump(int id, const char* req) {
  const size_t count = (size_t)debug_field_count(req, "count", 64, 256);
  gte_dump(id, count * 720 + 256, 256, "latch_total", gte_latch_total(), -1, "entries", gte_latch_dump_json);
}
