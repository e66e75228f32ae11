#!/usr/bin/env python3
"""Reference trees for the math expression parser (test only).

Reads JSON lines {"text", "tree", "compiles"} written by the engine's test:
"tree" is the engine's tree printed fully parenthesised (null when its
parser refused the text), "compiles" whether compilation accepted it. Each
text is parsed with ast.parse(text, mode="eval") and printed the same way.
A text Python refuses must not compile; a text Python accepts must parse to
the same tree. Exits 1 on any mismatch.
"""
import ast
import json
import sys

# Integers of more than 4,300 digits are read and printed whole.
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)
import warnings

REFUSED = {"Lambda", "IfExp", "Await", "JoinedStr", "Set", "SetComp", "Dict", "DictComp", "List",
           "ListComp", "Tuple", "Yield", "Starred", "GeneratorExp", "Attribute", "Subscript"}
SYM = {"Add": "+", "Sub": "-", "Mult": "*", "MatMult": "@", "Div": "/", "Mod": "%", "Pow": "**",
       "LShift": "<<", "RShift": ">>", "BitOr": "|", "BitXor": "^", "BitAnd": "&", "FloorDiv": "//"}


def p(n):
    name = type(n).__name__
    if isinstance(n, ast.Expression):
        return p(n.body)
    if isinstance(n, ast.Constant):
        if isinstance(n.value, bool):
            return str(n.value)
        if isinstance(n.value, int):
            return str(n.value)
        return "Other"
    if isinstance(n, ast.Name):
        return n.id
    if isinstance(n, ast.BinOp):
        return f"({p(n.left)} {SYM[type(n.op).__name__]} {p(n.right)})"
    if isinstance(n, ast.UnaryOp):
        return f"{type(n.op).__name__}({p(n.operand)})"
    if isinstance(n, ast.BoolOp):
        return f"{type(n.op).__name__}(" + ", ".join(p(v) for v in n.values) + ")"
    if isinstance(n, ast.Compare):
        s = "Compare(" + p(n.left)
        for o, c in zip(n.ops, n.comparators):
            s += f" {type(o).__name__} {p(c)}"
        return s + ")"
    if isinstance(n, ast.Call):
        return "Call(" + ", ".join([p(n.func)] + [p(a) for a in n.args]) + f"; kw={len(n.keywords)})"
    if name == "YieldFrom":
        name = "Yield"
    if name in ("Set", "Dict", "SetComp", "DictComp"):
        return "Refused(Braces)"  # the engine's brace scan tells them apart by tokens only
    if name in REFUSED:
        return f"Refused({name})"
    return f"Unknown({name})"


def main(path):
    bad = 0
    count = 0
    accepted = 0
    warnings.simplefilter("ignore")
    with open(path, encoding="utf-8") as f:
        for line in f:
            case = json.loads(line)
            count += 1
            try:
                want = p(ast.parse(case["text"], mode="eval"))
            except (SyntaxError, ValueError, RecursionError, MemoryError):
                want = None
            if want is None:
                ok = not case["compiles"]
            else:
                accepted += 1
                ok = case["tree"] == want
            if not ok:
                bad += 1
                if bad <= 20:
                    print("MISMATCH", json.dumps(case), "python:", want, file=sys.stderr)
    print(f"{count} texts ({accepted} accepted by Python), {bad} mismatches", file=sys.stderr)
    return 1 if bad or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
