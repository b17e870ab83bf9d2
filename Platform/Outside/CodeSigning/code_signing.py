#!/usr/bin/env python3
"""Signed programs for tests: tiny PE files for `osslsigncode sign`, and signatures appended
to ELF programs the way this platform's programs carry them.

Usage:
  code_signing.py pe --out FILE [--section-size N] [--seed N] [--version A.B.C.D]
      A minimal 32-bit PE image with one code section of N bytes (default 4096) of
      deterministic filler and, with --version, a resource section holding a version resource;
      no cross compiler needed. Sign it with osslsigncode.
  code_signing.py sign-elf --in FILE --out FILE --certificate PEM --key PEM [--chain PEM]
                           [--digest sha256]
      Appends a DER CMS signed-data message, detached over every byte of the file, then the
      message's length (32-bit little-endian) and the magic "ORVSIG01". The program still
      runs: the loader never reads past its segments.
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile

ELF_MAGIC = b"ORVSIG01"
FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000


def align(value, boundary):
    return (value + boundary - 1) // boundary * boundary


def filler(size, seed):
    out = bytearray(random.Random(seed).randbytes(size))
    if size:
        out[0] = 0xC3  # the entry point returns at once
    return bytes(out)


def version_resource(version, rva):
    """A resource section holding one RT_VERSION resource (id 1, language 0x409) whose
    VS_VERSIONINFO carries the version as file and product version."""
    a, b, c, d = (int(n) for n in version.split("."))
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x00010000, (a << 16) | b, (c << 16) | d, (a << 16) | b, (c << 16) | d,
                        0x3F, 0, 0x40004, 1, 0, 0, 0)
    head = struct.pack("<HHH", 0, len(fixed), 0) + key
    head += bytes(-len(head) % 4)
    block = bytearray(head + fixed)
    struct.pack_into("<H", block, 0, len(block))

    def directory(entry_id, target):
        return struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1) + struct.pack("<II", entry_id, target)

    tree = directory(16, 0x80000000 | 0x18) + directory(1, 0x80000000 | 0x30) + directory(0x409, 0x48)
    tree += struct.pack("<IIII", rva + 0x58, len(block), 0, 0)
    return tree + bytes(block)


def make_pe(section_size, seed, version=None):
    raw_size = align(max(section_size, 1), FILE_ALIGNMENT)
    text_span = align(max(section_size, 1), SECTION_ALIGNMENT)
    rsrc_rva = SECTION_ALIGNMENT + text_span
    rsrc = version_resource(version, rsrc_rva) if version else b""
    rsrc_raw = align(len(rsrc), FILE_ALIGNMENT) if rsrc else 0
    sections = 2 if rsrc else 1
    image_size = rsrc_rva + (align(len(rsrc), SECTION_ALIGNMENT) if rsrc else 0)
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    coff = struct.pack("<HHIIIHH", 0x14C, sections, 0, 0, 0, 224, 0x0102)
    optional = struct.pack(
        "<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII",
        0x10B, 14, 0, raw_size, rsrc_raw, 0, SECTION_ALIGNMENT, SECTION_ALIGNMENT, 0, 0x400000,
        SECTION_ALIGNMENT, FILE_ALIGNMENT, 6, 0, 0, 0, 6, 0, 0, image_size, FILE_ALIGNMENT, 0, 3, 0x8140,
        0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    directories = bytearray(16 * 8)
    if rsrc:
        struct.pack_into("<II", directories, 2 * 8, rsrc_rva, len(rsrc))
    optional += bytes(directories)
    headers = bytes(dos) + b"PE\0\0" + coff + optional
    headers += struct.pack("<8sIIIIIIHHI", b".text", section_size, SECTION_ALIGNMENT, raw_size, FILE_ALIGNMENT,
                           0, 0, 0, 0, 0x60000020)
    if rsrc:
        headers += struct.pack("<8sIIIIIIHHI", b".rsrc", len(rsrc), rsrc_rva, rsrc_raw, FILE_ALIGNMENT + raw_size,
                               0, 0, 0, 0, 0x40000040)
    headers += bytes(FILE_ALIGNMENT - len(headers))
    body = filler(section_size, seed)
    return headers + body + bytes(raw_size - section_size) + rsrc + bytes(rsrc_raw - len(rsrc))


def sign_elf(data, certificate, key, chain=None, digest="sha256"):
    with tempfile.NamedTemporaryFile() as content:
        content.write(data)
        content.flush()
        command = ["openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", content.name,
                   "-signer", certificate, "-inkey", key, "-md", digest]
        if chain:
            command += ["-certfile", chain]
        message = subprocess.run(command, check=True, capture_output=True).stdout
    return data + message + struct.pack("<I", len(message)) + ELF_MAGIC


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    pe = commands.add_parser("pe")
    pe.add_argument("--out", required=True)
    pe.add_argument("--section-size", type=int, default=4096)
    pe.add_argument("--seed", type=int, default=7)
    pe.add_argument("--version", help="A.B.C.D: add a version resource with that file and product version")
    elf = commands.add_parser("sign-elf")
    elf.add_argument("--in", dest="input", required=True)
    elf.add_argument("--out", required=True)
    elf.add_argument("--certificate", required=True)
    elf.add_argument("--key", required=True)
    elf.add_argument("--chain")
    elf.add_argument("--digest", default="sha256")
    args = parser.parse_args(argv)
    if args.command == "pe":
        data = make_pe(args.section_size, args.seed, args.version)
    else:
        with open(args.input, "rb") as f:
            data = sign_elf(f.read(), args.certificate, args.key, args.chain, args.digest)
    with open(args.out, "wb") as f:
        f.write(data)
    if args.command == "sign-elf":
        os.chmod(args.out, 0o755)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
