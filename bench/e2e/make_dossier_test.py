#!/usr/bin/env python3
"""Checks the end-to-end benchmark's dossier: valid IBANs, values that recur across files,
lexicon and rules found in the texts, the same bytes for the same seed."""

import collections
import json
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_dossier  # noqa: E402


def iban_is_valid(iban):
    compact = iban.replace(" ", "")
    moved = compact[4:] + compact[:4]
    return int("".join(str(int(c, 36)) for c in moved)) % 97 == 1


def read_dossier(folder):
    """{path relative to the dossier: text}"""
    dossier = os.path.join(folder, "dossier")
    texts = {}
    for d, _, names in os.walk(dossier):
        for name in names:
            with open(os.path.join(d, name), encoding="utf-8") as f:
                texts[os.path.relpath(os.path.join(d, name), dossier)] = f.read()
    return texts


class MakeDossierTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, "a")
        cls.summary = make_dossier.generate(cls.out, files=40, total_bytes=400_000, values=400)
        cls.texts = read_dossier(cls.out)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_iban_matches_the_published_example(self):
        # The usual French example: bank 30006, branch 00001, account 12345678901, RIB key 89.
        self.assertEqual(make_dossier.iban_of("30006", "00001", "12345678901"),
                         "FR76 3000 6000 0112 3456 7890 189")

    def test_every_iban_in_the_texts_passes_the_check(self):
        ibans = {m for t in self.texts.values() for m in re.findall(r"FR\d\d(?: [\dA-Z]{4}){5} "
                                                                     r"[\dA-Z]{3}", t)}
        self.assertEqual(len(ibans), self.summary["values"]["IBANs"])
        self.assertEqual([i for i in ibans if not iban_is_valid(i)], [])

    def test_values_recur_across_files(self):
        files_of = collections.defaultdict(set)
        pattern = re.compile(r"[\w.+-]+@[\w-]+\.\w+|(?:\+33 \d|0\d)(?: \d\d){4}")
        for path, text in self.texts.items():
            for value in pattern.findall(text):
                files_of[value].add(path)
        expected = (self.summary["values"]["e-mail addresses"]
                    + self.summary["values"]["telephone numbers"])
        self.assertEqual(len(files_of), expected)
        self.assertEqual([v for v, paths in files_of.items() if len(paths) < 2], [])

    def test_lexicon_and_rules_occur_in_the_texts(self):
        everything = "\n".join(self.texts.values())
        with open(os.path.join(self.out, "gazetteer.json"), encoding="utf-8") as f:
            lexicon = [entry["value"] for entry in json.load(f)]
        with open(os.path.join(self.out, "rules.json"), encoding="utf-8") as f:
            rules = [v for entity in json.load(f)["entities"] for v in entity["values"]]
        for values in (lexicon, rules):
            with self.subTest(first=values[0]):
                self.assertEqual([v for v in values if v not in everything], [])

    def test_same_seed_same_bytes(self):
        again = os.path.join(self.tmp.name, "b")
        make_dossier.generate(again, files=40, total_bytes=400_000, values=400)
        self.assertEqual(read_dossier(again), self.texts)


if __name__ == "__main__":
    unittest.main()
