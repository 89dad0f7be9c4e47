#!/usr/bin/env python3
"""Checks that the library's manual page says what its header declares.

Every function the header declares must stand in the manual's synopsis with
the same prototype, and every constant (the error values and the numeric
macros) must be named in the manual with its value at least once and never
beside another value. The page is read as groff renders it, so that the
check sees what a reader sees.

    header_manual.py HEADER PAGE
"""

import re
import subprocess
import sys

# The header's own machinery, not part of what it offers.
NOT_CONSTANTS = {"TAMBRO_H", "TAMBRO_API"}


def squeeze(text):
    text = re.sub(r"\s+", " ", text)
    return re.sub(r" ?([(),;*]) ?", r"\1", text).strip()


def declarations(header):
    """The header's functions (name: prototype) and constants (name: value)."""
    code = re.sub(r"/\*.*?\*/", " ", header, flags=re.S)
    functions = {}
    for match in re.finditer(r"\bTAMBRO_API\s+([^;#]*?\b(\w+)\s*\([^)]*\)\s*;)", code):
        functions[match.group(2)] = squeeze(match.group(1))
    constants = {}
    for body in re.findall(r"\benum\s+\w+\s*\{(.*?)\}", code, flags=re.S):
        for name, value in re.findall(r"\b(TAMBRO_\w+)\s*=\s*(-?\d+)", body):
            constants[name] = int(value)
    for name, value in re.findall(r"^\s*#\s*define\s+(TAMBRO_\w+)[ \t]+\(?\s*(-?\d+)\s*\)?\s*$", code, flags=re.M):
        if name not in NOT_CONSTANTS:
            constants[name] = int(value)
    return functions, constants


def render(page_path):
    """The page as plain text, one long line a paragraph, no hyphenation."""
    result = subprocess.run(
        ["groff", "-man", "-Tascii", "-P-cbou", "-rLL=2000n", "-rHY=0", page_path],
        check=True, capture_output=True, text=True)
    return result.stdout


def section(text, title):
    match = re.search(rf"^{title}\n(.*?)(?=^\S)", text, flags=re.M | re.S)
    return match.group(1) if match else ""


def problems(header, manual):
    """What the manual gets wrong against the header, one line each."""
    functions, constants = declarations(header)
    found = []
    if not functions or not constants:
        found.append("the header declares no functions or no constants: is it the library's?")
    synopsis = squeeze(section(manual, "SYNOPSIS"))
    for name, prototype in functions.items():
        if prototype not in synopsis:
            found.append(f"{name}: the synopsis lacks the header's prototype {prototype}")
    text = re.sub(r"\s+", " ", manual)
    for name, value in constants.items():
        # A name, then at most a comma and an opening bracket before a number.
        stated = [int(v) for v in re.findall(rf"\b{name}\b,? \(?(-?\d+)\b", text)]
        if not re.search(rf"\b{name}\b", text):
            found.append(f"{name}: not in the manual")
        elif value not in stated:
            found.append(f"{name}: the manual never gives its value {value}")
        for other in sorted(set(stated) - {value}):
            found.append(f"{name}: the manual gives {other}, the header {value}")
    return found


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        header = f.read()
    found = problems(header, render(sys.argv[2]))
    for line in found:
        print(f"{sys.argv[2]}: {line}", file=sys.stderr)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
