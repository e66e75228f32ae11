// The editor pane: one side (NL or NR) of one version, loaded with
// cell_load, edited in the Markdown editor, previewed, saved with cell_save
// (directly, or as a local draft in sessions with drafts), with the draft's
// state and the conflict actions. Its host tells it what to show and hears
// back through a few callbacks. The module also emits the window's own
// change events, holds the window's dirty probe and opens database links.

import { EditorView } from "@codemirror/view";
import { api } from "../core/api.js";
import { confirmDialog } from "../core/dialogs.js";
import { textElement as make } from "../core/dom.js";
import { errorMessage, toErrorObject } from "../core/errors.js";
import { formatInt } from "../core/format.js";
import { keyText } from "../core/keys.js";
import { onSettingsChange, settings, updateSettings } from "../core/settings.js";
import { currentWindow, emit, emitTo, knownWindowLabel, windowByLabel, windowLabel } from "../core/shell.js";
import { toast } from "../core/toast.js";
import { plural, translate as t } from "../texts/texts.js";
import { ConflictDialog, addressLine, isCellChanged } from "./conflict.js";
import { createEditor } from "./editor.js";
import { icon } from "./icons.js";
import { renderMarkdown } from "./render.js";
import { markSearchHits, searchHitRanges } from "./searchmarks.js";
import { MarkdownToolbar } from "./toolbar.js";

const MAC = typeof navigator !== "undefined" && /Mac/.test(navigator.platform || "");
const SAVE_FAIL_MS = 10000;
const RESOLVE_FAIL_MS = 8000;
const REVEAL_MS = 1800;

// ---- the window's panes and events ----

const panes = new Set();
let writingKeys = false;
let dirtyProbe = null;
let linkHandler = null;

// Sends orvalin:changed to every window; cells are {realm, u, v, lane}.
export async function emitChanged(cells, realmList = false) {
  try {
    const origin = await windowLabel();
    await emit("orvalin:changed", { realm_list: Boolean(realmList), realms: [], cells, head: 0, origin });
  } catch {
    // the other windows reload on their next own load
  }
}

// Whether this window sent the change event itself.
export function isOwnChange(payload) {
  return payload !== null && typeof payload === "object" && typeof payload.origin === "string" &&
    payload.origin === knownWindowLabel();
}

export function setDirtyProbe(fn) {
  dirtyProbe = typeof fn === "function" ? fn : null;
}

export function hasUnsavedChanges() {
  return dirtyProbe !== null && Boolean(dirtyProbe());
}

// {check(addr) → error text | nothing, self(addr), newWindow(addr) → label}
export function setLinkHandler(handler) {
  linkHandler = handler && typeof handler === "object" ? handler : null;
}

// Follows a database link to a workspace window: a new one, or the link
// window when `other` (Mod held) differs from the setting.
export async function openDbLink(addr, other) {
  const handler = linkHandler;
  if (handler === null) return;
  try {
    const reuse = Boolean(settings.dbLinkReuse) !== Boolean(other);
    const problem = handler.check ? await handler.check(addr) : null;
    if (problem) {
      toast(problem, "error", RESOLVE_FAIL_MS);
      return;
    }
    if (reuse) {
      const label = await api.linkWindowGet();
      if (typeof label === "string" && label !== "") {
        if (label === (await windowLabel()) && typeof handler.self === "function") {
          await handler.self(addr);
          return;
        }
        const w = await windowByLabel(label);
        if (w !== null) {
          await emitTo(label, "orvalin:goto", addr);
          await w.setFocus();
          return;
        }
      }
    }
    const label = await handler.newWindow(addr);
    if (typeof label === "string" && label !== "") await api.linkWindowSet(label);
  } catch (e) {
    toast(errorMessage(e), "error");
  }
}

function isMod(e) {
  return MAC ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
}

function writingPane() {
  for (const p of panes) if (p.isWriting) return p;
  return null;
}

function installWritingKeys(win) {
  if (writingKeys) return;
  writingKeys = true;
  win.addEventListener("keydown", (e) => {
    if (e.code === "KeyF" && e.altKey && !e.shiftKey && isMod(e)) {
      let target = writingPane();
      if (target === null) for (const p of panes) if (p.hasFocus()) target = p;
      if (target === null) return;
      e.preventDefault();
      target.setWriting(!target.isWriting);
      return;
    }
    if (e.key === "Escape" && !e.defaultPrevented && !win.document.querySelector(".ls-overlay")) {
      const p = writingPane();
      if (p !== null) {
        e.preventDefault();
        p.setWriting(false);
      }
    }
  });
}

// ---- helpers ----

// Sources that name an attachment: no scheme, no folder part.
export function attachmentName(src) {
  const s = String(src ?? "");
  if (s === "" || /^[A-Za-z]+:/.test(s)) return null;
  const bare = s.startsWith("./") ? s.slice(2) : s;
  if (bare === "" || bare.includes("/")) return null;
  try {
    return decodeURIComponent(bare);
  } catch {
    return bare;
  }
}

function firstLine(text) {
  for (const line of String(text).split("\n")) {
    const s = line.trim();
    if (s !== "") return s.slice(0, 120);
  }
  return "";
}

function button(doc, className, iconName, title) {
  const b = make(doc, "button", className);
  b.type = "button";
  if (iconName) b.appendChild(icon(iconName, 16, doc));
  if (title) b.title = title;
  return b;
}

// ---- the pane ----

export class EditorPane {
  side;
  host;
  pos = null;
  newTarget = null;
  view = "edit";
  text = "";
  base = null;
  dirty = false;
  hasLocal = false;
  conflict = false;
  pending = false;
  writable = true;
  client = false;
  old = null;
  loadSeq = 0;
  marks = [];
  revealPending = false;
  maximized = false;
  writing = false;
  wasFullscreen = false;
  state = "empty";
  #saving = null;
  #ui = {};
  #editor;
  #toolbar;
  #revealTimer = null;

  constructor(side, host = {}) {
    this.side = side === "NR" ? "NR" : "NL";
    this.host = host ?? {};
    const doc = globalThis.document;
    const ui = this.#ui;
    const el = make(doc, "section", `pane pane-${this.side}`);
    // Focusable by script, so Mod-Alt-2/3 reach a pane that shows its preview.
    el.tabIndex = -1;
    this.el = el;

    const head = el.appendChild(make(doc, "header", "pane-head"));
    head.appendChild(make(doc, "span", "lane-badge", this.side));
    head.appendChild(make(doc, "span", "pane-title", t("pane." + this.side)));
    ui.state = head.appendChild(make(doc, "span", "pane-state"));
    head.appendChild(make(doc, "span", "spacer"));
    ui.save = head.appendChild(button(doc, "btn btn-accent btn-sm save", "check", t("pane.save.title", { key: keyText("Mod-s") })));
    ui.save.appendChild(doc.createTextNode(t("pane.save")));
    ui.save.disabled = true;
    ui.save.addEventListener("click", () => this.save());
    ui.discard = head.appendChild(button(doc, "icon-btn discard", "trash", t("pane.discard")));
    ui.discard.hidden = true;
    ui.discard.addEventListener("click", () => this.discard());
    if (typeof this.host.onAddSnapshot === "function") {
      ui.snap = head.appendChild(button(doc, "icon-btn to-snap", "snap", t("snap.add.title")));
      ui.snap.addEventListener("click", () => this.#addSnapshot());
    }
    ui.conflict = head.appendChild(make(doc, "span", "pane-conflict"));
    ui.conflict.hidden = true;
    for (const [cls, kind, key] of [
      ["cf-diff-btn", "diff", "pane.conflict.diff"],
      ["cf-keep-btn", "keep", "pane.conflict.keep"],
      ["cf-take-btn", "take", "pane.conflict.take"],
      ["cf-ver-btn", "version", "pane.conflict.version"],
    ]) {
      const b = ui.conflict.appendChild(button(doc, "btn btn-sm " + cls, null, null));
      b.textContent = t(key);
      if (kind === "version") b.title = t("pane.conflict.version.title");
      b.addEventListener("click", () => this.resolve(kind));
    }
    ui.mdToggle = head.appendChild(button(doc, "icon-btn md-toggle", "format", null));
    ui.mdToggle.addEventListener("click", () => this.#flipToolbar());
    const seg = head.appendChild(make(doc, "span", "seg"));
    ui.seg = {};
    for (const v of ["edit", "preview"]) {
      const b = seg.appendChild(button(doc, "", null, null));
      b.dataset.view = v;
      b.textContent = t(v === "edit" ? "pane.edit" : "pane.preview");
      b.addEventListener("click", () => this.setView(v));
      ui.seg[v] = b;
    }
    ui.write = head.appendChild(button(doc, "icon-btn write", "write", null));
    ui.write.addEventListener("click", () => this.setWriting(!this.writing));
    if (!this.host.detached) {
      ui.maximize = head.appendChild(button(doc, "icon-btn maximize", "maximize", t("pane.maximize")));
      ui.maximize.addEventListener("click", () => this.host.onMaximize?.(this.side));
    }
    ui.detach = head.appendChild(
      button(doc, "icon-btn detach", this.host.detached ? "attach" : "detach", t(this.host.detached ? "pane.reattach" : "pane.detach")),
    );
    ui.detach.addEventListener("click", async () => {
      if (!(await this.confirmLeave())) return;
      if (this.host.detached) this.host.onReattach?.(this.side);
      else this.host.onDetach?.(this.side);
    });

    ui.barHost = el.appendChild(make(doc, "div", "md-bar-host"));
    ui.banner = el.appendChild(make(doc, "div", "pane-banner notice"));
    ui.banner.hidden = true;
    const body = el.appendChild(make(doc, "div", "pane-body"));
    ui.editorHost = body.appendChild(make(doc, "div", "editor-host"));
    ui.preview = body.appendChild(make(doc, "article", "preview markdown-body"));
    ui.preview.addEventListener("click", (e) => this.#previewClick(e));
    const foot = el.appendChild(make(doc, "footer", "pane-foot"));
    ui.pos = foot.appendChild(make(doc, "span", "pos"));
    ui.cursor = foot.appendChild(make(doc, "span", "cursor"));

    this.#editor = createEditor(
      ui.editorHost,
      (text) => this.#edited(text),
      (line, col) => this.#cursorMoved(line, col),
      { openDbLink: (addr, other) => openDbLink(addr, other), findHits: searchHitRanges },
    );
    this.#toolbar = MarkdownToolbar(this.#editor.view, () => this.pos ?? this.newTarget);
    ui.barHost.appendChild(this.#toolbar.el);

    el.addEventListener("keydown", (e) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.code === "KeyS" || e.key === "s" || e.key === "S")) {
        e.preventDefault();
        e.stopPropagation();
        this.save();
      }
    });
    onSettingsChange(() => {
      this.#applyToolbarFlags();
      this.#toolbar.refresh();
      if (this.view === "preview") this.#renderPreview();
    });

    const initial = this.side === "NL" ? settings.defaultNL : settings.defaultNR;
    this.#applyView(initial === "edit" || initial === "preview" ? initial : this.side === "NL" ? "edit" : "preview");
    this.#applyToolbarFlags();
    this.#writeTitle();
    this.#editor.setReadOnly(true);
    this.#cursorMoved(1, 1);
    this.#setState("empty");
    panes.add(this);
    installWritingKeys(doc.defaultView ?? globalThis);
  }

  // ---- read-only views ----

  get position() {
    return this.pos;
  }
  get isDirty() {
    return this.dirty;
  }
  get currentText() {
    return this.text;
  }
  get isWriting() {
    return this.writing;
  }
  isMaximized() {
    return this.maximized;
  }
  hasFocus() {
    const doc = this.el.ownerDocument;
    return this.el.contains(doc.activeElement);
  }
  focus() {
    if (this.view === "edit") this.#editor.view.focus();
    else this.el.focus?.();
  }

  // ---- loading ----

  async show(addr) {
    await this.confirmLeave();
    const seq = ++this.loadSeq;
    this.pos = addr ? { realm: addr.realm, u: addr.u, v: addr.v } : null;
    this.newTarget = null;
    this.pending = false;
    this.dirty = false;
    this.#writePos();
    if (this.pos === null) {
      this.text = "";
      this.base = null;
      this.hasLocal = false;
      this.conflict = false;
      this.#editor.setText("");
      this.#applyRules();
      this.#setState("empty");
      if (this.view === "preview") this.#renderPreview();
      return;
    }
    this.#setState("loading");
    let cell;
    try {
      cell = await api.cellLoad(this.#addr());
    } catch (e) {
      if (seq === this.loadSeq) this.#setState("error", errorMessage(e));
      return;
    }
    if (seq !== this.loadSeq) return;
    const local = cell.local ?? null;
    this.base = cell.text ?? null;
    this.hasLocal = local !== null;
    this.conflict = local !== null && Boolean(local.conflict);
    this.writable = Boolean(cell.writable);
    this.client = Boolean(cell.client);
    this.pending = local !== null && Boolean(local.pending);
    this.text = local !== null ? String(local.text ?? "") : (cell.text ?? "");
    this.#editor.setText(this.text);
    this.dirty = false;
    this.#applyRules();
    this.#settle(local !== null && local.error ? errorMessage(local.error) : "");
    if (this.view === "preview") this.#renderPreview();
  }

  async startNew(realm, u) {
    await this.confirmLeave();
    this.loadSeq++;
    this.pos = null;
    this.newTarget = { realm, u };
    this.old = null;
    this.pending = false;
    this.text = "";
    this.base = null;
    this.dirty = false;
    this.hasLocal = false;
    this.conflict = false;
    this.writable = true;
    this.#writePos();
    this.#editor.setText("");
    this.#applyView("edit");
    this.#applyRules();
    this.#settle();
    this.#editor.view.focus();
  }

  // ---- saving ----

  async save() {
    while (this.#saving !== null) await this.#saving;
    const run = this.newTarget !== null ? this.#saveNew() : this.#saveCell();
    this.#saving = run;
    try {
      return await run;
    } finally {
      if (this.#saving === run) this.#saving = null;
    }
  }

  async #saveCell() {
    if (!this.dirty || this.pos === null) return true;
    const addr = this.#addr();
    const sent = this.text;
    this.#setState("saving");
    let result;
    try {
      result = await api.cellSave(addr, sent, this.base);
    } catch (e) {
      const msg = errorMessage(e);
      this.#setState("error", msg);
      toast(msg, "error", SAVE_FAIL_MS);
      if (!this.client && isCellChanged(e) && this.#shows(addr)) return this.#offerReload(addr);
      return false;
    }
    if (this.text === sent) this.dirty = false;
    const kind = result?.kind;
    if (kind === "stored") this.base = sent;
    else if (kind === "local") {
      this.hasLocal = true;
      this.conflict = false;
    } else if (kind === "unchanged") {
      if (this.client) {
        this.hasLocal = false;
        this.conflict = false;
      } else this.base = sent;
    }
    if (this.dirty) this.#setState("unsaved");
    else this.#settle();
    await this.#notify(addr);
    return true;
  }

  // The cell changed since it was loaded, in a session without drafts: the
  // user merges against the stored text, takes it, or keeps on editing.
  async #offerReload(addr) {
    const outcome = await new ConflictDialog(addr, { client: false, own: this.text }).run();
    if (outcome !== "kept" && outcome !== "taken") return false;
    if (this.#shows(addr)) {
      this.dirty = false;
      await this.#reload(addr);
    }
    return true;
  }

  async #saveNew() {
    const target = this.newTarget;
    const text = this.text;
    if (text.trim() === "") {
      toast(t("pane.newAnchor.empty"), "error");
      return false;
    }
    this.#setState("saving");
    let made;
    try {
      made = await api.anchorNew(target.realm, target.u, text);
    } catch (e) {
      const msg = errorMessage(e);
      this.#setState("error", msg);
      toast(msg, "error", SAVE_FAIL_MS);
      return false;
    }
    if (this.text === text) this.dirty = false;
    this.newTarget = null;
    this.#applyRules();
    this.#settle();
    this.host.onCreated?.(made.v, Boolean(made.pending));
    await this.#notify({ realm: target.realm, u: target.u, v: made.v });
    return true;
  }

  async #notify(addr) {
    const a = addr ?? this.pos;
    this.host.onChanged?.();
    if (a) await emitChanged([{ realm: a.realm, u: a.u, v: a.v, lane: this.side }]);
  }

  async confirmLeave() {
    if (!this.dirty || this.pos === null) return true;
    const save = await confirmDialog(t("pane.leave.question", { side: this.side }), {
      kind: "warning",
      ok: t("pane.save"),
      cancel: t("pane.leave.discard"),
    });
    if (save) return this.save();
    this.dirty = false;
    return true;
  }

  // ---- changes from elsewhere ----

  async serverChanged() {
    if (this.pos === null) return;
    if (this.dirty) {
      toast(t(this.client ? "pane.newer" : "pane.newer.reload", { side: this.side }), "info", SAVE_FAIL_MS);
      return;
    }
    const seq = this.loadSeq;
    let cell;
    try {
      cell = await api.cellLoad(this.#addr());
    } catch {
      return;
    }
    if (this.dirty || seq !== this.loadSeq) return;
    const local = cell.local ?? null;
    this.base = cell.text ?? null;
    this.hasLocal = local !== null;
    this.conflict = local !== null && Boolean(local.conflict);
    const shown = local !== null ? String(local.text ?? "") : (cell.text ?? "");
    if (shown !== this.text) {
      this.text = shown;
      this.#editor.setText(shown);
      if (this.view === "preview") this.#renderPreview();
    }
    this.#settle(local !== null && local.error ? errorMessage(local.error) : "");
  }

  // ---- conflicts and drafts ----

  async resolve(kind) {
    if (this.pos === null) return;
    if (this.dirty && !(await this.save())) return;
    const addr = this.#addr();
    if (kind === "diff") {
      const outcome = await new ConflictDialog(addr, { client: true }).run();
      if (outcome === "kept" || outcome === "taken") await this.#reload(addr);
    } else if (kind === "version") {
      try {
        const made = await api.conflictAsVersion(addr);
        toast(t(made.pending ? "conflict.asVersion.pending" : "conflict.asVersion"), "ok", 7000);
        this.host.onCreated?.(made.v, Boolean(made.pending));
        await this.#notify({ realm: addr.realm, u: addr.u, v: made.v });
      } catch (e) {
        toast(errorMessage(e), "error", RESOLVE_FAIL_MS);
      }
    } else if (kind === "take") {
      const yes = await confirmDialog(t("conflict.takeServer.confirm"), {
        ok: t("conflict.takeServer"),
        cancel: t("common.cancel"),
      });
      if (!yes) return;
      try {
        await api.localDiscard(addr);
        toast(t("conflict.taken"), "ok", 5000);
      } catch (e) {
        toast(errorMessage(e), "error", RESOLVE_FAIL_MS);
      }
      await this.#reload(addr);
    } else if (kind === "keep") {
      const yes = await confirmDialog(t("conflict.keep.confirm"), { ok: t("conflict.keepMine"), cancel: t("common.cancel") });
      if (!yes) return;
      try {
        const kept = await api.conflictKeep(addr, null);
        toast(t(kept ? "conflict.kept" : "conflict.same"), "ok", 7000);
      } catch (e) {
        toast(errorMessage(e), "error", RESOLVE_FAIL_MS);
      }
      await this.#reload(addr);
    }
  }

  async discard() {
    if (this.pos === null) return;
    const yes = await confirmDialog(t("pane.discard.confirm"), { ok: t("pane.leave.discard"), cancel: t("common.cancel") });
    if (!yes) return;
    this.dirty = false;
    const addr = this.#addr();
    try {
      await api.localDiscard(addr);
    } catch (e) {
      toast(errorMessage(e), "error");
    }
    await this.#reload(addr);
  }

  async #reload(addr) {
    await this.show({ realm: addr.realm, u: addr.u, v: addr.v });
    await this.#notify(addr);
  }

  // ---- host statements ----

  setOld(old) {
    if (this.side !== "NL") return;
    this.old = old ? { n: old.n, top: old.top } : null;
    this.#applyRules();
    this.#settle();
  }

  markClean() {
    this.dirty = false;
    this.#settle();
  }

  setMarks(terms, reveal = false) {
    const list = Array.isArray(terms) ? [...terms] : [];
    if (list.length === 0 && this.marks.length === 0) return;
    this.marks = list;
    this.#editor.setMarks(list);
    this.revealPending = false;
    if (this.view === "preview") {
      this.revealPending = Boolean(reveal);
      this.#renderPreview();
    } else if (reveal) {
      this.#editor.revealMark();
    }
  }

  setView(view) {
    if (view !== "edit" && view !== "preview") return;
    this.#applyView(view);
    if (view === "preview") this.#renderPreview();
    else this.#editor.view.requestMeasure();
  }

  setMaximized(on) {
    this.maximized = Boolean(on);
    this.el.classList.toggle("maximized", this.maximized);
    if (this.#ui.maximize) this.#ui.maximize.title = t(this.maximized ? "pane.restore" : "pane.maximize");
  }

  async setWriting(on) {
    const want = Boolean(on);
    if (want === this.writing) return;
    const doc = this.el.ownerDocument;
    if (want) {
      const other = writingPane();
      let wasFull = null;
      if (other !== null && other !== this) {
        // The screen stays as it is: the other pane hands its memory over.
        wasFull = other.wasFullscreen;
        other.#leaveWriting(false);
      }
      this.writing = true;
      this.el.classList.add("writing");
      doc.body.classList.add("writing-mode");
      this.#reveal();
      this.#writeTitle();
      this.#applyToolbarFlags();
      this.#centreCursor();
      if (wasFull !== null) this.wasFullscreen = wasFull;
      else {
        try {
          const w = await currentWindow();
          const st = await w.state();
          this.wasFullscreen = Boolean(st?.fullscreen);
          if (!this.wasFullscreen) await w.setFullscreen(true);
        } catch {
          this.wasFullscreen = false;
        }
      }
    } else {
      this.#leaveWriting(true);
    }
  }

  #leaveWriting(screen) {
    this.writing = false;
    this.el.classList.remove("writing", "reveal");
    if (writingPane() === null) this.el.ownerDocument.body.classList.remove("writing-mode");
    this.#writeTitle();
    this.#applyToolbarFlags();
    if (screen && !this.wasFullscreen) {
      currentWindow()
        .then((w) => w.setFullscreen(false))
        .catch(() => {});
    }
  }

  #reveal() {
    this.el.classList.add("reveal");
    clearTimeout(this.#revealTimer);
    this.#revealTimer = setTimeout(() => this.el.classList.remove("reveal"), REVEAL_MS);
  }

  #centreCursor() {
    const view = this.#editor.view;
    const centre = () => {
      if (this.view === "edit") {
        view.dispatch({ effects: EditorView.scrollIntoView(view.state.selection.main.head, { y: "center" }) });
      }
    };
    requestAnimationFrame(() => {
      centre();
      if (this.view === "edit") view.focus();
    });
    setTimeout(centre, 900);
  }

  // ---- internals ----

  #addr() {
    return { realm: this.pos.realm, u: this.pos.u, v: this.pos.v, lane: this.side };
  }

  #shows(addr) {
    return this.pos !== null && this.pos.realm === addr.realm && this.pos.u === addr.u && this.pos.v === addr.v;
  }

  #edited(text) {
    this.text = text;
    if (!this.dirty) {
      this.dirty = true;
      this.host.onFirstEdit?.(this.side);
    }
    this.#setState("unsaved");
  }

  #cursorMoved(line, col) {
    const chars = plural("pane.chars", this.#editor ? this.#editor.view.state.doc.length : 0);
    this.#ui.cursor.textContent = t("pane.cursor", { line: formatInt(line), col: formatInt(col), chars });
    this.#toolbar?.refresh();
  }

  #writePos() {
    let line = "";
    if (this.pos !== null) line = addressLine(this.pos, this.side);
    else if (this.newTarget !== null) line = t("pane.newAnchor.pos", this.newTarget);
    this.#ui.pos.textContent = line;
  }

  #isOld() {
    return this.old !== null && this.pos !== null && this.newTarget === null;
  }

  // The banner and read-only rules after a load or a host statement.
  #applyRules() {
    const ui = this.#ui;
    const doc = this.el.ownerDocument;
    ui.banner.replaceChildren();
    let shown = true;
    if (this.#isOld()) {
      ui.banner.appendChild(make(doc, "span", "", t("pane.old", { n: formatInt(this.old.n), top: formatInt(this.old.top) })));
      const adopt = ui.banner.appendChild(button(doc, "btn btn-sm adopt", null, null));
      adopt.textContent = t("pane.old.adopt");
      adopt.addEventListener("click", () => this.host.onAdoptOld?.(this.text));
      if (this.view === "edit") this.setView("preview");
    } else if (this.newTarget !== null) {
      ui.banner.textContent = t(this.client ? "pane.newAnchor.client" : "pane.newAnchor");
    } else if (this.pending && this.pos !== null) {
      ui.banner.textContent = t("pane.pending.text");
    } else shown = false;
    ui.banner.hidden = !shown;
    const readOnly = !this.writable || this.#isOld() || (this.pos === null && this.newTarget === null);
    this.#editor.setReadOnly(readOnly);
  }

  #restState() {
    if (!this.writable) return "readonly";
    if (this.conflict) return "conflict";
    if (this.pending) return "pending";
    if (this.hasLocal) return "local";
    if (this.text !== "") return this.client ? "synced" : "saved";
    return "empty";
  }

  // The state after a load, a save or a host statement.
  #settle(tip = "") {
    if (this.#isOld()) this.#setState("old");
    else if (this.dirty) this.#setState("unsaved");
    else if (this.newTarget !== null) this.#setState("new");
    else if (this.pos === null) this.#setState("empty");
    else this.#setState(this.#restState(), tip);
  }

  #setState(name, tip = "") {
    const ui = this.#ui;
    this.state = name;
    ui.state.className = "pane-state st-" + name;
    ui.state.textContent = t("pane.state." + name);
    ui.state.title = tip || (name === "local" ? t("pane.state.local.title") : "");
    const placed = this.pos !== null || this.newTarget !== null;
    ui.save.hidden = !this.writable || !placed || name === "old";
    ui.save.disabled = !this.dirty;
    const conflicted = this.client && this.conflict;
    ui.conflict.hidden = !conflicted;
    ui.discard.hidden = conflicted || !(this.client && (this.hasLocal || this.dirty) && this.pos !== null);
    this.el.classList.toggle("is-dirty", this.dirty);
    this.el.classList.toggle("is-conflict", conflicted);
    this.#toolbar?.refresh();
  }

  #applyView(view) {
    this.view = view;
    this.el.dataset.view = view;
    for (const [v, b] of Object.entries(this.#ui.seg)) b.classList.toggle("on", v === view);
  }

  #applyToolbarFlags() {
    this.el.classList.toggle("md-off", settings.mdToolbar === false);
    this.el.classList.toggle("write-bar-on", settings.writeToolbar === true);
    const on = this.writing ? settings.writeToolbar === true : settings.mdToolbar !== false;
    this.#ui.mdToggle.classList.toggle("on", on);
    this.#ui.mdToggle.title = t(this.writing ? "md.bar.toggleWrite" : "md.bar.toggle");
  }

  #flipToolbar() {
    if (this.writing) updateSettings({ writeToolbar: !(settings.writeToolbar === true) });
    else updateSettings({ mdToolbar: settings.mdToolbar === false });
    this.#applyToolbarFlags();
    this.#editor.view.focus();
  }

  #writeTitle() {
    this.#ui.write.title = t(this.writing ? "pane.write.off" : "pane.write", { key: keyText("Mod-Alt-f") });
  }

  #addSnapshot() {
    if (this.pos === null || this.newTarget !== null) return;
    this.host.onAddSnapshot?.(this.side, firstLine(this.text), this.pending, this.dirty || this.hasLocal);
  }

  #previewClick(e) {
    const a = e.target instanceof Element ? e.target.closest("a.dblink") : null;
    if (a === null) return;
    e.preventDefault();
    const addr = { realm: Number(a.dataset.realm), u: Number(a.dataset.u), v: Number(a.dataset.v) };
    openDbLink(addr, isMod(e));
  }

  #renderPreview() {
    const el = this.#ui.preview;
    const doc = el.ownerDocument;
    if (this.text.trim() === "") {
      el.replaceChildren(make(doc, "p", "placeholder", t(this.writable ? "pane.empty" : "pane.emptyReadonly")));
      return;
    }
    renderMarkdown(el, this.text, settings.theme === "dark");
    // Taken off before the page fetches them: these names are attachments.
    const where = this.pos ?? this.newTarget;
    const seq = this.loadSeq;
    for (const img of el.querySelectorAll("img")) {
      const name = attachmentName(img.getAttribute("src"));
      if (name === null) continue;
      img.removeAttribute("src");
      if (where === null) continue;
      api.attachImage(where.realm, where.u, name).then(
        (url) => {
          if (typeof url === "string" && url !== "" && seq === this.loadSeq) img.src = url;
        },
        () => {},
      );
    }
    const first = markSearchHits(el, this.marks);
    if (this.revealPending && first !== null) {
      first.scrollIntoView({ block: "center" });
      this.revealPending = false;
    }
  }
}
