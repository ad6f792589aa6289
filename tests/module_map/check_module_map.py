#!/usr/bin/env python3
"""Checks that the module map in docs/ARCHITECTURE.md and the modules' CMake
dependencies say what the sources include, arrow for arrow.

An arrow m -> d is a line `#include "d/..."` in a file under src/m/ where d is
another folder of src/. The map draws the arrows in the "may touch" column of
its Modules table: the text before the first ";" lists the modules the row may
include, separated by commas, each optionally followed by a note in
parentheses, or "none"; what follows the ";" is free text about files, the OS
and libraries. Every module may include src/base, which no row lists. A
module's `tq_module(<m> DEPS ...)` names exactly the modules it includes, base
among them. Rows are in dependency order: an arrow points to a row above.

Usage: check_module_map.py <source root>. Prints every difference and exits
1 when there is one.
"""

import pathlib
import re
import sys

IMPLIED = "base"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')
ROW = re.compile(r"^\|\s*`src/([^`]+)`\s*\|")
TQ_MODULE = re.compile(r"tq_module\(\s*(\w+)((?:[^()]|\([^()]*\))*)\)", re.S)


def modules_of(root):
    return sorted(p.name for p in (root / "src").iterdir() if (p / "CMakeLists.txt").is_file())


def include_arrows(root, modules):
    """{module: {dependency: first file that includes it}}"""
    arrows = {}
    for module in modules:
        found = {}
        for path in sorted((root / "src" / module).rglob("*")):
            if path.suffix not in (".h", ".cc") or not path.is_file():
                continue
            for line in path.read_text(errors="replace").splitlines():
                match = INCLUDE.match(line)
                if match and match.group(1) in modules and match.group(1) != module:
                    found.setdefault(match.group(1), path.relative_to(root).as_posix())
        arrows[module] = found
    return arrows


def split_top_level(text):
    """Splits at commas outside parentheses and drops the parenthesised notes."""
    items, depth, current = [], 0, ""
    for c in text:
        if c == "(":
            depth += 1
        elif c == ")":
            depth = max(depth - 1, 0)
        elif c == "," and depth == 0:
            items.append(current)
            current = ""
        elif depth == 0:
            current += c
    items.append(current)
    return [item.strip() for item in items]


def map_rows(root, problems):
    """[(module, [drawn dependencies])] in table order."""
    doc = root / "docs" / "ARCHITECTURE.md"
    in_modules = False
    rows = []
    for number, line in enumerate(doc.read_text().splitlines(), 1):
        if line.startswith("## "):
            in_modules = line.strip() == "## Modules"
            continue
        match = ROW.match(line) if in_modules else None
        if not match:
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        may_touch = cells[-1].split(";", 1)[0]
        drawn = []
        for item in split_top_level(may_touch):
            if item == "none" and not drawn:
                continue
            drawn.append(item)
        rows.append((match.group(1), drawn, number))
    if not rows:
        problems.append(f"{doc.relative_to(root)}: no Modules table found")
    return rows


def cmake_deps(root, module, modules, problems):
    path = root / "src" / module / "CMakeLists.txt"
    match = TQ_MODULE.search(path.read_text())
    if not match or match.group(1) != module:
        problems.append(f"{path.relative_to(root)}: no tq_module({module} ...)")
        return set()
    words = match.group(2).split()
    if words and words[0] == "DEPS":
        words = words[1:]
    return {word for word in words if word in modules}


def check(root):
    problems = []
    modules = modules_of(root)
    arrows = include_arrows(root, modules)
    rows = map_rows(root, problems)
    doc = "docs/ARCHITECTURE.md"

    listed = [module for module, _, _ in rows]
    for module in modules:
        if module not in listed:
            problems.append(f"{doc}: src/{module} has no row in the Modules table")
    for module in sorted(set(listed) - set(modules)):
        problems.append(f"{doc}: the row src/{module} names no module folder")

    position = {module: index for index, module in enumerate(listed)}
    for module, drawn, line in rows:
        if module not in arrows:
            continue
        where = f"{doc}:{line} (src/{module})"
        real = {dep for dep in arrows[module] if dep != IMPLIED}
        for item in drawn:
            if item == IMPLIED:
                problems.append(f"{where}: lists {IMPLIED}, which every module may include unlisted")
            elif item not in modules:
                problems.append(f"{where}: \"{item}\" in the may-touch modules is not a module under src/"
                                " (free text goes after the \";\")")
            elif item not in real:
                problems.append(f"{where}: draws {module} -> {item}, but nothing under src/{module} includes {item}/")
            elif position.get(item, -1) >= position[module]:
                problems.append(f"{where}: draws {module} -> {item}, but src/{item} stands below it in the table")
        for dep in sorted(real - set(drawn)):
            problems.append(f"{where}: {arrows[module][dep]} includes {dep}/, but the map draws no arrow "
                            f"{module} -> {dep}")

    for module in modules:
        deps = cmake_deps(root, module, modules, problems)
        real = set(arrows[module])
        cmake = f"src/{module}/CMakeLists.txt"
        for dep in sorted(deps - real):
            problems.append(f"{cmake}: DEPS names {dep}, but nothing under src/{module} includes {dep}/")
        for dep in sorted(real - deps):
            problems.append(f"{cmake}: {arrows[module][dep]} includes {dep}/, but DEPS does not name {dep}")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-3], file=sys.stderr)
        return 2
    problems = check(pathlib.Path(sys.argv[1]).resolve())
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} difference(s) between the module map, the CMake dependencies and the includes")
        return 1
    print("the module map and the CMake dependencies match the includes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
