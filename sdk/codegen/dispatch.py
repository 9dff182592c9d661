"""C emission of the dispatch units: the game dispatch unit (dispatch table,
code ranges, lookups, code-generation forwarders and kCodegenConfig) and the
BIOS dispatch unit (dispatch table, kernel bodies and the backend record).
Both define their tables and parameters and include the runtime's unit body.
"""

from .emit import HEADER_INCLUDE, hx

# The game's generator texts, in the order the code-generation host reads
# them; entry 7 (the generation marker) is filled in per disc.
CODEGEN_TEXTS = [
    "VarothOrvane",
    "VAROTHORVANERECOMP_PROJECT_ROOT",
    "VAROTHORVANERECOMP_BUILD_DIR",
    "VAROTHORVANERECOMP_FORCE_SETUP",
    "tarvel/tarvel_cli.py",
    "game.toml",
    "game.toml",
    None,
    "build-release",
    "psx-runtime",
    "Varoth_Orvane_Recompiled",
    "",
    "Uses your legal disc with the local tarvel SDK to generate BIOS + game C, then quits and rebuilds via "
    "a helper. Afterward, this setup exe forwards to build-release/ (bios, mods, settings).",
    "Uses your legal disc with the local tarvel SDK to generate BIOS + game C. Rebuild into build-release/, "
    "then relaunch this setup exe (it forwards to the product build).",
]


def c_string(text):
    out = []
    for ch in text:
        o = ord(ch)
        if ch in "\\\"":
            out.append("\\" + ch)
        elif 0x20 <= o < 0x7F:
            out.append(ch)
        else:
            for b in ch.encode("utf-8"):
                out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def game_rows(units):
    """(rows, ranges) of the game dispatch table, sorted as the search needs."""
    image = units.image
    namer = units.namer
    ranges = []
    range_of = {}
    rows = {}
    entry_fns = sorted((e, f) for f in units.program.functions if not f.stub for e in f.entries)
    for e, f in entry_fns:
        range_of[e] = len(ranges)
        ranges.append(f.code_range())
    for f in units.program.functions:
        if f.stub:
            continue      # entry stubs are reached through their callers only
        for e in f.entries:
            key = image.name_address(e)
            rows[key] = (key, 0, range_of[e], 1, namer.func(e))
    for key, (f, c) in units.cont_owner.items():
        # A continuation of an alias body is reached through its first alias entry.
        rows[key] = (key, key, range_of[f.entries[0]], 1, namer.func(f.entries[0]))
    ordered = sorted(rows.values(), key=lambda r: r[0] & 0x1FFFFFFF)
    return ordered, ranges


def game_dispatch_unit(units, gen_marker, source_label=""):
    image = units.image
    rows, ranges = game_rows(units)
    if not rows:
        raise ValueError("no functions to dispatch")
    lo, span = image.text_pages()
    texts = list(CODEGEN_TEXTS)
    texts[7] = gen_marker
    out = []
    out.append("/* Generated game dispatch unit%s: dispatch table, code ranges, lookups\n"
               " * and the code-generation forwarders.  Written by the code generator at\n"
               " * build time; do not edit. */" % ((" for " + source_label) if source_label else ""))
    out.append(HEADER_INCLUDE)
    out.append("")
    for name in sorted(set(r[4] for r in rows)):
        out.append("void %s(CPUState *ctx);" % name)
    out.append("")
    out.append("static const PsxGameCodeRange k_psx_game_code_ranges[] = {")
    if not ranges:
        ranges = [(0, 0)]
    for start, length in ranges:
        out.append("    {%s, %s}," % (hx(start), hx(length)))
    out.append("};")
    out.append("")
    out.append("static const PsxGameDispatchRow k_psx_game_dispatch[] = {")
    for key, resume, first, count, fn in rows:
        out.append("    {%s, %s, %du, %du, %s}," % (hx(key), hx(resume), first, count, fn))
    out.append("};")
    out.append("")
    out.append("#define PSX_GAME_TEXT_PAGE_LO %s" % hx(lo))
    out.append("#define PSX_GAME_TEXT_PAGE_SPAN %s" % hx(span))
    out.append('#include "psx-runtime/core/dispatch_game_unit.h"')
    out.append("")
    out.append("/* Generator texts of this game, read by the code-generation host. */")
    out.append("static const char *const kCodegenConfig[14] = {")
    for t in texts:
        out.append("    %s," % ("NULL" if t is None else c_string(t)))
    out.append("};")
    out.append("")
    out.append("struct RecompLauncherCConfig;")
    out.append("uint8_t tarvel_codegen_host_apply(struct RecompLauncherCConfig *config, const char *const *texts);")
    out.append("void tarvel_codegen_host_relaunch_or_exit(const char *disc_path);")
    out.append("void tarvel_codegen_host_forward_if_built(const char *const *texts, uint32_t argc, char **argv);")
    out.append("uint8_t psx_game_codegen_setup_apply(struct RecompLauncherCConfig *config);")
    out.append("void psx_game_codegen_relaunch_or_exit(const char *disc_path);")
    out.append("void psx_game_codegen_forward_if_built(uint32_t argc, char **argv);")
    out.append("")
    out.append("uint8_t psx_game_codegen_setup_apply(struct RecompLauncherCConfig *config)\n{\n"
               "    return tarvel_codegen_host_apply(config, kCodegenConfig);\n}\n")
    out.append("void psx_game_codegen_relaunch_or_exit(const char *disc_path)\n{\n"
               "    tarvel_codegen_host_relaunch_or_exit(disc_path);\n}\n")
    out.append("void psx_game_codegen_forward_if_built(uint32_t argc, char **argv)\n{\n"
               "    tarvel_codegen_host_forward_if_built(kCodegenConfig, argc, argv);\n}")
    return "\n".join(out) + "\n"


def bios_rows(units):
    image = units.image
    namer = units.namer
    rows = {}
    bodies = {}
    kr = image.kernel_region

    def is_kernel(key):
        return kr is not None and kr.run_base & 0x1FFFFF <= key < (kr.run_base & 0x1FFFFF) + kr.size

    def body_of(f):
        if f.stub:
            k = image.name_address(f.entry)
            return k, k
        start, length = f.code_range()
        s = image.name_address(start)
        return s, s + length

    for f in units.program.functions:
        key = image.name_address(f.entry)
        rows[key] = (key, namer.func(f.entry))
        if is_kernel(key):
            bodies[key] = body_of(f)
    for key, (f, c) in units.cont_owner.items():
        rows[key] = (key, namer.cont(f.entry, c))
        if is_kernel(key):
            bodies[key] = body_of(f)
    return sorted(rows.values()), sorted((k,) + v for k, v in bodies.items())


def bios_dispatch_unit(units, side):
    """side: the BIOS side-file settings (image id, bundled flag, shell
    entry, event-return address)."""
    image = units.image
    rows, bodies = bios_rows(units)
    if not rows:
        raise ValueError("no functions to dispatch")
    kernel, shell = image.kernel, image.shell
    out = []
    out.append("/* Generated BIOS dispatch unit (%s): dispatch table, kernel bodies and\n"
               " * the backend record.  Written by the code generator at build time; do\n"
               " * not edit. */" % units.prefix)
    out.append(HEADER_INCLUDE)
    out.append("")
    for _, name in rows:
        out.append("void %s(CPUState *ctx);" % name)
    out.append("")
    out.append("static const PsxBiosDispatchRow dispatch_table[] = {")
    for key, name in rows:
        out.append("    {%s, 0u, %s}," % (hx(key), name))
    out.append("};")
    out.append("")
    if bodies:
        out.append("static const PsxBiosKernelBody kernel_bodies[] = {")
        for entry, lo, hi in bodies:
            out.append("    {%s, %s, %s}," % (hx(entry), hx(lo), hx(hi)))
        out.append("};")
    else:
        out.append("#define PSX_BIOS_NO_KERNEL_BODIES 1")
    out.append("")
    has_k = kernel is not None and kernel.size > 0
    has_s = shell is not None and shell.size > 0
    defs = [
        ("PSX_BIOS_PREFIX", units.prefix + "_"),
        ("PSX_BIOS_KERNEL_RAM_LO", hx(kernel.ram_lo if has_k else 0)),
        ("PSX_BIOS_KERNEL_RAM_HI", hx(kernel.ram_lo + kernel.size if has_k else 0)),
        ("PSX_BIOS_KERNEL_ROM_OFF", hx(kernel.rom_off if has_k else 0)),
        ("PSX_BIOS_SHELL_RAM_LO", hx(shell.ram_lo if has_s else 0)),
        ("PSX_BIOS_SHELL_SIZE", hx(shell.size if has_s else 0)),
        ("PSX_BIOS_SHELL_ROM_OFF", hx(shell.rom_off if has_s else 0)),
        ("PSX_BIOS_SHELL_ENTRY_PHYS", hx(side.shell_entry_phys)),
        ("PSX_BIOS_DELIVER_EVENT_RET", hx(side.deliver_event_ret)),
        ("PSX_BIOS_IMAGE_SIZE", hx(len(image.data))),
        ("PSX_BIOS_IMAGE_CRC32", hx(image.crc32())),
        ("PSX_BIOS_IMAGE_WORDSUM", hx(image.word_sum())),
        ("PSX_BIOS_IMAGE_SHA256", c_string(image.sha256())),
        ("PSX_BIOS_IMAGE_ID", c_string(side.image_id or units.prefix.upper())),
        ("PSX_BIOS_BUNDLED", "%du" % (1 if side.bundled else 0)),
    ]
    for name, value in defs:
        out.append("#define %s %s" % (name, value))
    out.append('#include "psx-runtime/core/dispatch_bios_unit.h"')
    return "\n".join(out) + "\n"
