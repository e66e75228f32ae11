// The formatting toolbar above a Markdown editor: buttons for the editing
// commands, pop-ups for headings, links, images from the attachments and
// table sizes, and a second row of table operations shown while the cursor
// is in a table. Every text goes in as a text node or an attribute value.

import { EditorView } from "@codemirror/view";
import { api } from "../core/api.js";
import { textElement as make } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { MD_KEYS, keyText } from "../core/keys.js";
import { currentLocale, translate } from "../texts/texts.js";
import {
  headingLevel,
  insertCodeBlock,
  insertDbLink,
  insertDiagram,
  insertImage,
  insertLink,
  insertMathBlock,
  insertRule,
  setHeading,
  setLinkFormOpener,
  toggleBold,
  toggleCode,
  toggleItalic,
  toggleList,
  toggleMath,
  toggleQuote,
  toggleStrike,
} from "./commands.js";
import { openMdHelpWindow } from "./help.js";
import { icon } from "./icons.js";
import { insertTable, tableAt, tableOperation } from "./tables.js";

const WEB = "https://";
const FENCE = "```";
const GRID = 8;
const GAP = 4; // px between a pop-up and its button, and inside the bar's edges

// The buttons by group: id, icon, name key, key, sample (from the sample
// words), and what a press does: a command, or the pop-up it opens.
function buttonDefs() {
  const cmd = (id, iconName, key, sample, run) => ({ id, icon: iconName, name: "md." + id, key, sample, run });
  const pop = (id, iconName, key, sample, kind) => ({ id, icon: iconName, name: "md." + id, key, sample, pop: kind });
  return [
    [
      cmd("bold", "bold", MD_KEYS.bold, (w) => `**${w.text}**`, toggleBold),
      cmd("italic", "italic", MD_KEYS.italic, (w) => `*${w.text}*`, toggleItalic),
      cmd("strike", "strike", MD_KEYS.strike, (w) => `~~${w.text}~~`, toggleStrike),
      cmd("code", "codeInline", MD_KEYS.code, (w) => `\`${w.text}\``, toggleCode),
    ],
    [
      pop("heading", null, null, (w) => `# ${w.heading}`, "menu"),
      cmd("quote", "quote", null, (w) => `> ${w.text}`, toggleQuote),
      cmd("hr", "rule", null, () => "---", insertRule),
    ],
    [
      cmd("ul", "list", MD_KEYS.bullet, (w) => `- ${w.text}`, (v) => toggleList(v, "bullet")),
      cmd("ol", "listOl", MD_KEYS.ordered, (w) => `1. ${w.text}`, (v) => toggleList(v, "ordered")),
      cmd("task", "listTask", MD_KEYS.task, (w) => `- [ ] ${w.text}`, (v) => toggleList(v, "task")),
    ],
    [
      pop("link", "link", MD_KEYS.link, (w) => `[${w.text}](${WEB}…)`, "form"),
      cmd("dblink", "dblink", MD_KEYS.dblink, (w) => `[[R3 u44 v97 ${w.text}]]`, insertDbLink),
      pop("image", "image", null, (w) => `![${w.text}](${w.file})`, "list"),
      cmd("codeblock", "codeBlock", null, (w) => `${FENCE}${w.lang} … ${FENCE}`, insertCodeBlock),
      pop("table", "table", null, () => "| … | … |", "grid"),
    ],
    [
      cmd("math", "sigma", MD_KEYS.math, () => "$a^2$", toggleMath),
      cmd("mathBlock", "sigmaBlock", null, () => "$$ … $$", insertMathBlock),
      cmd("mermaid", "diagram", null, () => `${FENCE}mermaid … ${FENCE}`, insertDiagram),
    ],
  ];
}

const TABLE_OPS = [
  ["rowAbove", "rowBelow", "rowDel"],
  ["colLeft", "colRight", "colDel"],
  ["alignLeft", "alignCenter", "alignRight"],
  ["format"],
];
const TABLE_ICONS = { format: "tableFormat" };

// A button's tooltip: its name, its key as shown on screen (the heading
// button names the range of its keys) and the Markdown it writes.
function buttonTitle(def, t = translate) {
  const words = { text: t("md.s.text"), heading: t("md.s.heading"), file: t("md.s.file"), lang: t("md.s.lang") };
  const name = t(def.name);
  const syntax = def.sample(words);
  let key = def.key ? keyText(def.key, t) : "";
  if (def.id === "heading") key = keyText(MD_KEYS.h1, t) + " … " + keyText(MD_KEYS.h6, t);
  return key ? t("md.tip", { name, key, syntax }) : t("md.tip.nokey", { name, syntax });
}

// Whether a selected text is a web or mail address, which the link form
// takes as the address rather than the text.
function isAddress(text) {
  const s = String(text);
  if (s === "" || /\s/.test(s)) return false;
  return /^(https?:\/\/|mailto:)/i.test(s) || /^www\./i.test(s);
}

// What the link form starts with for a selected text: the fields' values
// and the field that gets the focus.
export function linkFormStart(selected) {
  const s = String(selected ?? "");
  if (isAddress(s)) return { text: "", url: s, focus: "text" };
  const text = s.replace(/\r\n|\r|\n/g, " ");
  return { text, url: "", focus: text === "" ? "text" : "url" };
}

const IMAGE_NAME = /\.(png|jpe?g|gif|webp|svg|bmp|avif)$/i;

// The image names of an `attach_list` answer: attached and waiting ones,
// each once, in the order of the interface's language.
export function imageNames(result, locale = currentLocale()) {
  const names = new Set();
  for (const list of [result?.items, result?.pending]) {
    if (!Array.isArray(list)) continue;
    for (const item of list) {
      if (item && typeof item.name === "string" && IMAGE_NAME.test(item.name)) names.add(item.name);
    }
  }
  const collator = new Intl.Collator(locale);
  return [...names].sort(collator.compare);
}

function button(doc, className, title) {
  const b = make(doc, "button", className);
  b.type = "button";
  if (title) b.title = title;
  // A press on a tool leaves the focus (and the selection) in the editor.
  b.addEventListener("mousedown", (e) => e.preventDefault());
  return b;
}

// `position()` gives the pane's {realm, u}, or null when no cell is open.
export function MarkdownToolbar(view, position) {
  const doc = view.dom.ownerDocument;
  const t = translate;
  const el = make(doc, "div", "md-bar");
  el.setAttribute("role", "toolbar");
  el.setAttribute("aria-label", t("md.bar"));

  const main = make(doc, "div", "md-main");
  el.appendChild(main);
  const buttons = []; // every button but help
  const byId = new Map();
  let headingLabel = null;
  let current = null; // the open pop-up: {kind, pop, btn, onDown}

  const editable = () => view.state.facet(EditorView.editable);
  const displayed = () => el.isConnected && el.getClientRects().length > 0;

  function closePop(focusEditor = false) {
    if (!current) return;
    const { pop, btn, onDown } = current;
    current = null;
    doc.removeEventListener("mousedown", onDown, true);
    pop.remove();
    btn.classList.remove("open");
    btn.setAttribute("aria-expanded", "false");
    if (focusEditor) view.focus();
  }

  function openPop(kind, btn, fill) {
    closePop();
    const pop = make(doc, "div", "md-pop md-pop-" + kind);
    pop.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        closePop(true);
      }
    });
    const onDown = (e) => {
      if (!pop.contains(e.target) && !btn.contains(e.target)) closePop();
    };
    const entry = { kind, pop, btn, onDown };
    current = entry;
    btn.classList.add("open");
    btn.setAttribute("aria-expanded", "true");
    doc.addEventListener("mousedown", onDown, true);
    el.appendChild(pop);
    fill(pop, () => current === entry);
    place(pop, btn);
    return pop;
  }

  // Below the button, left-aligned to it, but never closer than GAP to
  // the bar's edges.
  function place(pop, btn) {
    const bar = el.getBoundingClientRect();
    const b = btn.getBoundingClientRect();
    const width = pop.offsetWidth;
    const left = Math.max(GAP, Math.min(b.left - bar.left, bar.width - width - GAP));
    pop.style.left = left + "px";
    pop.style.top = b.bottom - bar.top + GAP + "px";
  }

  function run(fn) {
    closePop();
    if (!editable()) return;
    fn(view);
    view.focus();
  }

  // ---- the pop-ups ----

  function fillMenu(pop) {
    pop.setAttribute("role", "menu");
    const level = headingLevel(view.state);
    const items = [];
    for (let n = 0; n <= 6; n++) {
      const item = button(doc, `md-item md-h${n}`);
      item.setAttribute("role", "menuitem");
      item.appendChild(make(doc, "span", "md-item-label", n === 0 ? t("md.heading.normal") : t("md.heading.n", { n })));
      const hint = (n > 0 ? "#".repeat(n) + " · " : "") + keyText(MD_KEYS["h" + n]);
      item.appendChild(make(doc, "span", "md-item-key", hint));
      if (n === level) item.classList.add("on");
      item.addEventListener("click", () => {
        closePop();
        setHeading(view, n === level ? 0 : n);
        view.focus();
      });
      items.push(item);
      pop.appendChild(item);
    }
    pop.addEventListener("keydown", (e) => {
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
      e.preventDefault();
      const i = items.indexOf(doc.activeElement);
      const next = e.key === "ArrowDown" ? i + 1 : i - 1;
      items[(next + items.length) % items.length].focus();
    });
    return items[level] ?? items[0];
  }

  function fillForm(pop) {
    const sel = view.state.selection.main;
    const range = { from: sel.from, to: sel.to };
    const start = linkFormStart(view.state.sliceDoc(sel.from, sel.to));
    const field = (cls, label, value) => {
      const row = make(doc, "label", "md-field");
      row.appendChild(make(doc, "span", "md-field-label", label));
      const input = make(doc, "input", cls);
      input.type = "text";
      input.spellcheck = false;
      input.value = value;
      row.appendChild(input);
      pop.appendChild(row);
      return input;
    };
    const text = field("md-l-text", t("md.link.text"), start.text);
    const url = field("md-l-url", t("md.link.url"), start.url);
    url.placeholder = WEB;
    const actions = make(doc, "div", "md-actions");
    const cancel = make(doc, "button", "btn small md-l-cancel", t("common.cancel"));
    cancel.type = "button";
    const ok = make(doc, "button", "btn small accent md-l-ok", t("md.link.ok"));
    ok.type = "button";
    actions.append(cancel, ok);
    pop.appendChild(actions);

    const submit = () => {
      const address = url.value.trim();
      if (text.value.trim() === "" && address === "") {
        closePop(true);
        return;
      }
      closePop();
      insertLink(view, range, text.value, address || WEB);
      view.focus();
    };
    for (const input of [text, url]) {
      input.addEventListener("keydown", (e) => {
        if (e.key === "Enter" && !e.isComposing) {
          e.preventDefault();
          submit();
        }
      });
    }
    cancel.addEventListener("click", () => closePop(true));
    ok.addEventListener("click", submit);
    return start.focus === "url" ? url : text;
  }

  function fillList(pop, isOpen) {
    const message = (text, cls = "") => {
      pop.replaceChildren(make(doc, "div", "md-msg" + cls, text));
    };
    message(t("pane.state.loading"));
    const pos = position ? position() : null;
    if (!pos) {
      message(t("md.image.noPos"));
      return null;
    }
    api.attachList(pos.realm, pos.u).then(
      (result) => {
        if (!isOpen()) return;
        const names = imageNames(result);
        if (names.length === 0) {
          message(t("md.image.none"));
          return;
        }
        pop.replaceChildren(make(doc, "div", "md-msg md-hint", t("md.image.hint")));
        for (const name of names) {
          const item = button(doc, "md-item md-img");
          item.appendChild(icon("image", 16, doc));
          item.appendChild(make(doc, "span", "md-item-label", name));
          item.addEventListener("click", () => {
            closePop();
            insertImage(view, name);
            view.focus();
          });
          pop.appendChild(item);
        }
      },
      (err) => {
        if (isOpen()) message(errorMessage(err), " md-err");
      },
    );
    return null;
  }

  function fillGrid(pop) {
    const grid = make(doc, "div", "md-grid");
    const size = make(doc, "div", "md-grid-size", t("md.table.pick"));
    const cells = [];
    const mark = (cols, rows) => {
      for (const cell of cells) {
        cell.classList.toggle("on", Number(cell.dataset.c) <= cols && Number(cell.dataset.r) <= rows);
      }
      size.textContent = cols > 0 ? t("md.table.size", { cols, rows }) : t("md.table.pick");
    };
    for (let r = 1; r <= GRID; r++) {
      for (let c = 1; c <= GRID; c++) {
        const cell = button(doc, "md-cell");
        cell.dataset.c = String(c);
        cell.dataset.r = String(r);
        cell.setAttribute("aria-label", t("md.table.size", { cols: c, rows: r }));
        cell.addEventListener("mouseenter", () => mark(c, r));
        cell.addEventListener("focus", () => mark(c, r));
        cell.addEventListener("click", () => {
          closePop();
          insertTable(view, c, r);
          view.focus();
        });
        cells.push(cell);
        grid.appendChild(cell);
      }
    }
    grid.addEventListener("mouseleave", () => mark(0, 0));
    pop.append(grid, size);
    return null;
  }

  const FILL = { menu: fillMenu, form: fillForm, list: fillList, grid: fillGrid };

  // The focus goes into the pop-up (its first field or item, else the
  // pop-up itself), so that Escape and Tab reach it.
  function showPop(kind, btn) {
    let first = null;
    const pop = openPop(kind, btn, (p, isOpen) => {
      first = FILL[kind](p, isOpen);
    });
    if (!first) {
      pop.tabIndex = -1;
      first = pop;
    }
    first.focus();
  }

  // ---- the main row ----

  buttonDefs().forEach((group, gi) => {
    if (gi > 0) main.appendChild(make(doc, "span", "md-sep"));
    for (const def of group) {
      const b = button(doc, "md-btn", buttonTitle(def, t));
      b.dataset.id = def.id;
      if (def.id === "heading") {
        b.classList.add("md-heading");
        headingLabel = make(doc, "span", "md-hl", "H");
        b.append(headingLabel, icon("down", 12, doc));
      } else {
        b.appendChild(icon(def.icon, 18, doc));
      }
      if (def.pop) {
        b.setAttribute("aria-haspopup", def.pop === "menu" ? "menu" : "dialog");
        b.setAttribute("aria-expanded", "false");
        b.addEventListener("click", () => {
          if (current && current.btn === b) {
            closePop(true);
            return;
          }
          closePop();
          if (editable()) showPop(def.pop, b);
        });
      } else {
        b.addEventListener("click", () => run(def.run));
      }
      buttons.push(b);
      byId.set(def.id, b);
      main.appendChild(b);
    }
  });
  main.appendChild(make(doc, "span", "md-sep"));
  const help = button(doc, "md-btn md-help", t("md.help"));
  help.dataset.id = "help";
  help.appendChild(icon("help", 18, doc));
  help.addEventListener("click", () => {
    closePop();
    openMdHelpWindow();
  });
  main.appendChild(help);

  // ---- the table row ----

  const table = make(doc, "div", "md-table");
  table.hidden = true;
  const label = make(doc, "span", "md-tb-label");
  label.append(icon("table", 16, doc), make(doc, "span", "", t("md.tb")));
  table.appendChild(label);
  TABLE_OPS.forEach((group, gi) => {
    if (gi > 0) table.appendChild(make(doc, "span", "md-sep"));
    for (const op of group) {
      const b = button(doc, "md-btn md-tb-btn", t("md.tb." + op));
      b.dataset.op = op;
      b.appendChild(icon(TABLE_ICONS[op] ?? op, 16, doc));
      b.addEventListener("click", () => run((v) => tableOperation(v, op)));
      buttons.push(b);
      table.appendChild(b);
    }
  });
  table.appendChild(make(doc, "span", "md-tb-hint", t("md.tb.tabHint")));
  el.appendChild(table);

  // Mod-k opens the link form while the toolbar is on screen.
  setLinkFormOpener(view, () => {
    if (!displayed() || !editable()) return false;
    showPop("form", byId.get("link"));
    return true;
  });

  let wasEditable = null;
  function refresh() {
    const on = editable();
    if (on !== wasEditable) {
      wasEditable = on;
      el.classList.toggle("disabled", !on);
      for (const b of buttons) b.disabled = !on;
      if (!on) closePop();
    }
    const level = headingLevel(view.state);
    headingLabel.textContent = level > 0 ? "H" + level : "H";
    byId.get("heading").classList.toggle("on", level > 0);
    table.hidden = !(on && tableAt(view.state));
  }
  refresh();

  return { el, refresh };
}
