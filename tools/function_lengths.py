#!/usr/bin/python3
"""Lists the project's functions longer than a limit, from the build's compile commands.

    tools/function_lengths.py BUILD_DIR [--limit 60] [--all] [--test-bodies]

Every translation unit of BUILD_DIR/compile_commands.json is parsed by libclang (Debian's
python3-clang-14); each function, method, constructor, destructor and lambda with a body in a
file of the project (not a system header, not the build folder) is measured from the line of
its name to the line of its closing brace. A lambda is measured on its own and also counts
towards the function it is written in. Tests are measured too, except the bodies of
GoogleTest's TEST macros, which are tables of cases more than functions; the fuzz targets are
not (only the clang build with PELLORI_FUZZ compiles them).

Exits 1 and lists them when a function is longer than the limit, 0 otherwise; --all lists
the ten longest whatever the result.
"""

import argparse
import json
import multiprocessing
import os
import shlex
import sys

import clang.cindex as ci

FUNCTION_KINDS = {
    ci.CursorKind.FUNCTION_DECL,
    ci.CursorKind.CXX_METHOD,
    ci.CursorKind.CONSTRUCTOR,
    ci.CursorKind.DESTRUCTOR,
    ci.CursorKind.CONVERSION_FUNCTION,
    ci.CursorKind.FUNCTION_TEMPLATE,
    ci.CursorKind.LAMBDA_EXPR,
}


def use_libclang():
    if ci.Config.loaded:
        return
    for candidate in ("/usr/lib/llvm-14/lib/libclang-14.so.1", "/usr/lib/llvm-14/lib/libclang.so.1"):
        if os.path.exists(candidate):
            ci.Config.set_library_file(candidate)
            return


def arguments(entry):
    """The compiler's arguments without the compiler, the output and the source."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept = []
    skip = False
    for word in words[1:]:
        if skip:
            skip = False
            continue
        if word in ("-o", "-c"):
            skip = word == "-o"
            continue
        if word == entry["file"] or word.startswith("-fsanitize") or word.startswith("-Werror"):
            continue
        kept.append(word)
    return kept + ["-Wno-everything"]


def has_body(cursor):
    return any(child.kind == ci.CursorKind.COMPOUND_STMT for child in cursor.get_children())


def in_test_macro(cursor):
    # TEST(Suite, Name) expands to a class whose TestBody is written at the macro.
    return cursor.kind == ci.CursorKind.CXX_METHOD and cursor.spelling == "TestBody"


def measure(root, project, build, test_bodies, found):
    stack = [root]
    while stack:
        cursor = stack.pop()
        location = cursor.location
        path = os.path.realpath(location.file.name) if location.file else None
        if path and (not path.startswith(project) or path.startswith(build)):
            continue
        if cursor.kind in FUNCTION_KINDS and path and cursor.is_definition() or (
            cursor.kind == ci.CursorKind.LAMBDA_EXPR and path
        ):
            if has_body(cursor) and (test_bodies or not in_test_macro(cursor)):
                start = cursor.extent.start.line
                end = cursor.extent.end.line
                name = cursor.spelling or "(lambda)"
                parent = cursor.semantic_parent
                if cursor.kind != ci.CursorKind.LAMBDA_EXPR and parent is not None and parent.kind in (
                    ci.CursorKind.CLASS_DECL,
                    ci.CursorKind.STRUCT_DECL,
                    ci.CursorKind.CLASS_TEMPLATE,
                ):
                    name = parent.spelling + "::" + name
                key = (os.path.relpath(path, project), start, name)
                found[key] = end - start + 1
        stack.extend(cursor.get_children())


def measure_unit(job):
    source, args, project, build, test_bodies = job
    use_libclang()
    unit = ci.Index.create().parse(source, args=args)
    errors = [d for d in unit.diagnostics if d.severity >= ci.Diagnostic.Error]
    if errors:
        return source, str(errors[0]), {}
    found = {}
    measure(unit.cursor, project, build, test_bodies, found)
    return source, None, found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--limit", type=int, default=60)
    parser.add_argument("--all", action="store_true")
    parser.add_argument("--test-bodies", action="store_true", help="measure TEST bodies too")
    options = parser.parse_args()

    build = os.path.realpath(options.build)
    project = os.path.realpath(os.path.join(os.path.dirname(__file__), "..")) + os.sep
    with open(os.path.join(build, "compile_commands.json")) as commands:
        entries = json.load(commands)
    jobs = {}
    for entry in entries:
        source = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if source.startswith(project) and source not in jobs:
            jobs[source] = (source, arguments(entry), project, build + os.sep, options.test_bodies)
    use_libclang()
    found = {}
    with multiprocessing.Pool(os.cpu_count()) as pool:
        for source, error, lengths in pool.imap_unordered(measure_unit, jobs.values()):
            if error:
                print(f"{source}: libclang could not parse it: {error}", file=sys.stderr)
                return 2
            found.update(lengths)

    if not found:
        print("no function measured: is libclang reading the compile commands?", file=sys.stderr)
        return 2
    longest = sorted(found.items(), key=lambda item: -item[1])
    over = [(key, lines) for key, lines in longest if lines > options.limit]
    for (path, line, name), lines in longest[:10] if options.all else over:
        print(f"{path}:{line}: {name}: {lines} lines")
    print(f"{len(found)} functions in {len(jobs)} files; {len(over)} over {options.limit} lines")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
