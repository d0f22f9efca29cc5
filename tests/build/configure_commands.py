"""configure_commands.py SOURCE_DIR

Fails when CMake's configure would run a program of ours: every execute_process() in the
CMake files of SOURCE_DIR may run only CMake itself (-E with a command other than env,
or -P with a .cmake script) or git as find_package(Git) found it. A bash or Python
script cannot be started that way on Windows, and configure must run there as here.

The reader is first tried on a table of calls, so that a reader which finds nothing
cannot pass.
"""
import os
import pathlib
import re
import sys

ALLOWED_PROGRAMS = {"${CMAKE_COMMAND}", "${GIT_EXECUTABLE}"}
KEYWORDS = {
    "COMMAND", "WORKING_DIRECTORY", "TIMEOUT", "RESULT_VARIABLE", "RESULTS_VARIABLE",
    "OUTPUT_VARIABLE", "ERROR_VARIABLE", "INPUT_FILE", "OUTPUT_FILE", "ERROR_FILE",
    "OUTPUT_QUIET", "ERROR_QUIET", "COMMAND_ECHO", "OUTPUT_STRIP_TRAILING_WHITESPACE",
    "ERROR_STRIP_TRAILING_WHITESPACE", "ENCODING", "ECHO_OUTPUT_VARIABLE",
    "ECHO_ERROR_VARIABLE", "COMMAND_ERROR_IS_FATAL",
}
TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|\[(=*)\[.*?\]\1\]|#[^\n]*|[()]|[^\s()#"]+', re.S)


def calls(text):
    """The argument lists of each execute_process() in TEXT, comments left out."""
    tokens = [t.group(0) for t in TOKEN.finditer(text) if not t.group(0).startswith("#")]
    found = []
    for n, token in enumerate(tokens):
        if token.lower() == "execute_process" and n + 1 < len(tokens) and tokens[n + 1] == "(":
            depth, arguments = 0, []
            for argument in tokens[n + 1:]:
                depth += {"(": 1, ")": -1}.get(argument, 0)
                if depth == 0:
                    break
                if argument not in ("(", ")"):
                    arguments.append(argument.strip('"'))
            found.append(arguments)
    return found


def commands(arguments):
    """Each COMMAND's words."""
    result, current = [], None
    for argument in arguments:
        if argument == "COMMAND":
            current = []
            result.append(current)
        elif argument in KEYWORDS:
            current = None
        elif current is not None:
            current.append(argument)
    return result


def refusal(words):
    """Why the command may not run at configure, or None."""
    if not words:
        return "an empty COMMAND"
    program = words[0]
    if program not in ALLOWED_PROGRAMS:
        return f"runs {program}"
    if program == "${CMAKE_COMMAND}":
        mode = words[1:2]
        if mode == ["-P"]:
            if len(words) < 3 or not words[2].endswith(".cmake"):
                return "cmake -P of something other than a .cmake script"
        elif mode == ["-E"]:
            if words[2:3] == ["env"]:
                return "cmake -E env, which starts another program"
        else:
            return "cmake in a mode other than -E or -P"
    return None


def refusals(text):
    return [(words, why) for arguments in calls(text) for words in commands(arguments)
            if (why := refusal(words))]


FIXTURES = [
    # (CMake text, whether it is refused)
    ("execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/source-date-epoch\n"
     "                OUTPUT_VARIABLE x OUTPUT_STRIP_TRAILING_WHITESPACE)", True),
    ('execute_process(COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/x")', True),
    ("execute_process(COMMAND ${GIT_EXECUTABLE} log\n"
     "                COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/y)", True),
    ("execute_process(COMMAND ${CMAKE_COMMAND} -E env A=1 ${PROJECT_SOURCE_DIR}/scripts/z)", True),
    ("execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/a.py)", True),
    ("execute_process(COMMAND ${CMAKE_COMMAND} -P ${PROJECT_SOURCE_DIR}/scripts/b.sh)", True),
    ("if(X)\n  EXECUTE_PROCESS(\n    COMMAND\n      sh -c true)\nendif()", True),
    ('execute_process(\n  COMMAND "${GIT_EXECUTABLE}" -C "${d}" log -1 --format=%ct\n'
     "  OUTPUT_VARIABLE t RESULT_VARIABLE s ERROR_QUIET)", False),
    ('execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${epoch}")', False),
    ("execute_process(COMMAND ${CMAKE_COMMAND} -P ${CMAKE_CURRENT_LIST_DIR}/x.cmake)", False),
    ("# execute_process(COMMAND scripts/x)\nmessage(STATUS \"execute_process(COMMAND y)\")", False),
]


def cmake_files(root):
    """The CMake files of the sources under ROOT. The build output is not walked at all:
    tests running beside this one make and remove folders there."""
    skipped = {"build", "dist", ".git"}
    found = []
    for folder, folders, names in os.walk(root):
        folders[:] = [name for name in folders if name not in skipped]
        found += [pathlib.Path(folder) / name for name in names
                  if name == "CMakeLists.txt" or name.endswith(".cmake")]
    return sorted(found)


def main():
    wrong = [(text, refused) for text, refused in FIXTURES if bool(refusals(text)) != refused]
    for text, refused in wrong:
        print(f"the reader {'passes' if refused else 'refuses'}:\n{text}\n")
    if wrong:
        return 1

    root = pathlib.Path(sys.argv[1])
    files = cmake_files(root)
    status, seen = 0, 0
    for path in files:
        text = path.read_text(encoding="utf-8")
        seen += len(calls(text))
        for words, why in refusals(text):
            print(f"{path.relative_to(root)}: configure {why}: {' '.join(words)}")
            status = 1
    # The time is read through git at configure: a scan that finds no call read nothing.
    if seen == 0:
        print(f"no execute_process() found in the {len(files)} CMake files of {root}")
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
