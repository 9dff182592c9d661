/* The CD-ROM audio header compiles as C. */
#include "psx-runtime/cdrom/cdrom_audio.h"

int cdrom_audio_header_c_max_frames(void) { return CDROM_AUDIO_XA_MAX_FRAMES; }
