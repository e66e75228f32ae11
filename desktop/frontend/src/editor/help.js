// The Markdown help window: every notation the editor and the renderer
// understand, grouped in sections, with its rendered result and its key.
// A click copies a notation; a filter narrows the list.

import { keyText, openShortcutsWindow } from "../core/keys.js";
import { readLocalJson, settings, writeLocalJson } from "../core/settings.js";
import { currentWindow } from "../core/shell.js";
import { openRoutedWindow } from "../shell/routes.js";
import { translate } from "../texts/texts.js";
import { renderMarkdown } from "./render.js";
import { filterField, textElement as el } from "../core/dom.js";
import { icon } from "./icons.js";

const WINDOW_LABEL = "mdhelp";
const FRAGMENT = "#md-hilfe";
const PIN_KEY = "orvalin.mdhelp.pin";
const COPIED_MS = 1200;

// Opens the help window, or focuses it when it is open already.
export async function openMdHelpWindow() {
  try {
    await openRoutedWindow(WINDOW_LABEL, FRAGMENT);
  } catch (err) {
    console.error("Markdown help window:", err);
  }
}

const WEB = "https://example.com";
const FENCE = "```";

// The sections with their rows, the samples built from the translated
// sample words: {id, title, rows: [{what, syntax, key, note}]} with `key`
// and `note` null where a row has none.
export function mdHelpSections(t = translate) {
  const w = (name) => t("md.w." + name);
  const row = (what, syntax, key = null, note = null) => ({ what, syntax, key, note });
  const sec = (id, rows) => ({ id, title: "md.hs." + id, rows });
  return [
    sec("text", [
      row("md.h.bold", `**${w("word")}**`, "Mod-b"),
      row("md.h.italic", `*${w("word")}*`, "Mod-i"),
      row("md.h.boldItalic", `***${w("word")}***`),
      row("md.h.strike", `~~${w("word")}~~`, "Mod-Shift-x"),
      row("md.h.code", "`x = 1`", "Mod-e"),
      row("md.h.break", `${w("line1")}\\\n${w("line2")}`),
      row("md.h.paragraph", `${w("line1")}\n\n${w("line2")}`),
    ]),
    sec("headings", [
      row("md.h.h1", `# ${w("heading")}`, "Mod-1"),
      row("md.h.h2", `## ${w("heading")}`, "Mod-2"),
      row("md.h.h3", `### ${w("heading")}`, "Mod-3"),
      row("md.h.h456", `#### ${w("heading")}`, keyText("Mod-4", t) + " … " + keyText("Mod-6", t)),
      row("md.h.h0", w("text"), "Mod-0"),
    ]),
    sec("lists", [
      row("md.h.ul", `- ${w("item1")}\n- ${w("item2")}`, "Mod-Shift-8"),
      row("md.h.ol", `1. ${w("item1")}\n2. ${w("item2")}`, "Mod-Shift-7"),
      row("md.h.nested", `- ${w("item1")}\n  - ${w("sub")}\n- ${w("item2")}`),
      row("md.h.task", `- [x] ${w("done")}\n- [ ] ${w("open")}`, "Mod-Shift-9"),
    ]),
    sec("links", [
      row("md.h.link", `[${w("linkText")}](${WEB})`, "Mod-k"),
      row("md.h.autolink", `<${WEB}>`),
      row("md.h.dblink", "[[R1 u1 v100000000]]", "Mod-Alt-k", "md.h.dblink.note"),
      row("md.h.dblinkText", `[[R1 u1 v100000000 ${w("linkText")}]]`),
      row("md.h.image", `![${w("alt")}](${WEB}/bild.png)`, null, "md.h.image.note"),
      row("md.h.imageAttach", `![${w("alt")}](skizze.png)`, null, "md.h.imageAttach.note"),
    ]),
    sec("quotes", [
      row("md.h.quote", `> ${w("quote")}`),
      row("md.h.quoteNested", `> ${w("quote")}\n>> ${w("reply")}`),
      row("md.h.hr", `${w("line1")}\n\n---\n\n${w("line2")}`),
    ]),
    sec("code", [
      row("md.h.codeInline", "`f(x) = x + 1`", "Mod-e"),
      row("md.h.codeBlock", `${FENCE}python\nfor i in range(3):\n    print(i)\n${FENCE}`),
    ]),
    sec("tables", [
      row("md.h.table", `| ${w("name")} | ${w("value")} |\n| --- | --- |\n| a | 1 |\n| b | 2 |`),
      row(
        "md.h.tableAlign",
        `| ${w("left")} | ${w("center")} | ${w("right")} |\n| :--- | :---: | ---: |\n| a | b | c |\n| 10 | 20 | 30 |`,
      ),
    ]),
    sec("math", [
      row("md.h.mathInline", "$a^2 + b^2 = c^2$", "Mod-Shift-m"),
      row("md.h.mathBlock", "$$\n\\int_0^1 x^2 \\, dx = \\frac{1}{3}\n$$"),
      row("md.h.frac", "$\\frac{a}{b}$"),
      row("md.h.sum", "$\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$"),
      row("md.h.sqrt", "$\\sqrt{2}$, $\\sqrt[3]{x}$"),
      row("md.h.greek", "$\\alpha, \\beta, \\pi, \\varphi, \\Omega$"),
      row("md.h.indexExp", "$x_1, x^2, a_{ij}, e^{i\\pi}$"),
    ]),
    sec("diagrams", [
      row("md.h.mermaid", `${FENCE}mermaid\nflowchart LR\n  A[${w("start")}] --> B[${w("end")}]\n${FENCE}`),
    ]),
    sec("escape", [
      row("md.h.escape", `\\*${w("notItalic")}\\*`),
      row("md.h.escapeHash", `\\# ${w("noHeading")}`),
      row("md.h.escapePipe", "| a \\| b | c |\n| --- | --- |"),
    ]),
  ];
}

// The text a key cell shows: key notation as the key display writes it, a
// text that is formatted already as it is.
export function mdKeyText(key, t = translate) {
  return /^(Mod|Shift|Alt)-/.test(key) ? keyText(key, t) : key;
}

// Which rows stay visible for a query: `rows` are {what, syntax} with the
// translated what text; a row stays when the trimmed, lower-cased query is
// empty or either text, lower-cased, contains it.
export function mdHelpMatches(rows, query) {
  const q = String(query ?? "").trim().toLowerCase();
  return rows.map((r) => q === "" || r.what.toLowerCase().includes(q) || r.syntax.toLowerCase().includes(q));
}

export function readPin() {
  return readLocalJson(PIN_KEY, false) === true;
}

async function keepAbove(on) {
  try {
    await (await currentWindow()).setAlwaysOnTop(on);
  } catch {
    // the window manager decides
  }
}


function syntaxButton(doc, syntax, t) {
  const button = el(doc, "button", "mh-syntax");
  button.type = "button";
  button.title = t("md.help.copy");
  button.appendChild(el(doc, "pre", null, syntax));
  const mark = el(doc, "span", "mh-copied", t("common.copied"));
  mark.hidden = true;
  button.appendChild(mark);
  let timer = null;
  button.addEventListener("click", async () => {
    try {
      await globalThis.navigator.clipboard.writeText(syntax);
    } catch {
      return;
    }
    mark.hidden = false;
    clearTimeout(timer);
    timer = setTimeout(() => {
      mark.hidden = true;
    }, COPIED_MS);
  });
  return button;
}

// Builds the help window into `root`. Every text goes in as a text node;
// only the renderer writes the result cells. Resolves `rendered` when every
// result is in.
export function startMdHelpWindow(root, t = translate) {
  const doc = root.ownerDocument;
  root.replaceChildren();
  const win = el(doc, "div", "mdhelp-window");

  const head = el(doc, "div", "mh-head");
  const { label: search, field } = filterField(doc, "mh-search", "mh-q", t("md.help.filter"));
  head.appendChild(search);
  const pin = el(doc, "button", "mh-pin");
  pin.type = "button";
  pin.title = t("search.pin");
  pin.appendChild(icon("pin", 16, doc));
  head.appendChild(pin);
  win.appendChild(head);

  const nav = el(doc, "nav", "mh-nav");
  win.appendChild(nav);

  const body = el(doc, "div", "mh-body");
  const intro = el(doc, "p", "mh-intro", t("md.help.intro") + " ");
  const keys = el(doc, "button", "mh-keys", t("menu.cmd.shortcuts"));
  keys.type = "button";
  keys.addEventListener("click", () => openShortcutsWindow());
  intro.appendChild(keys);
  body.appendChild(intro);

  const sections = [];
  const pending = [];
  for (const section of mdHelpSections(t)) {
    const title = t(section.title);
    const sec = el(doc, "section", "mh-sec");
    sec.id = "mh-" + section.id;
    sec.appendChild(el(doc, "h3", "mh-sec-title", title));
    const cols = el(doc, "div", "mh-cols");
    for (const k of ["what", "syntax", "result", "key"]) cols.appendChild(el(doc, "span", null, t("md.help.col." + k)));
    sec.appendChild(cols);
    const rows = [];
    for (const r of section.rows) {
      const line = el(doc, "div", "mh-row");
      const what = t(r.what);
      line.appendChild(el(doc, "span", "mh-what", what));
      line.appendChild(syntaxButton(doc, r.syntax, t));
      const result = el(doc, "div", "mh-result markdown-body");
      if (r.note !== null) {
        result.classList.add("mh-note");
        result.textContent = t(r.note);
      } else {
        pending.push({ result, syntax: r.syntax });
      }
      line.appendChild(result);
      const key = el(doc, "span", "mh-key");
      if (r.key !== null) key.appendChild(el(doc, "kbd", null, mdKeyText(r.key, t)));
      line.appendChild(key);
      sec.appendChild(line);
      rows.push({ el: line, what, syntax: r.syntax });
    }
    body.appendChild(sec);
    sections.push({ el: sec, rows });

    const chip = el(doc, "button", "chip", title);
    chip.type = "button";
    chip.dataset.sec = section.id;
    chip.addEventListener("click", () => {
      const target = doc.getElementById("mh-" + section.id);
      if (target) target.scrollIntoView({ block: "start", behavior: "smooth" });
    });
    nav.appendChild(chip);
  }
  const none = el(doc, "p", "mh-none", t("md.help.none"));
  none.hidden = true;
  body.appendChild(none);
  win.appendChild(body);
  root.appendChild(win);

  const apply = () => {
    let any = false;
    for (const s of sections) {
      const shown = mdHelpMatches(s.rows, field.value);
      s.rows.forEach((r, i) => {
        r.el.hidden = !shown[i];
      });
      s.el.hidden = !shown.some(Boolean);
      any ||= !s.el.hidden;
    }
    none.hidden = any;
  };
  field.addEventListener("input", apply);
  field.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && field.value !== "") {
      field.value = "";
      apply();
      e.preventDefault();
      e.stopPropagation();
    }
  });

  let pinned = readPin();
  pin.classList.toggle("on", pinned);
  if (pinned) keepAbove(true);
  pin.addEventListener("click", () => {
    pinned = !pinned;
    writeLocalJson(PIN_KEY, pinned);
    pin.classList.toggle("on", pinned);
    keepAbove(pinned);
  });

  field.focus();

  // One row after the other, so the window fills from the top.
  const dark = settings.theme === "dark";
  const rendered = (async () => {
    for (const { result, syntax } of pending) {
      try {
        await renderMarkdown(result, syntax, dark);
      } catch (err) {
        console.error("Markdown help window:", err);
      }
    }
  })();
  return { field, apply, rendered };
}
