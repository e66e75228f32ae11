#!/usr/bin/env python3
"""Reference canonical JSON and fingerprints of MATH value forms (test only).

Reads JSON lines written by the engine's tests, each with "kind", "input",
"json" (the engine's canonical JSON text) and "fingerprint":
  kind "map":      input is a mapping value form that the engine read;
  kind "realmmap": input is {"layout_id", "mapping_fingerprint",
                   "realm_auto_limit", "extents": [[ls, le, ps, pe], ...]}
                   as handed to the engine, extents in any order.
Builds the canonical dictionary from the input by the rules of the value
forms, writes it with json.dumps(sort_keys, compact, ensure_ascii) and
hashes it with SHA-256. Exits 1 on any mismatch.
"""
import hashlib
import json
import sys

# Integers of more than 4,300 digits are read and printed whole.
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)


def text_or_repr(v):
    return v if isinstance(v, str) else repr(v)


def canonical_map(inp):
    params = inp["parameters"]
    names = list(params) if isinstance(params, str) else [text_or_repr(p) for p in params]
    side = inp["side"]
    side_is_expression = False
    if inp.get("side_is_expression"):
        text = text_or_repr(side)
        if text.strip().lower() in ("nl", "nr"):
            side = {"NL": 0, "nl": 0, "NR": 1, "nr": 1}[text]
        else:
            side = text.strip()
            side_is_expression = True
    else:
        side = int(side)
    return {
        "contract": "ORVDB_MATH_MAP_V015",
        "name": str(inp["name"]).strip(),
        "parameters": [n.strip() for n in names],
        "u": str(inp["u"]).strip(),
        "V": str(inp["V"]).strip(),
        "side": side,
        "side_is_expression": side_is_expression,
        "realm_span": int(inp.get("realm_span", 10**100)),
    }


def canonical_realmmap(inp):
    merged = []
    for ls, le, ps, pe in sorted(inp["extents"]):
        if merged and merged[-1][1] + 1 == ls and merged[-1][3] + 1 == ps:
            merged[-1][1], merged[-1][3] = le, pe
        else:
            merged.append([ls, le, ps, pe])
    return {
        "contract": "ORVDB_MATH_REALMMAP_V015",
        "layout_id": inp["layout_id"],
        "mapping_fingerprint": inp["mapping_fingerprint"],
        "realm_auto_limit": inp["realm_auto_limit"],
        "extents": [
            {"logical_start": a, "logical_end": b, "physical_start": c, "physical_end": d}
            for a, b, c, d in merged
        ],
    }


def main():
    bad = 0
    count = 0
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            case = json.loads(line)
            build = canonical_map if case["kind"] == "map" else canonical_realmmap
            text = json.dumps(build(case["input"]), sort_keys=True, separators=(",", ":"), ensure_ascii=True)
            digest = hashlib.sha256(text.encode("utf-8")).hexdigest()
            count += 1
            if text != case["json"] or digest != case["fingerprint"]:
                bad += 1
                if bad <= 5:
                    print("mismatch:", case["kind"], file=sys.stderr)
                    print("  engine:   ", case["json"], case["fingerprint"], file=sys.stderr)
                    print("  reference:", text, digest, file=sys.stderr)
    if count == 0:
        print("no cases", file=sys.stderr)
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
