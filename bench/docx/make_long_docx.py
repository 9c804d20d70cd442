#!/usr/bin/env python3
"""Writes a Word document of about 200 pages for the conversion benchmark.

Each page holds a heading, about 500 words of text in paragraphs with bold, italic and linked
runs, a footnote, and in turn a nested list or a table; chapters start every five pages; the
document has a header and a footer. Only the standard library is used, and the text is the same
on every run.

    make_long_docx.py OUT.docx [PAGES]
"""

import random
import sys
import zipfile

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
NS = 'xmlns:w="%s" xmlns:r="%s"' % (W, R)
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"

WORDS = ("le la les un une des du de et en au aux pour par sur dans avec sans contrat dossier "
         "client société adresse paiement facture échéance montant article clause partie "
         "signataire annexe délai livraison garantie responsabilité résiliation préavis "
         "mandataire bailleur locataire assurance sinistre indemnité expertise rapport "
         "réunion projet équipe budget trimestre exercice bilan compte résultat audit").split()
NAMES = ["Jean Dupont", "Marie Curie", "Société Martin", "jean_dupont@example.org",
         "FR76 3000 6000 0112 3456 7890 189", "12 rue des Lilas, 69003 Lyon"]


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def run(text, bold=False, italic=False):
    props = ("<w:b/>" if bold else "") + ("<w:i/>" if italic else "")
    rpr = "<w:rPr>%s</w:rPr>" % props if props else ""
    return '<w:r>%s<w:t xml:space="preserve">%s</w:t></w:r>' % (rpr, esc(text))


def para(content, style=None, num=None):
    ppr = ""
    if style or num:
        ppr = "<w:pPr>%s%s</w:pPr>" % (
            '<w:pStyle w:val="%s"/>' % style if style else "",
            '<w:numPr><w:ilvl w:val="%d"/><w:numId w:val="%d"/></w:numPr>' % num if num else "")
    return "<w:p>%s%s</w:p>" % (ppr, content)


def sentence(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(8, 18))]
    if rng.random() < 0.3:
        words.insert(rng.randrange(len(words)), rng.choice(NAMES))
    text = " ".join(words)
    return text[0].upper() + text[1:] + ". "


def text_paragraph(rng, words, note_id=None):
    parts = []
    count = 0
    while count < words:
        s = sentence(rng)
        count += len(s.split())
        roll = rng.random()
        if roll < 0.1:
            parts.append(run(s, bold=True))
        elif roll < 0.2:
            parts.append(run(s, italic=True))
        elif roll < 0.25:
            parts.append('<w:hyperlink r:id="rIdLink">%s</w:hyperlink>' % run(s))
        else:
            parts.append(run(s))
    if note_id is not None:
        parts.append('<w:r><w:rPr><w:rStyle w:val="FootnoteReference"/></w:rPr>'
                     '<w:footnoteReference w:id="%d"/></w:r>' % note_id)
    return para("".join(parts))


def table(rng, rows, cols):
    cells = lambda: "".join("<w:tc>%s</w:tc>" % para(run(" ".join(rng.choice(WORDS)
                                                                  for _ in range(3))))
                            for _ in range(cols))
    return "<w:tbl><w:tblPr/>%s</w:tbl>" % "".join("<w:tr>%s</w:tr>" % cells() for _ in range(rows))


def document(pages):
    rng = random.Random(2024)
    body = [para(run("Rapport d’activité"), style="Title")]
    notes = []
    for page in range(1, pages + 1):
        if page % 5 == 1:
            body.append(para(run("Chapitre %d" % (page // 5 + 1)), style="Heading1"))
        body.append(para(run("Section %d" % page), style="Heading2"))
        for i in range(4):
            body.append(text_paragraph(rng, 100, note_id=page if i == 0 else None))
        notes.append('<w:footnote w:id="%d">%s</w:footnote>' % (page, para(run(sentence(rng)))))
        if page % 2:
            for level in (0, 1, 1, 0):
                body.append(para(run(sentence(rng)), num=(level, 1)))
        else:
            body.append(table(rng, 4, 3))
    body.append('<w:sectPr><w:headerReference w:type="default" r:id="rIdHeader"/>'
                '<w:footerReference w:type="default" r:id="rIdFooter"/></w:sectPr>')
    return ("<w:document %s><w:body>%s</w:body></w:document>" % (NS, "".join(body)),
            '<w:footnotes %s><w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/>'
            '</w:r></w:p></w:footnote>%s</w:footnotes>' % (NS, "".join(notes)))


STYLES = ('<w:styles %s><w:style w:type="paragraph" w:default="1" w:styleId="Normal">'
          '<w:name w:val="Normal"/></w:style>'
          '<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/></w:style>'
          '<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/>'
          '<w:pPr><w:outlineLvl w:val="0"/></w:pPr></w:style>'
          '<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/>'
          '<w:pPr><w:outlineLvl w:val="1"/></w:pPr></w:style>'
          '<w:style w:type="character" w:styleId="FootnoteReference">'
          '<w:name w:val="footnote reference"/><w:rPr><w:vertAlign w:val="superscript"/></w:rPr>'
          '</w:style></w:styles>' % NS)
NUMBERING = ('<w:numbering %s><w:abstractNum w:abstractNumId="0">'
             '<w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/><w:lvlText w:val="•"/></w:lvl>'
             '<w:lvl w:ilvl="1"><w:numFmt w:val="decimal"/><w:lvlText w:val="%%2."/></w:lvl>'
             '</w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>'
             '</w:numbering>' % NS)
CONTENT_TYPES = (
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
    'officedocument.wordprocessingml.document.main+xml"/>'
    '<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-'
    'officedocument.wordprocessingml.styles+xml"/>'
    '<Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-'
    'officedocument.wordprocessingml.numbering+xml"/>'
    '<Override PartName="/word/footnotes.xml" ContentType="application/vnd.openxmlformats-'
    'officedocument.wordprocessingml.footnotes+xml"/>'
    '<Override PartName="/word/header1.xml" ContentType="application/vnd.openxmlformats-'
    'officedocument.wordprocessingml.header+xml"/>'
    '<Override PartName="/word/footer1.xml" ContentType="application/vnd.openxmlformats-'
    'officedocument.wordprocessingml.footer+xml"/></Types>')


def relationships(items):
    return ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            + "".join('<Relationship Id="%s" Type="%s%s" Target="%s"%s/>' %
                      (i, REL, t, target, ' TargetMode="External"' if external else "")
                      for i, t, target, external in items) + "</Relationships>")


def main():
    out = sys.argv[1]
    pages = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    body, footnotes = document(pages)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", relationships([("rId1", "officeDocument", "word/document.xml",
                                                  False)]))
        z.writestr("word/_rels/document.xml.rels", relationships([
            ("rIdStyles", "styles", "styles.xml", False),
            ("rIdNumbering", "numbering", "numbering.xml", False),
            ("rIdNotes", "footnotes", "footnotes.xml", False),
            ("rIdHeader", "header", "header1.xml", False),
            ("rIdFooter", "footer", "footer1.xml", False),
            ("rIdLink", "hyperlink", "https://example.org/dossier_1", True),
        ]))
        z.writestr("word/document.xml", body)
        z.writestr("word/styles.xml", STYLES)
        z.writestr("word/numbering.xml", NUMBERING)
        z.writestr("word/footnotes.xml", footnotes)
        z.writestr("word/header1.xml", "<w:hdr %s>%s</w:hdr>" % (NS, para(run("Confidentiel"))))
        z.writestr("word/footer1.xml", "<w:ftr %s>%s</w:ftr>" % (NS, para(run("Cabinet Martin"))))


if __name__ == "__main__":
    main()
