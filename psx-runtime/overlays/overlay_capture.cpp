// Overlay capture: the executed pages of RAM with their executed and
// dispatch-entry addresses, written as JSON for the compile command, kept
// in an append-only history (one file per distinct snapshot, one addendum
// line each) and preserved before a CD-ROM DMA overwrites them.
#include "psx-runtime/overlays/overlay_capture_internal.h"

#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"

namespace {

constexpr uint32_t kRamBytes = 0x200000u;
// The bitmaps hold one bit per 4-byte RAM word: 0x200000 / 4 = 524288 bits, or 16384 words of 32
// bits.
constexpr uint32_t kBitmapWords = 16384u;
// One bit per 4 KiB page: 512 pages / 32 = 16 words.
constexpr uint32_t kMaskWords = 16u;
constexpr size_t kPathCap = 768;
constexpr int kMaxBlocks = 4096;
constexpr size_t kMaxPreserveQueued = 8;
constexpr uint64_t kMaxCaptureFile = 64ull << 20;
// History file names are built from this hash, so changing the basis or the prime gives identical
// captures new names and stores them again.
constexpr uint64_t kFnvBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// One DMA transfer as it was last seen, keyed by its exact start address; overlapping blocks are
// not merged.
struct Block {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};

struct PreserveJob {
  // Owned by the job: the preserve thread frees it after a successful write or when it gives up at
  // shutdown.
  OverlayCaptureSnapshot* snapshot = nullptr;
  uint32_t retries = 0;
};

struct CaptureState {
  std::string path;
  // Held while a snapshot's history file, latest file and addendum line are committed, so two
  // writers cannot interleave these steps.
  std::mutex commit;
  int32_t enabled = 0;
  // Set by the first DMA seen after the game has started while capture is enabled; until then no
  // blocks are recorded and no current snapshot is written.
  bool armed = false;
  std::vector<Block> blocks;
  int32_t history_on = 0;
  std::string persist_dir;
  uint32_t history_sequence = 0;
  uint64_t last_appended = 0;
  // Tells whether last_appended holds a real hash, so the first snapshot is appended whatever its
  // value.
  bool appended = false;
  std::string game_id = "UNKNOWN";
  std::string addendum_path;
  std::string session;
  // Numbers snapshots in the order they are taken, which can differ from the order in which two
  // threads finish writing them.
  std::atomic<uint64_t> sequence{0};
  // Highest sequence that has become the latest file; a snapshot with a lower number must not
  // replace it.
  uint64_t latest_committed = 0;
  // Preserve writer.
  std::mutex writer_mutex;
  std::condition_variable writer_cond;
  std::thread writer;
  bool writer_running = false;
  bool writer_stop = false;
  std::deque<PreserveJob> queue;
};

CaptureState& S() {
  // Allocated once and not deleted, so the state, with its mutexes and thread handle, outlives
  // static destruction at process exit.
  static CaptureState* s = new CaptureState;
  return *s;
}

uint64_t fnv64(const uint8_t* data, size_t n) {
  uint64_t h = kFnvBasis;
  for (size_t i = 0; i < n; i++) h = (h ^ data[i]) * kFnvPrime;
  return h;
}

// The upper bits of the index pick the 32-bit word and the low five the bit: index 70 is word 2,
// bit 6.
bool bit(const uint32_t* bitmap, uint32_t index) { return (bitmap[index >> 5] >> (index & 31)) & 1u; }

void append_base64(std::string& out, const uint8_t* data, size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8 | data[i + 2];
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    out.append(quad, 4);
  }
  // One or two bytes remain. They are placed in the high bits and padded to four characters: the
  // single byte 0xFF gives "/w==".
  if (i < n) {
    const uint32_t v = (uint32_t)data[i] << 16 | (i + 1 < n ? (uint32_t)data[i + 1] << 8 : 0u);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// Lists the marked words of [begin, end) as quoted addresses. Bitmaps are indexed by physical
// word, while the text carries the cached-segment address: bit 0x4000 prints as "0x80010000".
void append_pcs(std::string& out, const uint32_t* bitmap, uint32_t begin, uint32_t end) {
  bool first = true;
  char item[16];
  for (uint32_t a = begin; a + 4 <= end; a += 4) {
    if (!bit(bitmap, a >> 2)) continue;
    std::snprintf(item, sizeof item, "\"0x%08X\"", a | 0x80000000u);
    if (!first) out += ", ";
    out += item;
    first = false;
  }
}

uint32_t count_bits(const uint32_t* bitmap, uint32_t begin, uint32_t end) {
  uint32_t n = 0;
  for (uint32_t a = begin; a + 4 <= end; a += 4) n += bit(bitmap, a >> 2);
  return n;
}

// The elements of pages [first, end) of one window.
void write_json_window(std::string& out, uint32_t first, uint32_t end, bool* first_element, const uint32_t* mask,
                       const uint32_t* dispatch, const uint32_t* executed, const uint8_t* ram) {
  // Joins neighbouring masked pages into one element. A run stops at the window's end, so pages on
  // both sides of a window boundary land in separate elements even when they are adjacent.
  uint32_t page = first;
  while (page < end) {
    if (!bit(mask, page)) {
      page++;
      continue;
    }
    const uint32_t a = page;
    while (page < end && bit(mask, page)) page++;
    const uint32_t b = page;
    // The element carries one extra word after its last page, except when the run ends at the top
    // of RAM, where reading it would leave the 2 MiB buffer. Pages 16 and 17 give begin 0x10000
    // and size 0x2004.
    const uint32_t guard = b < 512 ? 4u : 0u;
    const uint32_t begin = a * 4096u, size = (b - a) * 4096u + guard;
    if (count_bits(executed, begin, begin + size) == 0 && count_bits(dispatch, begin, begin + size) == 0) continue;
    // The flag is shared by the calls for the different windows, so commas fall between elements
    // across windows and none precedes the first.
    if (!*first_element) out += ",\n";
    *first_element = false;
    char head[256];
    std::snprintf(head, sizeof head,
                  "  {\n    \"schema\": \"tarvel overlay capture v2\",\n    \"load_addr\": \"0x%08X\",\n"
                  "    \"size\": %u,\n    \"guard_bytes\": %u,\n    \"bytes_b64\": \"",
                  begin | 0x80000000u, size, guard);
    out += head;
    append_base64(out, ram + begin, size);
    out += "\",\n    \"executed_pcs\": [";
    append_pcs(out, executed, begin, begin + size);
    out += "],\n    \"dispatch_entry_pcs\": [";
    append_pcs(out, dispatch, begin, begin + size);
    out += "],\n    \"function_entry_pcs\": [],\n    \"seeds\": [";
    append_pcs(out, dispatch, begin, begin + size);
    out += "]\n  }";
  }
}

std::string capture_text(uint32_t words, const uint32_t* mask, const uint32_t* dispatch, const uint32_t* executed,
                         const uint8_t* ram) {
  std::string out = "[\n";
  bool first = true;
  // The mask is cut into three windows: pages 0 to 15, page 16 up to the region floor, and the
  // floor upwards. Clamping the floor between 16 and end_page keeps the windows in order and free
  // of overlap; a floor at either limit leaves one of the last two empty.
  uint32_t floor_page = g_overlay_region_floor / 4096u;
  const uint32_t end_page = words * 32u;
  if (floor_page < 16) floor_page = 16;
  if (floor_page > end_page) floor_page = end_page;
  write_json_window(out, 0, 16 < end_page ? 16 : end_page, &first, mask, dispatch, executed, ram);
  write_json_window(out, 16, floor_page, &first, mask, dispatch, executed, ram);
  write_json_window(out, floor_page, end_page, &first, mask, dispatch, executed, ram);
  out += "\n]\n";
  return out;
}

// Writes bytes to a temporary name, flushed and committed to the disk.
bool write_file_synced(const std::string& path, const void* data, size_t size) {
  int status = 0;
  FILE* f = plat_file_open_write(path.c_str(), &status);
  if (!f) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  // The data is synced before the close, so a later rename cannot put the final name on contents
  // that have not reached the disk.
  ok = ok && !std::ferror(f) && plat_file_sync(f) == 0;
  // fclose stands first in the condition so the file is closed even after a failed write, and an
  // error reported by the close counts as a failure too.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::remove(path.c_str());
  return ok;
}

// A copy through its own temporary name, moved into place.
bool publish_copy(const std::string& target, const std::string& tmp, const std::vector<uint8_t>& bytes) {
  if (!write_file_synced(tmp, bytes.data(), bytes.size())) return false;
  if (plat_file_commit(tmp.c_str(), target.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// Whitespace outside JSON strings dropped.
std::string compact_json(const std::vector<uint8_t>& text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = text[i];
    if (in_string) {
      out += (char)c;
      // The character after a backslash is copied with it, so an escaped quote does not end the
      // string and the spaces after it are kept.
      if (c == '\\' && i + 1 < text.size()) out += (char)text[++i];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += '"';
    } else if (!std::isspace(c)) {
      out += (char)c;
    }
  }
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04X", c);
      out += esc;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

// The caller holds the commit mutex. The reason is printed into the JSON unescaped, so it must be
// short and contain no quotes, backslashes or control characters.
void append_addendum(const std::string& history_file, const std::vector<uint8_t>& bytes, uint64_t hash,
                     const char* reason) {
  CaptureState& s = S();
  // Counted before the outcome is known, so a failed append leaves a gap in the numbering instead
  // of reusing a number.
  s.history_sequence++;
  const char* why = reason && *reason ? reason : "snapshot";
  bool persisted = false, persist_failed = false;
  std::string persist_name;
  if (!s.persist_dir.empty()) {
    char name[1024];
    std::snprintf(name, sizeof name, "%s/%s_%s_%04u_%016llX.json", s.persist_dir.c_str(), s.game_id.c_str(),
                  s.session.c_str(), s.history_sequence, (unsigned long long)hash);
    persist_name = name;
    char tmp[1100];
    // The copy is built under a name holding the process id, so another process persisting to the
    // same folder does not share the temporary file.
    std::snprintf(tmp, sizeof tmp, "%s.tmp-p%d", name, plat_self_pid());
    persisted = publish_copy(persist_name, tmp, bytes);
    if (!persisted) {
      persist_failed = true;
      std::fprintf(stderr, "tarvel: failed to persist overlay capture snapshot %s\n", name);
    }
  }
  (void)history_file;
  char head[512];
  std::snprintf(head, sizeof head,
                "{\"schema\":\"tarvel overlay capture addendum v%d\",\"game\":\"%s\",\"session\":\"%s\","
                "\"sequence\":%u,\"reason\":\"%s\",\"fnv64\":\"%016llX\",",
                persisted ? 2 : 1, s.game_id.c_str(), s.session.c_str(), s.history_sequence, why,
                (unsigned long long)hash);
  std::string line = head;
  // With a persisted copy the line just names it (v2). Without one, because no folder is set or
  // the copy failed, the whole capture is embedded (v1), and it must be compacted because a record
  // occupies a single line.
  line += persisted ? "\"snapshot\":" + json_string(persist_name) : "\"captures\":" + compact_json(bytes);
  line += "}\n";
  int status = 0;
  FILE* f = plat_file_open_append(s.addendum_path.c_str(), &status);
  bool ok = f != nullptr;
  if (ok) {
    // A torn last line is ended first, so the new one starts on its own line.
    if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) > 0 && std::fseek(f, -1, SEEK_END) == 0) {
      const int last = std::fgetc(f);
      // C requires a repositioning call between a read and a following write on the same stream.
      std::fseek(f, 0, SEEK_END);
      if (last != '\n') ok = std::fputc('\n', f) != EOF;
    }
    ok = ok && std::fwrite(line.data(), 1, line.size(), f) == line.size();
    ok = ok && plat_file_sync(f) == 0;
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok) {
    std::fprintf(stderr, "tarvel: failed to append overlay capture history %s\n", s.addendum_path.c_str());
    return;
  }
  // After a failed persist the hash is not remembered, so the same snapshot coming again is
  // appended again and gets another try at its own file.
  if (!persist_failed) {
    s.last_appended = hash;
    s.appended = true;
  }
}

// Writes the capture to a temporary file, stores it in the history folder, then moves it over the
// latest file and adds the addendum line. Returns the content hash, or 0 on failure.
uint64_t write_and_commit_snapshot(uint32_t words, const uint32_t* mask, const uint32_t* dispatch,
                                   const uint32_t* executed, const uint8_t* ram, const char* reason,
                                   uint64_t sequence) {
  CaptureState& s = S();
  std::string path;
  {
    // The lock covers just the copy of the path; building and writing the text below is slow and
    // runs without it.
    std::lock_guard<std::mutex> lock(s.commit);
    path = s.path;
  }
  char tmp[kPathCap + 64];
  // Process id and sequence keep the temporary names of concurrent writers apart.
  std::snprintf(tmp, sizeof tmp, "%s.%lu.%llu.tmp", path.c_str(), (unsigned long)plat_self_pid(),
                (unsigned long long)sequence);
  const std::string text = capture_text(words, mask, dispatch, executed, ram);
  if (!write_file_synced(tmp, text.data(), text.size())) return 0;
  std::vector<uint8_t> bytes;
  // Hash and history copy are taken from the bytes read back, so they describe what the file
  // really holds.
  if (plat_file_read_bytes(tmp, kMaxCaptureFile, bytes) != PLAT_FILE_OK) {
    std::remove(tmp);
    return 0;
  }
  const uint64_t hash = fnv64(bytes.data(), bytes.size());
  // Zero is the failure result for callers, so a content hash of 0 has to be treated as one.
  if (hash == 0) {
    std::remove(tmp);
    return 0;
  }
  std::lock_guard<std::mutex> lock(s.commit);
  const std::string folder = path + ".d";
  bool history_ok = true;
  std::string history;
  if (plat_dir_make_private(folder.c_str()) != 0) history_ok = false;
  // Finds the history name for this content. An equal file under the hash name is reused, a
  // missing one is created, and one with other contents moves the search on to the suffixes -1, -2
  // and so on.
  for (unsigned n = 0; history_ok; n++) {
    char name[kPathCap + 64];
    if (n == 0) std::snprintf(name, sizeof name, "%s/%016llX.json", folder.c_str(), (unsigned long long)hash);
    else std::snprintf(name, sizeof name, "%s/%016llX-%u.json", folder.c_str(), (unsigned long long)hash, n);
    history = name;
    std::vector<uint8_t> existing;
    const int st = plat_file_read_bytes(history, kMaxCaptureFile, existing);
    if (st == PLAT_FILE_MISSING) {
      char htmp[kPathCap + 128];
      std::snprintf(htmp, sizeof htmp, "%s.%lu.%llu.tmp", name, (unsigned long)plat_self_pid(),
                    (unsigned long long)sequence);
      if (!publish_copy(history, htmp, bytes)) {
        std::fprintf(stderr, "tarvel: ERROR: additive capture history write failed: %s\n", name);
        history_ok = false;
      }
      break;
    }
    if (st == PLAT_FILE_OK && existing == bytes) break;
  }
  if (!history_ok && history.empty())
    std::fprintf(stderr, "tarvel: ERROR: additive capture history write failed: %s\n", folder.c_str());
  // A queued or retried snapshot may arrive after a newer one was committed. It keeps its history
  // file, but the latest file stays with the newer. For example, sequence 4 finishing after 5 just
  // drops its temporary file.
  if (sequence < s.latest_committed) {
    std::remove(tmp);
  } else if (plat_file_commit(tmp, path.c_str()) == 0) {
    s.latest_committed = sequence;
  } else {
    std::remove(tmp);
    std::fprintf(stderr, "tarvel: ERROR: latest capture write failed: %s\n", path.c_str());
  }
  // The result is 0 even when the latest file was replaced, so the preserve thread retries until
  // the history copy exists as well.
  if (!history_ok) return 0;
  // A snapshot equal to the last appended one adds no line; the same content returning after a
  // different one does.
  if (s.history_on && (!s.appended || s.last_appended != hash)) append_addendum(history, bytes, hash, reason);
  return hash;
}

void clear_pages(uint32_t first_page, uint32_t last_page) {
  // A page is 1024 RAM words, hence 32 bitmap words or 128 bytes in both address bitmaps, and one
  // bit in the page bitmap. last_page is included.
  for (uint32_t p = first_page; p <= last_page; p++) {
    std::memset(&g_dirty_ram_exec_pc_bitmap[p * 32], 0, 128);
    std::memset(&g_dirty_ram_dispatch_pc_bitmap[p * 32], 0, 128);
    g_dirty_ram_exec_page_bitmap[p >> 5] &= ~(1u << (p & 31));
  }
}

// Both ends are included: for page 16 alone the loop reads bitmap words 512 to 543.
bool pages_executed(uint32_t first_page, uint32_t last_page) {
  for (uint32_t w = first_page * 32; w < (last_page + 1) * 32; w++)
    if (g_dirty_ram_exec_pc_bitmap[w]) return true;
  return false;
}

void preserve_thread_main() {
  plat_thread_set_below_normal();
  CaptureState& s = S();
  std::unique_lock<std::mutex> lock(s.writer_mutex);
  for (;;) {
    s.writer_cond.wait(lock, [&] { return !s.queue.empty() || s.writer_stop; });
    // Stop is honoured only once the queue is empty, so jobs already waiting at shutdown are still
    // written.
    if (s.queue.empty()) break;
    PreserveJob job = s.queue.front();
    s.queue.pop_front();
    // The mutex is released during the file work so that a DMA can queue another snapshot without
    // waiting for the disk.
    lock.unlock();
    const uint64_t hash = overlay_capture_snapshot_write(job.snapshot, "preserve-outgoing");
    lock.lock();
    if (hash) {
      overlay_capture_snapshot_free(job.snapshot);
      continue;
    }
    job.retries++;
    // While running, a failing job is retried without limit. After a stop request it is dropped
    // once it has failed five times, otherwise shutdown could hang on an unwritable disk.
    if (s.writer_stop && job.retries > 4) {
      std::fprintf(stderr,
                   "tarvel: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n");
      overlay_capture_snapshot_free(job.snapshot);
      continue;
    }
    // Goes to the back so one failing snapshot does not block the others. This push ignores the
    // queue limit, which applies to new jobs.
    s.queue.push_back(job);
    lock.unlock();
    // Waits 100, 200 and 300 ms after the first three failures, then one second.
    plat_sleep_ms(job.retries >= 4 ? 1000.0 : 100.0 * job.retries);
    lock.lock();
  }
}

bool preserve_writer_start() {
  CaptureState& s = S();
  // The new thread needs this mutex first, so it cannot look at the queue before writer_running is
  // set.
  std::lock_guard<std::mutex> lock(s.writer_mutex);
  if (s.writer_running) return true;
  try {
    // Clears the request left by an earlier shutdown; otherwise the new thread would end as soon
    // as its queue was empty.
    s.writer_stop = false;
    s.writer = std::thread(preserve_thread_main);
  } catch (...) {
    return false;
  }
  s.writer_running = true;
  return true;
}

// On true the writer owns the snapshot; on false, with no writer or a full queue, it stays with
// the caller, who must free it.
bool queue_preserve(OverlayCaptureSnapshot* snapshot) {
  CaptureState& s = S();
  std::lock_guard<std::mutex> lock(s.writer_mutex);
  if (!s.writer_running || s.queue.size() >= kMaxPreserveQueued) return false;
  s.queue.push_back(PreserveJob{snapshot, 0});
  s.writer_cond.notify_one();
  return true;
}

}  // namespace

extern "C" {

int32_t overlay_capture_set_path(const char* path) {
  const char* p = path && *path ? path : "overlay_captures.json";
  const size_t n = std::strlen(p);
  // A refused path leaves the earlier one in place.
  if (n >= kPathCap) {
    std::fprintf(stderr, "tarvel: overlay capture path is too long (%zu bytes)\n", n);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(S().commit);
    S().path = p;
  }
  // The result is ignored: without a writer thread, queueing fails and DMA preservation falls back
  // to a synchronous write.
  preserve_writer_start();
  return 1;
}

void overlay_capture_init(const char* folder, int32_t start_writer) {
  std::string p = std::string(folder ? folder : ".") + "/overlay_captures.json";
  if (p.size() >= kPathCap) p.resize(kPathCap - 1);
  {
    std::lock_guard<std::mutex> lock(S().commit);
    S().path = p;
  }
  if (start_writer) preserve_writer_start();
}

void overlay_capture_set_out_dir(const char* folder) { overlay_capture_init(folder, 1); }

void overlay_capture_set_enabled(int32_t on) { S().enabled = on ? 1 : 0; }

int32_t overlay_capture_configure_history(int32_t on, const char* persist_dir, const char* game_id) {
  CaptureState& s = S();
  s.history_on = on ? 1 : 0;
  s.persist_dir.clear();
  // Restarting the numbering and forgetting the last hash makes the next snapshot append a line,
  // even if its contents are unchanged.
  s.history_sequence = 0;
  s.last_appended = 0;
  s.appended = false;
  s.game_id.clear();
  const char* id = game_id && *game_id ? game_id : "UNKNOWN";
  for (size_t i = 0; id[i] && i < 63; i++) {
    const unsigned char c = (unsigned char)id[i];
    // The id goes into file names and unescaped JSON, so characters other than ASCII letters,
    // digits and '-' become '_': "AB.1" turns into "AB_1". At most 63 characters are kept.
    s.game_id += (std::isalnum(c) && c < 0x80) || c == '-' ? (char)c : '_';
  }
  if (persist_dir && *persist_dir) s.persist_dir = persist_dir;
  // The addendum sits beside the capture file, so its place is fixed here from the path at this
  // moment; a later path change does not move it.
  const size_t cut = s.path.find_last_of("/\\");
  std::string folder = cut == std::string::npos ? "." : s.path.substr(0, cut);
  if (folder.size() > 511) folder.resize(511);
  s.addendum_path = folder + "/overlay_captures.addendum.jsonl";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // UTC start time plus process id separate the records and persisted files of different runs,
  // whose sequence numbers each begin at 1.
  s.session = std::string(stamp) + "-p" + std::to_string(plat_self_pid());
  if (s.history_on) {
    std::printf("tarvel: durable overlay capture history enabled (%s%s%s)\n", s.addendum_path.c_str(),
                s.persist_dir.empty() ? "" : "; immutable dir=", s.persist_dir.c_str());
    std::fflush(stdout);
  }
  return 1;
}

void overlay_capture_on_dma(uint32_t address, uint32_t length, const uint8_t* bytes) {
  CaptureState& s = S();
  if (length == 0 || !s.enabled || !bytes) return;
  if (!s.armed) {
    if (!fntrace_is_game_started()) return;
    s.armed = true;
  }
  // A transfer to a known start address replaces that block, even with another length; unchanged
  // contents return without copying.
  for (Block& b : s.blocks) {
    if (b.address != address) continue;
    if (b.bytes.size() == length && std::memcmp(b.bytes.data(), bytes, length) == 0) return;
    try {
      b.bytes.assign(bytes, bytes + length);
    } catch (const std::bad_alloc&) {
    }
    return;
  }
  // At the limit new addresses are ignored, while known blocks can still be updated above.
  if ((int)s.blocks.size() >= kMaxBlocks) return;
  try {
    s.blocks.push_back(Block{address, std::vector<uint8_t>(bytes, bytes + length)});
  } catch (const std::bad_alloc&) {
  }
}

void overlay_capture_before_dma(uint32_t address, uint32_t length) {
  CaptureState& s = S();
  if (length == 0 || !s.enabled) return;
  // Masking strips the segment bits. Address 0x80010FF0 with length 0x20 gives 0x10FF0 to 0x1100F,
  // so pages 16 and 17 are checked.
  const uint32_t start = address & 0x1FFFFFu;
  uint32_t last = start + length - 1;
  // Catches 32-bit wrap-around as well as a transfer running past the end of RAM; the range is cut
  // there instead of continuing at address 0.
  if (last < start || last > 0x1FFFFFu) last = 0x1FFFFFu;
  const uint32_t first_page = start >> 12, last_page = last >> 12;
  if (!s.armed || !pages_executed(first_page, last_page)) return;
  OverlayCaptureSnapshot* snap = capture_snapshot_create(first_page * 4096u, (last_page + 1) * 4096u);
  if (!snap || !queue_preserve(snap)) {
    overlay_capture_snapshot_free(snap);
    // Works from live RAM, which still holds the old code because the transfer has not begun. It
    // is slower for the caller but needs neither the copy nor the queue.
    if (overlay_capture_write_current("preserve-sync-fallback", first_page * 4096u, (last_page + 1) * 4096u, 1) ==
        0)
      std::fprintf(stderr, "tarvel: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
  }
  // Done even if preservation failed, since the old marks would otherwise be attributed to the
  // bytes the transfer is about to load.
  clear_pages(first_page, last_page);
}

// Marks the pages of [start, end) that hold at least one executed word. With widen, the page
// before and the page after are considered too, and are likewise marked only if executed: 0x10000
// to 0x12000 checks pages 15 to 18.
void capture_executed_pages(uint32_t* mask, uint32_t words, const uint32_t* executed, uint32_t start, uint32_t end,
                            int32_t widen) {
  std::memset(mask, 0, words * sizeof(uint32_t));
  if (start >= end) return;
  uint32_t first = start / 4096u;
  // The test keeps page 0 from wrapping below zero; the matching one for the end keeps the last
  // page at 511 or lower.
  if (widen && start >= 4096u) first--;
  uint32_t last = end < kRamBytes ? (end - 1) / 4096u : 511u;
  if (widen && end < 0x1FF001u) last++;
  for (uint32_t p = first; p <= last && p < 512; p++) {
    if (p >= words * 32u) break;
    for (uint32_t w = p * 32; w < p * 32 + 32; w++) {
      if (executed[w]) {
        mask[p >> 5] |= 1u << (p & 31);
        break;
      }
    }
  }
}

OverlayCaptureSnapshot* capture_snapshot_create(uint32_t start, uint32_t end) {
  OverlayCaptureSnapshot* s = nullptr;
  try {
    s = new OverlayCaptureSnapshot;
    // The whole of RAM is copied, not just the range, so the writer can work later while the guest
    // goes on changing memory.
    s->ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + kRamBytes);
    s->dispatch.assign(g_dirty_ram_dispatch_pc_bitmap, g_dirty_ram_dispatch_pc_bitmap + kBitmapWords);
    s->executed.assign(g_dirty_ram_exec_pc_bitmap, g_dirty_ram_exec_pc_bitmap + kBitmapWords);
  } catch (const std::bad_alloc&) {
    delete s;
    return nullptr;
  }
  capture_executed_pages(s->page_mask, kMaskWords, s->executed.data(), start, end, 1);
  s->mask_words = kMaskWords;
  // Numbered when taken rather than when written, so that a delayed write is recognised as older
  // than captures made since.
  s->sequence = ++S().sequence;
  return s;
}

void overlay_capture_snapshot_free(OverlayCaptureSnapshot* snapshot) { delete snapshot; }

uint64_t overlay_capture_snapshot_hash(const OverlayCaptureSnapshot* snapshot) {
  return snapshot ? snapshot->result_hash : 0;
}

// The snapshot stays with the caller either way. After a 0 result it can be passed in again,
// keeping its sequence number.
uint64_t overlay_capture_snapshot_write(OverlayCaptureSnapshot* s, const char* reason) {
  if (!s) return 0;
  s->result_hash = write_and_commit_snapshot(s->mask_words, s->page_mask, s->dispatch.data(), s->executed.data(),
                                             s->ram.data(), reason, s->sequence);
  return s->result_hash;
}

// Reads RAM and the bitmaps in place without a copy, so the guest must not run until it returns.
uint64_t overlay_capture_write_current(const char* reason, uint32_t start, uint32_t end, int32_t widen) {
  if (!S().armed) return 0;
  uint32_t mask[kMaskWords];
  capture_executed_pages(mask, kMaskWords, g_dirty_ram_exec_pc_bitmap, start, end, widen);
  return write_and_commit_snapshot(kMaskWords, mask, g_dirty_ram_dispatch_pc_bitmap, g_dirty_ram_exec_pc_bitmap,
                                   memory_get_ram_ptr(), reason, ++S().sequence);
}

uint64_t overlay_capture_write_json(void) {
  return overlay_capture_write_current("shutdown-or-manual", 0, kRamBytes, 0);
}

int32_t overlay_capture_count(void) { return (int32_t)S().blocks.size(); }
int32_t overlay_capture_armed(void) { return S().armed ? 1 : 0; }

// The job currently being written or waiting out its retry sleep differ: the first has left the
// queue and is not counted, the second has been put back and is.
int32_t overlay_capture_preserve_queued(void) {
  std::lock_guard<std::mutex> lock(S().writer_mutex);
  return (int32_t)S().queue.size();
}

void overlay_capture_wait_pending(void) {
  CaptureState& s = S();
  if (OverlayCaptureSnapshot* held = overlay_autocapture_take_job()) {
    // A hash means the held snapshot is already on disk and just needs freeing; otherwise the
    // writer gets it, started first if necessary.
    if (held->result_hash) {
      overlay_capture_snapshot_free(held);
    } else if (!preserve_writer_start() || !queue_preserve(held)) {
      std::fprintf(stderr, "tarvel: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
      overlay_capture_snapshot_free(held);
    }
  }
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(s.writer_mutex);
    if (!s.writer_running) return;
    s.writer_stop = true;
    s.writer_cond.notify_all();
    // The handle is moved out so the join happens after the mutex is released; the writer needs
    // that mutex to drain its queue and finish.
    writer = std::move(s.writer);
    s.writer_running = false;
  }
  if (writer.joinable()) writer.join();
}

// Rebuilds the region from recorded blocks, not from RAM; gaps count as zero. Addresses are
// compared unmasked, so the caller must use the same segment form as the recorded transfers.
uint32_t overlay_capture_get_region_crc(uint32_t address, uint32_t size) {
  std::vector<uint8_t> buf;
  try {
    buf.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (const Block& b : S().blocks) {
    // A block starting below the region is skipped even if it reaches into it.
    if (b.address < address || b.address - address >= size) continue;
    const uint32_t off = b.address - address;
    // Cuts a block at the region's end: for region 0x1000 of size 0x800, a 0x400-byte block at
    // 0x1600 contributes 0x200 bytes at offset 0x600. On overlap, the block later in the list
    // wins.
    const size_t n = b.bytes.size() < size - off ? b.bytes.size() : size - off;
    std::memcpy(buf.data() + off, b.bytes.data(), n);
  }
  return crc32_compute(buf.data(), buf.size());
}

void overlay_capture_reset(void) {
  // Must come before taking the commit mutex: the writer locks it for every file it commits, so
  // joining while holding it would deadlock.
  overlay_capture_wait_pending();
  CaptureState& s = S();
  std::lock_guard<std::mutex> lock(s.commit);
  s.path.clear();
  s.enabled = 0;
  s.armed = false;
  s.blocks.clear();
  s.history_on = 0;
  s.persist_dir.clear();
  s.history_sequence = 0;
  s.last_appended = 0;
  s.appended = false;
  s.game_id = "UNKNOWN";
  s.addendum_path.clear();
  s.session.clear();
  s.sequence = 0;
  // Reset together with the sequence; a high value left here would make new snapshots, counting
  // from 1 again, look outdated and keep them out of the latest file.
  s.latest_committed = 0;
  s.writer_stop = false;
}

}  // extern "C"
