#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the man page of a command-line tool from its own help texts.

  man_page.py --tool PATH --output FILE [--see-also NAME]...

The tool's --help gives the page's NAME (its first line, "tool: summary"),
SYNOPSIS (its usage lines), DESCRIPTION and EXIT STATUS ("Exit status: ..."
paragraph); every subcommand of the usage lines gets a subsection of COMMANDS
from its own `--help`: usage, description, and each list of options or
arguments as tagged paragraphs. Help texts are plain text in blocks separated
by blank lines; a line indented deeper than the item above it continues that
item's description. --version gives the page's footer. SOURCE_DATE_EPOCH, when
set, fixes the page's date.
"""
import argparse
import datetime
import os
import re
import subprocess
import sys


def run(cmd):
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"man_page.py: {' '.join(cmd)} exited with {res.returncode}: {res.stderr.strip()}")
    return res.stdout


def escape(text):
    """Plain text -> roff text: backslashes, minus signs, non-ASCII."""
    text = text.replace("\\", "\\e")
    out = []
    for ch in text:
        if ord(ch) > 126:
            out.append(f"\\[u{ord(ch):04X}]")
        else:
            out.append(ch)
    return "".join(out)


OPTION = re.compile(r"(?<![\w$-])(--?[A-Za-z0-9][\w-]*)")
METAVAR = re.compile(r"(?<![\w$-])([A-Z][A-Z0-9_]*)(?![\w-])")
LONE_DASH = re.compile(r"(?<!\S)-(?!\S)")


def inline(text, metavars=False):
    """Roff text of one help line: options bold, metavariables italic (in
    synopses and terms), a lone - (standard input) a minus sign."""
    s = escape(text)
    s = OPTION.sub(lambda m: "\\fB" + m.group(1).replace("-", "\\-") + "\\fR", s)
    if metavars:
        s = METAVAR.sub(lambda m: "\\fI" + m.group(1) + "\\fR", s)
    s = LONE_DASH.sub("\\\\-", s)
    return s


def text_line(s):
    """A roff text line: never starts a request, never starts with a space."""
    s = s.lstrip()
    if s.startswith((".", "'")):
        s = "\\&" + s
    return s


def wrap(lines, width=79):
    """Text lines longer than width broken at spaces (filled text); literal
    lines broken as shell lines, with a backslash at the end."""
    out, literal = [], False
    for line in lines:
        if line.startswith("."):
            literal = {".EX": True, ".EE": False}.get(line.split()[0], literal)
            out.append(line)
            continue
        while len(line) > width:
            cut = line.rfind(" ", 0, width - (2 if literal else 0))
            if cut <= 0:
                break
            head, line = line[:cut], line[cut + 1:]
            out.append(head + (" \\e" if literal else ""))
            line = ("    " + line if literal else text_line(line))
        out.append(line)
    return out


def blocks(text):
    out, cur = [], []
    for line in text.rstrip("\n").split("\n"):
        if line.strip():
            cur.append(line.rstrip())
        elif cur:
            out.append(cur)
            cur = []
    if cur:
        out.append(cur)
    return out


def indent(line):
    return len(line) - len(line.lstrip(" "))


ITEM = re.compile(r"^(\s+)(\S.*?)(?:\s{2,}(\S.*))?$")


def parse_items(lines):
    """Indented lines -> [(term, description)]."""
    items = []
    for line in lines:
        if items and indent(line) > items[-1][2]:
            term, desc, ind = items[-1]
            items[-1] = (term, (desc + " " + line.strip()).strip(), ind)
            continue
        m = ITEM.match(line)
        items.append((m.group(2), m.group(3) or "", len(m.group(1))))
    return [(t, d) for t, d, _ in items]


def parse_usage(lines, tool):
    """The usage block (its first line "Usage: ..." or "usage:") -> usage texts."""
    first = re.sub(r"^[Uu]sage:\s*", "", lines[0])
    usages = [first] if first else []
    for line in lines[1:]:
        s = line.strip()
        if s.startswith(tool + " ") or s == tool or not usages:
            usages.append(s)
        else:
            usages[-1] += " " + s
    # "tool --version      what it does": the description is not usage.
    return [re.split(r"\s{2,}", u, maxsplit=1) for u in usages]


def usage_lines(usages, tool):
    out = []
    for i, u in enumerate(usages):
        if i:
            out.append(".br")
        rest = u[0][len(tool):] if u[0].startswith(tool) else " " + u[0]
        out.append(text_line(f"\\fB{escape(tool).replace('-', chr(92) + '-')}\\fR" + inline(rest, True)))
    return out


def heading_of(line):
    """'Options:', 'arguments:', 'Token options (for ...):' -> its title."""
    if line.startswith(" ") or not line.endswith(":"):
        return None
    return line[:-1][:1].upper() + line[:-1][1:]


def render_items(items, tool):
    out = []
    words, literal = [], []

    def flush():
        if words:
            out.extend([".RS 4", text_line(", ".join(escape(w) for w in words)), ".RE"])
            words.clear()
        if literal:
            out.extend([".RS 4", ".EX"] + [text_line(escape(l)) for l in literal] + [".EE", ".RE"])
            literal.clear()

    for term, desc in items:
        if desc:
            flush()
            out.extend([".TP", text_line(inline(term, True)), text_line(inline(desc))])
        elif term.startswith(tool + " "):
            if words:
                flush()
            literal.append(term)
        elif re.fullmatch(r"[\w.-]+", term):
            if literal:
                flush()
            words.append(term)
        else:
            flush()
            out.extend([".IP", text_line(inline(term))])
    flush()
    return out


def render_body(bs, tool):
    """Description blocks of a help text -> roff lines."""
    out = []
    for b in bs:
        # A heading is a line of its own, or one that a list follows.
        title = heading_of(b[0]) if len(b) == 1 or b[1].startswith(" ") else None
        body = b[1:] if title else b
        if title:
            out.extend([".PP", text_line(f"\\fI{escape(title)}:\\fR")])
        para, items = [], []
        for line in body:
            if line.startswith(" "):
                if para:
                    out.extend([".PP"] + [text_line(inline(p)) for p in para])
                    para = []
                items.append(line)
            else:
                if items:
                    out.extend(render_items(parse_items(items), tool))
                    items = []
                para.append(line)
        if para:
            out.extend([".PP"] + [text_line(inline(p)) for p in para])
        if items:
            out.extend(render_items(parse_items(items), tool))
    return out


def subcommand_words(usage_text, tool):
    words = []
    for tok in usage_text[len(tool):].split():
        if not re.fullmatch(r"[a-z][a-z0-9-]*", tok):
            break
        words.append(tok)
    return words


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--see-also", action="append", default=[])
    args = ap.parse_args()

    exe = args.tool
    overview = run([exe, "--help"])
    version_text = run([exe, "--version"]).strip()
    tool = version_text.split()[0]
    bs = blocks(overview)
    m = re.match(r"^" + re.escape(tool) + r":\s*(.*?)\.?$", bs[0][0])
    if not m:
        sys.exit(f"man_page.py: the help of {tool} does not start with '{tool}: summary'")
    summary = m.group(1)
    rest = [bs[0][1:]] if len(bs[0]) > 1 else []
    rest += bs[1:]

    synopsis, description, exit_status, listed = [], [], [], []
    for b in rest:
        if re.match(r"^[Uu]sage:", b[0]):
            synopsis += parse_usage(b, tool)
            continue
        at = next((i for i, l in enumerate(b) if l.startswith("Exit status:")), None)
        if at is not None:
            exit_status.append([" ".join(l.strip() for l in b[at:])[len("Exit status:"):].strip()])
            b = b[:at]
        if b:
            description.append(b)
    # Usage lines that carry a description ("tool --version  its version")
    # are general options: listed in the description.
    for u in synopsis:
        if len(u) == 2:
            listed.append((u[0], u[1]))

    commands = []
    for u in synopsis:
        words = subcommand_words(u[0], tool)
        if words and words not in commands:
            commands.append(words)

    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch else \
        datetime.datetime.now(datetime.timezone.utc)
    title = tool.upper()
    out = [
        f'.\\" Made by cmake/man_page.py from the help texts of {tool}; do not edit.',
        f'.TH "{title}" 1 {when:%Y-%m-%d} "{escape(version_text)}" "User Commands"',
        ".nh",
        ".ad l",
        ".SH NAME",
        text_line(f"{escape(tool).replace('-', chr(92) + '-')} \\- {escape(summary)}"),
        ".SH SYNOPSIS",
    ]
    out += usage_lines([[u[0]] for u in synopsis], tool)
    out.append(".SH DESCRIPTION")
    out.append(text_line(f"\\fB{escape(tool).replace('-', chr(92) + '-')}\\fR: {escape(summary)}."))
    out += render_body(description, tool)
    if listed:
        out += render_items([(t.strip(), d) for t, d in listed], tool)
    out.append(".SH COMMANDS")
    for words in commands:
        help_text = run([exe] + words + ["--help"])
        hb = blocks(help_text)
        if not hb or not re.match(r"^[Uu]sage:", hb[0][0]):
            sys.exit(f"man_page.py: {tool} {' '.join(words)} --help does not start with its usage")
        out.append(f'.SS "{" ".join(words)}"')
        out += usage_lines([[u[0]] for u in parse_usage(hb[0], tool)], tool)
        out += render_body(hb[1:], tool)
    if exit_status:
        out.append(".SH EXIT STATUS")
        out.append(text_line(inline(exit_status[0][0])))
    if args.see_also:
        out.append(".SH SEE ALSO")
        out.append(text_line(", ".join(f"\\fB{escape(n).replace('-', chr(92) + '-')}\\fR(1)" for n in args.see_also)))
    tmp = args.output + ".tmp"
    out = wrap(out)
    with open(tmp, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, args.output)


if __name__ == "__main__":
    main()
