// Walks the whole desktop road of `vardelin-desk ui` in headless Chromium, checks the server's
// refusals, the keyboard, accessibility and the page's network, writes a screenshot of each
// screen, and prints the page's timings beside the engine's for a large dossier.
//
//   node road.mjs --desk build/vardelin-desk --source-dir . [--screenshots docs/ui]
// Exit status 77 (skipped) when Chromium or the driver is not installed.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, writeFileSync, cpSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import assert from "node:assert/strict";

const SKIP = 77;
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, word, i, all) => (word.startsWith("--") ? [...pairs, [word.slice(2), all[i + 1]]] : pairs), []),
);
const here = path.dirname(new URL(import.meta.url).pathname);
const sourceDir = path.resolve(args["source-dir"] || path.join(here, "../.."));
const desk = path.resolve(args.desk || path.join(sourceDir, "build-test/vardelin-desk"));
const shots = args.screenshots ? path.resolve(args.screenshots) : null;
const chromiumPath = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => existsSync(p));

if (!chromiumPath) {
  console.log("Tests du navigateur ignorés : chromium n’est pas installé (scripts/setup.sh).");
  process.exit(SKIP);
}
const require = createRequire(import.meta.url);
let chromium;
let axeSource;
try {
  ({ chromium } = require("playwright-core"));
  axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
} catch (e) {
  console.log("Tests du navigateur ignorés : npm ci n’a pas été lancé dans tests/ui (scripts/setup.sh).");
  process.exit(SKIP);
}

const work = mkdtempSync(path.join(tmpdir(), "vardelin-ui-"));
const dossier = path.join(work, "dossier-berthier");
cpSync(path.join(sourceDir, "examples/dossier-berthier"), dossier, { recursive: true });

function startDesk(extra) {
  const child = spawn(
    desk,
    ["--private-root", path.join(work, "root"), "--gazetteer", path.join(sourceDir, "examples/gazetteer.json"), "ui", ...extra, "--no-browser"],
    { cwd: work, stdio: ["ignore", "pipe", "inherit"] },
  );
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)\/session\?secret=[0-9a-f]+/);
      if (m) {
        resolve({ child, address: m[0], port: Number(m[1]) });
      }
    });
    child.on("exit", (code) => reject(new Error(`vardelin-desk ui s’est arrêté (${code}) : ${out}`)));
  });
}

// One raw request, with exactly the headers given (fetch would not let Host be set).
function raw(port, method, target, headers, body = "") {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: target, headers, setHost: false }, (res) => {
      let data = "";
      res.on("data", (d) => (data += d));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

async function axe(page, screen) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.help} (${v.nodes.length})`);
  });
  assert.deepEqual(result, [], `axe-core, écran ${screen}`);
}

async function shot(page, name) {
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: false });
  }
}

// Tabs from the top of the page and checks that every visible, enabled control of the screen
// takes the focus.
async function keyboardReaches(page, screen) {
  const wanted = await page.evaluate(() => {
    const visible = (el) => el.offsetParent !== null && !el.disabled;
    return [...document.querySelectorAll("header button, main button, main input, main select, main textarea, main pre[tabindex], main mark[tabindex]")]
      .filter(visible)
      .slice(0, 60)
      .map((el, i) => {
        el.dataset.kb = String(i);
        return String(i);
      });
  });
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.evaluate(() => window.scrollTo(0, 0));
  const reached = new Set();
  await page.keyboard.press("Tab");
  for (let i = 0; i < 200 && reached.size < wanted.length; ++i) {
    const kb = await page.evaluate(() => document.activeElement && document.activeElement.dataset && document.activeElement.dataset.kb);
    if (kb !== undefined && kb !== null) {
      reached.add(kb);
    }
    await page.keyboard.press("Tab");
  }
  const missing = wanted.filter((k) => !reached.has(k));
  const names = await page.evaluate((ks) => ks.map((k) => document.querySelector(`[data-kb="${k}"]`).outerHTML.slice(0, 80)), missing);
  assert.deepEqual(names, [], `écran ${screen} : contrôles hors d’atteinte du clavier`);
}

async function screenVia(page, screen) {
  // Keyboard only: focus the step's button and press Enter.
  await page.focus(`.tab[data-screen="${screen}"]`);
  await page.keyboard.press("Enter");
  await page.waitForSelector(`#screen-${screen}:not([hidden])`);
}

const failures = [];
async function step(name, body) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (e) {
    failures.push(name);
    console.log(`not ok - ${name}\n  ${String(e.stack || e).split("\n").join("\n  ")}`);
  }
}

const { child, address, port } = await startDesk([dossier]);
const origin = `http://127.0.0.1:${port}`;
const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: "fr-FR" });
  const page = await context.newPage();
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  page.on("pageerror", (e) => failures.push(`erreur de la page : ${e.message}`));

  await step("sans la clé, le serveur refuse et rien ne change", async () => {
    const host = `127.0.0.1:${port}`;
    const noCookie = await raw(port, "POST", "/api/call", { Host: host, Origin: origin, "Content-Type": "application/json" }, JSON.stringify({ method: "prepare" }));
    assert.equal(noCookie.status, 403);
    assert.equal((await raw(port, "GET", "/", { Host: host })).status, 403);
    assert.equal((await raw(port, "GET", "/session?secret=00", { Host: host })).status, 403);
    assert.ok(!existsSync(path.join(work, "root")) || !readdirHasState(path.join(work, "root")));
  });

  await step("la page s’ouvre par l’adresse secrète, hors de tout autre site", async () => {
    await page.goto(address);
    await page.waitForSelector("body[data-ready]");
    assert.equal(new URL(page.url()).pathname, "/");
    assert.equal(new URL(page.url()).search, "", "la clé ne reste pas dans la barre d’adresse");
    const cookies = await context.cookies();
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].httpOnly, true);
    assert.equal(cookies[0].sameSite, "Strict");
    assert.equal(await page.evaluate(() => document.cookie), "");
  });

  await step("un Host étranger et une Origin étrangère sont refusés, même avec le cookie", async () => {
    const cookie = (await context.cookies()).map((c) => `${c.name}=${c.value}`).join("; ");
    const foreignHost = await raw(port, "GET", "/", { Host: `vardelin.attacker.example:${port}`, Cookie: cookie });
    assert.equal(foreignHost.status, 403);
    const body = JSON.stringify({ method: "prepare" });
    const foreignOrigin = await raw(port, "POST", "/api/call", { Host: `127.0.0.1:${port}`, Cookie: cookie, Origin: "http://attacker.example", "Content-Type": "application/json" }, body);
    assert.equal(foreignOrigin.status, 403);
    const state = await raw(port, "POST", "/api/call", { Host: `127.0.0.1:${port}`, Cookie: cookie, Origin: origin, "Content-Type": "application/json" }, JSON.stringify({ method: "state" }));
    assert.equal(state.status, 200);
    assert.equal(JSON.parse(state.body).result.prepared, false, "la demande refusée n’a rien traité");
    const head = await raw(port, "GET", "/", { Host: `127.0.0.1:${port}`, Cookie: cookie });
    assert.match(head.headers["content-security-policy"], /frame-ancestors 'none'/);
    assert.match(head.headers["content-security-policy"], /script-src 'self'/);
  });

  await step("écran Dossier : le dossier donné est ouvert, accessible au clavier", async () => {
    assert.equal(await page.inputValue("#folder"), dossier);
    assert.match(await page.textContent("#current"), /dossier-berthier/);
    await shot(page, "1-dossier");
    await axe(page, "Dossier");
    await keyboardReaches(page, "Dossier");
  });

  await step("traitement : la barre avance avec le moteur jusqu’à 100 %", async () => {
    await page.evaluate(() => {
      window.barSeen = [];
      new MutationObserver(() => window.barSeen.push(document.getElementById("bar-label").textContent)).observe(document.getElementById("bar-label"), { childList: true, characterData: true, subtree: true });
    });
    assert.equal(await page.isChecked("#use-model"), true);
    await page.focus("#prepare");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#screen-pieces:not([hidden])", { timeout: 120000 });
    const seen = await page.evaluate(() => window.barSeen);
    assert.ok(seen.some((t) => /^100 % — 6 \/ 6/.test(t)), `barre : ${seen.join(" | ")}`);
    assert.ok(seen.some((t) => /^\d+ % — 1 \/ 6/.test(t)), "la barre a montré la première pièce");
    assert.equal(await page.evaluate(() => document.getElementById("bar").value), 100);
  });

  await step("écran Pièces : nom, format, statut, filtre", async () => {
    assert.match(await page.textContent("#counts"), /À relire : 6/);
    const rows = await page.$$eval("#pieces-body tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.equal(rows.length, 6);
    assert.ok(rows.some((r) => r[0] === "pieces-jointes/devis-signe.pdf" && r[1] === "PDF" && r[2] === "à relire"));
    await page.selectOption("#filter", "excluded");
    assert.equal(await page.$$eval("#pieces-body tr", (t) => t.length), 0);
    await page.selectOption("#filter", "");
    await shot(page, "2-pieces");
    await axe(page, "Pièces");
    await keyboardReaches(page, "Pièces");
  });

  await step("relecture d’une pièce texte : balises surlignées, vraie valeur au survol et au focus", async () => {
    await page.click("text=courriers/mise-en-demeure.txt");
    await page.waitForSelector("#screen-review:not([hidden]) #copy mark.tag");
    assert.match(await page.textContent("#original"), /Claire Berthier/);
    const copy = await page.textContent("#copy");
    assert.ok(!copy.includes("Claire Berthier"), "la copie ne montre pas le nom");
    const mark = page.locator("#copy mark.tag", { hasText: "[EMAIL_1]" }).first();
    await mark.hover();
    await page.waitForSelector("#tip:not([hidden])");
    assert.equal(await page.textContent("#tip"), "EMAIL_1 = claire.berthier@exemple.fr");
    await page.mouse.move(0, 0);
    assert.equal(await page.isHidden("#tip"), true);
    const person = page.locator("#copy mark.tag", { hasText: "[VARDELIN_1]" }).first();
    await person.focus();
    assert.match(await page.textContent("#tip"), /^VARDELIN_1 = \S+/);
    const legend = await page.textContent("#legend");
    assert.match(legend, /EMAIL : adresse électronique/);
    assert.match(legend, /VARDELIN : personne/);
    const kinds = await page.$$eval("#copy mark.tag", (ms) => new Set(ms.map((m) => m.className)).size);
    assert.ok(kinds >= 3, "une couleur par sorte de valeur");
    await shot(page, "3-relecture");
    await axe(page, "Relecture");
  });

  await step("relecture d’une pièce PDF : le texte de la copie, balises surlignées", async () => {
    await screenVia(page, "pieces");
    await page.click("text=pieces-jointes/devis-signe.pdf");
    await page.waitForFunction(() => document.getElementById("review-title").textContent.endsWith(".pdf"));
    await page.waitForSelector("#copy mark.tag");
    const mark = page.locator("#copy mark.tag").first();
    await mark.hover();
    assert.match(await page.textContent("#tip"), / = \S/);
    // The pages as MuPDF draws them: the original beside the copy, both loaded, not the same.
    await page.waitForSelector("#pdf-pages:not([hidden])");
    const drawn = () =>
      page.evaluate(() =>
        ["page-original", "page-copy"].map((id) => {
          const img = document.getElementById(id);
          return { complete: img.complete, width: img.naturalWidth, height: img.naturalHeight, src: img.src, alt: img.alt };
        }),
      );
    await page.waitForFunction(() => ["page-original", "page-copy"].every((id) => document.getElementById(id).naturalWidth > 0));
    const [original, copy] = await drawn();
    assert.ok(original.height > original.width && copy.width === original.width, `pages : ${original.width}×${original.height}, ${copy.width}×${copy.height}`);
    assert.notEqual(copy.src, original.src, "la copie dessinée n’est pas l’original");
    assert.equal(copy.alt, "Page 1 de la copie");
    const pages = await page.$$eval("#page-number option", (os) => os.length);
    assert.ok(pages >= 1);
    if (pages > 1) {
      await page.selectOption("#page-number", "1");
      await page.waitForFunction(() => document.getElementById("page-copy").alt === "Page 2 de la copie");
      await page.waitForFunction(() => document.getElementById("page-copy").naturalWidth > 0);
    }
    await page.evaluate(() => document.getElementById("pdf-pages").scrollIntoView());
    await shot(page, "3-relecture-pdf");
    await axe(page, "Relecture, pages PDF");
    await keyboardReaches(page, "Relecture");
  });

  await step("tout valider d’un coup", async () => {
    await screenVia(page, "pieces");
    await page.focus("#approve-all");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => /À relire : 0 · validées : 6/.test(document.getElementById("counts").textContent));
    assert.equal(await page.isHidden("#refused"), true);
  });

  let marker = "";
  await step("export : rapport et consignes pour l’assistant", async () => {
    await screenVia(page, "export");
    await page.fill("#export-output", path.join(work, "export"));
    await page.keyboard.press("Enter");
    await page.waitForSelector("#export-result:not([hidden])");
    const report = await page.textContent("#export-report");
    marker = (report.match(/\[DOSSIER_[0-9a-f]{32}\]/) || [""])[0];
    assert.ok(marker, `référence d’export : ${report}`);
    assert.ok(existsSync(path.join(work, "export", "index.json")));
    assert.equal(await page.inputValue("#instructions"), readFileSync(path.join(work, "export", "AGENTS.md"), "utf8"));
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
    await page.click("#copy-instructions");
    await page.waitForFunction(() => document.getElementById("copied").textContent !== "");
    assert.equal(await page.textContent("#copied"), "Consignes copiées.");
    await shot(page, "5-export");
    await axe(page, "Export");
    await keyboardReaches(page, "Export");
  });

  await step("rétablir la réponse de l’assistant, puis l’enregistrer", async () => {
    await screenVia(page, "restore");
    await page.fill("#answer", "[VARDELIN_1] sans référence d’export.");
    await page.click("#restore-form button[type=submit]");
    await page.waitForSelector("#message:not([hidden])");
    assert.ok((await page.textContent("#message")).length > 10, "le refus du moteur est dit en mots");
    const answer = readFileSync(path.join(sourceDir, "examples/reponse-assistant.md"), "utf8").replace("{{REFERENCE_EXPORT}}", marker);
    await page.fill("#answer", answer);
    await page.click("#restore-form button[type=submit]");
    await page.waitForSelector("#restore-result:not([hidden])");
    const restored = await page.textContent("#restored");
    assert.match(restored, /Claire Berthier et Marc Berthier ont confié/);
    assert.ok(!/\[VARDELIN_\d+\]/.test(restored));
    const marked = await page.$$eval("#restored mark.restored", (ms) => ms.map((m) => m.textContent));
    assert.ok(marked.includes("Claire Berthier") && marked.includes("Antoine Lemaire"), `valeurs surlignées : ${marked.join(", ")}`);
    const output = path.join(work, "reponse-retablie.md");
    await page.fill("#save-output", output);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("saved").textContent.startsWith("Enregistré"));
    assert.match(readFileSync(output, "utf8"), /Claire Berthier/);
    await shot(page, "6-retablir");
    await axe(page, "Rétablir");
    await keyboardReaches(page, "Rétablir");
  });

  // The agents, served by this very page's engine: a tool call made through the bridge, as an
  // agent host makes it, shows on the page as it happens.
  const connection = path.join(work, "connection.json");
  const engine = path.join(path.dirname(desk), "vardelin-engine");
  let agentDossier = "";
  await step("agents : l’interrupteur les sert, un dossier se connecte depuis la page", async () => {
    await screenVia(page, "agents");
    await page.waitForSelector("#folders-empty:not([hidden])");
    assert.equal(await page.getAttribute("#agents-switch", "aria-checked"), "false");
    assert.equal(await page.getByRole("switch", { name: "Servir les agents", exact: true }).count(), 1, "l’interrupteur garde son nom");
    assert.ok(!existsSync(connection));
    await page.focus("#agents-switch");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("agents-switch").getAttribute("aria-checked") === "true");
    assert.ok(existsSync(connection), "le descripteur est écrit");
    assert.match(await page.textContent("#agents-where"), new RegExp(`Agents servis sur http://127\\.0\\.0\\.1:\\d+/agent\\. Descripteur de connexion : ${connection.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`));
    await page.fill("#connect-source", dossier);
    await page.fill("#connect-output", path.join(work, "copies-agents"));
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => /^Dossier connecté : dossier-[0-9a-f]{12}$/.test(document.getElementById("folders-status").textContent));
    agentDossier = (await page.textContent("#folders-status")).split(" : ")[1];
    assert.match(await page.textContent("#folders-body"), new RegExp(`${agentDossier}autorisé${dossier.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`));
  });

  // One MCP exchange with the bridge: each request's reply, by id.
  function bridge(calls) {
    const lines = [
      { jsonrpc: "2.0", id: 0, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "essai", version: "1" } } },
      { jsonrpc: "2.0", method: "notifications/initialized" },
      ...calls.map(([name, args], i) => ({ jsonrpc: "2.0", id: i + 1, method: "tools/call", params: { name, arguments: args } })),
    ];
    return new Promise((resolve, reject) => {
      const child = spawn(engine, ["--agent-client", "--connection", connection], { stdio: ["pipe", "pipe", "inherit"] });
      let out = "";
      child.stdout.on("data", (d) => (out += d));
      child.on("error", reject);
      child.on("exit", (code) => {
        const replies = Object.fromEntries(out.trim().split("\n").map((l) => JSON.parse(l)).map((r) => [r.id, r.result]));
        code === 0 ? resolve(replies) : reject(new Error(`pont : ${code}`));
      });
      child.stdin.end(lines.map((l) => JSON.stringify(l)).join("\n") + "\n");
    });
  }

  await step("agents : un appel d’outil par le pont apparaît en direct sur la page", async () => {
    const replies = await bridge([
      ["vardelin_list_dossiers", {}],
      ["vardelin_search", { dossier_id: agentDossier, query: "devis" }],
    ]);
    assert.equal(replies[1].isError, false);
    assert.deepEqual(replies[1].structuredContent.dossiers, [{ id: agentDossier }]);
    assert.equal(replies[2].isError, false, JSON.stringify(replies[2]));
    const rows = () => page.$$eval("#calls-body tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    await page.waitForFunction(() => document.querySelectorAll("#calls-body tr").length >= 2);
    const [search, list] = await rows();
    assert.deepEqual([list[1], list[2], list[4]], ["vardelin_list_dossiers", "—", "ok"]);
    assert.deepEqual([search[1], search[2]], ["vardelin_search", agentDossier]);
    assert.match(search[4], /^(ok|en cours)$/);
    assert.match(search[3], /^\d+ ms$/);
    assert.ok(!(await page.textContent("#calls")).includes("devis"), "ni arguments ni textes");
    await shot(page, "7-agents");
    await axe(page, "Agents");
    await keyboardReaches(page, "Agents");
  });

  await step("agents : déconnecter un dossier, après confirmation", async () => {
    await page.focus(`#folders-body button[aria-label="Déconnecter ${agentDossier}"]`);
    await page.keyboard.press("Enter");
    await page.waitForSelector("#disconnect-dialog[open]");
    assert.match(await page.textContent("#disconnect-what"), new RegExp(agentDossier));
    await axe(page, "Agents, confirmation");
    assert.equal(await page.evaluate(() => document.activeElement.id), "disconnect-cancel");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !document.getElementById("disconnect-dialog").open);
    assert.match(await page.textContent("#folders-body"), /autorisé/);
    await page.click(`#folders-body button[aria-label="Déconnecter ${agentDossier}"]`);
    await page.click("#disconnect-confirm");
    await page.waitForFunction((id) => document.getElementById("folders-status").textContent === `Dossier déconnecté : ${id}`, agentDossier);
    assert.match(await page.textContent("#folders-body"), new RegExp(`${agentDossier}déconnecté`));
    // The agents are refused at once, and the page shows it.
    const replies = await bridge([["vardelin_search", { dossier_id: agentDossier, query: "devis" }]]);
    assert.equal(replies[1].isError, true);
    await page.waitForFunction(() => document.querySelector("#calls-body tr td:last-child").textContent === "refusé");
  });

  await step("agents : écrire les intégrations et lire la marche à suivre de chaque hôte", async () => {
    const bundles = path.join(work, "integrations");
    await page.fill("#bundle-output", bundles);
    await page.keyboard.press("Enter");
    await page.waitForSelector("#bundle-result:not([hidden])");
    const steps = await page.textContent("#bundle-steps");
    assert.ok(steps.startsWith(`Intégrations écrites dans : ${bundles}\n`), steps);
    assert.ok(steps.includes(`${engine} --agent-client --connection ${connection}`), steps);
    for (const host of ["COWORK :", "CODEX :", "HERMES :"]) {
      assert.ok(steps.includes(`\n${host}`), `étapes de ${host}`);
    }
    assert.ok(existsSync(path.join(bundles, "LIRE-MOI.txt")));
    await axe(page, "Agents, intégrations");
    // Switched off: the descriptor goes, the hook would deny every tool.
    await page.click("#agents-switch");
    await page.waitForFunction(() => document.getElementById("agents-switch").getAttribute("aria-checked") === "false");
    assert.ok(!existsSync(connection));
  });

  await step("masquer un passage choisi dans l’original : la copie refaite le balise", async () => {
    await screenVia(page, "pieces");
    await page.click("text=courriers/mise-en-demeure.txt");
    await page.waitForFunction(() => document.getElementById("review-title").textContent === "courriers/mise-en-demeure.txt");
    const passage = "salle de bains";
    assert.ok((await page.textContent("#copy")).includes(passage));
    const before = new Set(await page.$$eval("#copy mark.tag", (ms) => ms.map((m) => m.dataset.label)));
    // The user selects the passage with the mouse in the original.
    await page.evaluate((wanted) => {
      const original = document.getElementById("original");
      const walker = document.createTreeWalker(original, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.data.indexOf(wanted);
        if (at >= 0) {
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + wanted.length);
          getSelection().removeAllRanges();
          getSelection().addRange(range);
          original.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
          return;
        }
      }
      throw new Error(`passage absent de l’original : ${wanted}`);
    }, passage);
    assert.equal(await page.inputValue("#term"), passage);
    await page.click("#term-form button[type=submit]");
    await page.waitForFunction((p) => !document.getElementById("copy").textContent.includes(p), passage);
    const after = await page.$$eval("#copy mark.tag", (ms) => [...new Set(ms.map((m) => m.dataset.label))]);
    const added = after.filter((l) => !before.has(l));
    assert.deepEqual(added.map((l) => l.replace(/_\d+$/, "")), ["CONFIDENTIEL"], `nouvelles balises : ${added.join(", ")}`);
    assert.match(await page.textContent("#original"), /salle de bains/);
    assert.equal(await page.inputValue("#term"), "");
  });

  await step("étiquettes : renommer, et le refus du moteur en mots", async () => {
    await screenVia(page, "labels");
    await page.waitForSelector("#labels:not([hidden])");
    await shot(page, "4-etiquettes");
    assert.match(await page.textContent("#labels-body"), /\[EMAIL_1\]\s*claire\.berthier@exemple\.fr/);
    await page.fill('#labels-body input[data-label="EMAIL_1"]', "Cliente");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("labels-status").textContent.startsWith("Étiquette EMAIL_1 renommée"));
    assert.match(await page.textContent("#labels-body"), /\[EMAIL_CLIENTE\]\s*claire\.berthier@exemple\.fr/);
    // The piece under review was made again: the new label is in its copy, the old one is gone.
    const copy = await page.textContent("#copy");
    assert.ok(copy.includes("[EMAIL_CLIENTE]") && !copy.includes("[EMAIL_1]"), "la copie porte le nouveau nom");
    await screenVia(page, "review");
    const mark = page.locator("#copy mark.tag", { hasText: "[EMAIL_CLIENTE]" }).first();
    await mark.focus();
    assert.equal(await page.textContent("#tip"), "EMAIL_CLIENTE = claire.berthier@exemple.fr");
    await screenVia(page, "labels");

    // A name that another label of the dossier has: the engine's refusal, in its words.
    await page.fill('#labels-body input[data-label="VARDELIN_1"]', "Claire");
    await page.press('#labels-body input[data-label="VARDELIN_1"]', "Enter");
    await page.waitForFunction(() => document.getElementById("labels-status").textContent.startsWith("Étiquette VARDELIN_1 renommée"));
    assert.ok("VARDELIN_CLAIRE" in (await page.evaluate(() => window.vardelinDesk.state.originals)));
    await page.fill('#labels-body input[data-label="VARDELIN_2"]', "claire");
    await page.press('#labels-body input[data-label="VARDELIN_2"]', "Enter");
    await page.waitForSelector("#message:not([hidden])");
    assert.equal(await page.textContent("#message"), "Ce nom est déjà utilisé par une autre entité de ce dossier.");

    await axe(page, "Étiquettes");
    await keyboardReaches(page, "Étiquettes");
  });

  await step("valeurs archivées : la confirmation dit ce qui part, puis elles sont effacées", async () => {
    // Kevin Tanguy is named in this piece only: once it is gone, only the archive keeps him.
    rmSync(path.join(dossier, "courriers/reponse-atelier-lemaire.md"));
    await screenVia(page, "dossier");
    await page.click("#prepare");
    await page.waitForSelector("#screen-pieces:not([hidden])", { timeout: 120000 });
    await screenVia(page, "labels");
    await page.waitForSelector("#archive-box:not([hidden])");
    const archived = await page.evaluate(() => window.vardelinDesk.state.archived);
    assert.ok(archived.length > 0);
    // Cancelled: nothing goes.
    await page.focus("#clear-archive");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#clear-dialog[open]");
    const said = await page.textContent("#clear-what");
    assert.match(said, /Kevin Tanguy/);
    assert.match(said, /traitements précédents/);
    await axe(page, "Étiquettes, confirmation");
    assert.equal(await page.evaluate(() => document.activeElement.id), "clear-cancel");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !document.getElementById("clear-dialog").open);
    assert.deepEqual(await page.evaluate(() => window.vardelinDesk.state.archived), archived);
    // Confirmed: the archive is empty and its values leave the table.
    await page.click("#clear-archive");
    await page.click("#clear-confirm");
    await page.waitForFunction(() => window.vardelinDesk.state.archived.length === 0);
    assert.equal(await page.isHidden("#archive-box"), true);
    assert.ok(!(await page.textContent("#labels-body")).includes("Kevin Tanguy"));
    assert.match(await page.textContent("#labels-status"), /effacées?\.$/);
  });

  await step("étiquettes : un doublon probable est montré et fusionné d’un clic", async () => {
    // A person given in full and by the last name alone, as two rules.
    const small = path.join(work, "petit-dossier");
    mkdirSync(small);
    writeFileSync(path.join(small, "temoin.txt"), "Témoin : Paul Vasseur. Vasseur confirme.\n");
    await screenVia(page, "dossier");
    await page.uncheck("#use-model");
    await page.fill("#folder", small);
    await page.click("#open-form button[type=submit]");
    await page.waitForFunction((s) => window.vardelinDesk.state && window.vardelinDesk.state.source === s, small);
    await page.evaluate(async (source) => {
      const call = (method, params) => fetch("/api/call", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ method, params }) });
      await call("use_model", { enabled: false });
      await call("open", { source });
      const rules = { entities: [{ kind: "VARDELIN", values: ["Paul Vasseur"] }, { kind: "VARDELIN", values: ["Vasseur"] }] };
      const r = await call("prepare", { rules });
      if (!r.ok) {
        throw new Error(await r.text());
      }
    }, small);
    await page.click("#open-form button[type=submit]");
    await page.waitForFunction(() => window.vardelinDesk.state.prepared);
    await screenVia(page, "labels");
    const suggestions = await page.evaluate(() => window.vardelinDesk.state.suggestions);
    const { short, full } = suggestions[0];
    const originals = await page.evaluate(() => window.vardelinDesk.state.originals);
    assert.deepEqual([originals[short], originals[full]], ["Vasseur", "Paul Vasseur"]);
    assert.match(await page.textContent("#suggestions-list"), new RegExp(`\\[${short}\\] \\(${originals[short]}\\) désigne sans doute \\[${full}\\] \\(${originals[full]}\\)`));
    await page.click(`#suggestions-list button[aria-label="Fusionner ${short} dans ${full}"]`);
    await page.waitForFunction((s) => !(s in window.vardelinDesk.state.originals), short);
    assert.ok(!(await page.textContent("#labels-body")).includes(`[${short}]`));
    assert.ok(!(await page.evaluate(() => window.vardelinDesk.state.suggestions)).some((x) => x.short === short));
  });

  await step("aucune demande de la page ne quitte 127.0.0.1", async () => {
    const foreign = requests.filter((u) => !u.startsWith(`${origin}/`));
    assert.deepEqual(foreign, []);
  });

  await step("mesures : 2 000 pièces et une pièce de 1 Mo pleine de balises", async () => {
    const big = path.join(work, "grand-dossier");
    mkdirSync(big);
    for (let i = 0; i < 2000; ++i) {
      writeFileSync(path.join(big, `piece-${String(i).padStart(4, "0")}.txt`), `Pièce ${i}, écrire à contact${i % 50}@exemple.fr.\n`);
    }
    let line = "";
    let text = "";
    for (let i = 0; text.length < 1024 * 1024; ++i) {
      line = `Ligne ${i} : joindre agent${i % 3000}@exemple.fr ou le 06 ${String(10 + (i % 89))} 34 56 78 pour la suite du dossier.\n`;
      text += line;
    }
    writeFileSync(path.join(big, "zz-grande-piece.txt"), text);
    await screenVia(page, "dossier");
    await page.uncheck("#use-model");
    await page.fill("#folder", big);
    await page.click("#open-form button[type=submit]");
    await page.waitForFunction(() => window.vardelinDesk.state && window.vardelinDesk.state.files.length === 2001);
    await page.click("#prepare", { timeout: 30000 });
    await page.waitForFunction(() => !document.getElementById("screen-pieces").hidden || !document.getElementById("message").hidden, null, { timeout: 600000 });
    assert.equal(await page.isHidden("#message"), true, await page.textContent("#message"));
    // Opened again: the engine answers with the state, which the page then draws.
    await screenVia(page, "dossier");
    await page.click("#open-form button[type=submit]");
    await page.waitForFunction(() => window.vardelinDesk.timings.open !== undefined && document.querySelectorAll("#pieces-body tr").length === 2001);
    const list = await page.evaluate(() => ({
      engine: window.vardelinDesk.timings.open,
      drawn: window.vardelinDesk.timings.list_ms,
      rows: document.querySelectorAll("#pieces-body tr").length,
    }));
    assert.equal(list.rows, 2001);
    await screenVia(page, "pieces");
    const piece = await page.evaluate(async () => {
      const d = window.vardelinDesk;
      const id = d.state.files.find((f) => f.name === "zz-grande-piece.txt").id;
      const started = performance.now();
      document.querySelector(`button[data-id="${id}"]`).click();
      await new Promise((resolve) => {
        const wait = () => (document.getElementById("review-title").textContent === "zz-grande-piece.txt" ? resolve() : setTimeout(wait, 5));
        wait();
      });
      await new Promise((r) => requestAnimationFrame(() => r()));
      const total = performance.now() - started;
      // Farther down, the tags are marked as they come into view.
      const copy = document.getElementById("copy");
      copy.scrollTop = copy.scrollHeight / 2;
      await new Promise((r) => setTimeout(r, 300));
      const middle = [...copy.querySelectorAll("mark.tag")].some((m) => {
        const box = m.getBoundingClientRect();
        const pane = copy.getBoundingClientRect();
        return box.top >= pane.top && box.bottom <= pane.bottom;
      });
      return { engine: d.timings.preview, fetched: d.timings.preview_fetch_ms, total, tags: (d.piece.text.match(/\[[A-Z]+_\d+\]/g) || []).length, middle };
    });
    assert.ok(piece.tags > 1000, `balises : ${piece.tags}`);
    assert.ok(piece.middle, "les balises du milieu de la pièce sont surlignées une fois à l’écran");
    console.log(`# liste de ${list.rows} pièces : affichée en ${list.drawn.toFixed(0)} ms (état du moteur : ${list.engine.toFixed(0)} ms)`);
    console.log(`# pièce de ${(text.length / 1048576).toFixed(2)} Mio, ${piece.tags} balises : demande et affichage en ${piece.total.toFixed(0)} ms, dont ${piece.fetched.toFixed(0)} ms jusqu’à la réponse reçue (aperçu du moteur : ${piece.engine.toFixed(0)} ms)`);
  });
} finally {
  await browser.close();
  child.kill("SIGTERM");
  await new Promise((r) => child.on("exit", r));
  rmSync(work, { recursive: true, force: true });
}

function readdirHasState(root) {
  try {
    return require("node:fs").readdirSync(root).some((d) => existsSync(path.join(root, d, "state.json")));
  } catch (e) {
    return false;
  }
}

if (failures.length) {
  console.log(`${failures.length} échec(s) : ${failures.join(" ; ")}`);
  process.exit(1);
}
