"""From an input image to the generated C files."""

import os
import re

from . import dispatch, finder
from .emit import UnitSet
from .image import BiosImage, ExeImage, ROM_KSEG1
from .sidefile import SideFile

BIOS_RESET = ROM_KSEG1


def translate_exe(image, side=None, whole_image=False):
    side = side or SideFile()
    entries = [image.entry_pc] + list(side.entries)
    candidates = finder.whole_image_candidates(image) if whole_image else None
    return finder.find_program(image, entries, side.aliases, side.stubs, candidates)


def translate_bios(image, side):
    if side.aliases:
        raise finder.TranslateError(min(side.aliases), "alias entries are a game-unit form")
    entries = [BIOS_RESET] + list(side.entries)
    return finder.find_program(image, entries, None, side.stubs)


def build_exe_files(data, side, stem, units, dispatch_name, gen_marker=None, label="EXE", whole_image=False,
                    **split):
    """{file name: C text} of the game units and the game dispatch unit.
    units: their number, or None (0) to let the size of the C decide.
    split: max_function_lines, part_lines, inner_slack and unit_bytes of the
    emitter."""
    image = ExeImage(data, label)
    program = translate_exe(image, side, whole_image)
    unit_set = UnitSet(program, source_label=os.path.basename(label), **split)
    files = {}
    for n, text in enumerate(unit_set.units(units)):
        files["%s_unit_%02d.c" % (stem, n)] = text
    marker = gen_marker or ("generated/" + dispatch_name)
    files[dispatch_name] = dispatch.game_dispatch_unit(unit_set, marker, os.path.basename(label))
    return files, program


def build_bios_files(data, side, prefix, units, label="BIOS", **split):
    image = BiosImage(data, side.kernel, side.shell, label)
    program = translate_bios(image, side)
    unit_set = UnitSet(program, prefix=prefix, source_label=os.path.basename(label), **split)
    files = {}
    for n, text in enumerate(unit_set.units(units)):
        files["%s_unit_%02d.c" % (prefix, n)] = text
    files["%s_dispatch.c" % prefix] = dispatch.bios_dispatch_unit(unit_set, side)
    return files, program


UNIT_NAME = re.compile(r"^(.*)_unit_[0-9]+\.c$")


def write_files(out_dir, files):
    """Write each file; an unchanged file keeps its contents and only has its
    time stamp renewed, so the build sees it as made.  Units of the same stem
    left from an earlier run with more units are removed, so a build that
    takes every unit of the folder never links two translations."""
    os.makedirs(out_dir, exist_ok=True)
    stems = set(m.group(1) for m in map(UNIT_NAME.match, files) if m)
    for name in os.listdir(out_dir):
        m = UNIT_NAME.match(name)
        if m and m.group(1) in stems and name not in files:
            os.remove(os.path.join(out_dir, name))
    for name, text in sorted(files.items()):
        path = os.path.join(out_dir, name)
        try:
            with open(path, "r", encoding="utf-8") as f:
                if f.read() == text:
                    os.utime(path)
                    continue
        except OSError:
            pass
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)
