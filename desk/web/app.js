// The review desk's page: every action is one request to the engine through this page's own
// server (/api/call); preparation progress arrives on /api/events.
"use strict";

const STATUS_WORDS = {
  pending: "pas encore traitée",
  review_required: "à relire",
  approved: "validée",
  stale: "à actualiser",
  excluded: "exclue",
};

const REASON_WORDS = {
  format_non_pris_en_charge: "format non pris en charge (le modèle local lit les PDF et les documents Word)",
  lien_symbolique: "lien symbolique : seul un vrai fichier est traité",
  nom_non_utf8: "nom de fichier illisible",
  lecture_impossible_ou_limite_depassee: "illisible ou trop volumineuse",
  texte_non_utf8_ou_binaire: "ce n’est pas du texte lisible",
};

const KIND_WORDS = {
  VARDELIN: "personne",
  ORGANISATION: "organisation",
  ADRESSE: "adresse",
  EMAIL: "adresse électronique",
  TELEPHONE: "téléphone",
  IBAN: "compte bancaire",
  IDENTIFIANT: "identifiant",
  CONFIDENTIEL: "terme masqué",
};

// A label is its kind and a number, or the name the user gave it.
const TAG = /\[([A-Z][A-Z0-9]*)_([A-Z0-9]+(?:_[A-Z0-9]+)*)\]/g;
const PALETTE_SIZE = 8;

const app = {
  state: null,
  info: null,
  piece: null,
  kinds: new Map(),
  restoreRevision: null,
  timings: {},
  calls: [],
  serving: false,
};
window.vardelinDesk = app;

const $ = (id) => document.getElementById(id);

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function kindClass(kind) {
  if (!app.kinds.has(kind)) {
    app.kinds.set(kind, app.kinds.size % PALETTE_SIZE);
  }
  return `k${app.kinds.get(kind)}`;
}

function kindWord(kind) {
  return KIND_WORDS[kind] || kind.toLowerCase();
}

function say(text) {
  const box = $("message");
  box.textContent = text || "";
  box.hidden = !text;
}

async function call(method, params = {}) {
  const response = await fetch("/api/call", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ method, params }),
    credentials: "same-origin",
  });
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    body = { error: "Réponse illisible du poste de relecture." };
  }
  if (!response.ok || body.error) {
    throw new Error(body.error || `Échec de la demande (${response.status}).`);
  }
  app.timings[method] = body.engine_ms;
  return body.result;
}

// Runs an action, shows its refusal in words, and keeps the buttons from a second click.
async function act(action) {
  say("");
  document.body.setAttribute("aria-busy", "true");
  try {
    return await action();
  } catch (e) {
    say(e.message);
    return undefined;
  } finally {
    document.body.removeAttribute("aria-busy");
  }
}

// ---- screens ---------------------------------------------------------------------------------

function show(screen) {
  for (const s of document.querySelectorAll(".screen")) {
    s.hidden = s.id !== `screen-${screen}`;
  }
  for (const tab of document.querySelectorAll(".tab")) {
    if (tab.dataset.screen === screen) {
      tab.setAttribute("aria-current", "page");
    } else {
      tab.removeAttribute("aria-current");
    }
  }
  app.screen = screen;
  if (screen === "labels") {
    renderLabels();
  }
  if (screen === "agents") {
    loadAgents();
  }
}

// ---- the folder --------------------------------------------------------------------------------

function showKnown() {
  const list = $("known-list");
  list.textContent = "";
  for (const d of app.info.dossiers) {
    const li = document.createElement("li");
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = `${d.name} — ${d.source} (${d.pieces} pièce${d.pieces > 1 ? "s" : ""})`;
    b.addEventListener("click", () => openFolder(d.source));
    li.append(b);
    list.append(li);
  }
  $("known").hidden = app.info.dossiers.length === 0;
  $("model-choice").hidden = !app.info.model_available;
  $("use-model").checked = app.info.automatic;
}

function setState(state) {
  app.state = state;
  const prepared = state.prepared;
  $("current").textContent = `Dossier : ${state.source}`;
  $("prepare-box").hidden = false;
  if (prepared) {
    setBar(100, "Dossier traité.");
  } else {
    setBar(0, "Pas encore traité.");
  }
  renderPieces();
  if (app.screen === "labels") {
    renderLabels();
  }
}

async function openFolder(folder) {
  await act(async () => {
    $("folder").value = folder;
    const state = await call("open", { source: folder });
    setState(state);
    $("prepare").focus();
  });
}

function setBar(percent, text) {
  $("bar").value = percent;
  $("bar-label").textContent = text;
}

async function prepare() {
  await act(async () => {
    const wanted = $("use-model").checked;
    if (app.info.model_available && wanted !== app.info.automatic) {
      app.info = await call("use_model", { enabled: wanted });
      await call("open", { source: app.state.source });
    }
    setBar(0, "Traitement en cours…");
    const state = await call("prepare");
    setState(state);
    show("pieces");
    $("filter").focus();
  });
}

function onProgress(event) {
  const p = JSON.parse(event.data);
  if (!p.total) {
    return;
  }
  const percent = Math.round((100 * p.done) / p.total);
  setBar(percent, `${percent} % — ${p.done} / ${p.total} — ${p.name || ""}`);
}

// ---- the pieces ----------------------------------------------------------------------------

function formatOf(name) {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "—" : name.slice(dot + 1).toUpperCase();
}

function detailsOf(file) {
  if (file.status === "excluded") {
    return REASON_WORDS[file.reason] || (file.reason || "").replace(/_/g, " ");
  }
  const d = file.detections || {};
  const parts = Object.keys(d).map((k) => `${kindWord(k)} : ${d[k]}`);
  return parts.length ? parts.join(", ") : "—";
}

function renderPieces() {
  const started = performance.now();
  const state = app.state;
  const c = state.counts || {};
  $("counts").textContent =
    `À relire : ${c.review_required || 0} · validées : ${c.approved || 0} · ` +
    `à actualiser : ${c.stale || 0} · exclues : ${c.excluded || 0}`;
  $("prepare-again").hidden = !(c.stale > 0 || state.inventory_changed);
  const filter = $("filter").value;
  const rows = [];
  for (const f of state.files) {
    if (filter && f.status !== filter) {
      continue;
    }
    const reviewable = state.prepared && f.status !== "excluded";
    const name = escapeHtml(f.name);
    const cell = reviewable
      ? `<button type="button" class="link" data-id="${escapeHtml(f.id)}">${name}</button>`
      : name;
    rows.push(
      `<tr class="s-${escapeHtml(f.status)}"><td>${cell}</td><td>${formatOf(f.name)}</td>` +
        `<td>${escapeHtml(STATUS_WORDS[f.status] || f.status)}</td>` +
        `<td>${escapeHtml(detailsOf(f))}</td></tr>`,
    );
  }
  $("pieces-body").innerHTML = rows.join("");
  app.timings.list_ms = performance.now() - started;
}

async function approveAll() {
  await act(async () => {
    const files = app.state.files
      .filter((f) => f.status === "review_required")
      .map((f) => ({ file_id: f.id, revision: f.revision || "" }));
    if (!files.length) {
      say("Aucune pièce à valider.");
      return;
    }
    const state = await call("approve_many", { files });
    setState(state);
    showRefused(state.refused || []);
  });
}

function showRefused(refused) {
  const box = $("refused");
  box.textContent = "";
  box.hidden = refused.length === 0;
  if (!refused.length) {
    return;
  }
  const names = new Map(app.state.files.map((f) => [f.id, f.name]));
  const ul = document.createElement("ul");
  for (const r of refused) {
    const li = document.createElement("li");
    li.textContent = `Refusée : ${names.get(r.file_id) || r.file_id} — ${r.error}`;
    ul.append(li);
  }
  const h = document.createElement("h3");
  h.textContent = "Pièces non validées";
  box.append(h, ul);
}

async function prepareAgain() {
  await act(async () => {
    setBar(0, "Traitement en cours…");
    show("dossier");
    const state = await call("prepare");
    setState(state);
    show("pieces");
  });
}

// ---- reviewing one piece ---------------------------------------------------------------------

// The copy with each tag as a focusable mark of its kind; the value is looked up on demand.
function highlighted(text) {
  let out = "";
  let last = 0;
  TAG.lastIndex = 0;
  for (let m = TAG.exec(text); m; m = TAG.exec(text)) {
    out += escapeHtml(text.slice(last, m.index));
    const label = `${m[1]}_${m[2]}`;
    out += `<mark class="tag ${kindClass(m[1])}" tabindex="0" data-label="${label}">${escapeHtml(m[0])}</mark>`;
    last = m.index + m[0].length;
  }
  return out + escapeHtml(text.slice(last));
}

// A long text is cut into blocks of lines that the browser lays out only near the screen; in the
// copy, a block's tags become marks when it comes near, so a piece with thousands of tags opens
// at once.
const LINES_PER_BLOCK = 200;
let blockWatcher = null;

function renderBlocks(copy, text, marked) {
  copy.textContent = "";
  if (marked && blockWatcher) {
    blockWatcher.disconnect();
  }
  blockWatcher = new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        if (e.isIntersecting && !e.target.dataset.marked) {
          e.target.dataset.marked = "1";
          e.target.innerHTML = highlighted(e.target.textContent);
          blockWatcher.unobserve(e.target);
        }
      }
    },
    { root: copy, rootMargin: "200% 0px" },
  );
  const lines = text.split("\n");
  const fragment = document.createDocumentFragment();
  for (let i = 0; i < lines.length; i += LINES_PER_BLOCK) {
    const block = document.createElement("span");
    block.className = "block";
    const last = i + LINES_PER_BLOCK >= lines.length;
    block.textContent = lines.slice(i, i + LINES_PER_BLOCK).join("\n") + (last ? "" : "\n");
    if (marked && i === 0) {
      block.dataset.marked = "1";
      block.innerHTML = highlighted(block.textContent);
    } else if (marked) {
      blockWatcher.observe(block);
    }
    fragment.append(block);
  }
  copy.append(fragment);
}

function renderLegend(text) {
  const kinds = new Set();
  TAG.lastIndex = 0;
  for (let m = TAG.exec(text); m; m = TAG.exec(text)) {
    kinds.add(m[1]);
  }
  const legend = $("legend");
  legend.textContent = "";
  for (const k of kinds) {
    const item = document.createElement("span");
    item.className = `tag ${kindClass(k)}`;
    item.textContent = `${k} : ${kindWord(k)}`;
    legend.append(item);
  }
  legend.hidden = kinds.size === 0;
}

async function openPiece(id) {
  await act(async () => {
    const started = performance.now();
    const preview = await call("preview", { file_id: id });
    app.piece = preview;
    $("review-title").textContent = preview.name;
    app.timings.preview_fetch_ms = performance.now() - started;
    renderBlocks($("original"), preview.original, false);
    renderBlocks($("copy"), preview.text, true);
    renderLegend(preview.text);
    const stale = preview.status === "stale";
    $("approve").disabled = preview.status !== "review_required";
    $("review-prepare").hidden = !stale;
    $("review-status").textContent = stale
      ? "Pièce modifiée depuis son traitement : traitez à nouveau le dossier."
      : `Statut : ${STATUS_WORDS[preview.status] || preview.status}`;
    show("review");
    app.timings.piece_ms = performance.now() - started;
    $("pdf-pages").hidden = formatOf(preview.name) !== "PDF";
    if (formatOf(preview.name) === "PDF") {
      await showPages(0);
    }
    $("copy").focus();
  });
}

// A PDF piece's page as MuPDF draws it, the original beside the copy: the copy's black boxes
// are seen as the assistant's reader will see them.
async function showPages(page) {
  const id = app.piece.id;
  const [original, copy] = await Promise.all([
    call("render_page", { file_id: id, which: "original", page }),
    call("render_page", { file_id: id, which: "copy", page }),
  ]);
  const select = $("page-number");
  if (select.options.length !== copy.pages || select.dataset.piece !== id) {
    select.textContent = "";
    for (let i = 0; i < copy.pages; ++i) {
      select.append(new Option(`${i + 1} sur ${copy.pages}`, String(i)));
    }
    select.dataset.piece = id;
  }
  select.value = String(page);
  for (const [img, image, side] of [
    [$("page-original"), original, "l’original"],
    [$("page-copy"), copy, "la copie"],
  ]) {
    img.src = `data:image/png;base64,${image.png}`;
    img.width = image.width;
    img.height = image.height;
    img.alt = `Page ${page + 1} de ${side}`;
  }
}

async function approvePiece() {
  await act(async () => {
    const state = await call("approve", {
      file_id: app.piece.id,
      revision: app.piece.revision,
    });
    setState(state);
    app.piece.status = "approved";
    $("approve").disabled = true;
    $("review-status").textContent = "Statut : validée";
  });
}

async function addTerm(event) {
  event.preventDefault();
  const value = $("term").value;
  await act(async () => {
    const state = await call("add_term", { value, kind: "CONFIDENTIEL" });
    setState(state);
    $("term").value = "";
    if (app.piece) {
      await openPiece(app.piece.id);
    }
  });
}

// The two panes scroll together, by the share of their height; the pane the user moves leads
// until it rests, so that the other's echo does not move it back.
function linkScroll(a, b) {
  let leader = null;
  let rest = 0;
  const follow = (src, dst) => () => {
    if (leader && leader !== src) {
      return;
    }
    leader = src;
    const range = src.scrollHeight - src.clientHeight;
    const share = range > 0 ? src.scrollTop / range : 0;
    dst.scrollTop = share * (dst.scrollHeight - dst.clientHeight);
    clearTimeout(rest);
    rest = setTimeout(() => {
      leader = null;
    }, 150);
  };
  a.addEventListener("scroll", follow(a, b));
  b.addEventListener("scroll", follow(b, a));
}

function showTip(mark) {
  const label = mark.dataset.label;
  const value = (app.state && app.state.originals && app.state.originals[label]) || mark.dataset.value;
  const tip = $("tip");
  tip.textContent = value ? `${label} = ${value}` : `${label} : valeur inconnue`;
  tip.hidden = false;
  const r = mark.getBoundingClientRect();
  tip.style.left = `${Math.max(4, r.left + window.scrollX)}px`;
  tip.style.top = `${r.bottom + window.scrollY + 4}px`;
  mark.setAttribute("aria-describedby", "tip");
}

function hideTip(mark) {
  $("tip").hidden = true;
  mark.removeAttribute("aria-describedby");
}

function tipsOn(container) {
  const on = (e) => {
    const mark = e.target.closest && e.target.closest("mark.tag");
    if (mark) {
      showTip(mark);
    }
  };
  const off = (e) => {
    const mark = e.target.closest && e.target.closest("mark.tag");
    if (mark) {
      hideTip(mark);
    }
  };
  container.addEventListener("mouseover", on);
  container.addEventListener("focusin", on);
  container.addEventListener("mouseout", off);
  container.addEventListener("focusout", off);
}

// ---- labels ----------------------------------------------------------------------------------

function labelKind(label) {
  return label.slice(0, label.indexOf("_"));
}

// A table cell holding one text field and its button, as a form: `act` receives the text.
function actionCell(verb, label, fieldLabel, act) {
  const cell = document.createElement("td");
  const form = document.createElement("form");
  form.className = "row tight";
  const input = document.createElement("input");
  input.type = "text";
  input.autocomplete = "off";
  input.required = true;
  input.setAttribute("aria-label", fieldLabel);
  const go = document.createElement("button");
  go.type = "submit";
  go.textContent = verb;
  go.setAttribute("aria-label", `${verb} ${label}`);
  form.append(input, go);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    act(input.value);
  });
  cell.append(form);
  return cell;
}

// One row per label known to the dossier: its value, a field to rename it, and the labels of
// its kind that it could be merged into.
function renderLabels() {
  const state = app.state;
  const originals = (state && state.originals) || {};
  const labels = Object.keys(originals).sort();
  const body = $("labels-body");
  body.textContent = "";
  const lists = $("label-targets");
  lists.textContent = "";
  const byKind = new Map();
  for (const label of labels) {
    const kind = labelKind(label);
    if (!byKind.has(kind)) {
      const list = document.createElement("datalist");
      list.id = `targets-${kind}`;
      byKind.set(kind, list);
      lists.append(list);
    }
    byKind.get(kind).append(new Option(originals[label], label));
  }
  for (const label of labels) {
    const tr = document.createElement("tr");
    const name = document.createElement("th");
    name.scope = "row";
    const tag = document.createElement("span");
    tag.className = `tag ${kindClass(labelKind(label))}`;
    tag.textContent = `[${label}]`;
    name.append(tag);
    const value = document.createElement("td");
    value.textContent = originals[label];

    const rename = actionCell("Renommer", label, `Nouveau nom pour ${label}`, (text) =>
      renameLabel(label, text));
    rename.querySelector("input").dataset.label = label;
    // One list of targets per kind, shared by its rows: a dossier may hold thousands of labels.
    const merge = actionCell(
      "Fusionner",
      label,
      `Étiquette dans laquelle fusionner ${label}`,
      (text) => mergeLabels(label, text.trim()),
    );
    merge.querySelector("input").setAttribute("list", `targets-${labelKind(label)}`);
    tr.append(name, value, rename, merge);
    body.append(tr);
  }
  $("labels").hidden = labels.length === 0;
  $("labels-empty").hidden = labels.length > 0;
  if (state && state.prepared && !labels.length) {
    $("labels-empty").hidden = false;
    $("labels-empty").textContent = "Aucune valeur masquée dans ce dossier.";
  }

  const suggestions = (state && state.suggestions) || [];
  const list = $("suggestions-list");
  list.textContent = "";
  for (const s of suggestions) {
    const li = document.createElement("li");
    li.textContent = `[${s.short}] (${originals[s.short]}) désigne sans doute [${s.full}] (${originals[s.full]}). `;
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = "Fusionner";
    b.setAttribute("aria-label", `Fusionner ${s.short} dans ${s.full}`);
    b.addEventListener("click", () => mergeLabels(s.short, s.full));
    li.append(b);
    list.append(li);
  }
  $("suggestions").hidden = suggestions.length === 0;

  const archived = (state && state.archived) || [];
  $("archive-box").hidden = archived.length === 0;
  $("archive-text").textContent =
    `${archived.length} valeur${archived.length > 1 ? "s" : ""} de personne gardée${archived.length > 1 ? "s" : ""} ` +
    "des traitements précédents : ces personnes ne figurent plus dans le dossier.";
}

async function renameLabel(alias, label) {
  await act(async () => {
    setState(await call("rename_alias", { alias, label }));
    await reopenPiece();
    $("labels-status").textContent = `Étiquette ${alias} renommée ; le dossier a été traité à nouveau.`;
  });
}

async function mergeLabels(source, target) {
  await act(async () => {
    setState(await call("merge_aliases", { source, target }));
    await reopenPiece();
    $("labels-status").textContent = `${source} fusionnée dans ${target} ; le dossier a été traité à nouveau.`;
  });
}

// The piece under review is shown again, as its copy has just been made again.
async function reopenPiece() {
  if (app.piece) {
    const screen = app.screen;
    await openPiece(app.piece.id);
    show(screen);
  }
}

function askClearArchive() {
  const state = app.state;
  const what = $("clear-what");
  what.textContent = "";
  const p = document.createElement("p");
  p.textContent =
    "Ces vraies valeurs de personnes, gardées des traitements précédents, seront effacées de " +
    "l’espace privé de ce dossier. Les valeurs du dernier traitement ne changent pas, et les " +
    "réponses aux exports déjà faits se rétablissent toujours.";
  const ul = document.createElement("ul");
  for (const label of state.archived || []) {
    const li = document.createElement("li");
    li.textContent = `[${label}] = ${state.originals[label] || ""}`;
    ul.append(li);
  }
  what.append(p, ul);
  $("clear-dialog").showModal();
  $("clear-cancel").focus();
}

async function clearArchive() {
  $("clear-dialog").close();
  await act(async () => {
    const count = (app.state.archived || []).length;
    setState(await call("clear_archived_originals"));
    $("labels-status").textContent = `${count} valeur${count > 1 ? "s" : ""} archivée${count > 1 ? "s" : ""} effacée${count > 1 ? "s" : ""}.`;
    $("clear-archive").focus();
  });
}

// ---- export -------------------------------------------------------------------------------------

async function exportCopies(event) {
  event.preventDefault();
  await act(async () => {
    const report = await call("export", { output: $("export-output").value });
    const dl = $("export-report");
    dl.textContent = "";
    const rows = [
      ["Dossier d’export", report.output || $("export-output").value],
      ["Référence d’export", report.return_marker],
      ["Publication", report.publication === "reviewed" ? "copies relues et validées" : "automatique"],
      ["Pièces exportées", String((report.files || []).length)],
      ["Pièces exclues", String((report.excluded || []).length)],
      ["Avertissement", report.notice],
    ];
    for (const [k, v] of rows) {
      const dt = document.createElement("dt");
      dt.textContent = k;
      const dd = document.createElement("dd");
      dd.textContent = v || "—";
      dl.append(dt, dd);
    }
    $("instructions").value = report.instructions_text || "";
    $("export-result").hidden = false;
    app.lastExport = report;
    $("copy-instructions").focus();
  });
}

async function copyInstructions() {
  const text = $("instructions").value;
  try {
    await navigator.clipboard.writeText(text);
    $("copied").textContent = "Consignes copiées.";
  } catch (e) {
    $("instructions").select();
    $("copied").textContent = "Copie impossible ici : les consignes sont sélectionnées, copiez-les avec Ctrl+C.";
  }
}

// ---- restoration --------------------------------------------------------------------------------

function restoredHtml(answer, restored) {
  const values = new Set();
  const originals = (app.state && app.state.originals) || {};
  TAG.lastIndex = 0;
  for (let m = TAG.exec(answer); m; m = TAG.exec(answer)) {
    const v = originals[`${m[1]}_${m[2]}`];
    if (v) {
      values.add(v);
    }
  }
  if (!values.size) {
    return escapeHtml(restored);
  }
  const sorted = [...values].sort((a, b) => b.length - a.length);
  const pattern = new RegExp(sorted.map((v) => v.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|"), "g");
  let out = "";
  let last = 0;
  for (let m = pattern.exec(restored); m; m = pattern.exec(restored)) {
    out += escapeHtml(restored.slice(last, m.index));
    out += `<mark class="restored">${escapeHtml(m[0])}</mark>`;
    last = m.index + m[0].length;
  }
  return out + escapeHtml(restored.slice(last));
}

async function restore(event) {
  if (event) {
    event.preventDefault();
  }
  const answer = $("answer").value;
  await act(async () => {
    $("restore-result").hidden = true;
    const preview = await call("restore_preview", { text: answer });
    app.restoreRevision = preview.revision;
    $("restored").innerHTML = restoredHtml(answer, preview.text);
    $("restore-summary").textContent =
      `${preview.replacements} valeur${preview.replacements > 1 ? "s" : ""} rétablie${preview.replacements > 1 ? "s" : ""}` +
      (preview.name ? ` (dossier ${preview.name})` : "") + ".";
    $("restore-result").hidden = false;
    $("save-output").focus();
  });
}

async function readAnswerFile(file) {
  if (!file) {
    return;
  }
  $("answer").value = await file.text();
  await restore();
}

async function save(event) {
  event.preventDefault();
  await act(async () => {
    const saved = await call("restore_save", {
      output: $("save-output").value,
      revision: app.restoreRevision,
    });
    $("saved").textContent = `Enregistré : ${saved.output}`;
  });
}

// ---- agents -------------------------------------------------------------------------------------

function renderServing(s) {
  app.serving = s.serving;
  const button = $("agents-switch");
  button.setAttribute("aria-checked", String(s.serving));
  $("agents-where").textContent = s.serving
    ? `Agents servis sur ${s.url}. Descripteur de connexion : ${s.connection}`
    : "Les agents ne sont pas servis : leurs outils sont bloqués.";
}

function renderCalls() {
  const body = $("calls-body");
  body.textContent = "";
  // The latest first.
  for (const c of [...app.calls].reverse()) {
    const tr = document.createElement("tr");
    for (const text of [c.time, c.tool || "—", c.dossier || "—", c.tool ? `${c.ms} ms` : "—", c.outcome]) {
      const td = document.createElement("td");
      td.textContent = text;
      tr.append(td);
    }
    body.append(tr);
  }
  $("calls").hidden = app.calls.length === 0;
  $("calls-empty").hidden = app.calls.length > 0;
}

function onAgentCall(event) {
  const c = JSON.parse(event.data);
  app.calls.push(c);
  if (app.calls.length > 50) {
    app.calls.shift();
  }
  renderCalls();
  $("last-call").textContent = c.tool ? `Appel ${c.tool} : ${c.outcome}` : c.outcome;
}

function renderFolders(dossiers) {
  const body = $("folders-body");
  body.textContent = "";
  for (const d of dossiers) {
    const tr = document.createElement("tr");
    const id = document.createElement("th");
    id.scope = "row";
    id.textContent = d.id;
    tr.append(id);
    for (const text of [d.enabled ? "autorisé" : "déconnecté", d.source, d.output]) {
      const td = document.createElement("td");
      td.textContent = text;
      tr.append(td);
    }
    const action = document.createElement("td");
    if (d.enabled) {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = "Déconnecter…";
      b.setAttribute("aria-label", `Déconnecter ${d.id}`);
      b.addEventListener("click", () => askDisconnect(d));
      action.append(b);
    }
    tr.append(action);
    body.append(tr);
  }
  $("folders").hidden = dossiers.length === 0;
  $("folders-empty").hidden = dossiers.length > 0;
}

function renderAgents(state) {
  renderServing(state);
  app.calls = state.calls || [];
  renderCalls();
  renderFolders(state.dossiers || []);
}

async function loadAgents() {
  await act(async () => renderAgents(await call("agents")));
}

async function switchAgents() {
  await act(async () => renderServing(await call("agents_switch", { enabled: !app.serving })));
}

async function connectFolder(event) {
  event.preventDefault();
  await act(async () => {
    const state = await call("agent_connect", { source: $("connect-source").value, output: $("connect-output").value });
    renderAgents(state);
    $("folders-status").textContent = `Dossier connecté : ${state.connected}`;
  });
}

function askDisconnect(d) {
  app.disconnecting = d.id;
  $("disconnect-what").textContent =
    `Les agents ne pourront plus lire ${d.source} (identifiant ${d.id}). Les copies déjà publiées ` +
    `dans ${d.output} restent ; vous pourrez le connecter à nouveau avec le même dossier de copies.`;
  $("disconnect-dialog").showModal();
  $("disconnect-cancel").focus();
}

async function disconnectFolder() {
  $("disconnect-dialog").close();
  const id = app.disconnecting;
  await act(async () => {
    renderAgents(await call("agent_disconnect", { dossier_id: id }));
    $("folders-status").textContent = `Dossier déconnecté : ${id}`;
    $("connect-source").focus();
  });
}

async function writeBundles(event) {
  event.preventDefault();
  await act(async () => {
    const written = await call("agent_bundle", { output: $("bundle-output").value });
    $("bundle-steps").textContent = written.steps;
    $("bundle-result").hidden = false;
    $("bundle-steps").focus();
  });
}

// ---- start ------------------------------------------------------------------------------------

function wire() {
  for (const tab of document.querySelectorAll(".tab")) {
    tab.addEventListener("click", () => show(tab.dataset.screen));
  }
  $("open-form").addEventListener("submit", (e) => {
    e.preventDefault();
    openFolder($("folder").value);
  });
  $("prepare").addEventListener("click", prepare);
  $("filter").addEventListener("change", renderPieces);
  $("approve-all").addEventListener("click", approveAll);
  $("prepare-again").addEventListener("click", prepareAgain);
  $("review-prepare").addEventListener("click", prepareAgain);
  $("pieces-body").addEventListener("click", (e) => {
    const b = e.target.closest("button[data-id]");
    if (b) {
      openPiece(b.dataset.id);
    }
  });
  $("approve").addEventListener("click", approvePiece);
  $("term-form").addEventListener("submit", addTerm);
  $("page-number").addEventListener("change", () => act(() => showPages(Number($("page-number").value))));
  // A passage selected in the original becomes the term to add.
  $("original").addEventListener("mouseup", () => {
    const picked = window.getSelection().toString().trim();
    if (picked) {
      $("term").value = picked;
    }
  });
  linkScroll($("original"), $("copy"));
  tipsOn($("copy"));
  $("clear-archive").addEventListener("click", askClearArchive);
  $("clear-confirm").addEventListener("click", clearArchive);
  $("clear-cancel").addEventListener("click", () => $("clear-dialog").close());
  $("export-form").addEventListener("submit", exportCopies);
  $("copy-instructions").addEventListener("click", copyInstructions);
  $("restore-form").addEventListener("submit", restore);
  $("answer-file").addEventListener("change", (e) => readAnswerFile(e.target.files[0]));
  const drop = $("answer");
  drop.addEventListener("dragover", (e) => {
    e.preventDefault();
    drop.classList.add("dropping");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("dropping"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("dropping");
    readAnswerFile(e.dataTransfer.files[0]);
  });
  $("save-form").addEventListener("submit", save);
  $("agents-switch").addEventListener("click", switchAgents);
  $("connect-form").addEventListener("submit", connectFolder);
  $("disconnect-confirm").addEventListener("click", disconnectFolder);
  $("disconnect-cancel").addEventListener("click", () => $("disconnect-dialog").close());
  $("bundle-form").addEventListener("submit", writeBundles);
  const events = new EventSource("/api/events");
  events.addEventListener("progress", onProgress);
  events.addEventListener("agent_call", onAgentCall);
  events.addEventListener("agents", (e) => renderServing(JSON.parse(e.data)));
}

async function start() {
  wire();
  show("dossier");
  await act(async () => {
    app.info = await call("desk");
    showKnown();
    if (app.info.folder) {
      await openFolder(app.info.folder);
    }
  });
  document.body.dataset.ready = "1";
}

start();
