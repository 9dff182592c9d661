#!/usr/bin/env python3
"""Makes a zip for the toolchain tests, keeping mode bits and symbolic links.

make_zip.py OUT [--tree DIR=PREFIX] [--file NAME=TEXT] [--link NAME=TARGET]
--tree adds every file, folder and link below DIR under PREFIX (may be
empty); --file and --link add single members with the names as given."""
import os
import stat
import sys
import zipfile


def add_link(z, name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(info, target)


def main(argv):
    out, rest = argv[1], argv[2:]
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for flag, value in zip(rest[0::2], rest[1::2]):
            name, _, arg = value.partition("=")
            if flag == "--file":
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = (stat.S_IFREG | 0o644) << 16
                z.writestr(info, arg)
            elif flag == "--link":
                add_link(z, name, arg)
            elif flag == "--tree":
                for top, dirs, files in os.walk(name):
                    for entry in sorted(dirs + files):
                        path = os.path.join(top, entry)
                        member = os.path.join(arg, os.path.relpath(path, name))
                        if os.path.islink(path):
                            add_link(z, member, os.readlink(path))
                        elif os.path.isdir(path):
                            info = zipfile.ZipInfo(member + "/")
                            info.create_system = 3
                            info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
                            z.writestr(info, "")
                        else:
                            info = zipfile.ZipInfo(member)
                            info.create_system = 3
                            info.external_attr = (os.stat(path).st_mode & 0xFFFF) << 16
                            with open(path, "rb") as f:
                                z.writestr(info, f.read())
            else:
                raise SystemExit(f"unknown flag {flag}")


if __name__ == "__main__":
    main(sys.argv)
