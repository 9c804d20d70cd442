#!/usr/bin/env python3
"""Writes a Word document with a short body and large header parts, for the memory benchmark.

Each header is filled up to the given size with paragraphs of ordinary text ("text") or with
empty elements ("empty"), the markup that costs most once parsed; the parts are deflated, so the
file stays far below the size of what it inflates to.

    make_large_parts_docx.py OUT.docx [HEADERS] [KIB_PER_HEADER] [text|empty]
"""

import sys
import zipfile

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/word/document.xml" ContentType="application/'
    'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
RELS = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
    'relationships/officeDocument" Target="word/document.xml"/></Relationships>')


def paragraph(text):
    return '<w:p><w:r><w:t xml:space="preserve">%s</w:t></w:r></w:p>' % text


def header(size, number, shape):
    opening = '<w:hdr xmlns:w="%s">' % W
    closing = "</w:hdr>"
    if shape == "empty":
        return opening + "<a/>" * ((size - len(opening) - len(closing)) // 4) + closing
    parts = [opening]
    total = len(opening) + len(closing)
    line = 0
    while True:
        p = paragraph("En-tête %d, ligne %d : le dossier est suivi par le cabinet." % (number, line))
        if total + len(p.encode()) > size:
            break
        parts.append(p)
        total += len(p.encode())
        line += 1
    parts.append(closing)
    return "".join(parts)


def main():
    out = sys.argv[1]
    headers = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    kib = int(sys.argv[3]) if len(sys.argv) > 3 else 30 << 10
    shape = sys.argv[4] if len(sys.argv) > 4 else "text"
    body = ('<w:document xmlns:w="%s"><w:body>%s</w:body></w:document>'
            % (W, paragraph("Le corps du document tient en une phrase.")))
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", RELS)
        z.writestr("word/document.xml", body)
        for n in range(1, headers + 1):
            z.writestr("word/header%d.xml" % n, header(kib << 10, n, shape))


if __name__ == "__main__":
    main()
