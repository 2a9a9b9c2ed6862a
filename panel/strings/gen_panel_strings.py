#!/usr/bin/env python3
"""Turns panel_strings.tsv into the panel's string tables.

    gen_panel_strings.py TSV --cpp OUT.cpp      the C++ table that the portable build links
    gen_panel_strings.py TSV --rc OUT.rc        a Windows resource script with one STRINGTABLE
                                                per language (for the Windows build)

The file is checked while it is read: a malformed row, a duplicate id, an empty cell or an
unknown escape stops the build with the line number.
"""
import argparse
import sys

ESCAPES = {"n": "\n", "t": "\t", "\\": "\\"}


def fail(path, line, message):
    sys.exit(f"{path}:{line}: {message}")


def unescape(path, line, cell):
    out, i = [], 0
    while i < len(cell):
        ch = cell[i]
        if ch == "\\":
            if i + 1 >= len(cell) or cell[i + 1] not in ESCAPES:
                fail(path, line, f"unknown escape in {cell!r}")
            out.append(ESCAPES[cell[i + 1]])
            i += 2
        else:
            out.append(ch)
            i += 1
    return "".join(out)


def read_table(path):
    """Returns (languages [(code, langid)], rows [(id, name, [text per language])])."""
    languages, rows, seen = None, [], set()
    with open(path, encoding="utf-8") as source:
        for number, raw in enumerate(source, 1):
            text = raw.rstrip("\r\n")
            if not text or text.startswith("#"):
                continue
            cells = text.split("\t")
            if languages is None:
                if cells[:2] != ["id", "name"] or len(cells) < 3:
                    fail(path, number, "header must be: id, name, then code:LANGID per language")
                try:
                    languages = [(c.split(":")[0], int(c.split(":")[1], 16)) for c in cells[2:]]
                except (IndexError, ValueError):
                    fail(path, number, "a language column must read code:0xLANGID")
                continue
            if len(cells) != 2 + len(languages):
                fail(path, number, f"{len(cells)} cells, expected {2 + len(languages)}")
            try:
                string_id = int(cells[0])
            except ValueError:
                fail(path, number, f"id {cells[0]!r} is not a number")
            if not 0 < string_id <= 0xFFFF or string_id in seen:
                fail(path, number, f"id {string_id} is out of range or repeated")
            seen.add(string_id)
            texts = [unescape(path, number, c) for c in cells[2:]]
            if any(t == "" for t in texts):
                fail(path, number, f"string {string_id} is empty in a language")
            rows.append((string_id, cells[1], texts))
    if languages is None:
        fail(path, 0, "no header")
    return languages, rows


def cpp_literal(text):
    """A narrow literal holding the UTF-8 bytes; octal escapes never run into the next char."""
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in "\"\\":
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F and ch != "?":  # '?' escaped so no trigraph can form
            out.append(ch)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def write_cpp(languages, rows, path, source_name):
    entries = sorted((langid, sid, texts[index])
                     for index, (_, langid) in enumerate(languages)
                     for sid, _, texts in rows)
    with open(path, "w", encoding="utf-8") as out:
        out.write(f"// Generated from {source_name} by gen_panel_strings.py. Do not edit.\n")
        out.write('#include "panel/panel_strings.h"\n\n')
        out.write("namespace quill::panel {\n\n")
        out.write("// Sorted by language, then string id.\n")
        out.write("extern const PanelStringEntry kPanelStringEntries[] = {\n")
        for langid, sid, text in entries:
            out.write(f"    {{0x{langid:04X}, {sid}, {cpp_literal(text)}}},\n")
        out.write("};\n")
        out.write(f"extern const std::size_t kPanelStringEntryCount = {len(entries)};\n\n")
        out.write("extern const LanguageId kPanelLanguageIds[] = {")
        out.write(", ".join(f"0x{langid:04X}" for _, langid in languages))
        out.write("};\n")
        out.write(f"extern const std::size_t kPanelLanguageCount = {len(languages)};\n\n")
        out.write("}  // namespace quill::panel\n")


def rc_literal(text):
    return '"' + (text.replace("\\", "\\\\").replace('"', '""')
                  .replace("\n", "\\n").replace("\t", "\\t")) + '"'


def write_rc(languages, rows, path, source_name):
    with open(path, "w", encoding="utf-8") as out:
        out.write(f"// Generated from {source_name} by gen_panel_strings.py. Do not edit.\n")
        out.write("#pragma code_page(65001)\n")
        for index, (code, langid) in enumerate(languages):
            out.write(f"\n// {code}\nLANGUAGE 0x{langid & 0x3FF:02X}, 0x{langid >> 10:02X}\n")
            out.write("STRINGTABLE\nBEGIN\n")
            for sid, name, texts in rows:
                comment = f"  // {name}" if name else ""
                out.write(f"    {sid} {rc_literal(texts[index])}{comment}\n")
            out.write("END\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tsv")
    parser.add_argument("--cpp")
    parser.add_argument("--rc")
    args = parser.parse_args()
    languages, rows = read_table(args.tsv)
    source_name = "panel/strings/panel_strings.tsv"
    if args.cpp:
        write_cpp(languages, rows, args.cpp, source_name)
    if args.rc:
        write_rc(languages, rows, args.rc, source_name)


if __name__ == "__main__":
    main()
