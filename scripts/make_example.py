#!/usr/bin/env python3
"""Writes the PDF and Word pieces of the bundled example dossier.

Only the standard library is used: the PDF is written object by object (Helvetica, WinAnsi,
uncompressed content), the Word document is a minimal WordprocessingML package built with
zipfile. The outputs are committed; run it again after changing it:

    python3 scripts/make_example.py
"""

import os
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "examples", "dossier-berthier", "pieces-jointes")

# ------------------------------------------------------------------------------------------
# PDF


def pdf_literal(text):
    data = text.encode("cp1252")
    return b"(" + data.replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)") + b")"


def pdf_document(lines):
    """One A4 page drawing each (x, y, size, text) line in Helvetica."""
    content = b""
    for x, y, size, text in lines:
        content += b"BT /F1 %d Tf %d %d Td " % (size, x, y) + pdf_literal(text) + b" Tj ET\n"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R"
        b" >> >> /Contents 5 0 R >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
    ]
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    start = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += (b"trailer\n<< /Size %d /Root 1 0 R /ID [<5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a>"
            b" <5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a>] >>\nstartxref\n%d\n%%%%EOF\n"
            % (len(objects) + 1, start))
    return bytes(out)


def quote_pdf():
    lines = [
        (56, 780, 16, "Devis n\u00b0 DV-2023-0412"),
        (56, 750, 11, "Atelier Lemaire R\u00e9novation \u2013 4 place de la Mairie, 35510 Cesson-S\u00e9vign\u00e9"),
        (56, 734, 11, "SIRET 812 345 678 00012 \u2013 a.lemaire@atelier-lemaire.example \u2013 02 99 83 41 27"),
        (56, 700, 11, "Client : Claire Berthier, 12 rue des Lilas, 35000 Rennes"),
        (56, 666, 11, "R\u00e9novation compl\u00e8te de la salle de bains : 11 900,00 euros TTC."),
        (56, 650, 11, "Acompte de 35 % \u00e0 la signature : 4 200,00 euros."),
        (56, 634, 11, "Fin des travaux pr\u00e9vue avant le 15 d\u00e9cembre 2023."),
        (56, 600, 11, "R\u00e8glement par virement au Cr\u00e9dit Armoricain :"),
        (56, 584, 11, "IBAN FR76 1870 6000 0097 5421 3390 512"),
        (56, 550, 11, "Bon pour accord, le 9 octobre 2023."),
        (56, 534, 11, "Claire Berthier"),
    ]
    return pdf_document(lines)


# ------------------------------------------------------------------------------------------
# Word

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def run(text, bold=False):
    props = "<w:rPr><w:b/></w:rPr>" if bold else ""
    return '<w:r>%s<w:t xml:space="preserve">%s</w:t></w:r>' % (props, xml_text(text))


def paragraph(*runs, style=None):
    props = '<w:pPr><w:pStyle w:val="%s"/></w:pPr>' % style if style else ""
    return "<w:p>%s%s</w:p>" % (props, "".join(runs))


def attestation_docx():
    body = "".join([
        paragraph(run("Attestation d\u2019assurance responsabilit\u00e9 d\u00e9cennale"), style="Title"),
        paragraph(run("La Mutuelle des Artisans de l\u2019Ouest atteste que l\u2019entreprise "),
                  run("Atelier Lemaire R\u00e9novation", bold=True),
                  run(", SIRET 812 345 678 00012, 4 place de la Mairie, 35510 Cesson-S\u00e9vign\u00e9, "
                      "est titulaire du contrat POL-2023-448812.")),
        paragraph(run("P\u00e9riode de validit\u00e9"), style="Heading1"),
        paragraph(run("Du 1er janvier 2023 au 31 d\u00e9cembre 2024, pour les travaux de plomberie, "
                      "de carrelage et de r\u00e9novation int\u00e9rieure.")),
        paragraph(run("Contact"), style="Heading1"),
        paragraph(run("Nadia Benali, conseill\u00e8re, n.benali@mutuelle-artisans.example, "
                      "02 99 65 10 44.")),
        paragraph(run("Fait \u00e0 Nantes, le 5 janvier 2023.")),
        '<w:sectPr><w:footerReference w:type="default" r:id="rId2"/>'
        '<w:pgSz w:w="11906" w:h="16838"/></w:sectPr>',
    ])
    document = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                '<w:document xmlns:w="%s" xmlns:r="%s"><w:body>%s</w:body></w:document>'
                % (W, R, body))
    footer = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
              '<w:ftr xmlns:w="%s" xmlns:r="%s">%s</w:ftr>'
              % (W, R, paragraph(run("Mutuelle des Artisans de l\u2019Ouest \u2013 "
                                     "conseill\u00e8re Nadia Benali"))))
    styles = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
              '<w:styles xmlns:w="%s">'
              '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/>'
              '</w:style>'
              '<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/>'
              '<w:basedOn w:val="Normal"/><w:rPr><w:b/><w:sz w:val="36"/></w:rPr></w:style>'
              '<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/>'
              '<w:basedOn w:val="Normal"/><w:pPr><w:outlineLvl w:val="0"/></w:pPr>'
              '<w:rPr><w:b/><w:sz w:val="28"/></w:rPr></w:style>'
              '</w:styles>' % W)
    content_types = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
        'officedocument.wordprocessingml.document.main+xml"/>'
        '<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-'
        'officedocument.wordprocessingml.styles+xml"/>'
        '<Override PartName="/word/footer1.xml" ContentType="application/vnd.openxmlformats-'
        'officedocument.wordprocessingml.footer+xml"/>'
        '</Types>')
    package_rels = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
        'relationships/officeDocument" Target="word/document.xml"/>'
        '</Relationships>')
    document_rels = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
        'relationships/styles" Target="styles.xml"/>'
        '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
        'relationships/footer" Target="footer1.xml"/>'
        '</Relationships>')
    parts = [
        ("[Content_Types].xml", content_types),
        ("_rels/.rels", package_rels),
        ("word/document.xml", document),
        ("word/_rels/document.xml.rels", document_rels),
        ("word/styles.xml", styles),
        ("word/footer1.xml", footer),
    ]
    path = os.path.join(OUT, "attestation-assurance.docx")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts:
            # A fixed date keeps the archive the same from one run to the next.
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 5, 9, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text.encode("utf-8"))


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "devis-signe.pdf"), "wb") as f:
        f.write(quote_pdf())
    attestation_docx()


if __name__ == "__main__":
    main()
