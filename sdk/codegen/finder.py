"""Function discovery by recursive descent.

From the entry points (the image's own plus those of the side file) the
finder follows every control transfer: branch targets and fall-through paths
stay in the function, call targets (JAL, BLTZAL, BGEZAL) become entries of
their own, J targets stay in the function unless they are entries.  A second
pass cuts each function's body at every other entry, so that no two bodies
overlap except where two functions jump into shared code.
"""

from . import mips
from .errors import TranslateError


class Function:
    """One generated routine (or alias body with its alias entries)."""

    def __init__(self, entries, stub=False, alias_owner=None):
        self.entries = list(entries)     # canonical run addresses
        self.stub = stub
        self.alias_owner = alias_owner   # routine whose indexed jump reaches these entries
        self.range_override = None
        self.body = []                   # sorted instruction addresses (delay slots included)
        self.insns = {}                  # address -> mips.Insn
        self.heads = set()               # block heads
        self.conts = []                  # continuation points, sorted
        self.delay_slots = set()

    @property
    def entry(self):
        return self.entries[0]

    @property
    def is_alias(self):
        return self.alias_owner is not None

    def code_range(self):
        if self.range_override is not None:
            return self.range_override
        if not self.body:
            return self.entry, 0
        return self.body[0], self.body[-1] + 4 - self.body[0]


class Program:
    """What the finder hands the emitter."""

    def __init__(self, image):
        self.image = image
        self.functions = []              # sorted by entry
        self.entry_owner = {}            # entry address -> Function
        self.stubs = set()

    def function_at(self, address):
        return self.entry_owner.get(address)


def _successors(image, pc, insn):
    """Yield (kind, address) pairs: 'flow' stays in the function, 'call' is a
    new entry, 'jump' is a J target; out-of-image targets are left out."""
    k = insn.kind
    if k == mips.BRANCH:
        t = insn.branch_target(pc)
        yield ("call" if insn.is_link() else "flow"), t
        if not insn.is_always_taken():
            yield "flow", pc + 8
    elif k == mips.JUMP:
        t = insn.jump_target(pc)
        if insn.is_link():
            yield "call", t
            yield "flow", pc + 8
        else:
            yield "jump", t
    elif k == mips.JUMP_REG:
        # JALR links and returns; with rd = 0 it links nothing and is a jump.
        if insn.is_link() and insn.rd != 0:
            yield "flow", pc + 8
    elif k in (mips.BREAK, mips.RESERVED):
        return
    else:
        yield "flow", pc + 4


def _decode_checked(image, pc, cache):
    insn = cache.get(pc)
    if insn is None:
        if not image.contains(pc):
            raise TranslateError(pc, "execution runs outside the image")
        insn = mips.Insn(image.word(pc))
        cache[pc] = insn
    if insn.is_transfer():
        slot = pc + 4
        if not image.contains(slot):
            raise TranslateError(pc, "the delay slot lies outside the image")
        dinsn = cache.get(slot)
        if dinsn is None:
            dinsn = mips.Insn(image.word(slot))
            cache[slot] = dinsn
        if dinsn.is_transfer():
            raise TranslateError(slot, "control transfer in a delay slot")
    return insn


def _explore(image, work, seen, all_entries, stubs, cache, known=frozenset()):
    """Follow control flow from work, adding visited addresses to seen and
    call targets to all_entries; addresses in known are already done."""
    while work:
        pc = work.pop()
        if pc in seen or pc in known:
            continue
        seen.add(pc)
        insn = _decode_checked(image, pc, cache)
        if insn.is_transfer():
            seen.add(pc + 4)
        for kind, t in _successors(image, pc, insn):
            c = image.canonical(t) if (t & 3) == 0 else None
            if c is None:
                if kind == "flow" and (not insn.is_transfer() or (insn.kind == mips.BRANCH and t == pc + 8)):
                    raise TranslateError(pc, "execution runs past the end of the image")
                continue                      # a transfer out of the image
            if kind == "call":
                all_entries.add(c)
            if c not in stubs:
                work.append(c)


MAX_TABLE = 1024


def jump_table_targets(image, pc):
    """Targets of the indexed jump JR rX at pc when the code before it has
    the compiler's table form: a bound SLTIU rT, rI, n; LUI rZ, hi (ADDIU
    rZ, rZ, lo); ADDU rB, ...rZ...; LW rX, off(rB).  None when the form or
    the table does not check out."""
    jr = mips.Insn(image.word(pc))
    reg = jr.rs
    window = []
    a = pc - 4
    while len(window) < 24 and image.contains(a):
        insn = mips.Insn(image.word(a))
        if insn.is_transfer() and a != pc - 4:
            # A branch ends the window unless it is the bound check's.
            if insn.kind != mips.BRANCH:
                break
        window.append((a, insn))
        a -= 4
    load = next((i for _, i in window if i.kind == mips.LOAD and i.name == "lw" and i.rt == reg), None)
    if load is None:
        return None
    idx = [n for n, (_, i) in enumerate(window) if i is load][0]
    before = window[idx + 1:]
    regs = {load.rs}
    add = next((i for _, i in before if i.kind == mips.ALU and i.name == "addu" and i.rd == load.rs), None)
    if add is not None:
        regs |= {add.rs, add.rt}
    hi = lo = None
    for n, (_, i) in enumerate(before):
        if i.kind == mips.ALU and i.name == "lui" and i.rt in regs:
            hi = i.imm << 16
            lo = next((j.simm for _, j in before[:n] if j.kind == mips.ALU and j.name == "addiu"
                       and j.rt == i.rt and j.rs == i.rt), 0)
            break
    bound = next((i.imm for _, i in before if i.kind == mips.ALU and i.name == "sltiu"), None)
    if hi is None or not bound or bound > MAX_TABLE:
        return None
    base = (hi + lo + load.simm) & 0xFFFFFFFF
    targets = []
    for n in range(bound):
        entry = base + 4 * n
        if not image.contains(entry):
            return None
        t = image.word(entry)
        if not image.contains(t):
            return None
        targets.append(image.canonical(t))
    return targets


def whole_image_candidates(image):
    """Likely routine starts the calls do not reach: a stack-frame set-up
    (ADDIU sp, sp, -n) right after a JR ra and its delay slot."""
    out = []
    for region in image.regions:
        words = region.size // 4
        for n in range(2, words):
            w = int.from_bytes(region.data[4 * n:4 * n + 4], "little")
            if (w & 0xFFFF8000) == 0x27BD8000 and \
                    int.from_bytes(region.data[4 * n - 8:4 * n - 4], "little") == 0x03E00008:
                out.append(region.run_base + 4 * n)
    return out


def find_program(image, entries, aliases=None, stubs=None, candidates=None):
    """entries: canonical run addresses; aliases: {owner: [alias targets]};
    stubs: entries to emit as entry stubs without translating them;
    candidates: guessed entries, kept only when their code translates."""
    aliases = dict(aliases or {})
    stubs = set(stubs or ())
    cache = {}

    def canon(a):
        c = image.canonical(a)
        if c is None:
            raise TranslateError(a, "entry point outside the image")
        if c & 3:
            raise TranslateError(a, "entry point not word-aligned")
        return c

    roots = set()
    for e in entries:
        roots.add(canon(e))
    alias_of = {}
    groups = {}
    for owner, targets in aliases.items():
        o = canon(owner)
        group = sorted(set(canon(t) for t in targets) - {o})
        groups[o] = group
        roots.add(o)
        for t in group:
            if t in alias_of:
                raise TranslateError(t, "alias entry of two routines")
            alias_of[t] = o
            roots.add(t)
    stubs = set(canon(s) for s in stubs)
    for o in groups:
        if o in stubs:
            raise TranslateError(o, "an alias owner cannot be an entry stub")
    roots |= stubs

    # Pass 1: every entry reachable from the roots.
    all_entries = set(roots)
    seen = set()
    _explore(image, [r for r in sorted(roots) if r not in stubs], seen, all_entries, stubs, cache)
    # Targets of indexed jumps become entries of their own when their code
    # translates; new code may hold further tables.
    dropped = []
    done_jr = set()
    while True:
        found = []
        for pc in sorted(seen):
            insn = cache.get(pc)
            if insn is None or pc in done_jr or insn.kind != mips.JUMP_REG or insn.rs == 31 or insn.is_link():
                continue
            done_jr.add(pc)
            found += [t for t in (jump_table_targets(image, pc) or ()) if t not in all_entries]
        if not found:
            break
        for t in sorted(set(found)):
            new_seen, new_entries = set(), {t}
            try:
                _explore(image, [t], new_seen, new_entries, stubs, cache, known=seen - {t})
            except TranslateError as e:
                dropped.append((t, e))
                continue
            seen |= new_seen
            all_entries |= new_entries
    # Guessed entries (whole-image discovery) join only when all the code
    # they reach translates; a guess that fails is dropped, not refused.
    for cand in sorted(set(candidates or ())):
        c = image.canonical(cand)
        if c is None or c & 3 or c in seen or c in all_entries:
            continue
        new_seen, new_entries = set(), {c}
        try:
            _explore(image, [c], new_seen, new_entries, stubs, cache, known=seen)
        except TranslateError as e:
            dropped.append((c, e))
            continue
        seen |= new_seen
        all_entries |= new_entries

    prog = Program(image)
    prog.stubs = stubs
    prog.dropped = dropped
    bodies_done = set()
    for e in sorted(all_entries):
        if e in alias_of:
            o = alias_of[e]
            if o in bodies_done:
                continue
            bodies_done.add(o)
            fn = Function(groups[o], alias_owner=o)
        else:
            fn = Function([e], stub=e in stubs)
        if not fn.stub:
            _build_body(image, fn, all_entries, cache)
        prog.functions.append(fn)
        for x in fn.entries:
            prog.entry_owner[x] = fn
    prog.functions.sort(key=lambda f: f.entry)
    # An alias body and the routine it belongs to share one code range.
    for fn in prog.functions:
        if fn.is_alias:
            owner = prog.entry_owner[fn.alias_owner]
            lo = min(fn.body[0], owner.body[0] if owner.body else fn.body[0])
            hi = max(fn.body[-1], owner.body[-1] if owner.body else fn.body[-1]) + 4
            fn.range_override = owner.range_override = (lo, hi - lo)
    return prog


def _build_body(image, fn, all_entries, cache):
    own = set(fn.entries)
    body = set()
    heads = set(fn.entries)
    work = list(fn.entries)
    while work:
        pc = work.pop()
        if pc in body:
            continue
        insn = _decode_checked(image, pc, cache)
        body.add(pc)
        fn.insns[pc] = insn
        if insn.is_transfer():
            slot = pc + 4
            body.add(slot)
            fn.insns[slot] = cache[slot]
            fn.delay_slots.add(slot)
        for kind, t in _successors(image, pc, insn):
            c = image.canonical(t) if (t & 3) == 0 else None
            if c is None or kind == "call":
                continue
            if c in all_entries and c not in own:
                continue                      # leaves into another entry
            if insn.is_transfer():
                heads.add(c)
            work.append(c)
    for d in fn.delay_slots:
        if d in heads:
            raise TranslateError(d, "a branch target or entry lies in a delay slot")
    fn.body = sorted(body)
    fn.heads = heads
    fn.conts = sorted(heads - own)
