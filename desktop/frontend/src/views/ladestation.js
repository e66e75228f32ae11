// The Loading Station: one file from the local disk into the store. A
// Markdown file is split by the user's rules, tested, previewed and loaded
// into one new, empty u-line; a package is described, tested against a
// target and loaded as it is. Every check and every write is a command; the
// view only decides what to send and what to show.
//
// Nothing read from a file, a package or the store becomes markup: every
// such text is set as text.

import { currentSession, refreshStatus, setStatusText, showView } from "../app.js";
import { api } from "../core/api.js";
import { confirmDialog, openDialog, withBusy } from "../core/dialogs.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatBytes, formatInt, formatMs } from "../core/format.js";
import { toast } from "../core/toast.js";
import { icon } from "../editor/icons.js";
import { emitChanged } from "../editor/pane.js";
import { goToAddress } from "../editor/workspace.js";
import { plural, translate as t } from "../texts/texts.js";

// How long a failure stands: tests, descriptions and templates are quick
// to redo, a failed load has more to read.
const SHORT = 8000;
const LONG = 10000;
const DONE = 7000;

// Anchor 1's first version.
const FIRST_V = 100000000;
// Lines an anchor shows in the preview before it is opened.
const PREVIEW_LINES = 5;
// Anchors the preview draws at a time: more than a tall window shows, and
// few enough that the first ones paint soon after the test's reply.
const PREVIEW_BATCH = 50;

// ---- rules the page follows (pure) ----

// Package files are told by their extension, in any case.
export function isPackagePath(path) {
  return /\.ovlp$/i.test(String(path ?? ""));
}

// The rules object the commands take: the checked levels ascending, the
// custom lines trimmed with the empty ones left out.
export function rulesOf(levels, customLines) {
  const headings = [...new Set(levels.map(Number))].filter((n) => Number.isInteger(n) && n >= 1 && n <= 6).sort((a, b) => a - b);
  const custom = customLines.map((l) => String(l ?? "").trim()).filter((l) => l !== "");
  return { headings, custom };
}

// The first `max` lines of an anchor's text; a final empty line after the
// last line break does not count. `more` tells whether lines were left out.
export function previewLines(text, max = PREVIEW_LINES) {
  const s = String(text ?? "");
  let at = -1;
  for (let i = 0; i < max; i++) {
    at = s.indexOf("\n", at + 1);
    if (at < 0) return { head: s, more: false };
  }
  // `at` ends line `max`; anything after it is another line.
  return at + 1 < s.length ? { head: s.slice(0, at), more: true } : { head: s, more: false };
}

// The chip of a piece's trigger.
export function triggerText(trigger) {
  const tr = String(trigger ?? "");
  if (tr === "preamble") return t("ls.trigger.preamble");
  if (tr.startsWith("custom:")) return t("ls.trigger.custom", { rule: tr.slice(7) });
  return tr.toUpperCase();
}

// "R2 Books · U4 Draft"; a name not known is left out with its blank.
export function targetText(realm, realmName, u, short) {
  const r = "R" + realm + (realmName ? " " + realmName : "");
  return r + " · U" + u + (short ? " " + short : "");
}

// Which target the u-line select shows after a reload. `targets` are the
// command's rows; `previous` the select's value before. Returns {value,
// number}: number is what the new-number field shows.
export function chooseTarget(targets, previous, pkg) {
  const free = targets.filter((r) => r.free);
  const prevFree = free.some((r) => String(r.u) === previous);
  const number = targets.reduce((m, r) => Math.max(m, Number(r.u) || 0), 0) + 1;
  if (prevFree) return { value: previous, number };
  if (pkg) return { value: "new", number };
  if (previous === "new") return { value: "new", number };
  return { value: free.length > 0 ? String(free[0].u) : "new", number };
}

// The target text of a package's plan or load result.
export function planTarget(plan) {
  const name = String(plan.name ?? "");
  const u = plan.u ?? 0;
  if (plan.unit === "realm") return t("pk.plan.newRealm", { realm: plan.realm, name });
  return t(plan.create ? "pk.plan.newU" : "pk.plan.intoU", { realm: plan.realm, u, name });
}

function packageSummary(p) {
  return t("pk.summary", {
    ubahns: formatInt(p.ubahns ?? 0),
    cells: formatInt(p.cells ?? 0),
    att: formatInt(p.attachments ?? 0),
    bytes: formatBytes(p.attachment_bytes ?? 0),
  });
}

const anchorsText = (n) => plural("common.anchors", n);
const list = (value) => (Array.isArray(value) ? value : []);
const mode = () => currentSession()?.mode ?? "single";
const failed = (err, ms) => toast(errorMessage(err), "error", ms);

// The page of the mounted view; null until it is mounted.
let S = null;

// ---- the page ----

function mount(box) {
  const doc = box.ownerDocument;
  const el = (tag, className, text) => textElement(doc, tag, className, text);
  const button = (className, key, { accent = false, iconName = null } = {}) => {
    const b = el("button", "btn" + (accent ? " accent" : "") + " " + className);
    b.type = "button";
    if (iconName) b.appendChild(icon(iconName, 15, doc));
    b.appendChild(doc.createTextNode(t(key)));
    return b;
  };
  const field = (className, key, control) => {
    const f = el("label", "field " + className);
    f.append(el("span", "", t(key)), control);
    return f;
  };

  const s = {
    doc,
    path: "",
    pkg: null, // package description
    custom: [], // custom rule lines as typed
    tested: null, // {path, rules, realm, u} of the last Markdown test with a report
    report: null,
    pkgTest: null, // {plan, realm, u} of the last passed package test
    realmNames: new Map(),
    targets: [],
    templates: [],
    targetRun: 0,
    overlay: null,
  };

  const page = el("div", "page ladestation");

  // Title, intro, help.
  const title = el("div", "ls-title");
  const h1 = el("h1", "");
  h1.append(icon("load", 22, doc), doc.createTextNode(" " + t("ls.title")));
  const helpBtn = button("ls-help-btn", "ls.help", { iconName: "help" });
  helpBtn.setAttribute("aria-expanded", "false");
  title.append(h1, helpBtn);
  const help = el("div", "card ls-help");
  help.hidden = true;
  // The help text is the catalogue's own markup, never outside text.
  help.innerHTML = t("ls.help.text");
  helpBtn.addEventListener("click", () => {
    help.hidden = !help.hidden;
    helpBtn.setAttribute("aria-expanded", String(!help.hidden));
    helpBtn.classList.toggle("on", !help.hidden);
  });
  const mirrorNote = el("p", "ls-mirror warn", t("ls.mirror"));
  mirrorNote.hidden = true;
  page.append(title, el("p", "dim ls-intro", t("ls.intro")), help, mirrorNote);

  // File and target.
  const grid = el("div", "ls-grid");
  const fileCard = el("section", "card ls-file");
  const pick = button("ls-pick", "ls.file.pick", { iconName: "folder" });
  const pathLine = el("div", "ls-path dim", t("ls.file.none"));
  const pkgInfo = el("div", "ls-pkg-info");
  pkgInfo.hidden = true;
  fileCard.append(el("h2", "", t("ls.file")), pick, pathLine, pkgInfo);

  const targetCard = el("section", "card ls-target");
  const targetRow = el("div", "row ls-target-row");
  const realmSel = el("select", "ls-realm");
  const uSel = el("select", "ls-u-sel");
  const uNum = el("input", "ls-u");
  uNum.type = "number";
  uNum.min = "1";
  uNum.step = "1";
  uNum.value = "1";
  const uNumField = field("ls-u-new narrow", "ls.u.number", uNum);
  targetRow.append(field("ls-realm-field", "ws.realm", realmSel), field("ls-u-field", "ls.u", uSel), uNumField);
  const targetHint = el("p", "small dim ls-target-hint", t("ls.target.hint"));
  targetCard.append(el("h2", "", t("ls.target")), targetRow, targetHint);
  grid.append(fileCard, targetCard);

  const rulesOff = el("p", "dim ls-rules-off", t("pk.rules.off"));
  rulesOff.hidden = true;

  // Rules.
  const rulesCard = el("section", "card ls-rules-card");
  const chips = el("div", "ls-hchips");
  const levelBoxes = [];
  for (let n = 1; n <= 6; n++) {
    const chip = el("label", "ls-hchip");
    const box = el("input", "");
    box.type = "checkbox";
    box.value = String(n);
    box.addEventListener("change", () => chip.classList.toggle("on", box.checked));
    chip.append(box, doc.createTextNode("H" + n));
    levelBoxes.push(box);
    chips.appendChild(chip);
  }
  const customList = el("div", "ls-custom-list");
  const customAdd = el("button", "link-btn ls-custom-add", t("ls.custom.add"));
  customAdd.type = "button";

  const tplSel = el("select", "ls-tpl");
  const tplLoad = button("ls-tpl-load", "ls.template.load");
  const tplDel = button("danger ls-tpl-del", "ls.template.delete", { iconName: "trash" });
  const tplName = el("input", "ls-tpl-name");
  tplName.type = "text";
  tplName.placeholder = t("ls.template.name");
  tplName.spellcheck = false;
  const tplSave = button("ls-tpl-save", "ls.template.save");
  const templates = el("div", "ls-templates");
  const tplRow1 = el("div", "row");
  tplRow1.append(tplSel, tplLoad, tplDel);
  const tplRow2 = el("div", "row");
  tplRow2.append(tplName, tplSave);
  templates.append(el("h3", "", t("ls.templates")), el("p", "small dim", t("ls.templates.help")), tplRow1, tplRow2);

  const headSec = el("div", "ls-headings");
  headSec.append(el("h3", "", t("ls.headings")), el("p", "small dim", t("ls.headings.help")), chips);
  const customSec = el("div", "ls-custom");
  customSec.append(el("h3", "", t("ls.custom")), el("p", "small dim", t("ls.custom.help")), customList, customAdd);
  rulesCard.append(el("h2", "", t("ls.rules")), headSec, customSec, templates);

  const actions = el("div", "row ls-actions");
  const testBtn = button("ls-test", "ls.test", { accent: true, iconName: "test" });
  actions.appendChild(testBtn);
  const result = el("section", "card ls-result");
  result.hidden = true;

  page.append(grid, rulesOff, rulesCard, actions, result);
  box.appendChild(page);

  Object.assign(s, {
    el, button, pick, pathLine, pkgInfo, realmSel, uSel, uNum, uNumField, targetRow, targetHint, rulesOff, rulesCard,
    levelBoxes, customList, tplSel, tplLoad, tplDel, tplName, tplSave, testBtn, result, mirrorNote,
  });
  S = s;

  drawCustom(s);
  pick.addEventListener("click", () =>
    withBusy(pick, async () => {
      let chosen = null;
      try {
        chosen = await openDialog({
          directory: false,
          multiple: false,
          filters: [{ name: "Markdown / Orvalin", extensions: ["md", "ovlp"] }],
        });
      } catch (e) {
        failed(e, SHORT);
        return;
      }
      if (typeof chosen === "string" && chosen !== "") await chooseFile(s, chosen);
    }),
  );
  realmSel.addEventListener("change", () => loadTargets(s));
  uSel.addEventListener("change", () => {
    showNumberField(s);
    if (uSel.value === "new" && !s.pkg) uNum.select();
  });
  customAdd.addEventListener("click", () => {
    s.custom.push("");
    drawCustom(s);
    const inputs = customList.querySelectorAll(".ls-custom-input");
    inputs[inputs.length - 1]?.focus();
  });
  tplLoad.addEventListener("click", () => loadTemplate(s));
  tplSave.addEventListener("click", () => withBusy(tplSave, () => saveTemplate(s)));
  tplDel.addEventListener("click", () => withBusy(tplDel, () => deleteTemplate(s)));
  testBtn.addEventListener("click", () => withBusy(testBtn, () => (s.pkg ? testPackage(s) : testMarkdown(s))));
}

async function activate() {
  const s = S;
  if (!s) return;
  const m = mode();
  s.mirrorNote.hidden = m !== "mirror";
  const readOnly = m === "mirror" || m === "offline";
  s.tplSave.disabled = readOnly;
  s.tplDel.disabled = readOnly;
  await Promise.all([loadRealms(s), loadTemplates(s)]);
}

function leave() {
  if (S) closePreview(S);
}

// ---- realms and targets ----

async function loadRealms(s) {
  try {
    const rows = list(await api.realms()).filter((r) => !r.shadowed);
    const previous = s.realmSel.value;
    s.realmNames = new Map(rows.map((r) => [Number(r.realm), String(r.name ?? "")]));
    const options = rows.map((r) => {
      const name = String(r.name ?? "");
      const o = s.el("option", "", "R" + r.realm + " · " + (r.place === "local" ? t("ws.realm.optLocal", { name }) : name));
      o.value = String(r.realm);
      return o;
    });
    s.realmSel.replaceChildren(...options);
    if (options.some((o) => o.value === previous)) s.realmSel.value = previous;
  } catch (e) {
    failed(e);
  }
  await loadTargets(s);
}

function chosenRealm(s) {
  const n = Number(s.realmSel.value);
  return s.realmSel.value !== "" && Number.isInteger(n) && n > 0 ? n : 0;
}

async function loadTargets(s) {
  const run = ++s.targetRun;
  const realm = chosenRealm(s);
  let rows = [];
  if (realm > 0) {
    try {
      rows = list(await api.ladestationTargets(realm));
    } catch (e) {
      if (run === s.targetRun) failed(e);
      rows = [];
    }
  }
  if (run !== s.targetRun) return;
  s.targets = rows;
  drawTargets(s);
}

function drawTargets(s) {
  const { el, uSel } = s;
  const previous = uSel.value;
  const pkg = s.pkg !== null;
  const options = s.targets.map((r) => {
    const short = String(r.short ?? "");
    const text = "U" + r.u + (short ? " – " + short : "") + " (" + t(r.free ? "ls.u.free" : "ls.u.busy") + ")";
    const o = el("option", "", text);
    o.value = String(r.u);
    o.disabled = !r.free;
    o.title = r.free ? String(r.long ?? "") : t("ls.u.busyTitle");
    return o;
  });
  const fresh = el("option", "", t(pkg ? "pk.u.new" : "ls.u.new"));
  fresh.value = "new";
  if (pkg) options.unshift(fresh);
  else options.push(fresh);
  uSel.replaceChildren(...options);
  const { value, number } = chooseTarget(s.targets, previous, pkg);
  uSel.value = value;
  s.uNum.value = String(number);
  showNumberField(s);
}

function selectedTarget(s) {
  return s.targets.find((r) => String(r.u) === s.uSel.value) ?? null;
}

function showNumberField(s) {
  s.uNumField.hidden = s.uSel.value !== "new" || s.pkg !== null;
  s.uSel.title = String(selectedTarget(s)?.long ?? "");
}

function targetOf(s, realm, u) {
  const row = s.targets.find((r) => Number(r.u) === u);
  return targetText(realm, s.realmNames.get(realm) ?? "", u, row ? String(row.short ?? "") : "");
}

// ---- file choice ----

async function chooseFile(s, path) {
  let pkg = null;
  if (isPackagePath(path)) {
    try {
      pkg = await api.packageInfo(path);
    } catch (e) {
      failed(e, SHORT);
      return;
    }
  }
  s.path = path;
  s.pkg = pkg;
  s.tested = null;
  s.report = null;
  s.pkgTest = null;
  s.pathLine.textContent = path;
  s.pathLine.title = path;
  s.pathLine.classList.remove("dim");
  s.rulesCard.hidden = pkg !== null;
  s.rulesOff.hidden = pkg === null;
  s.pkgInfo.hidden = pkg === null;
  s.targetRow.hidden = pkg !== null && pkg.unit === "realm";
  s.targetHint.textContent = pkg === null ? t("ls.target.hint") : t(pkg.unit === "realm" ? "pk.target.realm" : "pk.target.ubahn");
  if (pkg !== null) drawPackageInfo(s, pkg);
  else s.pkgInfo.replaceChildren();
  s.result.hidden = true;
  s.result.replaceChildren();
  await loadTargets(s);
}

function drawPackageInfo(s, pkg) {
  const { el } = s;
  const params = { name: String(pkg.name ?? ""), realm: pkg.realm, u: pkg.u ?? 0, user: String(pkg.user ?? "") };
  const lines = [
    el("b", "", t(pkg.unit === "realm" ? "pk.loaded.realm" : "pk.loaded.ubahn", params)),
    el("div", "small dim", packageSummary(pkg)),
  ];
  if (["client", "offline", "mirror"].includes(mode())) lines.push(el("div", "small warn", t("pk.client")));
  s.pkgInfo.replaceChildren(...lines);
}

// ---- custom rules and templates ----

function drawCustom(s) {
  const { el, customList } = s;
  if (s.custom.length === 0) {
    customList.replaceChildren(el("p", "small dim ls-custom-none", t("ls.custom.none")));
    return;
  }
  customList.replaceChildren(
    ...s.custom.map((line, i) => {
      const row = el("div", "ls-custom-row");
      const input = el("input", "ls-custom-input");
      input.type = "text";
      input.spellcheck = false;
      input.setAttribute("autocomplete", "off");
      input.placeholder = t("ls.custom.placeholder");
      input.value = line;
      input.addEventListener("input", () => {
        s.custom[i] = input.value;
      });
      const del = el("button", "icon-btn ls-custom-del");
      del.type = "button";
      del.title = t("ls.custom.remove");
      del.appendChild(icon("close", 15, s.doc));
      del.addEventListener("click", () => {
        s.custom.splice(i, 1);
        drawCustom(s);
      });
      row.append(el("span", "ls-custom-no", String(i + 1)), input, del);
      return row;
    }),
  );
}

function currentRules(s) {
  return rulesOf(
    s.levelBoxes.filter((b) => b.checked).map((b) => Number(b.value)),
    s.custom,
  );
}

async function loadTemplates(s) {
  try {
    s.templates = list(await api.templates());
  } catch (e) {
    failed(e);
    return;
  }
  drawTemplates(s);
}

function drawTemplates(s, select = null) {
  const previous = select ?? s.tplSel.value;
  const first = s.el("option", "", t(s.templates.length > 0 ? "ls.template.choose" : "ls.template.none"));
  first.value = "";
  const options = s.templates.map((row) => {
    const o = s.el("option", "", String(row.name));
    o.value = String(row.name);
    return o;
  });
  s.tplSel.replaceChildren(first, ...options);
  s.tplSel.value = options.some((o) => o.value === previous) ? previous : "";
}

function loadTemplate(s) {
  const row = s.templates.find((r) => r.name === s.tplSel.value);
  if (!row) return;
  const levels = new Set(list(row.rules?.headings).map(Number));
  for (const b of s.levelBoxes) {
    b.checked = levels.has(Number(b.value));
    b.parentElement.classList.toggle("on", b.checked);
  }
  s.custom = list(row.rules?.custom).map(String);
  drawCustom(s);
  s.tplName.value = row.name;
  toast(t("ls.template.loaded", { name: row.name }), "ok");
}

async function saveTemplate(s) {
  const name = s.tplName.value.trim();
  if (s.templates.some((r) => r.name === name)) {
    const ok = await confirmDialog(t("ls.template.overwrite", { name }), { kind: "warning", ok: t("ls.template.replace"), cancel: t("common.cancel") });
    if (!ok) return;
  }
  try {
    await api.templateSave(name, currentRules(s));
  } catch (e) {
    failed(e, SHORT);
    return;
  }
  toast(t("ls.template.saved", { name }), "ok");
  try {
    s.templates = list(await api.templates());
    drawTemplates(s, name);
  } catch (e) {
    failed(e);
  }
}

async function deleteTemplate(s) {
  const name = s.tplSel.value;
  if (name === "") return;
  const ok = await confirmDialog(t("ls.template.deleteConfirm", { name }), { kind: "warning", ok: t("ls.template.delete"), cancel: t("common.cancel") });
  if (!ok) return;
  try {
    await api.templateDelete(name);
  } catch (e) {
    failed(e, SHORT);
    return;
  }
  toast(t("ls.template.deleted", { name }), "ok");
  await loadTemplates(s);
}

// ---- Markdown: test, result, preview, load ----

async function testMarkdown(s) {
  if (s.path === "") {
    toast(t("ls.test.needFile"), "error");
    return;
  }
  const realm = chosenRealm(s);
  const u = s.uSel.value === "new" ? Number(s.uNum.value) : Number(s.uSel.value);
  if (realm === 0 || !Number.isInteger(u) || u < 1) {
    toast(t("ls.test.needTarget"), "error");
    return;
  }
  const request = { path: s.path, rules: currentRules(s), realm, u };
  let report;
  try {
    report = await api.ladestationTest(request.path, request.rules, realm, u);
  } catch (e) {
    s.result.hidden = true;
    failed(e, SHORT);
    return;
  }
  // A file chosen meanwhile makes this report stale.
  if (s.path !== request.path) return;
  s.tested = request;
  s.report = report;
  const anchors = list(report.anchors);
  drawReport(s, report, anchors);
  setStatusText(report.passed ? t("ls.passed", { anchors: anchorsText(anchors.length) }) : t("ls.failed"));
  if (report.passed) openPreview(s);
}

function verdict(s, ok, text) {
  const line = s.el("div", "ls-verdict " + (ok ? "ok" : "bad"));
  line.append(icon(ok ? "check" : "close", 18, s.doc), s.el("b", "", text));
  return line;
}

function drawReport(s, report, anchors) {
  const { el } = s;
  const parts = [verdict(s, report.passed, report.passed ? t("ls.passed", { anchors: anchorsText(anchors.length) }) : t("ls.failed"))];
  const max = anchors.reduce((m, a) => Math.max(m, Number(a.bytes) || 0), 0);
  let summary = t("ls.summary", {
    bytes: formatBytes(report.bytes ?? 0),
    lines: plural("common.lines", report.lines ?? 0),
    anchors: anchorsText(anchors.length),
    max: formatBytes(max),
    ms: formatMs(Number(report.ms) || 0),
  });
  if (anchors.length > 0) summary += " · " + t("ls.complete");
  parts.push(el("div", "small dim ls-summary", summary));
  const findings = list(report.findings);
  if (findings.length > 0) {
    const ul = el("ul", "ls-findings");
    for (const f of [...findings.filter((f) => f.error), ...findings.filter((f) => !f.error)]) {
      const li = el("li", f.error ? "err" : "hint");
      const key = String(f.key ?? "");
      const text = errorMessage({ code: key.split(".")[0], key, params: f.params ?? {}, message: f.message ?? "" });
      li.append(el("code", "", String(f.code ?? "")), s.doc.createTextNode(" " + text));
      ul.appendChild(li);
    }
    parts.push(ul);
  }
  if (report.passed) {
    const again = s.button("ls-open-preview", "ls.preview", { accent: true, iconName: "eye" });
    again.addEventListener("click", () => openPreview(s));
    const row = el("div", "row");
    row.appendChild(again);
    parts.push(row);
  }
  s.result.replaceChildren(...parts);
  s.result.hidden = false;
}

function testedTarget(s) {
  return targetOf(s, s.tested.realm, s.tested.u);
}

function anchorSection(s, a) {
  const { el, doc } = s;
  const sec = el("section", "ls-anchor");
  const head = el("div", "ls-anchor-head");
  const toggle = el("button", "icon-btn ls-toggle");
  toggle.type = "button";
  toggle.title = t("ls.expand");
  toggle.appendChild(icon("right", 15, doc));
  const text = String(a.text ?? "");
  const { head: first, more } = previewLines(text);
  toggle.disabled = !more;
  const meta = t("ls.line", { n: formatInt(a.line ?? 0) }) + " · " + formatBytes(a.bytes ?? 0) + " · v = " + formatInt(a.v ?? 0);
  head.append(toggle, el("b", "", t("ol.anchor", { k: a.k })), el("span", "ls-chip", triggerText(a.trigger)), el("span", "small dim", meta));
  const payload = el("pre", "ls-payload", first);
  sec.append(head, payload);
  if (more) {
    const dots = el("div", "ls-more", "...");
    sec.appendChild(dots);
    toggle.addEventListener("click", () => {
      const open = sec.classList.toggle("open");
      payload.textContent = open ? text : first;
      dots.hidden = open;
      toggle.title = t(open ? "ls.collapse" : "ls.expand");
    });
  }
  return sec;
}

function openPreview(s) {
  if (!s.tested || !s.report?.passed) return;
  closePreview(s);
  const { el, doc } = s;
  const report = s.report;
  const anchors = list(report.anchors);
  const m = mode();
  const overlay = el("div", "ls-overlay");
  const modal = el("div", "ls-modal");
  modal.setAttribute("role", "dialog");
  modal.setAttribute("aria-modal", "true");

  const header = el("div", "ls-modal-head");
  const titles = el("div", "ls-modal-titles");
  const file = el("div", "small");
  file.append(el("code", "", String(report.file ?? "")), doc.createTextNode(" · " + t("ls.preview.target", { target: testedTarget(s) })));
  titles.append(el("h2", "", t("ls.preview.title", { anchors: anchorsText(anchors.length) })), file);
  const x = el("button", "icon-btn ls-x");
  x.type = "button";
  x.title = t("ls.close");
  x.appendChild(icon("close", 18, doc));
  header.append(titles, x);

  // A long list is drawn in batches as it is scrolled towards its end, so
  // a file of thousands of anchors opens as fast as a short one.
  const listBox = el("div", "ls-anchor-list");
  const end = el("div", "ls-list-end");
  listBox.appendChild(end);
  let drawn = 0;
  let watch = null;
  const drawMore = () => {
    const frag = doc.createDocumentFragment();
    const upTo = Math.min(anchors.length, drawn + PREVIEW_BATCH);
    for (; drawn < upTo; drawn++) frag.appendChild(anchorSection(s, anchors[drawn]));
    listBox.insertBefore(frag, end);
    if (drawn < anchors.length || !watch) return;
    watch.disconnect();
    end.remove();
  };
  drawMore();
  if (drawn < anchors.length) {
    if (typeof IntersectionObserver === "function") {
      watch = new IntersectionObserver(
        (entries) => {
          if (!entries.some((e) => e.isIntersecting)) return;
          drawMore();
          // Watching anew reports the end again if it is still in reach.
          if (drawn < anchors.length) {
            watch.unobserve(end);
            watch.observe(end);
          }
        },
        { root: listBox, rootMargin: "600px 0px" },
      );
      watch.observe(end);
    } else {
      while (drawn < anchors.length) drawMore();
    }
  }

  const foot = el("div", "ls-modal-foot");
  const noteKey = m === "client" || m === "offline" ? "ls.apply.client" : m === "mirror" ? "ls.mirror" : "ls.apply.single";
  const close = s.button("ls-close", "ls.close");
  const apply = s.button("ls-apply", "ls.apply", { accent: true, iconName: "load" });
  apply.disabled = m === "mirror";
  const buttons = el("div", "row");
  buttons.append(close, apply);
  foot.append(el("p", "small dim", t(noteKey)), buttons);

  modal.append(header, listBox, foot);
  overlay.appendChild(modal);
  overlay.addEventListener("mousedown", (e) => {
    if (e.target === overlay) closePreview(s);
  });
  x.addEventListener("click", () => closePreview(s));
  close.addEventListener("click", () => closePreview(s));
  apply.addEventListener("click", () => withBusy(apply, () => applyMarkdown(s)));
  const onKey = (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      closePreview(s);
    }
  };
  doc.addEventListener("keydown", onKey);
  s.overlay = { element: overlay, onKey, watch: () => watch };
  doc.body.appendChild(overlay);
  close.focus();
}

function closePreview(s) {
  if (!s.overlay) return;
  s.doc.removeEventListener("keydown", s.overlay.onKey);
  s.overlay.watch()?.disconnect();
  s.overlay.element.remove();
  s.overlay = null;
}

function drawDone(s, text, whereKey, target, realm, u) {
  const go = s.button("ls-goto", "ls.goto", { accent: true, iconName: "workspace" });
  go.addEventListener("click", () => goToAddress({ realm, u, v: FIRST_V }));
  const row = s.el("div", "row");
  row.appendChild(go);
  s.result.replaceChildren(verdict(s, true, text), s.el("div", "small dim", t(whereKey, { target })), row);
  s.result.hidden = false;
}

async function applyMarkdown(s) {
  const req = s.tested;
  const report = s.report;
  if (!req || !report?.passed) return;
  const m = mode();
  const target = testedTarget(s);
  const n = anchorsText(list(report.anchors).length);
  const ok = await confirmDialog(t(m === "client" || m === "offline" ? "ls.apply.confirmClient" : "ls.apply.confirm", { anchors: n, target }), {
    kind: "info",
    ok: t("ls.apply"),
    cancel: t("common.cancel"),
  });
  if (!ok) return;
  let done;
  try {
    done = await api.ladestationApply(req.path, req.rules, req.realm, req.u, report.sha256);
  } catch (e) {
    failed(e, LONG);
    return;
  }
  await emitChanged([{ realm: req.realm, u: req.u, v: 2, lane: "NL" }]);
  closePreview(s);
  const written = anchorsText(done?.anchors ?? 0);
  const text = t(done?.kind === "local" ? "ls.applied.local" : "ls.applied", { anchors: written });
  toast(text, "ok", DONE);
  setStatusText(text);
  drawDone(s, text, "ls.applied.where", target, req.realm, req.u);
  s.tested = null;
  s.report = null;
  refreshStatus();
  await loadTargets(s);
}

// ---- packages ----

async function testPackage(s) {
  if (s.path === "") {
    toast(t("ls.test.needFile"), "error");
    return;
  }
  const realmPkg = s.pkg.unit === "realm";
  const realm = realmPkg ? 0 : chosenRealm(s);
  const target = realmPkg || s.uSel.value === "new" ? null : selectedTarget(s);
  const u = target ? Number(target.u) : 0;
  if (!realmPkg && realm === 0) {
    toast(t("ls.test.needTarget"), "error");
    return;
  }
  const path = s.path;
  let plan;
  try {
    plan = await api.packageTest(path, realm, u);
  } catch (e) {
    s.pkgTest = null;
    s.result.hidden = true;
    failed(e, LONG);
    return;
  }
  if (s.path !== path) return;
  s.pkgTest = { path, plan, realm, u };
  const text = t("pk.passed", { target: planTarget(plan) });
  const { el } = s;
  const parts = [verdict(s, true, text), el("div", "small dim", packageSummary(plan))];
  if (plan.renamed) parts.push(el("div", "small warn ls-renamed", t("pk.renamed", { name: String(plan.source_name ?? ""), suggest: String(plan.name ?? "") })));
  const load = s.button("ls-pkg-apply", "ls.apply", { accent: true, iconName: "load" });
  load.disabled = mode() === "mirror";
  load.addEventListener("click", () => withBusy(load, () => applyPackage(s)));
  const row = el("div", "row");
  row.appendChild(load);
  parts.push(row);
  s.result.replaceChildren(...parts);
  s.result.hidden = false;
  setStatusText(text);
}

async function applyPackage(s) {
  const tested = s.pkgTest;
  if (!tested) return;
  const ok = await confirmDialog(t("pk.apply.confirm", { target: planTarget(tested.plan) }), {
    kind: "info",
    ok: t("ls.apply"),
    cancel: t("common.cancel"),
  });
  if (!ok) return;
  let done;
  try {
    done = await api.packageApply(tested.path, tested.plan.sha256, tested.realm, tested.u, tested.plan.name);
  } catch (e) {
    failed(e, LONG);
    return;
  }
  const u = done?.u ?? 1;
  // A realm package also changes the other windows' realm lists.
  await emitChanged([{ realm: done.realm, u, v: 2, lane: "NL" }], done.unit === "realm");
  const target = planTarget(done);
  const text = t("pk.applied", { target });
  toast(text, "ok", DONE);
  setStatusText(text);
  drawDone(s, text, "pk.applied.where", target, done.realm, u);
  s.pkgTest = null;
  refreshStatus();
  await loadRealms(s);
}

// ---- the view ----

// Hands a full path to the file choice as the file dialog does; the view is
// shown (and so mounted) first.
export async function loadLadestationFile(path) {
  if (S === null || !S.pick.isConnected) await showView("ladestation");
  if (S === null) return;
  await chooseFile(S, String(path));
}

export const ladestationView = Object.freeze({
  id: "ladestation",
  label: "nav.ladestation",
  icon: "load",
  modes: ["single", "client", "offline", "server", "mirror"],
  mount,
  activate,
  leave,
});
