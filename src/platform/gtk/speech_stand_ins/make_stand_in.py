#!/usr/bin/env python3
"""Stand-ins for the web engine's speech voices.

The engine links every voice and lexicon of its speech synthesiser, so each of
its processes (the program, the web process, the network process) loads and
relocates them at start: about 5 MB a process, 15 MB in all, for speech the
pages seldom or never use. A stand-in has the voice library's name (its
soname) and exports every function the real library exports. A voice's
registration (register_x, unregister_x: the only calls the engine makes into
these libraries) loads the real library then and hands the call on, so speech
still works, paid for when it is first used; the other functions return zero.
A stand-in needs no relocation and maps a page or two. Should the engine call
or read anything else of these libraries, the build fails here rather than the
engine at run time.

  make_stand_in.py list READELF ENGINE
      the sonames, among ENGINE's needed libraries, that get a stand-in
  make_stand_in.py source READELF ENGINE REAL OUT
      the C source of REAL's stand-in, written to OUT

Standard library only; the symbol tables come from binutils' readelf.
"""

import re
import subprocess
import sys

# The voices and their lexicons (libflite_cmu_us_kal.so.1, libflite_cmu_grapheme_lex.so.1,
# ...). The synthesiser itself, its English language and its lexicon library
# (libflite.so.1, libflite_usenglish.so.1, libflite_cmulex.so.1) stay real: they are small
# and the engine sets its language up with them.
STANDS_IN_FOR = re.compile(r"^libflite_cmu_[a-z0-9_]+\.so\.\d+$")
C_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
# cst_voice *register_x(const char *voxdir) and void unregister_x(cst_voice *voice).
VOICE_FUNCTION = re.compile(r"^(un)?register_[A-Za-z0-9_]+$")


def readelf(tool, *args):
    return subprocess.run([tool, "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def needed(tool, library):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf(tool, "-d", library))


def dynamic_symbols(tool, library):
    """(name, type, defined) of every global or weak dynamic symbol."""
    symbols = []
    for row in readelf(tool, "--dyn-syms", library).splitlines():
        cells = row.split()
        if len(cells) < 8 or not cells[0].rstrip(":").isdigit():
            continue
        kind, binding, section, name = cells[3], cells[4], cells[6], cells[7]
        if binding in ("GLOBAL", "WEAK"):
            symbols.append((name.split("@")[0], kind, section != "UND"))
    return symbols


def source(tool, engine, real, out):
    soname = re.findall(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", readelf(tool, "-d", real))
    if not soname:
        sys.exit("make_stand_in.py: %s has no soname" % real)
    taken = {name for name, _, defined in dynamic_symbols(tool, engine) if not defined}
    lines = [
        "/* Stand-in for %s, made by make_stand_in.py from %s. */" % (soname[0], real),
        "#include <dlfcn.h>",
        "",
        "#define EXPORTED __attribute__((visibility(\"default\")))",
        "",
        "/* Marks the library as a stand-in (the program looks for it). */",
        "EXPORTED const char kivo_speech_stand_in[] = \"%s\";" % soname[0],
    ]
    loader = [
        "",
        "/* The real library, loaded at the first voice call. Its own names come first",
        "   for it (RTLD_DEEPBIND): this stand-in exports the same ones. */",
        "static void *real_function(const char *name) {",
        "  static void *library;",
        "  void *handle = __atomic_load_n(&library, __ATOMIC_ACQUIRE);",
        "  if (!handle) {",
        "    handle = dlopen(\"%s\", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);" % real,
        "    if (!handle) return 0;",
        "    __atomic_store_n(&library, handle, __ATOMIC_RELEASE);",
        "  }",
        "  return dlsym(handle, name);",
        "}",
        "",
    ]
    body = []
    written = set()
    real_symbols = [symbol for symbol in dynamic_symbols(tool, real) if symbol[2]]
    for name, kind, _ in real_symbols:
        if name in written or not C_NAME.match(name):
            continue
        if kind == "FUNC" and VOICE_FUNCTION.match(name):
            # A voice's registration (cst_voice *register_x(const char *voxdir)) and its
            # end (void unregister_x(cst_voice *)): handed to the real library.
            if name.startswith("un"):
                body += ["EXPORTED void %s(void *voice) {" % name,
                          "  void (*real)(void *) = (void (*)(void *))real_function(\"%s\");" % name,
                          "  if (real) real(voice);",
                          "}"]
            else:
                body += ["EXPORTED void *%s(const char *voxdir) {" % name,
                          "  void *(*real)(const char *) = (void *(*)(const char *))real_function(\"%s\");" % name,
                          "  return real ? real(voxdir) : 0;",
                          "}"]
        elif kind in ("FUNC", "IFUNC"):
            if name in taken:
                sys.exit("make_stand_in.py: the engine calls %s of %s, which a stand-in cannot "
                         "hand on" % (name, real))
            # Not called by the engine this build was made for; present so that a
            # later one that links it still starts (a build for that one stops above).
            body.append("EXPORTED void *%s(void) { return 0; }" % name)
        else:
            continue
        written.add(name)
    # Anything else the engine takes from the library (a data object, a name C cannot
    # spell) has no stand-in.
    missing = sorted({name for name, _, _ in real_symbols if name in taken} - written)
    if missing:
        sys.exit("make_stand_in.py: the engine takes %s from %s, which a stand-in cannot "
                 "give" % (", ".join(missing), real))
    if any("real_function" in line for line in body):
        lines += loader
    with open(out, "w") as f:
        f.write("\n".join(lines + body) + "\n")


def main(argv):
    if len(argv) == 4 and argv[1] == "list":
        for name in needed(argv[2], argv[3]):
            if STANDS_IN_FOR.match(name):
                print(name)
    elif len(argv) == 6 and argv[1] == "source":
        source(*argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
