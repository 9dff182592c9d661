"""Layout of the test BIOS image, as guest/bios/layout.h defines it, for the
image tool and the image checks."""

ROM_BASE = 0xBFC00000
ROM_SIZE = 0x80000
ROM_SHELL_OFF = 0x0A500
ROM_KERNEL_OFF = 0x1E4D4
ROM_EXE_SLOT_OFF = 0x24000
ROM_EXE_SLOT_SIZE = 0x14000

KERNEL_RUN = 0x80000500
KERNEL_WINDOW_SIZE = 0x46A0
SHELL_RUN = 0x80030000
SHELL_WINDOW_SIZE = 0x13D44

IMAGE_ID = "OPENBIOS"

# Guest PCs whose stores the runtime filters (ROM offsets of the KSEG1
# addresses and the two RAM addresses): no code of ours may sit there.
STORE_FILTER_ROM_PCS = (0xBFC10A00, 0xBFC04E90, 0xBFC04EF0, 0xBFC05164, 0xBFC0D634, 0xBFC3EEB4,
                        0xBFC405E4, 0xBFC40788, 0xBFC41C50, 0xBFC117E4, 0xBFC38B1C)
STORE_FILTER_RAM_PCS = (0x80012434, 0x800125AC)
