"""Side files: extra entry points and BIOS layout for the generator.

One directive a line, '#' starts a comment:
    entry ADDR                  an entry point (run-time address)
    stub ADDR                   an entry emitted as an entry stub, untranslated
    alias OWNER ADDR...         jump-table targets inside the routine at OWNER
    kernel ROM_OFF RUN SIZE     BIOS: ROM stretch copied to RAM and run at RUN
    shell ROM_OFF RUN SIZE      BIOS: the same for the shell
    shell_entry PHYS            BIOS: physical address of the shell entry
    deliver_event_ret ADDR      BIOS: return address of event callbacks
    image_id TEXT               BIOS: image name of the backend record
    bundled 0|1                 BIOS: 1 for the default backend
A line as `nm` prints it ("80010000 T main") adds a text symbol as an entry;
other symbols are skipped.
"""

import re

from .errors import CodegenError
from .image import Window

_NM = re.compile(r"^([0-9A-Fa-f]{8}|[0-9A-Fa-f]{16})\s+([A-Za-z])\s+(\S+)$")
_NM_TEXT = "TtWw"


class SideFile:
    def __init__(self):
        self.entries = []
        self.stubs = []
        self.aliases = {}
        self.kernel = None
        self.shell = None
        self.shell_entry_phys = 0
        self.deliver_event_ret = 0
        self.image_id = None
        self.bundled = True

    def merge(self, other):
        self.entries += other.entries
        self.stubs += other.stubs
        for k, v in other.aliases.items():
            self.aliases.setdefault(k, []).extend(v)
        for name in ("kernel", "shell", "image_id"):
            if getattr(other, name) is not None:
                setattr(self, name, getattr(other, name))
        if other.shell_entry_phys:
            self.shell_entry_phys = other.shell_entry_phys
        if other.deliver_event_ret:
            self.deliver_event_ret = other.deliver_event_ret
        if not other.bundled:
            self.bundled = False


def _num(text, where):
    try:
        v = int(text, 0)
    except ValueError:
        raise CodegenError("%s: expected a number, got '%s'" % (where, text)) from None
    if not 0 <= v <= 0xFFFFFFFF:
        raise CodegenError("%s: %s is out of the 32-bit range" % (where, text))
    return v


def parse(text, label="side file"):
    side = SideFile()
    for n, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        where = "%s:%d" % (label, n)
        m = _NM.match(line)
        if m:
            if m.group(2) in _NM_TEXT:
                side.entries.append(int(m.group(1), 16) & 0xFFFFFFFF)
            continue
        words = line.split()
        cmd, args = words[0], words[1:]

        def need(count):
            if len(args) != count:
                raise CodegenError("%s: '%s' takes %d value(s)" % (where, cmd, count))

        if cmd == "entry":
            side.entries += [_num(a, where) for a in args]
            if not args:
                need(1)
        elif cmd == "stub":
            need(1)
            side.stubs.append(_num(args[0], where))
        elif cmd == "alias":
            if len(args) < 2:
                raise CodegenError("%s: 'alias' takes the owner and at least one target" % where)
            side.aliases.setdefault(_num(args[0], where), []).extend(_num(a, where) for a in args[1:])
        elif cmd in ("kernel", "shell"):
            need(3)
            rom_off, run, size = (_num(a, where) for a in args)
            setattr(side, cmd, Window(rom_off, run, size))
        elif cmd == "shell_entry":
            need(1)
            side.shell_entry_phys = _num(args[0], where)
        elif cmd == "deliver_event_ret":
            need(1)
            side.deliver_event_ret = _num(args[0], where)
        elif cmd == "image_id":
            need(1)
            side.image_id = args[0]
        elif cmd == "bundled":
            need(1)
            side.bundled = _num(args[0], where) != 0
        else:
            raise CodegenError("%s: unknown directive '%s'" % (where, cmd))
    return side


def load(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return parse(f.read(), path)
    except OSError as e:
        raise CodegenError("cannot read side file %s: %s" % (path, e.strerror)) from None
