#!/usr/bin/env python3
"""Reference evaluator for the math expression fast form (test only).

Reads JSON lines {"text", "params", "values", "bits", "got"} written by the
engine's test, evaluates each text by the evaluation rules of the engine
(64-bit path unchecked, big path held to the bit limit, no value for
booleans in arithmetic, zero divisors, negative exponents and results over
the limit) with Python's exact integers, and compares with "got": "none",
"I64 <v>", "Big <v>" or "Bool True|False". Exits 1 on any mismatch.
"""
import ast
import json
import math
import sys

# Results may be big integers of more than 4,300 digits; print them whole.
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
EXP_LIMIT = 2**32


class NoValue(Exception):
    pass


def fits(v):
    return I64_MIN <= v <= I64_MAX


def estimate(base, exp):
    a = abs(base)
    bits = a.bit_length()
    shift = max(bits - 53, 0)
    m = a >> shift
    if shift and a & ((1 << shift) - 1):
        m += 1
    l = (bits - 1) + math.log2(m) - (m.bit_length() - 1)
    try:
        e = float(exp)
    except OverflowError:
        e = math.inf
    x = l * e
    if not math.isfinite(x):
        return None
    return math.floor(x) + 1


def big_pow(base, exp, bits):
    if exp < 0:
        raise NoValue
    if exp == 0:
        return 1
    if base in (0, 1):
        return base
    if base == -1:
        return -1 if exp & 1 else 1
    est = estimate(base, exp)
    if est is None or est > bits:
        raise NoValue
    if exp >= EXP_LIMIT:
        raise NoValue
    return base**exp


def binop(kind, a, b, bits):
    if isinstance(a, bool) or isinstance(b, bool):
        raise NoValue
    x, y = a, b
    if fits(x) and fits(y):
        if kind in ("Add", "Sub", "Mult"):
            r = x + y if kind == "Add" else x - y if kind == "Sub" else x * y
            if fits(r):
                return r
        elif kind in ("Mod", "FloorDiv"):
            if y == 0:
                raise NoValue
            if not (x == I64_MIN and y == -1):
                return x % y if kind == "Mod" else x // y
        elif kind == "Pow":
            if y < 0:
                raise NoValue
            if y < EXP_LIMIT:
                if abs(x) <= 1 or y < 64:
                    r = x**y
                    if fits(r):
                        return r
        else:
            raise NoValue
    if kind in ("Add", "Sub"):
        if max(x.bit_length(), y.bit_length()) + 1 > bits:
            raise NoValue
        r = x + y if kind == "Add" else x - y
    elif kind == "Mult":
        if x.bit_length() + y.bit_length() > bits:
            raise NoValue
        r = x * y
    elif kind in ("Mod", "FloorDiv"):
        if y == 0:
            raise NoValue
        r = x % y if kind == "Mod" else x // y
    elif kind == "Pow":
        r = big_pow(x, y, bits)
    else:
        raise NoValue
    if r.bit_length() > bits:
        raise NoValue
    return r


def num(v):
    return int(v) if isinstance(v, bool) else v


def isqrt64(v):
    if v < 0:
        raise NoValue
    return math.isqrt(v)


class Evaluator:
    def __init__(self, params, values, bits):
        self.params, self.values, self.bits = params, values, bits

    def ev(self, n):
        bits = self.bits
        if isinstance(n, ast.Expression):
            return self.ev(n.body)
        if isinstance(n, ast.Constant):
            v = n.value
            if isinstance(v, bool):
                return v
            if isinstance(v, int):
                if not fits(v) and v.bit_length() > bits:
                    raise NoValue
                return v
            raise NoValue
        if isinstance(n, ast.Name):
            if n.id not in self.params:
                raise NoValue
            i = self.params.index(n.id)
            if i >= len(self.values):
                raise NoValue
            return self.values[i]
        if isinstance(n, ast.BinOp):
            kind = type(n.op).__name__
            if kind not in ("Add", "Sub", "Mult", "Mod", "Pow", "FloorDiv"):
                raise NoValue
            a = self.ev(n.left)
            b = self.ev(n.right)
            return binop(kind, a, b, bits)
        if isinstance(n, ast.UnaryOp):
            if isinstance(n.op, ast.Invert):
                raise NoValue
            v = self.ev(n.operand)
            if isinstance(n.op, ast.UAdd):
                return num(v)
            if isinstance(n.op, ast.USub):
                return -num(v)
            return not (v if isinstance(v, bool) else v != 0)
        if isinstance(n, ast.BoolOp):
            stop = isinstance(n.op, ast.Or)
            for k in n.values:
                v = self.ev(k)
                if (v if isinstance(v, bool) else v != 0) == stop:
                    return stop
            return not stop
        if isinstance(n, ast.Compare):
            names = [type(o).__name__ for o in n.ops]
            if any(k not in ("Eq", "NotEq", "Lt", "LtE", "Gt", "GtE") for k in names):
                raise NoValue
            left = num(self.ev(n.left))
            for k, c in zip(names, n.comparators):
                right = num(self.ev(c))
                ok = {"Eq": left == right, "NotEq": left != right, "Lt": left < right,
                      "LtE": left <= right, "Gt": left > right, "GtE": left >= right}[k]
                if not ok:
                    return False
                left = right
            return True
        if isinstance(n, ast.Call):
            if not isinstance(n.func, ast.Name) or n.keywords:
                raise NoValue
            f = n.func.id
            if f not in ("abs", "isqrt", "gcd", "min", "max"):
                raise NoValue
            args = [self.ev(a) for a in n.args]
            if any(isinstance(a, bool) for a in args):
                raise NoValue
            if f == "abs":
                if len(args) != 1:
                    raise NoValue
                return abs(args[0])
            if f == "isqrt":
                if len(args) != 1:
                    raise NoValue
                return isqrt64(args[0])
            if f == "gcd":
                if any(not fits(a) for a in args):
                    raise NoValue
                return math.gcd(*args) if args else 0
            if not args:
                raise NoValue
            return min(args) if f == "min" else max(args)
        raise NoValue


def show(v):
    if v is None:
        return "none"
    if isinstance(v, bool):
        return "Bool " + str(v)
    return ("I64 " if fits(v) else "Big ") + str(v)


def main(path):
    bad = 0
    count = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            case = json.loads(line)
            count += 1
            tree = ast.parse(case["text"].replace("^", "**"), mode="eval")
            try:
                want = Evaluator(case["params"], case["values"], case["bits"]).ev(tree)
            except NoValue:
                want = None
            if show(want) != case["got"]:
                bad += 1
                if bad <= 20:
                    print("MISMATCH", json.dumps(case), "want", show(want), file=sys.stderr)
    print(f"{count} cases, {bad} mismatches", file=sys.stderr)
    return 1 if bad or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
