#!/usr/bin/env python3
"""Writes a French dossier for the end-to-end benchmark, with the stand-in model's lexicon and
the folder's rules.

The dossier holds letters, contracts, e-mail threads (.txt), minutes and notes (.md) in
sub-folders. Its distinct values (people's names, e-mail addresses, telephone numbers, IBANs)
each recur in several files, inside ordinary sentences; organisations, addresses and code names
come from the rules. Only the standard library is used; the same seed gives the same bytes.

    make_dossier.py OUT [--files 2000] [--mb 105] [--values 25000] [--seed 1]

writes OUT/dossier/, OUT/gazetteer.json (1,000 names found in the texts) and OUT/rules.json.
"""

import argparse
import json
import os
import random
import unicodedata

FIRST_NAMES = """Élodie François Zoé Anaïs Hélène Jérôme Cécile Noël Loïc Gaëlle Joël Maël Léa
Chloé Inès Théo Raphaël Benoît Aurélie Frédéric Stéphane Clémence Séverine Jérémy Mélanie Valérie
Amélie Agnès Béatrice Thérèse Renée André René Hervé Gérard Michèle Sébastien Grégoire Célia
Maëlys Éric Étienne Édouard Émilie Océane Jean Marie Pierre Paul Louis Hugo Lucas Camille Manon
Sarah Julie Nicolas Thomas Antoine Alexandre Guillaume Mathieu Julien Romain Vincent Olivier
Philippe Laurent Christophe Sophie Isabelle Nathalie Sandrine Caroline Claire Anne Catherine
Martine Sylvie Christine Patricia Monique Dominique Pascal Thierry Bruno Didier Yves Alain
Bernard Jacques Michel Daniel Claude Henri Marcel Lucie Juliette Margaux Pauline Mathilde Louise
Alice Emma Jade Adèle Gabriel Arthur Jules Nathan Maxime Quentin Baptiste Florian Aurélien Rémi
Solène Laëtitia Ophélie Bérénice Jean-Pierre Marie-Hélène Jean-François Anne-Sophie Pierre-Yves
Marie-Noëlle Jean-Loïc Ève Françoise Josiane Gisèle Ginette Yvette Mireille Geneviève""".split()

LAST_NAMES = """Lefèvre Dupont Martin Bernard Petit Robert Richard Durand Dubois Moreau Simon
Garnier Rousseau Lefebvre Leroy Roux Bertrand Morel Fournier Girard Bonnet Lambert Fontaine
Mercier Chevalier Blanc Guérin Boyer Gauthier Perrin Robin Clément Morin Henry Roussel Gautier
Masson Marchand Duval Denis Dumont Lemaire Meyer Dufour Meunier Brun Blanchard Giraud Joly
Rivière Brunet Gaillard Barbier Arnaud Martinez Roche Renard Schmitt Leroux Colin Vidal Caron
Picard Fabre Aubert Lemoine Renaud Dumas Lacroix Bourgeois Rey Leclerc Payet Rolland Leclercq
Lecomte Lopez Dupuy Guillot Hubert Berger Carpentier Sanchez Dupuis Moulin Deschamps Huet
Vasseur Perez Boucher Fleury Royer Klein Jacquet Poirier Marty Aubry Guyot Carré Renault
Charpentier Ménard Maillard Baron Bertin Bailly Schneider Fernandez Collet Léger Bouvier Prévost
Millet Perrot Cousin Germain Breton Besson Langlois Pelletier Lévêque Perrier Leblanc Barré
Lebrun Marchal Weber Mallet Hamon Boulanger Jacob Monnier Michaud Rodriguez Guichard Gillet
Grondin Poulain Tessier Chevallier Collin Chauvin Bouchet Lemaître Bénard Maréchal Humbert
Reynaud Hoarau Perret Barthélemy Cordier Pichon Lejeune Gilbert Lamy Delaunay Pasquier Carlier
Laporte Bégué Thébault Crépin Courtois Texier Lebreton Raynaud Godard Lefranc Drouet Bérard
Laurens Jourdan Vallée Gomez Ferrand Navarro Régnier Hémon Poulet Riviere Lelièvre Desjardins
Delmas Castel Favre Ribeiro Tanguy Lagarde Bousquet Devaux Hardy Guillou Boulay Maurice
Chauveau Costa Besnard Labbé Charrier Leduc Blondel Pineau Mathé Cartier Aubin
Lacombe Salmon""".split()

MAIL_DOMAINS = """orange.fr free.fr gmail.com laposte.net wanadoo.fr sfr.fr yahoo.fr outlook.fr
hotmail.fr bbox.fr cabinet-avocats.fr notaires.fr mairie-exemple.fr entreprise.fr
etude-conseil.fr""".split()

BANKS = ["30004", "30003", "10278", "30002", "20041", "11306", "10907", "17515", "18206", "30066",
         "12506", "13507", "14505", "16606", "42559"]

TOWNS = """Paris Lyon Marseille Toulouse Nantes Bordeaux Lille Rennes Strasbourg Montpellier
Grenoble Dijon Angers Nîmes Brest Limoges Tours Amiens Metz Besançon Orléans Rouen Caen Nancy
Avignon Poitiers Pau Annecy Valence Chambéry""".split()

STREETS = """rue des Lilas|avenue Jean-Jaurès|boulevard Voltaire|rue de la République|impasse
des Érables|chemin des Vignes|place du Marché|rue Victor-Hugo|allée des Peupliers|quai de la
Loire|rue Pasteur|avenue de la Gare|rue du Moulin|route de Lyon|rue Émile-Zola""".replace(
    "\n", " ").split("|")

ORG_FORMS = ["Cabinet {} & Associés", "SARL Menuiserie {}", "Transports {}", "SCI Les Hauts de {}",
             "Étude notariale {}", "Boulangerie {}", "Garage {} Frères", "Société {} Conseil",
             "Pharmacie {}", "Agence immobilière {}", "Clinique vétérinaire {}",
             "Association Les Amis de {}"]

CODE_WORDS = """Hermine Cèdre Albatros Mistral Héron Sirocco Opale Genêt Épervier Lys Azur
Bruyère Cormoran Séquoia Aquilon Orchidée Pivoine Granit Basalte Glycine Colibri Mésange
Tramontane Aubépine Noisetier""".split()
CODE_FORMS = ["projet {}", "opération {}", "dossier {} confidentiel", "accord {}"]

MONTHS = """janvier février mars avril mai juin juillet août septembre octobre novembre
décembre""".split()

# Sentences holding values: {p} a person, {e} an e-mail address, {t} a telephone number, {i} an
# IBAN, {o} an organisation, {c} a code name, {a} an address, {d} a date, {m} an amount.
VALUE_SENTENCES = [
    "Je vous remercie de bien vouloir adresser votre réponse à {p}, joignable au {t} ou par "
    "courriel à {e}.",
    "Le virement de {m} euros sera effectué sur le compte {i} ouvert au nom de {p}.",
    "{p} a rappelé que la réunion du {d} avait été organisée à la demande de {o}.",
    "Conformément à l’article 4, {p} s’engage à ne rien divulguer du {c} avant sa conclusion.",
    "Les pièces justificatives ont été transmises par {p} depuis l’adresse {e} le {d}.",
    "Pour toute question, vous pouvez contacter {p} au {t}, du lundi au vendredi.",
    "Le bail porte sur le logement situé {a}, loué à {p} depuis le {d}.",
    "Le montant de {m} € sera prélevé chaque mois sur le compte {i}.",
    "{p} confirme avoir reçu le courrier recommandé envoyé par {o} le {d}.",
    "En cas d’empêchement, merci de prévenir {p} ({e}, {t}).",
    "Après échange avec {p}, il a été convenu de reporter la signature au {d}.",
    "Les coordonnées bancaires communiquées par {o} sont les suivantes : {i}.",
    "Une copie de la présente a été adressée à {p} ainsi qu’à {e} pour information.",
    "{p} et {p} représenteront {o} lors de l’audience du {d}.",
    "Le rendez-vous d’expertise est fixé au {d} ; le technicien appellera au {t} la veille.",
    "La facture de {m} € est à régler par virement sur l’IBAN {i} avant le {d}.",
    "Madame, Monsieur, nous accusons réception de la demande de {p} concernant le {c}.",
    "Le nouveau numéro de {p} est le {t} ; l’ancien n’est plus attribué.",
    "Merci d’écrire désormais à {e} plutôt qu’à l’adresse du secrétariat.",
    "Le siège de {o} a été transféré {a} à compter du {d}.",
]

PLAIN_SENTENCES = [
    "Les parties conviennent de se revoir avant la fin du trimestre afin de faire le point sur "
    "l’avancement du dossier.",
    "Le présent document ne peut être communiqué à des tiers sans accord préalable.",
    "Il est rappelé que les délais de paiement courent à compter de la réception de la facture.",
    "Aucune observation n’a été formulée sur ce point.",
    "La séance est levée à dix-huit heures, l’ordre du jour étant épuisé.",
    "Les travaux de rénovation devraient débuter au printemps, sous réserve des autorisations.",
    "Nous restons à votre disposition pour tout renseignement complémentaire.",
    "Le devis joint en annexe reste valable trois mois à compter de sa date d’émission.",
    "La clause de résiliation anticipée a fait l’objet d’une longue discussion.",
    "Chacun des participants a pu exprimer son point de vue sur le calendrier proposé.",
    "Le compte rendu sera diffusé à l’ensemble des membres du conseil d’administration.",
    "Les frais d’huissier restent à la charge de la partie défaillante.",
    "Il convient de vérifier la conformité des installations électriques avant la remise des clés.",
    "L’assurance multirisque couvre les dégâts des eaux mais non les infiltrations anciennes.",
    "Les documents originaux seront conservés au cabinet pendant toute la durée de la procédure.",
    "Veuillez agréer, Madame, Monsieur, l’expression de nos salutations distinguées.",
]

# (kind of piece, extension, share of the dossier)
PIECE_KINDS = [("courrier", ".txt", 3), ("contrat", ".txt", 2), ("courriels", ".txt", 2),
               ("compte-rendu", ".md", 2), ("note", ".md", 1)]


def ascii_folded(text):
    decomposed = unicodedata.normalize("NFD", text)
    return "".join(c for c in decomposed if not unicodedata.combining(c)).lower()


def shuffled(rng, values):
    """The values in an order that depends on the seed only, not on set iteration."""
    out = sorted(values)
    rng.shuffle(out)
    return out


def name_pool(rng, count):
    """`count` distinct "Prénom Nom", compound last names once the simple ones run out."""
    pairs = [(f, l) for f in FIRST_NAMES for l in LAST_NAMES]
    rng.shuffle(pairs)
    names = dict.fromkeys(f"{f} {l}" for f, l in pairs[:count])
    while len(names) < count:
        first = rng.choice(FIRST_NAMES)
        last, second = rng.sample(LAST_NAMES, 2)
        names[f"{first} {last}-{second}"] = None
    return list(names)


def email_pool(rng, count):
    seen = set()
    while len(seen) < count:
        first = ascii_folded(rng.choice(FIRST_NAMES))
        last = ascii_folded(rng.choice(LAST_NAMES)).replace(" ", "")
        local = rng.choice([f"{first}.{last}", f"{first[0]}.{last}", f"{first}_{last}",
                            f"{last}.{first}{rng.randint(1, 99)}"])
        seen.add(f"{local}@{rng.choice(MAIL_DOMAINS)}")
    return shuffled(rng, seen)


def phone_pool(rng, count):
    """National (06 12 34 56 78) and international (+33 6 12 34 56 78) forms, one per value."""
    seen = set()
    out = []
    while len(out) < count:
        lead = rng.choice("66667712345")
        rest = "".join(rng.choice("0123456789") for _ in range(8))
        if lead + rest in seen:
            continue
        seen.add(lead + rest)
        pairs = " ".join(rest[k:k + 2] for k in range(0, 8, 2))
        out.append(f"+33 {lead} {pairs}" if rng.random() < 0.3 else f"0{lead} {pairs}")
    return out


def iban_of(bank, branch, account):
    """A French IBAN with a valid RIB key and valid mod-97 check digits, in groups of four."""
    key = 97 - (89 * int(bank) + 15 * int(branch) + 3 * int(account)) % 97
    bban = f"{bank}{branch}{account}{key:02d}"
    # Check digits: the BBAN followed by "FR00", letters as numbers (F = 15, R = 27).
    check = 98 - int(bban + "152700") % 97
    iban = f"FR{check:02d}{bban}"
    return " ".join(iban[k:k + 4] for k in range(0, len(iban), 4))


def iban_pool(rng, count):
    seen = set()
    while len(seen) < count:
        account = "".join(rng.choice("0123456789") for _ in range(11))
        seen.add(iban_of(rng.choice(BANKS), f"{rng.randint(0, 99999):05d}", account))
    return shuffled(rng, seen)


def rule_values(rng):
    orgs = list(dict.fromkeys(form.format(rng.choice(LAST_NAMES))
                              for form in ORG_FORMS for _ in range(14)))
    codes = [form.format(word) for form in CODE_FORMS for word in CODE_WORDS]
    addresses = list(dict.fromkeys(
        f"{rng.randint(1, 120)} {rng.choice(STREETS)}, {rng.randint(10, 95)}0{rng.randint(0, 9)}0 "
        f"{rng.choice(TOWNS)}" for _ in range(60)))
    return orgs, codes, addresses


def spread(rng, values, per_file_lists, times):
    """Deals each value into `times` different files (as far as the count allows)."""
    files = len(per_file_lists)
    for value in values:
        for f in rng.sample(range(files), min(times, files)):
            per_file_lists[f].append(value)


class Piece:
    """The values one file draws on, with those it has not used yet."""

    def __init__(self, rng, cast, everything):
        self.rng = rng
        self.cast = cast
        self.everything = everything
        self.unused = {kind: list(values) for kind, values in cast.items()}

    def value(self, kind):
        if self.unused[kind]:
            return self.unused[kind].pop()
        return self.rng.choice(self.cast[kind] or self.everything[kind])

    def date(self):
        return f"{self.rng.randint(1, 28)} {self.rng.choice(MONTHS)} {self.rng.randint(2019, 2025)}"

    def sentence(self):
        rng = self.rng
        if rng.random() < 0.45:
            return rng.choice(PLAIN_SENTENCES)
        template = rng.choice(VALUE_SENTENCES)
        out = []
        for chunk in template.split("{"):
            if "}" not in chunk:
                out.append(chunk)
                continue
            slot, tail = chunk.split("}", 1)
            if slot in self.cast:
                out.append(self.value(slot))
            elif slot == "d":
                out.append(self.date())
            else:
                euros, cents = rng.randint(1000, 9999), rng.randint(0, 99)
                out.append(f"{euros // 1000} {euros % 1000:03d},{cents:02d}")
            out.append(tail)
        return "".join(out)

    def done(self):
        return not any(self.unused.values())


def write_piece(path, kind, number, piece, size):
    rng = piece.rng
    markdown = path.endswith(".md")
    title = {"courrier": "Courrier", "contrat": "Contrat de prestation",
             "courriels": "Échange de courriels", "compte-rendu": "Compte rendu de réunion",
             "note": "Note interne"}[kind]
    lines = [f"# {title} n° {number}" if markdown else f"{title.upper()} N° {number}",
             "", f"Date : {piece.date()}", ""]
    length = sum(len(line) + 1 for line in lines)
    paragraph = []
    while length < size or not piece.done():
        sentence = piece.sentence()
        length += len(sentence.encode("utf-8")) + 1
        paragraph.append(sentence)
        if len(paragraph) >= rng.randint(3, 7):
            if markdown and rng.random() < 0.2:
                lines.append(f"## Point {rng.randint(1, 12)}")
                lines.append("")
            if markdown and rng.random() < 0.3:
                lines.extend(f"- {s}" for s in paragraph)
            else:
                lines.append(" ".join(paragraph))
            lines.append("")
            paragraph = []
    lines.append(" ".join(paragraph))
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


def generate(out, files=2000, total_bytes=105_000_000, values=25_000, seed=1, files_per_value=6,
             lexicon_size=1000, name_rules=100):
    """Writes OUT/dossier, OUT/gazetteer.json and OUT/rules.json; returns a summary."""
    rng = random.Random(seed)
    # Shares of the distinct values: names, e-mail addresses, telephone numbers, IBANs.
    counts = [values * 40 // 100, values * 25 // 100, values * 20 // 100]
    counts.append(values - sum(counts))
    pools = {"p": name_pool(rng, counts[0]), "e": email_pool(rng, counts[1]),
             "t": phone_pool(rng, counts[2]), "i": iban_pool(rng, counts[3])}
    orgs, codes, addresses = rule_values(rng)
    everything = dict(pools, o=orgs, c=codes, a=addresses)

    casts = [{kind: [] for kind in everything} for _ in range(files)]
    for kind, pool in everything.items():
        spread(rng, pool, [cast[kind] for cast in casts], files_per_value)

    kinds = [k for k in PIECE_KINDS for _ in range(k[2])]
    weights = [rng.uniform(0.5, 1.5) for _ in range(files)]
    scale = total_bytes / sum(weights)
    dossier = os.path.join(out, "dossier")
    written = 0
    for n in range(files):
        kind, extension, _ = kinds[n % len(kinds)]
        folder = os.path.join(dossier, f"{2020 + n % 5}", f"affaire-{n // 20:04d}")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{kind}-{n:05d}{extension}")
        write_piece(path, kind, n, Piece(rng, casts[n], everything), int(weights[n] * scale))
        written += os.path.getsize(path)

    people = rng.sample(pools["p"], min(lexicon_size, len(pools["p"])))
    with open(os.path.join(out, "gazetteer.json"), "w", encoding="utf-8") as f:
        json.dump([{"kind": "VARDELIN", "value": v} for v in people], f, ensure_ascii=False,
                  indent=1)
    named = rng.sample(pools["p"], min(name_rules, len(pools["p"])))
    # One entity per value: the values of one entity are spellings of the same thing.
    rules = {"entities": [{"kind": kind, "values": [value]}
                          for kind, values in [("ORGANISATION", orgs), ("CONFIDENTIEL", codes),
                                               ("ADRESSE", addresses), ("VARDELIN", named)]
                          for value in values]}
    with open(os.path.join(out, "rules.json"), "w", encoding="utf-8") as f:
        json.dump(rules, f, ensure_ascii=False, indent=1)
    kinds = {"p": "names", "e": "e-mail addresses", "t": "telephone numbers", "i": "IBANs"}
    return {"files": files, "bytes": written,
            "values": {kinds[k]: len(v) for k, v in pools.items()},
            "rule_values": sum(len(e["values"]) for e in rules["entities"]),
            "lexicon": len(people)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--mb", type=float, default=105, help="total size in 10^6 bytes")
    parser.add_argument("--values", type=int, default=25_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--name-rules", type=int, default=100,
                        help="names among the values that the rules name, one entity each")
    args = parser.parse_args()
    summary = generate(args.out, args.files, int(args.mb * 1e6), args.values, args.seed,
                       name_rules=args.name_rules)
    print(json.dumps(summary, ensure_ascii=False))


if __name__ == "__main__":
    main()
