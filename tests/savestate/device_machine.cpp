// The program's devices without a guest program: see device_machine.h.
#include "tests/savestate/device_machine.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/savestate/savestate.h"
#include "tests/cdrom/disc_fixtures.h"

namespace device_machine {
namespace {

namespace fs = std::filesystem;

// Register file shared by start(), image() and load(). It has static storage because start() hands
// the address of its cop0[12] to the memory module, which keeps using it afterwards.
CPUState s_cpu;
uint32_t s_cause;
// Raised by the GPU's vertical blank callback and read back through the GPU and CD-ROM hooks.
// start() does not clear it, so it counts on when one process starts the machine again.
uint32_t s_frames;

void ignore_halt(const char*) {}  // a fatal stop ends the guest; here time goes on
int no_exception() { return 0; }
void gpu_irq(int irq, int source) { psx_irq_raise((uint32_t)irq, (uint32_t)source); }
uint32_t frame_count() { return s_frames; }
void count_frame() { s_frames++; }

void wire_gpu() {
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->gpu_read_gpustat = gpu_read_gpustat;
  bus->gpu_read_gpuread = gpu_read_gpuread;
  bus->gpu_write_gp0 = gpu_write_gp0;
  bus->gpu_write_gp1 = gpu_write_gp1;
  bus->gpu_set_gp0_source = gpu_set_gp0_source;
  // Value-initialised, so a hook that is not assigned below stays null.
  GpuHooks hooks{};
  hooks.irq_raise = gpu_irq;
  hooks.fatal_halt = ignore_halt;
  hooks.in_exception = no_exception;
  hooks.frame_count = frame_count;
  hooks.read_word = psx_read_word;
  gpu_set_hooks(&hooks);
  gr_set_gl_backend_provider(nullptr);
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  gpu_vram_dirty_reset();
  gpu_module_reset();
  gpu_set_vblank_callback(count_frame);
}

// The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24 would
// not fit.
uint32_t get32(const uint8_t* p) { return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t get64(const uint8_t* p) { return get32(p) | (uint64_t)get32(p + 4) << 32; }
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
  put32(b, (uint32_t)v);
  put32(b, (uint32_t)(v >> 32));
}

// The sections a record may carry: the devices' and the guest time's.
constexpr uint32_t kDeviceIds[] = {BOOT_STATE_SEC_INTERRUPTS, BOOT_STATE_SEC_TIMERS, BOOT_STATE_SEC_CYCLES,
                                   BOOT_STATE_SEC_GPU,        BOOT_STATE_SEC_SPU,    BOOT_STATE_SEC_CDROM,
                                   BOOT_STATE_SEC_DMA,        BOOT_STATE_SEC_SIO,    BOOT_STATE_SEC_MDEC,
                                   BOOT_STATE_SEC_DEVICE_EXTRAS};
// Decides both which sections device_records() exports and which tags with_records() takes
// literally.
bool device_id(uint32_t id) {
  for (uint32_t d : kDeviceIds)
    if (d == id) return true;
  return false;
}

struct Section {
  uint32_t id, flags;
  Bytes payload;
};

// The sections of a well-formed image in their order (the writer's own).
std::vector<Section> sections_of(const Bytes& image) {
  std::vector<Section> out;
  if (image.size() < BOOT_STATE_HEADER_BYTES) return out;
  const uint32_t count = get32(image.data() + 28);
  size_t at = BOOT_STATE_HEADER_BYTES;
  // The subtraction cannot wrap: the size check above and the length check below keep at within
  // the image.
  for (uint32_t i = 0; i < count && image.size() - at >= BOOT_STATE_SECTION_HEADER_BYTES; i++) {
    const uint8_t* h = image.data() + at;
    const uint64_t n = get64(h + 8);
    at += BOOT_STATE_SECTION_HEADER_BYTES;
    // Compared with the bytes left rather than by adding n to at, since a 64-bit n could overflow
    // the sum. A length that is too long ends the walk, and the sections already found are still
    // returned.
    if (n > image.size() - at) break;
    out.push_back({get32(h), get32(h + 4), Bytes(image.begin() + (long)at, image.begin() + (long)(at + n))});
    at += (size_t)n;
  }
  return out;
}

}  // namespace

bool start(const std::string& folder) {
  const fs::path dir(folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path bios = dir / "blank_bios.bin";
  disc_fixtures::write_file(bios, Bytes(PSX_BIOS_ROM_SIZE, 0));
  // Cooked data has 2048 bytes a sector, so this makes 64 data sectors filled with 0x5A.
  const fs::path cue =
      disc_fixtures::write_two_track_set(dir, disc_fixtures::raw_from_cooked(Bytes(2048 * 64, 0x5A)), 300);

  std::memset(&s_cpu, 0, sizeof s_cpu);
  // image() and load() pass the same kEntry to the state module, along with the BIOS checksum.
  s_cpu.pc = kEntry;
  PsxDeviceHooks devices{};
  devices.gpu_vblank_tick = gpu_vblank_tick;
  psx_devices_set_hooks(&devices);
  wire_gpu();
  dma_init();
  dma_install();
  mdec_init();
  mdec_connect();
  sio_init();
  sio_install_hooks();
  if (memcard_init_slots((dir / "cards").c_str(), nullptr, nullptr) != 0) {
    std::fprintf(stderr, "device machine: no memory cards in %s\n", dir.c_str());
    return false;
  }
  // start() can run several times in one process, as the seed tests do, so a drive left from an
  // earlier start is shut down before the new disc is opened.
  cdrom_shutdown();
  cdrom_init(cue.c_str());
  CdromOutsideHooks outside{};
  outside.frame_count = frame_count;
  cdrom_set_outside_hooks(&outside);
  cdrom_install();
  if (memory_init(bios.c_str()) != MEMORY_INIT_OK) return false;
  // Register 12 of coprocessor 0 is the MIPS status register; memory reads it in place through
  // this pointer.
  memory_set_sr_ptr(&s_cpu.cop0[12]);
  psx_cycles_reset_for_boot();
  timers_init();
  interrupts_init();
  psx_irq_set_cause_ptr(&s_cause);
  spu_init();
  spu_connect(nullptr);
  psx_savestate_wire_runtime();
  return cdrom_has_disc() == 1;
}

void run(uint32_t cycles) {
  while (cycles > 0) {
    // The smaller of the cycles left and a quarter frame, so the subtraction below ends exactly at
    // zero. Two quarter frames make two steps; a shorter request makes one.
    const uint32_t step = cycles < PSX_VBLANK_CYCLES_NTSC / 4 ? cycles : PSX_VBLANK_CYCLES_NTSC / 4;
    // The count moves first because the devices are then serviced up to its new value.
    psx_cycle_count += step;
    psx_devices_service_to_now();
    spu_audio_pump();
    cycles -= step;
  }
}

void write8(uint32_t address, uint8_t value) { psx_write_byte(address, value); }
void write16(uint32_t address, uint16_t value) { psx_write_half(address, value); }
void write32(uint32_t address, uint32_t value) { psx_write_word(address, value); }

Bytes image() {
  uint8_t* data = nullptr;
  size_t n = 0;
  // A failed save gives an empty vector, which the fuzz target's set-up checks for.
  if (!boot_state_save_buffer_raw(&s_cpu, memory_get_bios_checksum(), kEntry, &data, &n)) return {};
  Bytes out(data, data + n);
  std::free(data);
  return out;
}

Bytes device_state() {
  Bytes out;
  const BootStateMachine& m = *boot_state_machine();
  // The parts are joined without tags or lengths, so the fixed order is what makes two results
  // comparable byte for byte.
  for (const BootStateSectionIo* io : {&m.interrupts, &m.timers, &m.gpu, &m.spu, &m.cdrom, &m.dma, &m.sio, &m.mdec,
                                       &m.spu_extra, &m.cdrom_extra, &m.device_timing}) {
    const size_t at = out.size();
    // Grown before writing, and data() is taken only afterwards, because resize may move the
    // buffer.
    out.resize(at + io->bytes());
    io->write(out.data() + at);
  }
  // The cycle count is not among the sections above; with it appended, a refused load that only
  // moved time would also show up in a comparison.
  put64(out, m.cycles_get());
  return out;
}

bool load(const Bytes& image) {
  // The loader gets a copy, so s_cpu keeps its registers whether the image is taken or refused.
  CPUState cpu = s_cpu;
  // A refusal returns before the resync calls, which would otherwise alter device times that
  // callers expect unchanged.
  if (!boot_state_load_buffer(image.data(), image.size(), memory_get_bios_checksum(), kEntry, &cpu)) return false;
  // What the player's load does next: the guest time and the devices' due
  // times against the restored count.
  psx_cycles_resync_after_restore(&cpu);
  interrupts_resync_after_restore();
  cdrom_accelerate_after_savestate();
  return true;
}

Bytes device_records(const Bytes& image) {
  Bytes out;
  for (const Section& s : sections_of(image)) {
    // A record has no field for flags, and with_records() writes zero for a replaced section, so
    // only sections with zero flags can make the round trip.
    if (!device_id(s.id) || s.flags != 0) continue;
    // One id byte, four length bytes, then the payload: section 11 with 3 bytes becomes 0B 03 00
    // 00 00 and those 3 bytes, 8 in all.
    out.push_back((uint8_t)s.id);
    put32(out, (uint32_t)s.payload.size());
    out.insert(out.end(), s.payload.begin(), s.payload.end());
  }
  return out;
}

Bytes with_records(const Bytes& base, const uint8_t* records, size_t size) {
  std::map<uint32_t, Bytes> replaced;
  // n is clipped below, so at never passes size and the subtraction cannot wrap. Fewer than five
  // trailing bytes are ignored.
  for (size_t at = 0; size - at >= 5;) {
    const uint8_t tag = records[at];  // a device section's id, or any byte naming one
    // Mapping every byte to one of the ten sections keeps arbitrary fuzz input useful: a tag of
    // 203, if it is no id itself, gives 203 % 10 = 3, the GPU section.
    const uint32_t id = device_id(tag) ? tag : kDeviceIds[tag % (sizeof kDeviceIds / sizeof kDeviceIds[0])];
    const uint32_t want = get32(records + at + 1);
    at += 5;
    // A length beyond the input is cut to what is left: with 12 input bytes and a wanted length of
    // 100, the payload is the 7 bytes after the record's header.
    const size_t n = want < size - at ? want : size - at;
    // A later record for the same section replaces an earlier one.
    replaced[id] = Bytes(records + at, records + at + n);
    at += n;
  }
  // The header is copied unchanged, including the section count at offset 28. That count stays
  // right because the loop writes each section of base once, replaced or not, and drops records
  // for sections base lacks. base must hold at least a full header.
  Bytes out(base.begin(), base.begin() + BOOT_STATE_HEADER_BYTES);
  for (const Section& s : sections_of(base)) {
    const auto r = replaced.find(s.id);
    const Bytes& payload = r != replaced.end() ? r->second : s.payload;
    put32(out, s.id);
    // Replacement payloads are raw bytes, so their flags are zero; untouched sections keep their
    // own.
    put32(out, r != replaced.end() ? 0 : s.flags);
    put64(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

}  // namespace device_machine
