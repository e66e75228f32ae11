// The settings view: this computer's choices (look, editor, addresses, links,
// outline, the limiter, folders, pandoc, attachments, language). Every
// change goes to the settings store at once, key by key; there is no save
// button. Two cards talk to the program and depend on the session the view
// was mounted in: pandoc (with the server's export folders in a hosted
// session) and attachments.

import { currentSession } from "../app.js";
import { api } from "../core/api.js";
import { openDialog, withBusy } from "../core/dialogs.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatFixed } from "../core/format.js";
import { keyText } from "../core/keys.js";
import { setPandocProbeResult } from "../core/probe.js";
import { ACCENTS, changeLanguage, onSettingsChange, settings, updateSettings } from "../core/settings.js";
import { toast } from "../core/toast.js";
import { icon } from "../editor/icons.js";
import { LANGUAGES, hasText, plural, translate as t } from "../texts/texts.js";

const MAC = typeof navigator !== "undefined" && /Mac/.test(navigator.platform || "");

// Failures of commands the user started stand longer than the copy note.
const FAILED_MS = 8000;
const SAVED_MS = 4000;
const COPIED_MS = 1500;

// Install commands: label, command line. Product and platform names stay
// as they are in every language.
const PANDOC_INSTALL = [
  ["macOS (Homebrew)", "brew install pandoc"],
  ["Windows (winget)", "winget install --id JohnMacFarlane.Pandoc"],
  ["Debian / Ubuntu", "sudo apt install pandoc"],
  ["Fedora", "sudo dnf install pandoc"],
];
const PDF_INSTALL = [
  ["Typst – macOS", "brew install typst"],
  ["Typst – Windows", "winget install --id Typst.Typst"],
  ["Typst – Linux (cargo)", "cargo install --locked typst-cli"],
  [null, "brew install tectonic"], // labelled by "pandoc.inst.tectonic"
  ["TeX Live – Linux", "sudo apt install texlive-xetex"],
  ["MiKTeX – Windows", "winget install --id MiKTeX.MiKTeX"],
];

// Checks the theme pill of the page mounted last.
let markShownTheme = () => {};

function setOn(element, on) {
  if (on) element.classList.add("on");
  else element.classList.remove("on");
}

const blank = (text) => typeof text !== "string" || text.trim() === "";

// The attachment limit to send: the typed number rounded, at least 1; an
// empty or unreadable entry counts as 0.
export function attachMb(text) {
  const n = Math.round(Number(String(text ?? "").trim() || 0));
  return Number.isFinite(n) && n >= 1 ? n : 1;
}

// The folder of the session's store on this computer: the local folder of
// a client or offline session, a single session's target; else null.
function storeFolder(session) {
  if (!session) return null;
  if (!blank(session.local_dir)) return session.local_dir;
  if (session.mode === "single" && !blank(session.target)) return session.target;
  return null;
}

// Where exports look for templates when the setting is empty.
export function defaultTemplateDir(session) {
  const dir = storeFolder(session);
  return dir === null ? "" : dir.replace(/\/+$/, "") + "/vorlagen";
}

// The information line of a successful probe.
export function probeText(result, tr = t, pl = plural) {
  const formats = Array.isArray(result?.formats) ? result.formats.length : 0;
  const names = (Array.isArray(result?.engines) ? result.engines : []).map((e) => String(e?.name ?? "")).filter((n) => n !== "");
  return tr("pandoc.probe.ok", {
    ver: String(result?.version ?? ""),
    formats: pl("pandoc.formats", formats),
    engines: names.length > 0 ? names.join(", ") : tr("pandoc.engines.none"),
  });
}

// The keys of the database-link text: the modifier and the two ways to
// follow a link from the editor.
export function dbLinkKeys(mac, tr = t) {
  if (mac) return { mod: "⌘", key: "⌘↩", other: "⌘⇧↩" };
  const ctrl = tr("md.key.ctrl");
  return { mod: ctrl, key: [ctrl, "Enter"].join("+"), other: [ctrl, tr("md.key.shift"), "Enter"].join("+") };
}

function mount(box) {
  const doc = box.ownerDocument;
  const session = currentSession();
  const mode = session ? session.mode : null;
  const el = (tag, className, text) => textElement(doc, tag, className, text);

  function card(className, headKey) {
    const c = el("section", "card " + className);
    c.appendChild(el("h2", "", t(headKey)));
    return c;
  }
  function row(labelKey, control, extra = null) {
    const r = el("div", "setting-row");
    r.append(el("span", "setting-label", t(labelKey)), control, extra ?? el("span", "setting-extra"));
    return r;
  }
  function button(className, key, iconName = null) {
    const b = el("button", "btn " + className);
    b.type = "button";
    if (iconName) b.appendChild(icon(iconName, 15, doc));
    b.appendChild(doc.createTextNode(t(key)));
    return b;
  }
  function input(className, value = "", placeholder = "") {
    const i = el("input", className);
    i.type = "text";
    i.value = value;
    if (placeholder) i.placeholder = placeholder;
    i.spellcheck = false;
    i.setAttribute("autocomplete", "off");
    return i;
  }
  function field(key, ...controls) {
    const f = el("label", "field");
    f.appendChild(el("span", "", t(key)));
    const line = el("div", "field-line");
    line.append(...controls);
    f.appendChild(line);
    return f;
  }
  // A radio group shown as pills; `set` gets the chosen option's value.
  function pills(name, options, current, set) {
    const group = el("div", "pills");
    group.setAttribute("role", "radiogroup");
    for (const [value, key] of options) {
      const p = el("label", "pill");
      const radio = el("input");
      radio.type = "radio";
      radio.name = name;
      radio.value = String(value);
      radio.checked = value === current;
      setOn(p, radio.checked);
      p.append(radio, el("span", "", key === null ? String(value) : t(key)));
      group.appendChild(p);
    }
    group.addEventListener("change", (e) => {
      const radio = e.target;
      if (radio.name !== name || !radio.checked) return;
      markPills(group);
      set(options.find(([v]) => String(v) === radio.value)[0]);
    });
    return group;
  }
  function markPills(group) {
    for (const p of group.querySelectorAll(".pill")) setOn(p, p.querySelector("input").checked);
  }
  function checkbox(className, key, settingKey) {
    const l = el("label", "check");
    const c = el("input", className);
    c.type = "checkbox";
    c.checked = settings[settingKey] === true;
    c.addEventListener("change", () => updateSettings({ [settingKey]: c.checked }));
    l.append(c, el("span", "", t(key)));
    return l;
  }

  const page = el("div", "page narrow-page settings");
  page.append(el("h1", "", t("settings.title")), el("p", "dim", t("settings.text")));

  // ---- appearance ----
  const look = card("appearance-card", "settings.appearance");
  const themes = pills(
    "theme",
    [
      ["light", "theme.light"],
      ["dark", "theme.dark"],
    ],
    settings.theme,
    (theme) => updateSettings({ theme }),
  );
  const swatches = el("div", "swatches");
  for (const [name, colour] of Object.entries(ACCENTS)) {
    const s = el("button", "swatch");
    s.type = "button";
    s.dataset.accent = name;
    s.style.setProperty("background", colour);
    const tip = hasText("settings.accent." + name) ? t("settings.accent." + name) : name;
    s.title = tip;
    s.setAttribute("aria-label", tip);
    swatches.appendChild(s);
  }
  const markAccent = () => {
    for (const s of swatches.querySelectorAll(".swatch")) {
      const on = s.dataset.accent === settings.accent;
      setOn(s, on);
      s.setAttribute("aria-pressed", on ? "true" : "false");
    }
  };
  swatches.addEventListener("click", (e) => {
    const s = e.target.closest(".swatch");
    if (!s) return;
    updateSettings({ accent: s.dataset.accent });
    markAccent();
  });
  markAccent();
  look.append(row("settings.theme", themes), row("settings.accent", swatches));

  // The top bar toggles the theme too; the pills follow while the page is
  // in the window, and once it is gone its listener goes (after the round
  // of listeners, which must not change under it).
  function markTheme() {
    for (const radio of themes.querySelectorAll("input")) radio.checked = radio.value === settings.theme;
    markPills(themes);
  }
  markShownTheme = markTheme;
  const stop = onSettingsChange(() => {
    if (page.isConnected) markTheme();
    else queueMicrotask(stop);
  });

  // ---- editor ----
  const editor = card("editor-card", "settings.editor");
  function slider(className, min, max, step, value, show, set) {
    const s = el("input", className);
    s.type = "range";
    s.min = String(min);
    s.max = String(max);
    s.step = String(step);
    s.value = String(value);
    const shown = el("span", "setting-extra " + className + "-value", show(Number(s.value)));
    s.addEventListener("input", () => {
      const v = Number(s.value);
      shown.textContent = show(v);
      set(v);
    });
    return [s, shown];
  }
  const [fontSize, fontShown] = slider("font-size", 11, 22, 1, settings.fontSize, (v) => v + "px", (fontSize) =>
    updateSettings({ fontSize }),
  );
  // Steps of 0.1 kept exact: 1.7 rather than 1.7000000000000002.
  const [lineHeight, lineShown] = slider("line-height", 1.2, 2, 0.1, settings.lineHeight, (v) => formatFixed(v, 1), (v) =>
    updateSettings({ lineHeight: Math.round(v * 10) / 10 }),
  );
  const views = [
    ["edit", "pane.edit"],
    ["preview", "pane.preview"],
  ];
  editor.append(
    row("settings.fontSize", fontSize, fontShown),
    row("settings.lineHeight", lineHeight, lineShown),
    row("settings.defaultNL", pills("defaultNL", views, settings.defaultNL, (defaultNL) => updateSettings({ defaultNL }))),
    row("settings.defaultNR", pills("defaultNR", views, settings.defaultNR, (defaultNR) => updateSettings({ defaultNR }))),
  );

  // ---- addresses, links, outline, limiter ----
  const addresses = card("addresses-card", "settings.addresses.head");
  addresses.append(checkbox("show-addresses", "settings.addresses", "showAddresses"), el("p", "dim small", t("settings.addresses.text")));

  const links = card("dblink-card", "settings.dblink");
  links.append(checkbox("dblink-reuse", "settings.dblink.reuse", "dbLinkReuse"), el("p", "dim small", t("settings.dblink.text", dbLinkKeys(MAC))));

  const outline = card("outline-card", "settings.outline");
  outline.append(
    row(
      "settings.outline.lines",
      pills("outlineLines", [0, 1, 2, 3].map((n) => [n, null]), settings.outlineLines, (outlineLines) => updateSettings({ outlineLines })),
    ),
    el("p", "dim small", t("settings.outline.text")),
  );

  const limiter = card("limiter-card", "settings.limiter");
  limiter.append(
    pills(
      "limiterMode",
      [
        ["off", "settings.limiter.off"],
        ["mild", "settings.limiter.mild"],
        ["original", "settings.limiter.original"],
      ],
      settings.limiterMode,
      (limiterMode) => updateSettings({ limiterMode }),
    ),
    el("p", "dim small", t("settings.limiter.text")),
  );

  // ---- client connections ----
  const clients = card("client-base-card", "settings.clientBase");
  const base = input("client-base mono", settings.clientBase ?? "");
  const baseBrowse = button("client-base-browse", "start.browse");
  const baseDefault = el("p", "client-base-default dim small");
  baseDefault.hidden = true;
  base.addEventListener("change", () => updateSettings({ clientBase: base.value.trim() }));
  baseBrowse.addEventListener("click", () =>
    withBusy(baseBrowse, async () => {
      try {
        const chosen = await openDialog({ directory: true, multiple: false });
        if (typeof chosen !== "string" || chosen === "") return;
        base.value = chosen;
        updateSettings({ clientBase: chosen });
      } catch (e) {
        toast(errorMessage(e), "error", FAILED_MS);
      }
    }),
  );
  api.clientBaseDefault().then(
    (dir) => {
      if (blank(dir)) return;
      base.placeholder = dir;
      baseDefault.textContent = t("settings.clientBase.default", { dir });
      baseDefault.hidden = false;
    },
    () => {}, // neither placeholder nor default line
  );
  const baseLine = el("div", "field-line");
  baseLine.append(base, baseBrowse);
  clients.append(el("p", "dim small", t("settings.clientBase.text")), baseLine, baseDefault);

  page.append(look, editor, addresses, links, outline, limiter, clients);
  if (session) page.append(pandocCard(), attachCard());

  // ---- saving, language ----
  const saving = card("saving-card", "settings.saving");
  saving.appendChild(el("p", "dim small", t("settings.saving.note", { key: keyText("Mod-s") })));

  const language = card("language-card", "settings.language");
  const choice = el("select", "language");
  for (const l of LANGUAGES) {
    const o = el("option", "", l.name);
    o.value = l.code;
    o.selected = l.code === settings.language;
    choice.appendChild(o);
  }
  choice.addEventListener("change", () => changeLanguage(choice.value));
  language.append(choice, el("p", "dim small", t("settings.language.note")));

  page.append(saving, language);
  box.appendChild(page);

  // ---- pandoc ----
  function pandocCard() {
    const c = card("pandoc-card", "pandoc.title");
    const hosted = mode === "server";
    const path = input("pandoc-path mono", settings.pandocPath ?? "", "/opt/homebrew/bin/pandoc");
    const find = button("pandoc-find", "pandoc.find", "search");
    const browse = button("pandoc-browse", "start.browse");
    const info = el("p", "pandoc-info small");
    c.append(el("p", "dim small", t("pandoc.text")), field("pandoc.path", path, find, browse), info);

    // The server's folders: filled once before anything is saved over them.
    const serverDir = input("server-dir mono");
    const serverTpl = input("server-tpl mono");
    let loaded = Promise.resolve();
    async function saveServerConfig() {
      await loaded;
      try {
        await api.exportConfigSet(serverDir.value.trim(), serverTpl.value.trim(), settings.pandocPath ?? "");
      } catch (e) {
        toast(errorMessage(e), "error", FAILED_MS);
      }
    }
    if (hosted) {
      c.append(field("pandoc.serverDir", serverDir), field("pandoc.serverTpl", serverTpl), el("p", "dim small", t("pandoc.serverText")));
      loaded = api.exportConfig().then(
        (config) => {
          serverDir.value = String(config?.export_dir ?? "");
          serverTpl.value = String(config?.template_dir ?? "");
        },
        () => {}, // the fields stay empty
      );
      serverDir.addEventListener("change", saveServerConfig);
      serverTpl.addEventListener("change", saveServerConfig);
    } else {
      const tpl = input("tpl-dir mono", settings.templateDir ?? "", defaultTemplateDir(session));
      tpl.addEventListener("change", () => updateSettings({ templateDir: tpl.value.trim() }));
      c.appendChild(field("pandoc.tplDir", tpl));
    }

    function line(text, className) {
      info.className = "pandoc-info small " + className;
      info.textContent = text;
    }
    // Only the latest probe speaks: a slow reply never covers a newer one.
    let probes = 0;
    async function probe(target, store) {
      const run = ++probes;
      line(t("pandoc.checking"), "dim");
      let result;
      try {
        result = await api.pandocProbe(target);
      } catch (e) {
        if (run === probes) line(errorMessage(e), "err");
        return;
      }
      if (run !== probes) return;
      setPandocProbeResult(result);
      path.value = String(result?.path ?? "");
      if (store) updateSettings({ pandocPath: path.value });
      line(probeText(result), "ok");
      if (hosted) await saveServerConfig();
    }

    path.addEventListener("change", () => {
      const typed = path.value.trim();
      updateSettings({ pandocPath: typed });
      if (typed !== "") probe(typed, false);
      else if (hosted) saveServerConfig();
    });
    find.addEventListener("click", () => withBusy(find, () => probe("", true)));
    browse.addEventListener("click", () =>
      withBusy(browse, async () => {
        let chosen;
        try {
          chosen = await openDialog({ multiple: false });
        } catch (e) {
          toast(errorMessage(e), "error", FAILED_MS);
          return;
        }
        if (typeof chosen === "string" && chosen !== "") await probe(chosen, true);
      }),
    );

    c.appendChild(installNotes());
    if (!blank(settings.pandocPath)) probe(settings.pandocPath, false);
    else line(t("pandoc.notSet"), "dim");
    return c;
  }

  function installNotes() {
    const notes = el("details", "pandoc-install");
    notes.appendChild(el("summary", "", t("pandoc.install")));
    const table = el("table", "install-table");
    const body = el("tbody");
    const commandRow = (label, command) => {
      const r = el("tr", "install-row");
      const copy = el("button", "icon-btn install-copy");
      copy.type = "button";
      copy.title = t("common.copy");
      copy.setAttribute("aria-label", t("common.copy"));
      copy.appendChild(icon("copy", 15, doc));
      copy.addEventListener("click", async () => {
        try {
          await globalThis.navigator.clipboard.writeText(command);
          toast(t("common.copied"), "ok", COPIED_MS);
        } catch (e) {
          toast(errorMessage(e), "error", FAILED_MS);
        }
      });
      const cell = el("td");
      cell.appendChild(copy);
      r.append(el("td", "install-label", label), el("td", "install-cmd mono", command), cell);
      return r;
    };
    for (const [label, command] of PANDOC_INSTALL) body.appendChild(commandRow(label, command));
    const section = el("tr", "install-section");
    const head = el("td", "", t("pandoc.installPdf"));
    head.colSpan = 3;
    section.appendChild(head);
    body.appendChild(section);
    for (const [label, command] of PDF_INSTALL) body.appendChild(commandRow(label ?? t("pandoc.inst.tectonic"), command));
    table.appendChild(body);
    notes.append(table, el("p", "dim small", t("pandoc.installNote")));
    return notes;
  }

  // ---- attachments ----
  function attachCard() {
    const c = card("attach-card", "attach.settings");
    c.appendChild(el("p", "dim small", t("attach.settings.text")));
    if (mode === "client" || mode === "offline") c.appendChild(checkbox("attach-fetch-all", "attach.fetchAll", "attachFetchAll"));
    if (mode === "client" || mode === "server") {
      const max = el("input", "attach-max");
      max.type = "number";
      max.min = "1";
      max.step = "1";
      const f = field("attach.max", max);
      f.classList.add("attach-max-field");
      f.hidden = true;
      c.appendChild(f);
      api.attachMaxGet().then(
        (mb) => {
          max.value = String(mb);
          f.hidden = false;
        },
        () => f.remove(),
      );
      max.addEventListener("change", async () => {
        const mb = attachMb(max.value);
        max.value = String(mb);
        try {
          await api.attachMaxSet(mb);
          toast(t("attach.max.saved", { mb }), "ok", SAVED_MS);
        } catch (e) {
          toast(errorMessage(e), "error", FAILED_MS);
        }
      });
    }
    return c;
  }
}

function activate() {
  markShownTheme();
}

export const settingsView = Object.freeze({
  id: "settings",
  label: "nav.settings",
  icon: "settings",
  modes: ["single", "client", "offline", "server", "mirror"],
  mount,
  activate,
});
