// The active plan's writes into the boot executable in guest RAM: checked and
// made when the guest first dispatches the executable's entry point (the BIOS
// has copied it into RAM and the game has not run yet), and made again after
// every state load, whose RAM comes from the state image. One byte that
// differs from what a write expects rejects every boot-executable write of
// the plan. Called by the dispatcher's trace hook and the host's state-load
// handler.
#include <cstdio>
#include <map>

#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"

namespace TarvelV4 {

namespace {

constexpr std::uint32_t kPhysicalMask = 0x1FFFFFFFu;

std::uint8_t read_byte(std::uint32_t address) {
  const ModGuestServices& g = mod_runtime_guest_services();
  return g.read_byte ? g.read_byte(address) : 0;
}

void write_byte(std::uint32_t address, std::uint8_t value) {
  const ModGuestServices& g = mod_runtime_guest_services();
  if (g.write_byte) g.write_byte(address, value);
}

void mark_code(std::uint32_t address, std::size_t length) {
  const ModGuestServices& g = mod_runtime_guest_services();
  if (g.mark_executable_range) g.mark_executable_range(address & kPhysicalMask, static_cast<std::uint32_t>(length));
}

// Guest addresses are the low 32 bits of the write's offset plus the byte's
// position.
std::uint32_t byte_address(const ModResolution::Write& write, std::uint64_t position) {
  return static_cast<std::uint32_t>(write.address + position);
}

void write_bytes(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); i++) write_byte(address + static_cast<std::uint32_t>(i), bytes[i]);
}

// Writes the replacement (or only the fields) and marks what changed as code
// written from outside the CPU, so that nothing compiled for the old bytes
// runs for them.
void apply_main_write(const ModResolution::Write& write) {
  if (write.fields.empty()) {
    const std::uint32_t address = byte_address(write, 0);
    write_bytes(address, write.replace);
    mark_code(address, write.replace.size());
    return;
  }
  for (const ModResolution::Write::Field& field : write.fields) {
    const std::uint32_t address = byte_address(write, field.offset);
    write_bytes(address, field.bytes);
    mark_code(address, field.bytes.size());
  }
}

// Applies every main_exe write in plan order; false when the plan has none.
bool apply_main_writes(const ModResolution& plan) {
  bool any = false;
  for (const ModResolution::Write& write : plan.writes) {
    if (write.target != ModPatchTarget::main_exe) continue;
    apply_main_write(write);
    any = true;
  }
  return any;
}

void print_reapplied(const RuntimeMods& s) {
  std::printf("tarvel: reapplied mod plan %s after savestate restore\n", s.active.fingerprint.c_str());
  std::fflush(stdout);
}

// The boot decision at the entry point: guard every expected byte, then write.
void decide_boot(RuntimeMods& s) {
  s.boot_decided = true;
  if (s.active.writes.empty()) return;
  for (const ModResolution::Write& write : s.active.writes) {
    if (write.target != ModPatchTarget::main_exe) continue;
    for (std::size_t i = 0; i < write.expected.size(); i++) {
      const std::uint32_t address = byte_address(write, i);
      if (read_byte(address) == write.expected[i]) continue;
      std::fprintf(stderr, "tarvel: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                   s.active.fingerprint.c_str(), address);
      s.boot_rejected = true;
      return;
    }
  }
  apply_main_writes(s.active);
  std::printf("tarvel: applied mod plan %s\n", s.active.fingerprint.c_str());
  std::fflush(stdout);
}

// A state load that cannot trust RAM to hold the plan's executable: every
// expected byte must hold either the stock byte or the byte the plan writes
// there (a state saved without mods, with this plan, or a mixture).
void reapply_guarded(RuntimeMods& s) {
  std::map<std::uint32_t, std::uint8_t> planned;
  for (const ModResolution::Write& write : s.active.writes) {
    if (write.target != ModPatchTarget::main_exe) continue;
    if (write.fields.empty()) {
      for (std::size_t i = 0; i < write.replace.size(); i++) planned[byte_address(write, i)] = write.replace[i];
    }
    for (const ModResolution::Write::Field& field : write.fields) {
      for (std::size_t j = 0; j < field.bytes.size(); j++) planned[byte_address(write, field.offset + j)] = field.bytes[j];
    }
  }
  for (const ModResolution::Write& write : s.active.writes) {
    if (write.target != ModPatchTarget::main_exe) continue;
    for (std::size_t i = 0; i < write.expected.size(); i++) {
      const std::uint32_t address = byte_address(write, i);
      const std::uint8_t live = read_byte(address);
      if (live == write.expected[i]) continue;
      const auto it = planned.find(address);
      if (it != planned.end() && it->second == live) continue;
      std::fprintf(stderr, "tarvel: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard failed)\n",
                   s.active.fingerprint.c_str(), address);
      return;
    }
  }
  const bool any = apply_main_writes(s.active);
  s.boot_decided = true;
  if (any) print_reapplied(s);
}

}  // namespace

}  // namespace TarvelV4

using namespace TarvelV4;

// Per dispatch: after the decision two tests, before it three.
extern "C" void mod_runtime_on_dispatch(std::uint32_t pc) {
  RuntimeMods& s = state();
  if (!s.initialized || s.boot_decided || (pc & kPhysicalMask) != s.entry_pc) return;
  decide_boot(s);
}

extern "C" void mod_runtime_on_savestate_loaded(void) {
  RuntimeMods& s = state();
  if (!s.initialized || !s.active.ok) return;
  // Once the entry has applied the plan, RAM is this plan's executable; a
  // plan rejected there never writes without the guard.
  if (s.boot_decided && !s.boot_rejected) {
    if (apply_main_writes(s.active)) print_reapplied(s);
    return;
  }
  reapply_guarded(s);
}
