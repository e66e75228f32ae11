"""Checks Base64 texts with white space inserted against Python's base64.

Input file: lines "hex-of-bytes<TAB>hex-of-text". Exit 0 when Python decodes
every text (white space dropped) to the bytes.
"""
import base64
import sys

bad = 0
with open(sys.argv[1]) as f:
    for n, line in enumerate(f, 1):
        raw_hex, text_hex = line.rstrip("\n").split("\t")
        if base64.b64decode(bytes.fromhex(text_hex)) != bytes.fromhex(raw_hex):
            print(f"line {n}: decode differs", file=sys.stderr)
            bad += 1
sys.exit(1 if bad else 0)
