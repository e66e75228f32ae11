"""Checks Base64 both ways against Python's base64 module (strict decoding).

Input file: lines "hex-of-bytes<TAB>our-encoding". Exit 0 when Python's
encoding equals ours and Python decodes ours back to the bytes.
"""
import base64
import binascii
import sys

bad = 0
with open(sys.argv[1]) as f:
    for n, line in enumerate(f, 1):
        hexed, ours = line.rstrip("\n").split("\t")
        raw = bytes.fromhex(hexed)
        if base64.b64encode(raw).decode() != ours:
            print(f"line {n}: encode differs", file=sys.stderr)
            bad += 1
        try:
            if base64.b64decode(ours, validate=True) != raw:
                print(f"line {n}: decode differs", file=sys.stderr)
                bad += 1
        except binascii.Error as e:
            print(f"line {n}: python refuses ours: {e}", file=sys.stderr)
            bad += 1
sys.exit(1 if bad else 0)
