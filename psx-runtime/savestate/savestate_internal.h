// What the save-state modules share among themselves: the hook records in
// force, the resume-PC rule, the all-or-nothing loader with its resume-PC
// check, the thumbnail grab and each module's reset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psx-runtime/savestate/savestate.h"

namespace savestate {

const BootStateMachine& machine();
const PsxSaveStateHooks& hooks();

// A PC execution may restart at after a load: non-zero, word aligned,
// dispatchable and none of the exception vectors.
bool resume_pc_acceptable(uint32_t pc);
bool dispatchable(uint32_t pc);

// boot_state_load_buffer with the restored PC checked before anything is
// applied (require_resume_pc): a refused PC leaves the machine untouched.
// why (may be null) receives the reason of a refusal.
int load_image(const uint8_t* buffer, size_t length, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu,
               bool require_resume_pc, char* why, size_t why_size);

// The resume PC for a snapshot taken now: the first acceptable candidate of
// the fixed list (latched site, hint, CPU PC, compiled resume PC, last check
// PC, rollback sticky PC), 0 when none.
uint32_t choose_resume_pc(const CPUState* cpu, uint32_t hint_pc);

// 128 x 96 opaque pixels of the picture on display; a blanked display gives
// blank_pixel everywhere.
void grab_thumbnail(uint32_t* pixels, uint32_t blank_pixel);

// Where a replacing write failed, with the system's error number then:
// sync is the flush of the temporary file to the disk, commit the rename or
// the flush of the folder after it.
enum class WriteStage { none, open, write, sync, close, commit };
struct WriteFailure {
  WriteStage stage = WriteStage::none;
  int error = 0;
  bool not_regular = false;  // something other than a file stands at the temporary name
};
const char* write_stage_name(WriteStage stage);  // "open", "write", "flush", "close", "rename"

// Writes bytes to path through path + ".tmp", flushed to the disk, renamed
// over path, then the folder flushed: a failed write keeps the previous
// file, and a reported success survives a power loss. The writer callback
// returns false on failure.
bool write_file_replacing(const char* path, bool (*write)(void* file, void* user), void* user,
                          WriteFailure* failure = nullptr);
// Its two halves, for files replaced together: path + ".tmp" written and on
// the disk (removed again on failure); then renamed over path with the
// folder flushed; or dropped.
bool write_temp_file(const char* path, bool (*write)(void* file, void* user), void* user, WriteFailure* failure);
bool commit_temp_file(const char* path, WriteFailure* failure);
void drop_temp_file(const char* path);
// A state image of the machine into path + ".tmp" (the first half above).
bool write_image_temp(const CPUState* cpu, uint32_t checksum, uint32_t entry_pc, const char* path,
                      WriteFailure* failure);
// "savestate: <what> <path>: <step> failed: <reason>" on the error stream.
void report_write_failure(const char* what, const char* path, const WriteFailure& failure);

// A slot's thumbnail staged beside it (its ".thumb.tmp" on the disk), then
// put in place or dropped: a save writes the picture first and replaces it
// just before the slot, so a stop never pairs a new slot with an old
// picture and a failed save keeps both old files.
bool stage_thumbnail(int slot);
bool commit_thumbnail(int slot);
void drop_thumbnail(int slot);

double now_ms();
bool slots_configured();  // savestate_configure has run

// Reads a slot's image (never blocking; bounded by SAVESTATE_SLOT_MAX_BYTES)
// into a malloc'd buffer; false with the reason in why ("missing",
// "a directory", "not a regular file", "too large", "empty", "read error").
bool read_slot_file(int slot, uint8_t** out, size_t* out_len, char* why, size_t why_size);

void boot_state_reset();
void slots_reset();
void requests_reset();
void rewind_reset();
void overlay_reset();
void overlay_note_rewind_changed();

}  // namespace savestate
