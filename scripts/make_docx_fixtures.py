#!/usr/bin/python3
"""Makes the Word files under tests/docx/fixtures.

The files are committed, so the tests need none of the tools used here. To make them again:

    apt-get install python3-docx libreoffice-writer-nogui python3-uno
    scripts/make_docx_fixtures.py

Made by python-docx:
  structure.docx   title, headings, bold/italic/underlined runs around tag-shaped text and
                   jean_dupont, a hyperlink, a line break and a tab, list styles, a table, an
                   image
  sections.docx    two sections, each with its own header and footer
Made by LibreOffice from a flat ODF text document written below:
  writer.docx      footnotes (one of two paragraphs), an endnote, a text box, a tracked deletion
                   and insertion, a content control, nested bulleted and numbered lists
  legacy.docx      the same document saved in Word's older binary format (an OLE compound file)
                   and given the .docx extension
Written byte by byte below:
  protected.docx   what Word writes for a password-protected document: an OLE compound file
                   holding the streams EncryptionInfo and EncryptedPackage (left empty here, as
                   only the container matters; LibreOffice 7.4 cannot encrypt a .docx)
Derived from the files above with zipfile:
  entity.docx      sections.docx whose body part declares an entity
  damaged.docx     sections.docx with corrupt compressed data in footer1.xml
  truncated.docx   the first half of structure.docx
"""

import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

import docx
from docx.enum.section import WD_SECTION
from docx.opc.constants import RELATIONSHIP_TYPE
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from docx.shared import Cm

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "docx", "fixtures")


def tiny_png():
    """A 2x2 grey PNG, so the fixture holds a real picture without any image tool."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(b"\x00" + b"\x80\x80\x80" * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def add_hyperlink(paragraph, url, text):
    r_id = paragraph.part.relate_to(url, RELATIONSHIP_TYPE.HYPERLINK, is_external=True)
    link = OxmlElement("w:hyperlink")
    link.set(qn("r:id"), r_id)
    run = OxmlElement("w:r")
    t = OxmlElement("w:t")
    t.text = text
    run.append(t)
    link.append(run)
    paragraph._p.append(link)


def make_structure(path):
    d = docx.Document()
    d.add_heading("Rapport annuel", level=0)
    d.add_heading("Introduction", level=1)
    p = d.add_paragraph("Le dossier de ")
    p.add_run("[VARDELIN_1]").bold = True
    p.add_run(" est suivi par ")
    p.add_run("jean_dupont").italic = True
    p.add_run(", mention ")
    p.add_run("*urgent*").underline = True
    p.add_run(" : voir ")
    add_hyperlink(p, "https://example.org/dossier_1", "le site_web")
    p.add_run(".")
    p = d.add_paragraph("Première ligne")
    p.add_run().add_break()
    p.add_run("seconde\tligne")
    d.add_heading("Étapes", level=2)
    d.add_paragraph("Premier point", style="List Bullet")
    d.add_paragraph("Second point", style="List Bullet")
    d.add_paragraph("Ouvrir le dossier", style="List Number")
    d.add_paragraph("Relire la copie", style="List Number")
    table = d.add_table(rows=3, cols=2)
    for row, values in zip(table.rows, [("Nom", "Ville"), ("Jean Dupont", "Paris"),
                                        ("A|B", "Lyon")]):
        for cell, value in zip(row.cells, values):
            cell.text = value
    d.add_picture(io.BytesIO(tiny_png()), width=Cm(1))
    d.add_paragraph("Fin du rapport.")
    d.save(path)


def make_sections(path):
    d = docx.Document()
    d.add_paragraph("Corps de la première section.")
    first = d.sections[0]
    first.header.paragraphs[0].text = "En-tête un"
    first.footer.paragraphs[0].text = "Pied un"
    second = d.add_section(WD_SECTION.NEW_PAGE)
    second.header.is_linked_to_previous = False
    second.footer.is_linked_to_previous = False
    second.header.paragraphs[0].text = "En-tête deux"
    second.footer.paragraphs[0].text = "Pied deux"
    d.add_paragraph("Corps de la seconde section.")
    d.save(path)


FODT = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:dc="http://purl.org/dc/elements/1.1/"
 xmlns:loext="urn:org:documentfoundation:names:experimental:office:xmlns:loext:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:automatic-styles>
  <text:list-style style:name="Puces">
   <text:list-level-style-bullet text:level="1" text:bullet-char="•"/>
   <text:list-level-style-bullet text:level="2" text:bullet-char="◦"/>
   <text:list-level-style-number text:level="3" style:num-format="1" style:num-suffix="."/>
  </text:list-style>
 </office:automatic-styles>
 <office:body>
  <office:text>
   <text:tracked-changes text:track-changes="false">
    <text:changed-region text:id="ct1">
     <text:deletion>
      <office:change-info><dc:creator>Relecteur</dc:creator><dc:date>2024-01-02T10:00:00</dc:date></office:change-info>
      <text:p>mille</text:p>
     </text:deletion>
    </text:changed-region>
    <text:changed-region text:id="ct2">
     <text:insertion>
      <office:change-info><dc:creator>Relecteur</dc:creator><dc:date>2024-01-02T10:01:00</dc:date></office:change-info>
     </text:insertion>
    </text:changed-region>
   </text:tracked-changes>
   <text:p>Le contrat signé par Marie Curie<text:note text:id="ftn1" text:note-class="footnote"><text:note-citation>1</text:note-citation><text:note-body><text:p>Première note.</text:p><text:p>Suite de la note.</text:p></text:note-body></text:note> est daté<text:note text:id="ftn2" text:note-class="footnote"><text:note-citation>2</text:note-citation><text:note-body><text:p>Seconde note.</text:p></text:note-body></text:note> du premier mars<text:note text:id="edn1" text:note-class="endnote"><text:note-citation>i</text:note-citation><text:note-body><text:p>Note de fin.</text:p></text:note-body></text:note>.</text:p>
   <text:p>Montant : <text:change text:change-id="ct1"/><text:change-start text:change-id="ct2"/>deux mille<text:change-end text:change-id="ct2"/> euros.</text:p>
   <text:p>Client : <loext:content-control>Société Martin</loext:content-control>.</text:p>
   <text:list text:style-name="Puces">
    <text:list-item><text:p>Premier point</text:p>
     <text:list><text:list-item><text:p>Sous-point</text:p>
      <text:list>
       <text:list-item><text:p>Première étape</text:p></text:list-item>
       <text:list-item><text:p>Seconde étape</text:p></text:list-item>
      </text:list>
     </text:list-item></text:list>
    </text:list-item>
    <text:list-item><text:p>Second point</text:p></text:list-item>
   </text:list>
   <text:p>Paragraphe avec cadre.<draw:frame draw:name="Cadre1" text:anchor-type="paragraph" svg:width="6cm" svg:height="2cm" svg:x="1cm" svg:y="0.5cm"><draw:text-box><text:p>Texte du cadre</text:p></draw:text-box></draw:frame></text:p>
  </office:text>
 </office:body>
</office:document>
"""


def libreoffice_exports(fodt_path, outputs):
    """Saves the flat ODF document through LibreOffice, once per (path, filter name)."""
    import uno
    from com.sun.star.beans import PropertyValue

    def prop(name, value):
        p = PropertyValue()
        p.Name = name
        p.Value = value
        return p

    profile = tempfile.mkdtemp(prefix="lo-profile-")
    pipe = "docxfixtures%d" % os.getpid()
    office = subprocess.Popen([
        "soffice", "--headless", "--invisible", "--norestore", "--nologo",
        "-env:UserInstallation=file://" + profile,
        "--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % pipe
    ])
    try:
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext(
            "com.sun.star.bridge.UnoUrlResolver", local)
        for _ in range(120):
            try:
                ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
                break
            except Exception:
                time.sleep(0.5)
        else:
            sys.exit("LibreOffice did not start")
        desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        document = desktop.loadComponentFromURL(uno.systemPathToFileUrl(fodt_path), "_blank", 0,
                                                (prop("Hidden", True),))
        for path, filter_name in outputs:
            args = [prop("FilterName", filter_name), prop("Overwrite", True)]
            document.storeToURL(uno.systemPathToFileUrl(os.path.abspath(path)), tuple(args))
        document.close(True)
        try:
            desktop.terminate()
        except Exception:
            pass  # the bridge drops as the office quits
    finally:
        try:
            office.wait(timeout=30)
        except subprocess.TimeoutExpired:
            office.kill()
        shutil.rmtree(profile, ignore_errors=True)


def encrypted_container():
    """A version-3 compound file: header, one FAT sector, one directory sector."""
    free, end, fat_sector, no_stream = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF
    header = struct.pack("<8s16sHHHHH6sIIIIIIIII", bytes.fromhex("d0cf11e0a1b11ae1"), bytes(16),
                         0x3E, 3, 0xFFFE, 9, 6, bytes(6), 0, 1, 1, 0, 0x1000, end, 0, end, 0)
    header += struct.pack("<109I", 0, *([free] * 108))
    fat = struct.pack("<128I", fat_sector, end, *([free] * 126))

    def entry(name, kind, left, right, child):
        encoded = (name + "\0").encode("utf-16-le") if name else b""
        return struct.pack("<64sHBBIII16sIQQIII", encoded, len(encoded), kind, 1, left, right, child,
                           bytes(16), 0, 0, 0, end, 0, 0)

    directory = (entry("Root Entry", 5, no_stream, no_stream, 1) +
                 entry("EncryptionInfo", 2, no_stream, 2, no_stream) +
                 entry("EncryptedPackage", 2, no_stream, no_stream, no_stream) +
                 entry("", 0, no_stream, no_stream, no_stream))
    return header + fat + directory


def rewrite_entry(source, target, name, transform):
    with zipfile.ZipFile(source) as zin, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            data = zin.read(info.filename)
            if info.filename == name:
                data = transform(data)
            zout.writestr(info, data)


def with_entity(document_xml):
    text = document_xml.decode("utf-8")
    declaration_end = text.index("?>") + 2
    text = (text[:declaration_end] + '\n<!DOCTYPE w:document [<!ENTITY societe "Vardelin SA">]>' +
            text[declaration_end:])
    text = text.replace("Corps de la première section.", "Corps de &societe;.")
    return text.encode("utf-8")


def corrupt_entry(source, target, name):
    data = bytearray(open(source, "rb").read())
    with zipfile.ZipFile(source) as z:
        info = z.getinfo(name)
    name_length, extra_length = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset +
                                                         30])
    start = info.header_offset + 30 + name_length + extra_length
    for i in range(start + info.compress_size // 3, start + info.compress_size * 2 // 3):
        data[i] ^= 0x5A
    open(target, "wb").write(bytes(data))


def main():
    os.makedirs(OUT, exist_ok=True)
    out = lambda name: os.path.join(OUT, name)
    make_structure(out("structure.docx"))
    make_sections(out("sections.docx"))
    work = tempfile.mkdtemp(prefix="docx-fixtures-")
    try:
        fodt = os.path.join(work, "writer.fodt")
        open(fodt, "w", encoding="utf-8").write(FODT)
        legacy = os.path.join(work, "legacy.doc")
        libreoffice_exports(fodt, [
            (out("writer.docx"), "MS Word 2007 XML"),
            (legacy, "MS Word 97"),
        ])
        shutil.copyfile(legacy, out("legacy.docx"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    open(out("protected.docx"), "wb").write(encrypted_container())
    rewrite_entry(out("sections.docx"), out("entity.docx"), "word/document.xml", with_entity)
    corrupt_entry(out("sections.docx"), out("damaged.docx"), "word/footer1.xml")
    data = open(out("structure.docx"), "rb").read()
    open(out("truncated.docx"), "wb").write(data[:len(data) // 2])
    for name in sorted(os.listdir(OUT)):
        print("%-16s %7d bytes" % (name, os.path.getsize(out(name))))


if __name__ == "__main__":
    main()
