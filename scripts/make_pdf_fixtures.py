#!/usr/bin/env python3
"""Writes the PDF fixtures of the pdf module's tests into tests/pdf/fixtures/.

The files are written object by object with uncompressed streams, so the names they hold can
be found in their bytes; the two encrypted ones are then passed through qpdf. Run it again
after changing it and commit its outputs:

    python3 scripts/make_pdf_fixtures.py
"""

import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "pdf", "fixtures")

HELVETICA = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


def literal(text):
    """A PDF literal string in WinAnsi."""
    data = text.encode("cp1252")
    return b"(" + data.replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)") + b")"


def num(value):
    return ("%g" % value).encode()


class Writer:
    """Collects numbered objects and writes them with a classic cross-reference table."""

    def __init__(self):
        self.bodies = [None]

    def reserve(self):
        self.bodies.append(None)
        return len(self.bodies) - 1

    def put(self, number, body):
        self.bodies[number] = body
        return number

    def add(self, body):
        return self.put(self.reserve(), body)

    def add_stream(self, data, entries=b""):
        return self.add(b"<< " + entries + b" /Length " + num(len(data)) + b" >>\nstream\n" + data
                        + b"\nendstream")

    @staticmethod
    def ref(number):
        return num(number) + b" 0 R"

    def bytes(self, root, info=None):
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for number in range(1, len(self.bodies)):
            offsets.append(len(out))
            out += num(number) + b" 0 obj\n" + self.bodies[number] + b"\nendobj\n"
        start = len(out)
        out += b"xref\n0 " + num(len(self.bodies)) + b"\n0000000000 65535 f \n"
        for offset in offsets:
            out += b"%010d 00000 n \n" % offset
        trailer = b"/Size " + num(len(self.bodies)) + b" /Root " + self.ref(root)
        if info:
            trailer += b" /Info " + self.ref(info)
        trailer += b" /ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>]"
        out += b"trailer\n<< " + trailer + b" >>\nstartxref\n" + num(start) + b"\n%%EOF\n"
        return bytes(out)


def text_lines(lines, font=b"/F1"):
    """Content drawing each (x, y, size, text) line in Helvetica, left to right."""
    out = b""
    for x, y, size, text in lines:
        out += (b"BT " + font + b" " + num(size) + b" Tf " + num(x) + b" " + num(y) + b" Td "
                + literal(text) + b" Tj ET\n")
    return out


def simple_document(pages, extra_root=b"", info=None):
    """A document whose pages are (contents, page entries, resources) triples."""
    w = Writer()
    font = w.add(HELVETICA)
    pages_number = w.reserve()
    kids = []
    for contents, entries, resources in pages:
        content = w.add_stream(contents)
        res = resources if resources is not None else b"<< /Font << /F1 " + w.ref(font) + b" >> >>"
        kids.append(w.add(b"<< /Type /Page /Parent " + w.ref(pages_number) + b" /MediaBox [0 0 612 792]"
                          b" /Resources " + res + b" /Contents " + w.ref(content) + b" " + entries
                          + b" >>"))
    w.put(pages_number, b"<< /Type /Pages /Kids [" + b" ".join(w.ref(k) for k in kids)
          + b"] /Count " + num(len(kids)) + b" >>")
    root = w.add(b"<< /Type /Catalog /Pages " + w.ref(pages_number) + b" " + extra_root + b" >>")
    info_number = w.add(info) if info else None
    return w.bytes(root, info_number)


def letter():
    """Two pages of a letter: names on one line, over two lines, over the page break, in a
    narrow and a wide box, one under an image."""
    page1 = [
        (72, 720, 12, "Bonjour Jean Dupont, merci pour votre lettre du mois dernier."),
        (72, 700, 12, "Madame H\u00e9l\u00e8ne Martin a transmis le dossier complet."),
        (72, 680, 12, "Le dossier est suivi par Jean"),
        (72, 665, 12, "Dupont depuis le mois de mars."),
        (72, 640, 12, "Code Li pour la suite du dossier."),
        (72, 620, 12, "Avocat : Alexandre Dupont-Moretti pour la d\u00e9fense."),
        (72, 600, 12, "Signature de Claire Martin en bas de page."),
        (72, 100, 12, "Le rapport final sera remis par Paul"),
    ]
    image = (b"<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray"
             b" /BitsPerComponent 8 /Length 4 >>\nstream\n\xc0\xd0\xd0\xc0\nendstream")
    w = Writer()
    font = w.add(HELVETICA)
    im = w.add(image)
    logo = w.add(image.replace(b"\xc0\xd0\xd0\xc0", b"\x40\x80\x80\x40"))
    pages_number = w.reserve()
    # The image lies under "Martin" on the signature line, the text drawn over it; a logo and
    # an inline image stand apart from every name.
    content1 = (b"q 140 0 0 14 182 597 cm /Im1 Do Q\nq 40 0 0 40 500 730 cm /Logo Do Q\n"
                b"q 40 0 0 40 500 680 cm BI /W 2 /H 2 /CS /G /BPC 8 ID \x30\x60\x60\x30 EI Q\n"
                + text_lines(page1))
    content2 = text_lines([
        (72, 720, 12, "Durand avant la fin de l'ann\u00e9e, avec les annexes."),
        (72, 700, 12, "Veuillez agr\u00e9er nos salutations distingu\u00e9es."),
    ])
    resources = (b"<< /Font << /F1 " + w.ref(font) + b" >> /XObject << /Im1 " + w.ref(im)
                 + b" /Logo " + w.ref(logo) + b" >> >>")
    kids = []
    for content in (content1, content2):
        c = w.add_stream(content)
        kids.append(w.add(b"<< /Type /Page /Parent " + w.ref(pages_number)
                          + b" /MediaBox [0 0 612 792] /Resources " + resources + b" /Contents "
                          + w.ref(c) + b" >>"))
    w.put(pages_number, b"<< /Type /Pages /Kids [" + b" ".join(w.ref(k) for k in kids)
          + b"] /Count 2 >>")
    root = w.add(b"<< /Type /Catalog /Pages " + w.ref(pages_number) + b" >>")
    return w.bytes(root)


def geometry():
    """A page turned by /Rotate 90 with upright text, and a page whose media box starts at
    100,200; both take their resources from the page tree."""
    w = Writer()
    font = w.add(HELVETICA)
    pages_number = w.reserve()
    # Drawn a quarter turn anticlockwise, so that the page's quarter turn makes it upright.
    rotated = (b"BT /F1 12 Tf 0 1 -1 0 520 72 Tm " + literal("Rapport de Jean Dupont pour la direction.")
               + b" Tj ET\nBT /F1 12 Tf 0 1 -1 0 540 72 Tm "
               + literal("Copie transmise au service juridique.") + b" Tj ET\n")
    shifted = text_lines([
        (172, 900, 12, "Compte rendu de Jean Dupont pour la direction."),
        (172, 880, 12, "Copie transmise au service juridique."),
    ])
    c1 = w.add_stream(rotated)
    c2 = w.add_stream(shifted)
    p1 = w.add(b"<< /Type /Page /Parent " + w.ref(pages_number) + b" /MediaBox [0 0 612 792]"
               b" /Rotate 90 /Contents " + w.ref(c1) + b" >>")
    p2 = w.add(b"<< /Type /Page /Parent " + w.ref(pages_number) + b" /MediaBox [100 200 712 992]"
               b" /Contents " + w.ref(c2) + b" >>")
    w.put(pages_number, b"<< /Type /Pages /Kids [" + w.ref(p1) + b" " + w.ref(p2)
          + b"] /Count 2 /Resources << /Font << /F1 " + w.ref(font) + b" >> >> >>")
    root = w.add(b"<< /Type /Catalog /Pages " + w.ref(pages_number) + b" >>")
    return w.bytes(root)


def leaky():
    """One page of text, and every structure through which a name could outlive redaction:
    form field, link, note, file attachment, outline, Info, XMP, embedded file, optional
    content, JavaScript and additional actions."""
    w = Writer()
    font = w.add(HELVETICA)
    pages_number = w.reserve()
    page = w.reserve()
    js = w.add(b"<< /S /JavaScript /JS " + literal("app.alert('Jean Dupont');") + b" >>")
    ocg = w.add(b"<< /Type /OCG /Name " + literal("Calque Jean Dupont") + b" >>")
    embedded = w.add_stream(b"Pi\xe8ce jointe au nom de Jean Dupont.", b"/Type /EmbeddedFile")
    filespec = w.add(b"<< /Type /Filespec /F (dupont.txt) /UF (dupont.txt) /EF << /F "
                     + w.ref(embedded) + b" >> >>")
    xmp = w.add_stream(
        b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
        b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
        b'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:creator><rdf:Seq><rdf:li>Jean Dupont'
        b'</rdf:li></rdf:Seq></dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>'
        b'<?xpacket end="w"?>', b"/Type /Metadata /Subtype /XML")
    widget_ap = w.add_stream(b"/Tx BMC BT /F1 10 Tf 2 4 Td " + literal("Jean Dupont") + b" Tj ET EMC",
                             b"/Type /XObject /Subtype /Form /BBox [0 0 150 18] /Resources << /Font"
                             b" << /F1 " + w.ref(font) + b" >> >>")
    widget = w.add(b"<< /Type /Annot /Subtype /Widget /FT /Tx /T (client) /V " + literal("Jean Dupont")
                   + b" /DA (/F1 10 Tf 0 g) /Rect [300 500 450 518] /P " + w.ref(page)
                   + b" /AP << /N " + w.ref(widget_ap) + b" >> /F 4 >>")
    link = w.add(b"<< /Type /Annot /Subtype /Link /Rect [72 700 250 714] /Border [0 0 0]"
                 b" /A << /S /URI /URI (https://exemple.fr/Jean-Dupont) >> >>")
    note = w.add(b"<< /Type /Annot /Subtype /Text /Rect [500 700 520 720] /Contents "
                 + literal("Appeler Jean Dupont") + b" /T (Jean Dupont) >>")
    attachment = w.add(b"<< /Type /Annot /Subtype /FileAttachment /Rect [500 650 520 670] /FS "
                       + w.ref(filespec) + b" /Contents (dupont.txt) >>")
    outline_item = w.reserve()
    outlines = w.add(b"<< /Type /Outlines /First " + w.ref(outline_item) + b" /Last "
                     + w.ref(outline_item) + b" /Count 1 >>")
    w.put(outline_item, b"<< /Title " + literal("Chapitre Jean Dupont") + b" /Parent " + w.ref(outlines)
          + b" /Dest [" + w.ref(page) + b" /Fit] >>")
    content = w.add_stream(
        text_lines([
            (72, 704, 12, "Dossier de Jean Dupont suivi par le cabinet."),
            (72, 680, 12, "Toutes les pi\u00e8ces sont jointes au dossier."),
        ])
        + b"/OC /oc1 BDC\n" + text_lines([(72, 650, 12, "Annotation interne du calque.")]) + b"EMC\n")
    page_xmp = w.add_stream(b"<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">Jean Dupont</x:xmpmeta>",
                            b"/Type /Metadata /Subtype /XML")
    w.put(page, b"<< /Type /Page /Parent " + w.ref(pages_number) + b" /MediaBox [0 0 612 792]"
          b" /Resources << /Font << /F1 " + w.ref(font) + b" >> /Properties << /oc1 " + w.ref(ocg)
          + b" >> >> /Contents " + w.ref(content) + b" /Annots [" + w.ref(widget) + b" "
          + w.ref(link) + b" " + w.ref(note) + b" " + w.ref(attachment) + b"] /AA << /O "
          + w.ref(js) + b" >> /Metadata " + w.ref(page_xmp) + b" >>")
    w.put(pages_number, b"<< /Type /Pages /Kids [" + w.ref(page) + b"] /Count 1 >>")
    root = w.add(
        b"<< /Type /Catalog /Pages " + w.ref(pages_number) + b" /Outlines " + w.ref(outlines)
        + b" /PageMode /UseOutlines /AcroForm << /Fields [" + w.ref(widget) + b"] /DA (/F1 10 Tf 0 g)"
        b" /DR << /Font << /F1 " + w.ref(font) + b" >> >> >> /OpenAction " + w.ref(js)
        + b" /Names << /EmbeddedFiles << /Names [(dupont.txt) " + w.ref(filespec) + b"] >>"
        b" /JavaScript << /Names [(init) " + w.ref(js) + b"] >> >> /AA << /WC " + w.ref(js)
        + b" >> /AF [" + w.ref(filespec) + b"] /Metadata " + w.ref(xmp) + b" /OCProperties << /OCGs ["
        + w.ref(ocg) + b"] /D << /ON [" + w.ref(ocg) + b"] >> >> >>")
    info = w.add(b"<< /Title " + literal("Dossier Jean Dupont") + b" /Author " + literal("Jean Dupont")
                 + b" /Subject " + literal("Jean Dupont") + b" >>")
    return w.bytes(root, info)


def sparse():
    """A page of text followed by a page that holds a signature only (fewer than 20 letters)."""
    return simple_document([
        (text_lines([(72, 720, 12, "Contrat conclu entre Jean Dupont et la soci\u00e9t\u00e9.")]), b"", None),
        (text_lines([(72, 720, 12, "Sign\u00e9 : J. D.")]), b"", None),
    ])


def decomposed():
    """A page whose font maps the accented letters to a letter and a combining accent, as some
    producers write them: the text read from it is not in NFC."""
    w = Writer()
    cmap = w.add_stream(
        b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Decomposed def"
        b" 1 begincodespacerange <00> <FF> endcodespacerange 2 beginbfchar"
        b" <E8> <00650300> <E9> <00650301> endbfchar"
        b" 1 beginbfrange <20> <7E> <0020> endbfrange endcmap"
        b" CMapName currentdict /CMap defineresource pop end end")
    font = w.add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding"
                 b" /ToUnicode " + w.ref(cmap) + b" >>")
    pages = w.reserve()
    content = w.add_stream(text_lines([
        (72, 720, 12, "Rapport de H\u00e9l\u00e8ne Martin et de Jean Dupont pour le service."),
    ]))
    page = w.add(b"<< /Type /Page /Parent " + w.ref(pages) + b" /MediaBox [0 0 612 792]"
                 b" /Resources << /Font << /F1 " + w.ref(font) + b" >> >> /Contents "
                 + w.ref(content) + b" >>")
    w.put(pages, b"<< /Type /Pages /Kids [" + w.ref(page) + b"] /Count 1 >>")
    return w.bytes(w.add(b"<< /Type /Catalog /Pages " + w.ref(pages) + b" >>"))


def no_pages():
    """A valid document whose page tree is empty."""
    w = Writer()
    pages = w.add(b"<< /Type /Pages /Kids [] /Count 0 >>")
    return w.bytes(w.add(b"<< /Type /Catalog /Pages " + w.ref(pages) + b" >>"))


def protected_source():
    return simple_document([
        (text_lines([(72, 720, 12, "Note confidentielle pour Jean Dupont, service des achats.")]),
         b"", None),
    ])


def encrypt(plain, user_password, name):
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "plain.pdf")
        with open(source, "wb") as f:
            f.write(plain)
        subprocess.run(["qpdf", "--static-id", "--static-aes-iv", "--encrypt", user_password,
                        "proprietaire", "128", "--use-aes=y", "--", source, os.path.join(OUT, name)], check=True)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, make in (("letter.pdf", letter), ("geometry.pdf", geometry), ("leaky.pdf", leaky),
                       ("sparse.pdf", sparse), ("no_pages.pdf", no_pages),
                       ("decomposed.pdf", decomposed)):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(make())
    encrypt(protected_source(), "", "empty_password.pdf")
    encrypt(protected_source(), "secret", "password.pdf")
    return 0


if __name__ == "__main__":
    sys.exit(main())
