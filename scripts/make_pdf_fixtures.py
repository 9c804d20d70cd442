#!/usr/bin/env python3
"""Writes the PDF fixtures of the pdf module's tests into tests/pdf/fixtures/.

The files are written object by object with uncompressed streams, so the names they hold can
be found in their bytes; the two encrypted ones are then passed through qpdf. Run it again
after changing it and commit its outputs:

    python3 scripts/make_pdf_fixtures.py [name.pdf ...]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import zlib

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


# The values of the structure fixtures below: each is drawn once on the page, where extraction
# finds it, and hidden once more in the structure under test.
NAME = "Jean Dupont"
EMAIL = "jean.dupont@exemple.fr"
IBAN = "FR76 3000 6000 0112 3456 7890 189"


def body_lines():
    return text_lines([
        (72, 720, 12, "Dossier de " + NAME + " suivi par le cabinet."),
        (72, 700, 12, "Contact : " + EMAIL + " pour la suite."),
        (72, 680, 12, "Compte " + IBAN + " au nom du client."),
    ])


def one_page(content, page_entries=b"", resources=b"", root_entries=b"", extra=None):
    """A one-page document; `extra(w, page, font)` adds objects and returns more entries as
    (page entries, resources, root entries)."""
    w = Writer()
    font = w.add(HELVETICA)
    pages = w.reserve()
    page = w.reserve()
    if extra:
        more_page, more_res, more_root = extra(w, page, font)
        page_entries += more_page
        resources += more_res
        root_entries += more_root
    c = w.add_stream(content)
    w.put(page, b"<< /Type /Page /Parent " + w.ref(pages) + b" /MediaBox [0 0 612 792] /Resources"
          b" << /Font << /F1 " + w.ref(font) + b" >> " + resources + b" >> /Contents " + w.ref(c)
          + b" " + page_entries + b" >>")
    w.put(pages, b"<< /Type /Pages /Kids [" + w.ref(page) + b"] /Count 1 >>")
    root = w.add(b"<< /Type /Catalog /Pages " + w.ref(pages) + b" " + root_entries + b" >>")
    return w.bytes(root)


def outside_crop():
    """A slug line below the crop box and a line beyond the media box: neither is shown."""
    content = body_lines() + text_lines([
        (72, 40, 8, "Epreuve pour " + NAME + " " + EMAIL),
        (700, 500, 12, "Hors page " + IBAN),
    ])
    return one_page(content, b"/CropBox [0 100 612 792]")


def marked_text():
    """Marked content whose /ActualText, /Alt and /E repeat the values drawn inside it, inline
    and as a named property list."""
    content = (b"/Span << /ActualText " + literal(NAME) + b" /Alt " + literal(EMAIL) + b" >> BDC\n"
               + text_lines([(72, 720, 12, "Dossier de " + NAME + " suivi par le cabinet.")])
               + b"EMC\n/Span /MC0 BDC\n"
               + text_lines([(72, 700, 12, "Contact : " + EMAIL + " pour la suite.")])
               + b"EMC\n/Span << /E <" + ("\ufeff" + IBAN).encode("utf-16-be").hex().encode()
               + b"> >> BDC\n"
               + text_lines([(72, 680, 12, "Compte " + IBAN + " au nom du client.")]) + b"EMC\n")
    props = b"/Properties << /MC0 << /ActualText " + literal(EMAIL) + b" >> >>"
    return one_page(content, resources=props)


def hidden_layer():
    """A layer hidden by default, drawn in clear, and a visible one."""
    def extra(w, page, font):
        hidden = w.add(b"<< /Type /OCG /Name (Notes) >>")
        shown = w.add(b"<< /Type /OCG /Name (Texte) >>")
        root = (b"/OCProperties << /OCGs [" + w.ref(hidden) + b" " + w.ref(shown) + b"] /D << /ON ["
                + w.ref(shown) + b"] /OFF [" + w.ref(hidden) + b"] >> >>")
        res = b"/Properties << /oc1 " + w.ref(hidden) + b" /oc2 " + w.ref(shown) + b" >>"
        return b"", res, root
    content = (b"/OC /oc2 BDC\n" + body_lines() + b"EMC\n/OC /oc1 BDC\n"
               + text_lines([(72, 640, 12, "Note interne : " + NAME + " " + IBAN)]) + b"EMC\n")
    return one_page(content, extra=extra)


def image_metadata():
    """An image whose XMP metadata names the client."""
    def extra(w, page, font):
        xmp = w.add_stream(b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><dc:creator>' + NAME.encode()
                           + b" " + EMAIL.encode() + b"</dc:creator></x:xmpmeta>",
                           b"/Type /Metadata /Subtype /XML")
        image = w.add(b"<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray"
                      b" /BitsPerComponent 8 /Metadata " + w.ref(xmp) + b" /Length 4 >>\nstream\n"
                      b"\x40\x80\x80\x40\nendstream")
        return b"", b"/XObject << /Im1 " + w.ref(image) + b" >>", b""
    content = body_lines() + b"q 40 0 0 40 500 300 cm /Im1 Do Q\n"
    return one_page(content, extra=extra)


def catalogue_entries():
    """Page labels, named destinations, a custom catalogue key and a page's /PieceInfo."""
    def extra(w, page, font):
        dest = b"[" + w.ref(page) + b" /Fit]"
        root = (b"/PageLabels << /Nums [0 << /S /D /P " + literal(NAME + " - ") + b" >>] >>"
                b" /Dests << /Client " + dest + b" >>"
                b" /Names << /Dests << /Names [" + literal(EMAIL) + b" " + dest + b"] >> >>"
                b" /ClientRecord << /Holder " + literal(NAME) + b" /Account " + literal(IBAN) + b" >>"
                b" /Lang (fr-FR)")
        page_entries = (b"/PieceInfo << /Redacteur << /LastModified (D:20250101) /Private "
                        + literal(NAME + " " + EMAIL) + b" >> >>")
        return page_entries, b"", root
    return one_page(body_lines(), extra=extra)


def tagged_links():
    """A tagged page whose structure tree reaches a link annotation that the page no longer
    lists, with a mailto: address, and a Figure whose /Alt names the client."""
    def extra(w, page, font):
        link = w.add(b"<< /Type /Annot /Subtype /Link /Rect [150 695 300 710] /Contents "
                     + literal("Ecrire a " + NAME) + b" /A << /S /URI /URI "
                     + literal("mailto:" + EMAIL) + b" >> /StructParent 1 >>")
        tree = w.reserve()
        doc = w.reserve()
        para = w.add(b"<< /Type /StructElem /S /P /P " + w.ref(doc) + b" /Pg " + w.ref(page)
                     + b" /K 0 >>")
        linkelem = w.add(b"<< /Type /StructElem /S /Link /P " + w.ref(doc) + b" /Pg " + w.ref(page)
                         + b" /K [1 << /Type /OBJR /Obj " + w.ref(link) + b" >>] /Alt "
                         + literal(EMAIL) + b" >>")
        figure = w.add(b"<< /Type /StructElem /S /Figure /P " + w.ref(doc) + b" /Pg " + w.ref(page)
                       + b" /K 2 /Alt " + literal("Portrait de " + NAME + ", " + IBAN) + b" >>")
        w.put(doc, b"<< /Type /StructElem /S /Document /P " + w.ref(tree) + b" /K [" + w.ref(para)
              + b" " + w.ref(linkelem) + b" " + w.ref(figure) + b"] >>")
        parents = w.add(b"[" + w.ref(para) + b" " + w.ref(linkelem) + b" " + w.ref(figure) + b"]")
        w.put(tree, b"<< /Type /StructTreeRoot /K " + w.ref(doc) + b" /ParentTree << /Nums [0 "
              + w.ref(parents) + b" 1 " + w.ref(linkelem) + b"] >> >>")
        root = b"/StructTreeRoot " + w.ref(tree) + b" /MarkInfo << /Marked true >>"
        return b"/StructParents 0", b"", root
    content = (b"/P << /MCID 0 >> BDC\n" + text_lines([(72, 720, 12, "Dossier de " + NAME
                                                        + " suivi par le cabinet.")])
               + b"EMC\n/Link << /MCID 1 >> BDC\n"
               + text_lines([(72, 700, 12, "Contact : " + EMAIL + " pour la suite.")])
               + b"EMC\n" + text_lines([(72, 680, 12, "Compte " + IBAN + " au nom du client.")])
               + b"/Figure << /MCID 2 >> BDC\nq 0.5 g 400 300 80 80 re f Q\nEMC\n")
    return one_page(content, extra=extra)


def lying_unicode_map():
    """A second font whose /ToUnicode map reads every printable code as the next character:
    the name it draws on the last line reads as "Kfbo!Evqpou"."""
    w = Writer()
    font = w.add(HELVETICA)
    cmap = w.add_stream(
        b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Shifted def"
        b" 1 begincodespacerange <00> <FF> endcodespacerange"
        b" 1 beginbfrange <20> <7E> <0021> endbfrange endcmap"
        b" CMapName currentdict /CMap defineresource pop end end")
    shifted = w.add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding"
                    b" /WinAnsiEncoding /ToUnicode " + w.ref(cmap) + b" >>")
    pages = w.reserve()
    content = w.add_stream(body_lines() + text_lines([(72, 640, 12, "Signature :")])
                           + text_lines([(140, 640, 12, NAME)], font=b"/F2"))
    page = w.add(b"<< /Type /Page /Parent " + w.ref(pages) + b" /MediaBox [0 0 612 792]"
                 b" /Resources << /Font << /F1 " + w.ref(font) + b" /F2 " + w.ref(shifted)
                 + b" >> >> /Contents " + w.ref(content) + b" >>")
    w.put(pages, b"<< /Type /Pages /Kids [" + w.ref(page) + b"] /Count 1 >>")
    return w.bytes(w.add(b"<< /Type /Catalog /Pages " + w.ref(pages) + b" >>"))


def note_marks():
    """A name with a raised note mark glued to it, and a name set in small capitals whose
    letters share one baseline."""
    content = (b"BT /F1 12 Tf 72 720 Td (Rapport remis par Madame Perrin) Tj /F1 7 Tf 5 Ts (1) Tj"
               b" /F1 12 Tf 0 Ts (, adh" + b"\xe9" + b"rente du contrat, le 3 mars.) Tj ET\n"
               b"BT /F1 12 Tf 72 700 Td (Sign" + b"\xe9" + b" par M) Tj /F1 9 Tf (ARTIN) Tj"
               b" /F1 12 Tf ( pour le cabinet.) Tj ET\n")
    return one_page(content)


def kerned_words():
    """A word written in pieces with a kerning step between them, whose first piece is a
    value: the word is not the value and must not read as it."""
    content = (b"BT /F1 12 Tf 72 720 Td (Courrier de Jean Dupont au cabinet.) Tj ET\n"
               b"BT /F1 12 Tf 72 700 Td [(Copie pour Madame )(Dupont)15(el)( et le service.)] TJ ET\n")
    return one_page(content)


def three_lines():
    """Three lines, each its own text object placed with Td, written by mutool create as in
    the report of the displaced text."""
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "page.txt")
        out = os.path.join(folder, "three.pdf")
        with open(source, "w") as f:
            f.write("%%MediaBox 0 0 612 792\n%%Font F1 Helvetica\n"
                    "BT /F1 12 Tf 200 770 Td (Jean Dupont) Tj ET\n"
                    "BT /F1 12 Tf 200 750 Td (Madame la directrice du service) Tj ET\n"
                    "BT /F1 12 Tf 200 730 Td (Suite du courrier pour le dossier) Tj ET\n")
        subprocess.run(["mutool", "create", "-o", out, source], check=True)
        with open(out, "rb") as f:
            return f.read()


def inline_values():
    """Lines that each hold a value in their middle, as office suites write them: one TJ array
    per text object, and several Tj operators in one text object, each followed by a line set
    from the line matrix (Td, T*) that must not move when the text object is split."""
    content = (b"BT /F1 12 Tf 72 720 Td [(Facture adress) -5 (" + "\u00e9".encode("cp1252")
               + b"e le 15 janvier ) 10 (" + "\u00e0".encode("cp1252")
               + b" ACME Industries demeure impay" + "\u00e9".encode("cp1252")
               + b"e.)] TJ 0 -20 Td (Suite du courrier.) Tj ET\n"
               b"BT /F1 12 Tf 16 TL 72 660 Td (Rendez-vous avec ) Tj (Jean Dupont) Tj"
               b" ( demain matin.) Tj T* (Merci de confirmer.) Tj ET\n")
    return one_page(content)


def cut_ibans():
    """Two IBANs cut by a line end in a narrow column: one written in groups and cut after a
    group, one written without spaces and cut inside."""
    return one_page(text_lines([
        (72, 720, 12, "Compte du client : FR76 3000 6000"),
        (72, 706, 12, "0112 3456 7890 189 pour les frais."),
        (72, 680, 12, "Second compte : FR7630006000011234"),
        (72, 666, 12, "567890189 pour la caution."),
    ]))


def shared_forms():
    """Three pages around two forms: the first form is drawn by the first two pages and draws
    the second, which the third page also draws on its own. A value stands in each form and
    among each page's own words."""
    w = Writer()
    font = w.add(HELVETICA)
    pages = w.reserve()
    inner = w.add_stream(text_lines([(300, 120, 10, "Cachet du cabinet de Claire Martin, notaire.")]),
                         b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 "
                         + w.ref(font) + b" >> >>")
    outer = w.add_stream(text_lines([(72, 160, 11, "Formulaire sign\u00e9 par Jean Dupont le 3 mars.")])
                         + b"q 1 0 0 1 0 -40 cm /Inner Do Q\n",
                         b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 "
                         + w.ref(font) + b" >> /XObject << /Inner " + w.ref(inner) + b" >> >>")
    contents = [
        text_lines([(72, 720, 12, "Premier feuillet du dossier de Jean Dupont, avec ses annexes."),
                    (72, 700, 12, "Les pages suivantes reprennent le formulaire commun.")])
        + b"/Shared Do\n",
        b"q 1 0 0 1 0 200 cm /Shared Do Q\n"
        + text_lines([(72, 720, 12, "Second feuillet, copie du formulaire pour le greffe.")]),
        text_lines([(72, 720, 12, "Dernier feuillet : le cachet seul, pour Claire Martin."),
                    (72, 700, 12, "Fin du dossier transmis au tribunal de Lyon.")])
        + b"/Stamp Do\n",
    ]
    kids = []
    for content in contents:
        c = w.add_stream(content)
        kids.append(w.add(b"<< /Type /Page /Parent " + w.ref(pages) + b" /MediaBox [0 0 612 792]"
                          b" /Resources << /Font << /F1 " + w.ref(font) + b" >> /XObject << /Shared "
                          + w.ref(outer) + b" /Stamp " + w.ref(inner) + b" >> >> /Contents " + w.ref(c)
                          + b" >>"))
    w.put(pages, b"<< /Type /Pages /Kids [" + b" ".join(w.ref(k) for k in kids) + b"] /Count "
          + num(len(kids)) + b" >>")
    return w.bytes(w.add(b"<< /Type /Catalog /Pages " + w.ref(pages) + b" >>"))


def text_bomb():
    """A small file whose one content stream inflates to some 300 MB of text operators."""
    line = b"BT /F1 1 Tf 10 10 Td (aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa) Tj ET\n"
    compressor = zlib.compressobj(9)
    data = bytearray()
    chunk = line * 100000
    for _ in range(int(300e6 // len(chunk))):
        data += compressor.compress(chunk)
    data += compressor.flush()
    w = Writer()
    font = w.add(HELVETICA)
    pages = w.reserve()
    c = w.add(b"<< /Filter /FlateDecode /Length " + num(len(data)) + b" >>\nstream\n" + bytes(data)
              + b"\nendstream")
    page = w.add(b"<< /Type /Page /Parent " + w.ref(pages) + b" /MediaBox [0 0 612 792] /Resources"
                 b" << /Font << /F1 " + w.ref(font) + b" >> >> /Contents " + w.ref(c) + b" >>")
    w.put(pages, b"<< /Type /Pages /Kids [" + w.ref(page) + b"] /Count 1 >>")
    return w.bytes(w.add(b"<< /Type /Catalog /Pages " + w.ref(pages) + b" >>"))


def form_bomb():
    """A few kilobytes: a form of 2,000 paths drawn 200,000 times, some minutes of work."""
    form_content = zlib.compress(b"10 10 m 20 20 l 30 10 l h f\n" * 2000, 9)
    page_content = zlib.compress(b"/X1 Do\n" * 200000, 9)
    w = Writer()
    pages = w.reserve()
    form = w.add(b"<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Filter /FlateDecode /Length "
                 + num(len(form_content)) + b" >>\nstream\n" + form_content + b"\nendstream")
    c = w.add(b"<< /Filter /FlateDecode /Length " + num(len(page_content)) + b" >>\nstream\n"
              + page_content + b"\nendstream")
    page = w.add(b"<< /Type /Page /Parent " + w.ref(pages) + b" /MediaBox [0 0 612 792] /Resources"
                 b" << /XObject << /X1 " + w.ref(form) + b" >> >> /Contents " + w.ref(c) + b" >>")
    w.put(pages, b"<< /Type /Pages /Kids [" + w.ref(page) + b"] /Count 1 >>")
    return w.bytes(w.add(b"<< /Type /Catalog /Pages " + w.ref(pages) + b" >>"))


# Documents as an office suite writes them: LibreOffice Writer from Debian, run headless on flat
# OpenDocument files, each exported as a tagged and as an untagged PDF.
ODT_HEAD = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1">
<style:header><text:p>Cabinet Lefort – 12 rue des Lilas, 69003 Lyon</text:p></style:header>
<style:footer><text:p>Dossier suivi par Claire Martin – page 1</text:p></style:footer>
</style:master-page></office:master-styles>
<office:automatic-styles><style:page-layout style:name="pm1"><style:page-layout-properties
 fo:page-width="21cm" fo:page-height="29.7cm" fo:margin="2cm"/><style:header-style/>
<style:footer-style/></style:page-layout></office:automatic-styles>
<office:body><office:text>
"""
ODT_TAIL = "</office:text></office:body></office:document>\n"

OFFICE_LETTER = ODT_HEAD + """<text:p>Lyon, le 15 janvier 2025</text:p>
<text:p>Madame, Monsieur,</text:p>
<text:p>Nous vous informons que la facture adressée le 15 janvier 2025 à Société Générale
demeure impayée à ce jour. Monsieur Jean Dupont, adhérent du contrat, nous a indiqué son
adresse électronique jean.dupont@exemple.fr et son compte IBAN FR76 3000 6000 0112 3456 7890 189
pour le remboursement des frais engagés.</text:p>
<text:p>Nous restons à votre disposition pour tout renseignement complémentaire et vous prions
d'agréer, Madame, Monsieur, nos salutations distinguées.</text:p>
<text:p>Claire Martin, responsable du service client</text:p>
""" + ODT_TAIL


def contact_row(cells):
    return ("<table:table-row>" + "".join(
        "<table:table-cell><text:p>" + cell + "</text:p></table:table-cell>" for cell in cells)
        + "</table:table-row>")


OFFICE_CONTACTS = ODT_HEAD + """<text:p>Liste des contacts du dossier de succession</text:p>
<table:table table:name="Contacts"><table:table-column table:number-columns-repeated="4"/>
""" + "".join(contact_row(row) for row in [
    ["Nom", "Fonction", "Courriel", "Téléphone"],
    ["Jean Dupont", "Adhérent", "jean.dupont@exemple.fr", "04 72 00 11 22"],
    ["Claire Martin", "Responsable", "claire.martin@exemple.fr", "04 72 00 33 44"],
    ["Paul Durand", "Notaire", "paul.durand@exemple.fr", "04 78 55 66 77"],
]) + """</table:table>
<text:p>Les contacts ci-dessus sont à joindre en priorité pour toute question relative au dossier.</text:p>
""" + ODT_TAIL

TAGGED_EXPORT = 'pdf:writer_pdf_Export:{"UseTaggedPDF":{"type":"boolean","value":"true"}}'
UNTAGGED_EXPORT = 'pdf:writer_pdf_Export:{"UseTaggedPDF":{"type":"boolean","value":"false"}}'


def office_suite():
    """The path of LibreOffice's soffice, installed from Debian when it is missing."""
    if shutil.which("soffice") is None:
        subprocess.run(["apt-get", "update"], check=True)
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends",
                        "libreoffice-writer-nogui"], check=True)
    return shutil.which("soffice")


def office_documents():
    soffice = office_suite()
    with tempfile.TemporaryDirectory() as folder:
        for name, text in (("office_letter", OFFICE_LETTER), ("office_contacts", OFFICE_CONTACTS)):
            source = os.path.join(folder, name + ".fodt")
            with open(source, "w", encoding="utf-8") as f:
                f.write(text)
            for suffix, export in (("tagged", TAGGED_EXPORT), ("untagged", UNTAGGED_EXPORT)):
                out = os.path.join(folder, suffix)
                subprocess.run([soffice, "--headless", "-env:UserInstallation=file://" + folder
                                + "/profile", "--convert-to", export, "--outdir", out, source],
                               check=True, stdout=subprocess.DEVNULL)
                shutil.copyfile(os.path.join(out, name + ".pdf"),
                                os.path.join(OUT, name + "_" + suffix + ".pdf"))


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
    """Writes every fixture, or only those of `plain` named on the command line, leaving the
    office suite's documents and the encrypted ones as they are."""
    os.makedirs(OUT, exist_ok=True)
    plain = {"letter.pdf": letter, "geometry.pdf": geometry, "leaky.pdf": leaky,
             "sparse.pdf": sparse, "no_pages.pdf": no_pages, "decomposed.pdf": decomposed,
             "outside_crop.pdf": outside_crop, "marked_text.pdf": marked_text,
             "hidden_layer.pdf": hidden_layer, "image_metadata.pdf": image_metadata,
             "catalogue_entries.pdf": catalogue_entries, "tagged_links.pdf": tagged_links,
             "lying_unicode_map.pdf": lying_unicode_map, "note_marks.pdf": note_marks,
             "kerned_words.pdf": kerned_words, "three_lines.pdf": three_lines,
             "inline_values.pdf": inline_values, "cut_ibans.pdf": cut_ibans,
             "shared_forms.pdf": shared_forms, "text_bomb.pdf": text_bomb,
             "form_bomb.pdf": form_bomb}
    names = sys.argv[1:] or list(plain)
    for name in names:
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(plain[name]())
    if not sys.argv[1:]:
        office_documents()
        encrypt(protected_source(), "", "empty_password.pdf")
        encrypt(protected_source(), "secret", "password.pdf")
    return 0


if __name__ == "__main__":
    sys.exit(main())
