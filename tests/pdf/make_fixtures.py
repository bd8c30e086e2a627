#!/usr/bin/python3
"""Makes the small PDFs the rasteriser tests read. Run with Debian's
/usr/bin/python3 (python3-cairo) and qpdf on the path:

    /usr/bin/python3 tests/pdf/make_fixtures.py

The output is committed; rerun only to change a fixture."""

import os
import subprocess
import tempfile

import cairo

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def cairo_pdf(name, pages, width=612, height=792):
    """One page per drawing function, each given the cairo context."""
    surface = cairo.PDFSurface(os.path.join(HERE, name), width, height)
    surface.set_metadata(cairo.PDFMetadata.CREATE_DATE, "2024-01-01T00:00:00Z")
    context = cairo.Context(surface)
    for draw in pages:
        draw(context)
        context.show_page()
    surface.finish()


def numbered(n):
    def draw(c):
        c.set_source_rgb(0, 0, 0)
        c.select_font_face("DejaVu Sans")
        c.set_font_size(48)
        c.move_to(72, 144)
        c.show_text(f"Page {n}")
    return draw


def red_area(c):
    # Points 100..300 across, 200..400 down: pixels 200..600 and 400..800 at scale 2.
    c.set_source_rgb(1, 0, 0)
    c.rectangle(100, 200, 200, 200)
    c.fill()


def half_transparent(c):
    c.set_source_rgba(0, 0, 1, 0.5)
    c.rectangle(50, 50, 300, 300)
    c.fill()
    c.set_source_rgba(0, 0, 0, 0.2)
    c.arc(306, 500, 150, 0, 6.2832)
    c.fill()


def hand_written_pdf(name, objects):
    """A PDF from a list of object bodies (object 1 is the catalog)."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(out)


def stream(dictionary, data):
    return b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def annotated(name, with_annotations):
    """A white page; with annotations, a square annotation filled green at
    points (100, 100)-(200, 200) from the bottom left and a text field whose
    appearance fills blue at (300, 100)-(500, 150). Both are drawn only from
    their appearance streams."""
    annots = b" /Annots [5 0 R 7 0 R]" if with_annotations else b""
    acroform = b" /AcroForm << /Fields [7 0 R] >>" if with_annotations else b""
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R" + acroform + b" >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R" + annots + b" >>",
        stream(b"", b"0 0 0 rg 0 0 10 10 re f"),
        b"<< /Type /Annot /Subtype /Square /Rect [100 100 200 200] /F 4 /AP << /N 6 0 R >> >>",
        stream(b"/Type /XObject /Subtype /Form /BBox [0 0 100 100]", b"0 1 0 rg 0 0 100 100 re f"),
        b"<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (x) /Rect [300 100 500 150] /F 4"
        b" /P 3 0 R /AP << /N 8 0 R >> >>",
        stream(b"/Type /XObject /Subtype /Form /BBox [0 0 200 50]", b"0 0 1 rg 0 0 200 50 re f"),
    ]
    hand_written_pdf(name, objects)


def turned(name):
    """A page of 100 x 300 points turned a quarter clockwise by /Rotate, its
    lower half (y 0..150) black: shown 300 x 100, black on the left half."""
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 300] /Rotate 90 /Contents 4 0 R >>",
        stream(b"", b"0 0 0 rg 0 0 100 150 re f"),
    ]
    hand_written_pdf(name, objects)


def main():
    os.makedirs(HERE, exist_ok=True)
    cairo_pdf("letter-3.pdf", [numbered(1), numbered(2), numbered(3)])
    cairo_pdf("a4.pdf", [numbered(1)], 595.276, 841.89)
    cairo_pdf("red.pdf", [red_area])
    cairo_pdf("transparency.pdf", [half_transparent])
    annotated("annotated.pdf", True)
    annotated("not-annotated.pdf", False)
    turned("turned.pdf")
    subprocess.run(["qpdf", "--empty", "--deterministic-id", os.path.join(HERE, "empty.pdf")], check=True)
    # User password "open sesame", owner password "owner secret".
    subprocess.run(
        ["qpdf", "--encrypt", "open sesame", "owner secret", "256", "--",
         os.path.join(HERE, "red.pdf"), os.path.join(HERE, "encrypted.pdf")],
        check=True,
    )
    long_password("long-password.pdf")


# The longest password the AES-256 handler uses: 127 bytes of UTF-8.
LONG_PASSWORD = "パスワード" * 8 + "1234567"


def long_password(name):
    assert len(LONG_PASSWORD.encode()) == 127
    subprocess.run(
        ["qpdf", "--encrypt", LONG_PASSWORD, "owner secret", "256", "--",
         os.path.join(HERE, "red.pdf"), os.path.join(HERE, name)],
        check=True,
    )


if __name__ == "__main__":
    main()
