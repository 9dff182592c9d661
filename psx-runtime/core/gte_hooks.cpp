/* Hand-over points of the GTE to the widescreen engine, which is not part of
 * the core yet: projections are not counted and precise NCLIP stays off.
 * The engine replaces these definitions when it arrives. */
#include "gte.h"

void psx_ws_note_gte_project(uint32_t) {}
int gpu_ws_precise_nclip_enabled()
{
    return 0;
}
