#!/usr/bin/env python3
"""Code generator entry point: MIPS R3000A code of a PS-X EXE, a BIOS ROM
image or a disc image into C of the generated form.  See codegen/cli.py."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from codegen.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
