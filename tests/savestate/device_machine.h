// The program's devices without a guest program, for the state-image fuzz
// target and its seeds: memory with a blank BIOS, the GPU (software), DMA,
// MDEC, SPU, SIO with a memory card, the CD-ROM drive with a two-track disc
// (data, then audio), interrupts and root counters, wired to the save-state
// module as the player wires them. Device time runs through the scheduler;
// images come from the state-image writer.
//
// A fuzz input (and a seed) is a list of device sections, each as a u8
// section id, a little-endian u32 length and the payload; they replace the
// same sections of the machine's own image, whose memory sections (RAM,
// VRAM, SPU RAM) stay as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace device_machine {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kEntry = 0x80010000u;

// Brings the machine up with its files in folder (the disc and the card);
// false when a part failed (the reason on the error stream).
bool start(const std::string& folder);

// Guest time for the given cycles (in steps of a quarter frame at most, each
// followed by the audio pump).
void run(uint32_t cycles);

// Register writes as the guest makes them.
void write8(uint32_t address, uint8_t value);
void write16(uint32_t address, uint16_t value);
void write32(uint32_t address, uint32_t value);

// The machine's whole image (sections written raw), and the state it is in
// as its device sections give it (what a refused load must leave alone).
Bytes image();
Bytes device_state();

// Loads an image the way the player loads a slot, then resynchronises the
// devices' times; false when the loader refused it.
bool load(const Bytes& image);

// The device sections of an image as records, and an image made of base
// with the records' sections in place of its own.
Bytes device_records(const Bytes& image);
Bytes with_records(const Bytes& base, const uint8_t* records, size_t size);

}  // namespace device_machine
