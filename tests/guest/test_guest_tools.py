#!/usr/bin/env python3
"""The guest build's tools on inputs they must accept or refuse: the PS-X
EXE writer's header and padding, and the embedding of an EXE in a BIOS."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.environ["GUEST_TOOLS"])

import bios_layout as L  # noqa: E402
import guest_image  # noqa: E402
import psx_exe  # noqa: E402


class ExeWriterTest(unittest.TestCase):
    def test_header_fields_and_padding(self):
        text = bytes(range(256)) * 9                       # 2,304 bytes: two 2,048-byte blocks
        exe = psx_exe.build_exe(text, 0x80010000, 0x80010010, gp=0x80012000, stack=0x801FFFF0,
                                bss=(0x80020000, 0x100), region="REGION")
        self.assertEqual(exe[:8], b"PS-X EXE")
        self.assertEqual(exe[8:16], bytes(8))
        self.assertEqual(struct.unpack_from("<4I", exe, 0x10), (0x80010010, 0x80012000, 0x80010000, 4096))
        self.assertEqual(struct.unpack_from("<2I", exe, 0x28), (0x80020000, 0x100))
        self.assertEqual(struct.unpack_from("<2I", exe, 0x30), (0x801FFFF0, 0))
        self.assertEqual(exe[0x38:0x4C], bytes(0x14))       # reserved for the kernel
        self.assertEqual(exe[0x4C:0x52], b"REGION")
        self.assertEqual(len(exe), 2048 + 4096)
        self.assertEqual(exe[2048:2048 + len(text)], text)
        self.assertEqual(exe[2048 + len(text):], bytes(4096 - len(text)))

    def test_exact_block_is_not_padded(self):
        self.assertEqual(len(psx_exe.build_exe(bytes(2048), 0x80010000, 0x80010000)), 4096)

    def test_refused_inputs(self):
        cases = [
            ("misaligned load", dict(text=b"1234", load=0x80010002, pc=0x80010000)),
            ("misaligned pc", dict(text=b"1234", load=0x80010000, pc=0x80010001)),
            ("empty text", dict(text=b"", load=0x80010000, pc=0x80010000)),
            ("past the end of RAM", dict(text=bytes(4096), load=0x801FF800, pc=0x801FF800)),
            ("region too long", dict(text=b"1234", load=0x80010000, pc=0x80010000, region="x" * 2000)),
        ]
        for name, kw in cases:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    psx_exe.build_exe(**kw)


class EmbedTest(unittest.TestCase):
    def setUp(self):
        with open(os.environ["GUEST_BIOS_BIN"], "rb") as f:
            self.rom = f.read()

    def test_embedded_exe_fills_the_slot(self):
        exe = psx_exe.build_exe(b"\x01\x02\x03\x04", 0x80010000, 0x80010000)
        out = guest_image.embed(self.rom, exe)
        slot = L.ROM_EXE_SLOT_OFF
        self.assertEqual(len(out), L.ROM_SIZE)
        self.assertEqual(out[slot:slot + len(exe)], exe)
        self.assertEqual(out[:slot], self.rom[:slot])
        self.assertEqual(out[slot + L.ROM_EXE_SLOT_SIZE:], self.rom[slot + L.ROM_EXE_SLOT_SIZE:])

    def test_refused_inputs(self):
        exe = psx_exe.build_exe(b"\0" * 4, 0x80010000, 0x80010000)
        big = psx_exe.build_exe(bytes(L.ROM_EXE_SLOT_SIZE), 0x80010000, 0x80010000)
        cases = [
            ("not an EXE", self.rom, b"NOT AN EXE" + bytes(2038)),
            ("EXE larger than the slot", self.rom, big),
            ("short ROM", self.rom[:-1], exe),
        ]
        for name, rom, data in cases:
            with self.subTest(name):
                with self.assertRaises(guest_image.ImageError):
                    guest_image.embed(rom, data)


if __name__ == "__main__":
    unittest.main()
