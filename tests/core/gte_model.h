/* A small reference model of the GTE commands for the tests, written from the
 * public hardware description of the GTE (register layout, command formulas,
 * FLAG bits, the Newton-Raphson division with its published seed table) plus
 * this system's own rules for the light and colour stages, MVMVA selectors 2
 * and 3, and the IR3/SZ3 handling of the perspective transform. It works on
 * the 64 raw register words and knows nothing of the runtime's structures. */
#pragma once

#include <cstdint>

struct GteModelRegs {
    uint32_t d[32];
    uint32_t c[32];
};

/* Runs one command (instruction & 0x3F must be a supported number). */
void gte_model_execute(GteModelRegs &r, uint32_t instruction);

/* The published division: H * 0x10000 / SZ3 by the seed table, h < 2 * sz3. */
uint32_t gte_model_divide(uint32_t h, uint32_t sz3);
