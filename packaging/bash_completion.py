#!/usr/bin/env python3
"""Writes the bash completion of render_client from its --help text.

    python3 bash_completion.py RENDER_CLIENT OUTPUT

An option line of the help starts with blanks, an optional "-x, " and
"--name". A single space and a word after the name (--out DIR) mean the
option takes a value; two or more spaces (--bmp      keep ...) mean it does
not. Values named FILE, F or PATH complete file names, DIR folder names;
other values are left to the user. Words that start with "-" complete the
long options; other words complete file names, as a URL may be a local file.
"""
import re
import subprocess
import sys

OPTION = re.compile(r"^\s+(?:(-\w), )?(--[a-z][a-z0-9-]*)( ?)(\S*)")
FILE_VALUES = {"FILE", "F", "PATH"}
DIR_VALUES = {"DIR"}


def parse(help_text):
    """(long options, options taking a file, taking a folder, taking another value)"""
    longs, files, dirs, values = [], [], [], []
    for line in help_text.splitlines():
        match = OPTION.match(line)
        if not match:
            continue
        short, name, space, value = match.groups()
        longs.append(name)
        if not (space and value):
            continue
        names = [name] + ([short] if short else [])
        if value in FILE_VALUES:
            files += names
        elif value in DIR_VALUES:
            dirs += names
        else:
            values += names
    return longs, files, dirs, values


def case_arm(names, body):
    return f"    {'|'.join(names)})\n      {body}\n      return ;;\n" if names else ""


def script(longs, files, dirs, values):
    return (
        "# bash completion for render_client, generated from render_client --help\n"
        "_render_client() {\n"
        "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "  COMPREPLY=()\n"
        '  case "$prev" in\n'
        + case_arm(files, 'COMPREPLY=($(compgen -f -- "$cur"))')
        + case_arm(dirs, 'COMPREPLY=($(compgen -d -- "$cur"))')
        + case_arm(values, ":")
        + "  esac\n"
        '  if [[ "$cur" == -* ]]; then\n'
        f'    COMPREPLY=($(compgen -W "{" ".join(longs)}" -- "$cur"))\n'
        "  else\n"
        '    COMPREPLY=($(compgen -f -- "$cur"))\n'
        "  fi\n"
        "}\n"
        "complete -o filenames -F _render_client render_client\n"
    )


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: bash_completion.py RENDER_CLIENT OUTPUT")
    help_text = subprocess.run([sys.argv[1], "--help"], check=True, capture_output=True, text=True).stdout
    longs, files, dirs, values = parse(help_text)
    if not longs:
        sys.exit(f"bash_completion.py: no options found in {sys.argv[1]} --help")
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write(script(longs, files, dirs, values))


if __name__ == "__main__":
    main()
