#!/usr/bin/env python3
"""The VBA example's Declares against the C header: no VBA runs here, so the
mistakes that would corrupt a call in Office are looked for instead. Every
function of nuvari.h is declared once, PtrSafe, from NUVARI.dll, as a Function
returning a value of the C return type's size, or a Sub for void; each takes
the C function's arguments in number and order, each passed explicitly
(VBA's default is ByRef), ByVal with the C type's size and signedness, or
ByRef for a pointer to such a type.

Usage: vba_declare_check.py HEADER BAS_FILE"""

import re
import sys

# size in bytes and signedness: C types of the header, VBA types of a Declare
C_TYPES = {"int16_t": (2, True), "uint8_t": (1, False), "int32_t": (4, True)}
VBA_TYPES = {"Integer": (2, True), "Byte": (1, False), "Long": (4, True)}


def c_prototypes(header):
    """name -> (return type or None for void, [(type, is_pointer)])"""
    text = open(header).read()
    typedefs = dict((alias, base) for base, alias in
                    re.findall(r"typedef\s+(\w+)\s+(\w+)\s*;", text))
    found = {}
    for result, name, params in re.findall(
            r"NUVARI_API\s+(\w+)\s+NUVARI_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", text):
        args = []
        for param in (p.strip() for p in params.split(",")):
            if param in ("", "void"):
                continue
            match = re.fullmatch(r"(\w+)\s*(\*?)\s*\w+", param)
            if not match:
                raise SystemExit(f"{header}: cannot read the parameter '{param}' of {name}")
            args.append((typedefs.get(match[1], match[1]), bool(match[2])))
        found[name] = (None if result == "void" else typedefs.get(result, result), args)
    return found


def vba_declares(bas):
    """name -> (kind, PtrSafe?, library, [(passing, type)], return type or None)"""
    text = re.sub(r" _\r?\n\s*", " ", open(bas).read())  # join continued lines
    found = {}
    for line in text.splitlines():
        match = re.match(r"\s*(?:Public |Private )?Declare (PtrSafe )?(Function|Sub) (\w+) "
                         r'Lib "([^"]+)" \(([^)]*)\)(?: As (\w+))?\s*$', line)
        if not match or match[4] == "kernel32":
            continue
        name = match[3]
        if name in found:
            raise SystemExit(f"{bas}: {name} is declared twice")
        args = []
        for param in (p.strip() for p in match[5].split(",") if p.strip()):
            arg = re.fullmatch(r"(?:(ByVal|ByRef) )?\w+ As (\w+)", param)
            if not arg:
                raise SystemExit(f"{bas}: cannot read the parameter '{param}' of {name}")
            args.append((arg[1], arg[2]))
        found[name] = (match[2], bool(match[1]), match[4], args, match[6])
    return found


def problems(prototypes, declares):
    if set(prototypes) != set(declares):
        yield (f"declared {sorted(declares)}, the header has {sorted(prototypes)}")
    for name in sorted(set(prototypes) & set(declares)):
        result, c_args = prototypes[name]
        kind, ptr_safe, library, vba_args, vba_result = declares[name]
        if not ptr_safe:
            yield f"{name}: not PtrSafe (64-bit Office refuses it)"
        if library != "NUVARI.dll":
            yield f"{name}: from {library}, not NUVARI.dll"
        if result is None and kind != "Sub":
            yield f"{name}: returns void in C, so it is a Sub"
        if result is not None and (kind != "Function" or
                                   VBA_TYPES.get(vba_result) != C_TYPES[result]):
            yield f"{name}: returns {result}, declared {kind} As {vba_result}"
        if len(c_args) != len(vba_args):
            yield f"{name}: {len(c_args)} arguments in C, {len(vba_args)} declared"
        for i, ((c_type, pointer), (passing, vba_type)) in enumerate(zip(c_args, vba_args)):
            wanted = "ByRef" if pointer else "ByVal"
            c_kind = C_TYPES[c_type]
            if passing != wanted or VBA_TYPES.get(vba_type) != c_kind:
                yield (f"{name}: argument {i + 1} is {c_type}{' *' if pointer else ''} "
                       f"({c_kind[0]}-byte {'signed' if c_kind[1] else 'unsigned'}), "
                       f"declared {passing or 'with no ByVal or ByRef'} As {vba_type}")


def main():
    header, bas = sys.argv[1], sys.argv[2]
    prototypes = c_prototypes(header)
    if len(prototypes) != 9:
        raise SystemExit(f"{header}: read {len(prototypes)} functions, not nine")
    found = list(problems(prototypes, vba_declares(bas)))
    for problem in found:
        print(f"{bas}: {problem}", file=sys.stderr)
    if found:
        sys.exit(1)
    print(f"{bas}: the nine Declares match {header}")


main()
