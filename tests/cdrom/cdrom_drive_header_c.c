/* The drive's public header compiles as C. */
#include "psx-runtime/cdrom/cdrom_drive.h"

int cdrom_drive_header_compiles_as_c(void) { return (int)sizeof(CdromOutsideHooks); }
