"""Input images, side files and the code the generator refuses: every
refusal names the address, and nothing is emitted for it."""

import struct
import unittest

from gen_support import A, bios_files, game_files, side
from codegen import generator, image, sidefile
from codegen.errors import CodegenError, TranslateError


class RefusalTest(unittest.TestCase):
    CASES = [
        ("control transfer in a delay slot", [A.jr("ra"), A.j(0x80010000)], "", 0x80010004,
         "control transfer in a delay slot"),
        ("branch into a delay slot", [A.beq("a0", "zero", 2), A.NOP, A.jr("ra"), A.NOP], "", 0x8001000C,
         "delay slot"),
        ("entry outside the image", [A.jr("ra"), A.NOP], "entry 0x80100000", 0x80100000, "outside the image"),
        ("entry not word-aligned", [A.jr("ra"), A.NOP], "entry 0x80010002", 0x80010002, "word-aligned"),
        ("alias owner left untranslated", [A.jr("t0"), A.NOP, A.jr("ra"), A.NOP],
         "alias 0x80010000 0x80010008\nstub 0x80010000", 0x80010000, "alias owner"),
        ("alias entry of two routines", [A.jr("t0"), A.NOP, A.jr("t1"), A.NOP, A.jr("ra"), A.NOP],
         "alias 0x80010000 0x80010010\nalias 0x80010008 0x80010010", 0x80010010, "two routines"),
    ]

    def test_untranslatable_code_is_refused_with_its_address(self):
        for name, words, side_text, address, reason in self.CASES:
            with self.subTest(name):
                with self.assertRaises(TranslateError) as cm:
                    game_files(words, side_text)
                self.assertEqual(cm.exception.address, address)
                self.assertIn(reason, str(cm.exception))
                self.assertIn("0x%08X" % address, str(cm.exception))

    def test_code_running_off_the_end_of_the_image_is_refused(self):
        # The text is exactly 2,048 bytes; the last word flows on past it.
        words = [A.NOP] * 512
        with self.assertRaises(TranslateError) as cm:
            game_files(words)
        self.assertEqual(cm.exception.address, 0x800107FC)

    def test_alias_entries_are_refused_in_bios_units(self):
        with self.assertRaises(TranslateError):
            bios_files({0: [A.jr("ra"), A.NOP]}, "alias 0xBFC00000 0xBFC00008")

    def test_transfers_out_of_the_image_are_kept(self):
        files, _ = game_files([A.j(0x800000A0), A.NOP])
        self.assertIn("ctx->pc = 0x800000A0u;", "".join(files.values()))


class WholeImageTest(unittest.TestCase):
    # 0: jr ra / nop; 8: a routine only a pointer reaches; 0x18: jr ra / nop;
    # 0x20: a "prologue" whose code jumps in a delay slot.
    WORDS = [A.jr("ra"), A.NOP,
             A.addiu("sp", "sp", -8), A.addiu("sp", "sp", 8), A.jr("ra"), A.NOP,
             A.jr("ra"), A.NOP,
             A.addiu("sp", "sp", -16), A.jr("ra"), A.j(0)]

    def translate(self, whole):
        exe = image.ExeImage(A.make_exe(self.WORDS))
        return generator.translate_exe(exe, None, whole_image=whole)

    def test_frame_set_ups_after_a_return_become_entries_when_they_translate(self):
        prog = self.translate(True)
        self.assertIn(0x80010008, prog.entry_owner)
        self.assertNotIn(0x80010020, prog.entry_owner)
        self.assertEqual([a for a, _ in prog.dropped], [0x80010020])

    def test_reachable_discovery_takes_no_guesses(self):
        self.assertEqual(sorted(self.translate(False).entry_owner), [0x80010000])


class JumpTableTest(unittest.TestCase):
    @staticmethod
    def program(table):
        # 0: sltiu v0,a0,2; 4: beq v0,zero,+7 (-> 0x24); 8: lui v1,0x8001; C: sll a0,a0,2;
        # 10: addiu v1,v1,0x40; 14: addu v1,v1,a0; 18: lw v0,0(v1); 1C: jr v0; 20: nop;
        # 24: jr ra; 28: nop; 2C: case 0; 34: case 1; 40: table
        words = [A.sltiu("v0", "a0", 2), A.beq("v0", "zero", 7), A.lui("v1", 0x8001), A.sll("a0", "a0", 2),
                 A.addiu("v1", "v1", 0x40), A.addu("v1", "v1", "a0"), A.lw("v0", 0, "v1"), A.jr("v0"), A.NOP,
                 A.jr("ra"), A.NOP, A.jr("ra"), A.addiu("v0", "zero", 1), A.jr("ra"), A.addiu("v0", "zero", 2),
                 A.NOP]
        return image.ExeImage(A.make_exe(words + table))

    def test_indexed_jump_targets_become_entries(self):
        prog = generator.translate_exe(self.program([0x8001002C, 0x80010034]))
        self.assertEqual(sorted(prog.entry_owner), [0x80010000, 0x8001002C, 0x80010034])

    def test_a_table_that_does_not_check_out_adds_nothing(self):
        prog = generator.translate_exe(self.program([0x8001002C, 0x90000000]))
        self.assertEqual(sorted(prog.entry_owner), [0x80010000])


class ImageTest(unittest.TestCase):
    def test_exe_header_faults_are_refused(self):
        good = A.make_exe([A.jr("ra"), A.NOP])
        bad_size = bytearray(good)
        struct.pack_into("<I", bad_size, 0x1C, 0x10000)
        outside = bytearray(good)
        struct.pack_into("<I", outside, 0x18, 0x801FFC00)
        for name, data, text in (("short", good[:100], "2,048-byte"), ("magic", b"X" * 4096, "PS-X EXE"),
                                 ("size past the file", bytes(bad_size), "past the end"),
                                 ("text leaves RAM", bytes(outside), "2 MiB RAM")):
            with self.subTest(name):
                with self.assertRaises(CodegenError) as cm:
                    image.ExeImage(data)
                self.assertIn(text, str(cm.exception))

    def test_bios_image_must_be_512_kib(self):
        with self.assertRaises(CodegenError):
            image.BiosImage(b"\0" * 1000)

    def test_bios_windows_map_both_addresses_to_one_key(self):
        sf = sidefile.parse("kernel 0x1E4D4 0x80000500 0x46A0\nshell 0xA500 0x80030000 0x13D44")
        bios = image.BiosImage(bytes(512 * 1024), sf.kernel, sf.shell)
        for address, key in ((0x80000540, 0x540), (0x00000540, 0x540), (0xA0000540, 0x540), (0xBFC1E514, 0x540),
                             (0xBFC0A564, 0x1FC0A564), (0x80030064, 0x1FC0A564), (0xBFC00100, 0x1FC00100)):
            with self.subTest(hex(address)):
                self.assertEqual(bios.name_address(address), key)
        self.assertEqual(bios.image_address(0x80000540), 0xBFC1E514)
        self.assertIsNone(bios.region_of(0x80100000))

    def test_image_description_of_the_bios(self):
        rom = bytearray(512 * 1024)
        rom[0:8] = b"\x01\x00\x00\x00\x02\x00\x00\x00"
        bios = image.BiosImage(bytes(rom))
        self.assertEqual(bios.word_sum(), 3)
        self.assertEqual(len(bios.sha256()), 64)

    def test_game_text_window_covers_whole_8k_pages(self):
        exe = image.ExeImage(A.make_exe([0] * 0x900, base=0x80011000))
        self.assertEqual(exe.text_pages(), (0x10000, 0x4000))


class SideFileTest(unittest.TestCase):
    def test_directives_and_nm_lines(self):
        sf = side("""# comment
entry 0x80010000 0x80010010
80010020 T main
80010040 t local_label
80010060 D data_symbol
stub 0x80012000
alias 0x80010100 0x80010120 0x80010140
kernel 0x1E4D4 0x80000500 0x46A0
shell_entry 0x30000
deliver_event_ret 0x80001000
image_id TESTBIOS
bundled 0
""")
        self.assertEqual(sf.entries, [0x80010000, 0x80010010, 0x80010020, 0x80010040])
        self.assertEqual(sf.stubs, [0x80012000])
        self.assertEqual(sf.aliases, {0x80010100: [0x80010120, 0x80010140]})
        self.assertEqual((sf.kernel.rom_off, sf.kernel.run_base, sf.kernel.size), (0x1E4D4, 0x80000500, 0x46A0))
        self.assertEqual((sf.shell_entry_phys, sf.deliver_event_ret, sf.image_id, sf.bundled),
                         (0x30000, 0x80001000, "TESTBIOS", False))

    def test_bad_lines_name_file_and_line(self):
        for text, msg in (("frobnicate 1", "unknown directive"), ("entry zz", "expected a number"),
                          ("stub", "takes 1"), ("entry 0x100000000", "32-bit")):
            with self.subTest(text):
                with self.assertRaises(CodegenError) as cm:
                    sidefile.parse("\n" + text, "seeds.txt")
                self.assertIn("seeds.txt:2", str(cm.exception))
                self.assertIn(msg, str(cm.exception))


if __name__ == "__main__":
    unittest.main()
