#!/usr/bin/env python3
"""Writes the helper's test page: a three-page PDF 1.7 of 540 x 648 pt (7.5 x 9 in) with
Flate-compressed page contents, the standard Type 1 fonts Helvetica and Courier, and a link
annotation on each page that leads to the next one (the last back to the first).

Usage: test_page.py OUTPUT.cpp [OUTPUT.pdf]
OUTPUT.cpp defines olvane::test_page() with the bytes; OUTPUT.pdf, when given, gets the file
itself. The output is the same on every run: no dates, no random identifiers."""

import sys
import zlib

WIDTH, HEIGHT = 540, 648


def text(font, size, x, y, line):
    escaped = line.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
    return "BT /%s %d Tf %d %d Td (%s) Tj ET\n" % (font, size, x, y, escaped)


def page_content(number):
    ops = []
    # A frame 36 pt inside the edge: the printable area of most printers holds it whole.
    ops.append("0.2 w 0 0 0 RG 36 36 %d %d re S\n" % (WIDTH - 72, HEIGHT - 72))
    ops.append(text("F1", 28, 60, 560, "Olvane test page"))
    ops.append(text("F1", 14, 60, 530, "Page %d of 3" % number))
    if number == 1:
        lines = [
            "This page was sent by the Olvane helper to check that the",
            "printer receives and prints a document from this computer.",
            "",
            "The frame lies 0.5 in inside the edge of a 7.5 x 9 in page.",
            "The boxes below are printed in cyan, magenta, yellow and black.",
        ]
        y = 490
        for line in lines:
            ops.append(text("F1", 12, 60, y, line))
            y -= 18
        colours = [(0, 1, 1), (1, 0, 1), (1, 1, 0), (0, 0, 0)]
        for i, (r, g, b) in enumerate(colours):
            ops.append("%g %g %g rg %d 300 72 72 re f\n" % (r, g, b, 60 + i * 96))
    elif number == 2:
        # Grey steps from white to black.
        for i in range(11):
            ops.append("%.1f g %d 380 36 72 re f\n" % (1 - i / 10, 60 + i * 38))
        ops.append("0 g\n")
        ops.append(text("F1", 12, 60, 350, "Eleven grey steps from white (left) to black (right)."))
        # Fine lines, from 0.25 pt up.
        for i in range(8):
            width = 0.25 * (i + 1)
            ops.append("%.2f w 60 %d m 480 %d l S\n" % (width, 300 - i * 14, 300 - i * 14))
    else:
        ops.append(text("F2", 10, 60, 490, "0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz"))
        for i, size in enumerate((8, 10, 12, 14, 18, 24)):
            ops.append(text("F1", size, 60, 450 - i * 40, "Helvetica %d pt" % size))
    ops.append(text("F1", 10, 60, 60, "Follow the link in this line to the next page."))
    return "".join(ops).encode("ascii")


def build():
    objects = {}
    pages = [3 + i * 3 for i in range(3)]  # page objects 3, 6, 9; contents +1; link +2

    objects[1] = b"<< /Type /Catalog /Pages 2 0 R >>"
    objects[2] = ("<< /Type /Pages /Count 3 /Kids [%s] >>" % " ".join("%d 0 R" % p for p in pages)).encode()
    font_helvetica, font_courier = 12, 13
    for i, page in enumerate(pages):
        contents, link = page + 1, page + 2
        target = pages[(i + 1) % 3]
        objects[page] = (
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R "
            "/Resources << /Font << /F1 %d 0 R /F2 %d 0 R >> >> /Annots [%d 0 R] >>"
            % (WIDTH, HEIGHT, contents, font_helvetica, font_courier, link)
        ).encode()
        data = zlib.compress(page_content(i + 1), 9)
        objects[contents] = (
            b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream"
        )
        objects[link] = (
            "<< /Type /Annot /Subtype /Link /Rect [56 52 330 74] /Border [0 0 0] "
            "/Dest [%d 0 R /Fit] >>" % target
        ).encode()
    objects[font_helvetica] = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
    objects[font_courier] = b"<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>"

    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        out += b"%d 0 obj\n" % number + objects[number] + b"\nendobj\n"
    count = max(objects) + 1
    xref = len(out)
    out += b"xref\n0 %d\n" % count
    out += b"0000000000 65535 f \n"
    for number in range(1, count):
        out += b"%010d 00000 n \n" % offsets[number]
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (count, xref)
    return bytes(out)


def main():
    pdf = build()
    lines = []
    for start in range(0, len(pdf), 24):
        lines.append("".join("\\x%02x" % b for b in pdf[start : start + 24]))
    body = "\n".join('    "%s"' % line for line in lines)
    source = (
        "// Made by helper/src/test_page.py: do not edit.\n"
        '#include "doc.h"\n\n'
        "namespace olvane {\n\n"
        "namespace {\n"
        "const char bytes[] =\n%s;\n"
        "}  // namespace\n\n"
        "std::string_view test_page() noexcept { return std::string_view(bytes, %d); }\n\n"
        "}  // namespace olvane\n" % (body, len(pdf))
    )
    with open(sys.argv[1], "w") as f:
        f.write(source)
    if len(sys.argv) > 2:
        with open(sys.argv[2], "wb") as f:
            f.write(pdf)


if __name__ == "__main__":
    main()
