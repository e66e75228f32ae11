// The conflict dialog of a cell: the line differences between the stored
// revision and the user's own, a text area to merge in, and the choice to
// keep the own revision or take the stored one. With drafts it settles a
// draft the synchronisation found in conflict; without drafts it is the
// offer to reload after a save met a cell changed since its load.

import { api } from "../core/api.js";
import { confirmDialog, withBusy } from "../core/dialogs.js";
import { textElement as make } from "../core/dom.js";
import { errorMessage, toErrorObject } from "../core/errors.js";
import { formatDateTime, formatInt } from "../core/format.js";
import { toast } from "../core/toast.js";
import { translate as t } from "../texts/texts.js";
import { icon } from "./icons.js";

const FAIL_MS = 8000;
// Above this many line pairs the table would cost too much time and memory.
export const DIFF_LIMIT = 4000000;

// "R3 · u1 · v100,000,000 · NL"
export function addressLine(addr, side) {
  return ["R" + addr.realm, "u" + addr.u, "v" + formatInt(addr.v), side].join(" · ");
}

// Whether a save failed because the cell changed since it was loaded.
export function isCellChanged(err) {
  return toErrorObject(err).key === "CONFLICT.cell_changed";
}

// Lines of the stored text against the own text, in order, each as
// {kind: "same" | "server" | "mine", text}: a longest common subsequence,
// server lines first where both choices are equally long.
export function lineDiff(serverText, ownText) {
  const a = String(serverText ?? "").split("\n");
  const b = String(ownText ?? "").split("\n");
  const n = a.length;
  const m = b.length;
  if (n * m > DIFF_LIMIT) {
    return [...a.map((text) => ({ kind: "server", text })), ...b.map((text) => ({ kind: "mine", text }))];
  }
  const w = m + 1;
  const L = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      L[i * w + j] = a[i] === b[j] ? L[(i + 1) * w + j + 1] + 1 : Math.max(L[(i + 1) * w + j], L[i * w + j + 1]);
    }
  }
  const out = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      out.push({ kind: "same", text: a[i] });
      i++;
      j++;
    } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) {
      out.push({ kind: "server", text: a[i++] });
    } else {
      out.push({ kind: "mine", text: b[j++] });
    }
  }
  while (i < n) out.push({ kind: "server", text: a[i++] });
  while (j < m) out.push({ kind: "mine", text: b[j++] });
  return out;
}

// new ConflictDialog(addr, {client, own}).run() → "kept", "taken",
// "cancelled" or "failed" (nothing to show). `client` true: the draft's
// conflict (cell_conflict, conflict_keep, local_discard); false: the text
// `own` against what cell_load returns now, kept with cell_save.
export class ConflictDialog {
  #addr;
  #client;
  #own;
  #server = "";
  #base = null;
  #ui = {};
  #done = null;
  #touched = false;

  constructor(addr, { client = true, own = "" } = {}) {
    this.#addr = { realm: addr.realm, u: addr.u, v: addr.v, lane: addr.lane };
    this.#client = Boolean(client);
    this.#own = String(own ?? "");
  }

  async run() {
    let info;
    try {
      info = await this.#fetch();
    } catch (e) {
      toast(errorMessage(e), "error", FAIL_MS);
      return "failed";
    }
    this.#build(info);
    return new Promise((resolve) => (this.#done = resolve));
  }

  // What the dialog compares: the draft's conflict, or the stored text now.
  async #fetch() {
    if (this.#client) {
      const c = await api.cellConflict(this.#addr);
      return { server: c.server_text ?? "", own: String(c.local_text ?? ""), user: c.server_user, ts: c.server_ts_ms };
    }
    const cell = await api.cellLoad(this.#addr);
    this.#base = cell.text ?? null;
    return { server: cell.text ?? "", own: this.#own };
  }

  #build(info) {
    const doc = globalThis.document;
    const ui = this.#ui;
    const reload = !this.#client;
    this.#server = info.server;
    ui.overlay = make(doc, "div", "ls-overlay");
    const box = ui.overlay.appendChild(make(doc, "div", "ls-modal conflict-modal"));
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-modal", "true");

    const head = box.appendChild(make(doc, "div", "ls-modal-head"));
    const heading = head.appendChild(make(doc, "div", "cf-heading"));
    heading.appendChild(make(doc, "h2", "", t("conflict.title")));
    heading.appendChild(make(doc, "div", "cf-addr small dim", addressLine(this.#addr, this.#addr.lane)));
    heading.appendChild(make(doc, "p", "cf-intro", t(reload ? "conflict.reload.text" : "conflict.text")));
    const x = head.appendChild(make(doc, "button", "icon-btn cf-x"));
    x.type = "button";
    x.title = t("ls.close");
    x.appendChild(icon("close", 16, doc));
    x.addEventListener("click", () => this.#close("cancelled"));

    const steps = box.appendChild(make(doc, "ol", "cf-steps"));
    for (const key of ["conflict.step1", "conflict.step2", reload ? "conflict.reload.step3" : "conflict.step3"]) {
      steps.appendChild(make(doc, "li", "", t(key)));
    }

    const body = box.appendChild(make(doc, "div", "conflict-body"));
    const left = body.appendChild(make(doc, "section", "cf-left"));
    left.appendChild(make(doc, "h3", "", t("conflict.diff")));
    if (!reload) {
      const by = info.user
        ? t("conflict.by", { user: info.user, time: info.ts ? formatDateTime(info.ts) : t("common.unknown") })
        : t("conflict.empty");
      left.appendChild(make(doc, "div", "cf-by small dim", by));
    }
    const legend = left.appendChild(make(doc, "div", "cf-legends small"));
    legend.appendChild(make(doc, "span", "cf-legend cf-server", t(reload ? "conflict.reload.onlyStored" : "conflict.onlyServer")));
    legend.appendChild(make(doc, "span", "cf-legend cf-mine", t("conflict.onlyMine")));
    ui.diff = left.appendChild(make(doc, "div", "cf-diff"));

    const right = body.appendChild(make(doc, "section", "cf-right"));
    right.appendChild(make(doc, "h3", "", t("conflict.mine")));
    right.appendChild(make(doc, "p", "small dim", t(reload ? "conflict.reload.mine.text" : "conflict.mine.text")));
    ui.edit = right.appendChild(make(doc, "textarea", "cf-edit"));
    ui.edit.spellcheck = false;
    ui.edit.value = info.own;
    ui.edit.addEventListener("input", () => this.#drawDiff());
    ui.edit.addEventListener("focus", () => (this.#touched = true));

    const foot = box.appendChild(make(doc, "div", "ls-modal-foot"));
    ui.take = foot.appendChild(make(doc, "button", "btn cf-take", t("pane.conflict.take")));
    foot.appendChild(make(doc, "span", "spacer"));
    ui.cancel = foot.appendChild(make(doc, "button", "btn cf-cancel", t("common.cancel")));
    ui.keep = foot.appendChild(make(doc, "button", "btn btn-accent cf-keep", t("pane.conflict.keep")));
    for (const b of [ui.take, ui.cancel, ui.keep]) b.type = "button";
    ui.take.addEventListener("click", () => withBusy(ui.take, () => this.#take()));
    ui.cancel.addEventListener("click", () => this.#close("cancelled"));
    ui.keep.addEventListener("click", () => withBusy(ui.keep, () => this.#keep()));

    ui.overlay.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      this.#close("cancelled");
    });
    doc.body.appendChild(ui.overlay);
    this.#drawDiff();
    ui.edit.focus();
  }

  #drawDiff() {
    const doc = this.#ui.diff.ownerDocument;
    const rows = [];
    for (const line of lineDiff(this.#server, this.#ui.edit.value)) {
      const row = make(doc, "div", "cf-line" + (line.kind === "same" ? "" : " cf-" + line.kind));
      row.appendChild(make(doc, "span", "cf-text", line.text === "" ? "\u00a0" : line.text));
      if (line.kind === "server") {
        const ins = row.appendChild(make(doc, "button", "btn btn-sm cf-ins", t("conflict.insert")));
        ins.type = "button";
        ins.title = t("conflict.insert.title");
        ins.addEventListener("click", () => this.#insert(line.text));
      }
      rows.push(row);
    }
    this.#ui.diff.replaceChildren(...rows);
  }

  // The line at the text area's cursor (at the end before it had one), on
  // a line of its own.
  #insert(line) {
    const edit = this.#ui.edit;
    const value = edit.value;
    const at = this.#touched ? edit.selectionStart : value.length;
    const before = value.slice(0, at);
    const piece = (before !== "" && !before.endsWith("\n") ? "\n" : "") + line + "\n";
    edit.value = before + piece + value.slice(at);
    const cursor = at + piece.length;
    edit.focus();
    edit.setSelectionRange(cursor, cursor);
    this.#drawDiff();
  }

  async #keep() {
    const text = this.#ui.edit.value;
    if (this.#client) {
      try {
        const kept = await api.conflictKeep(this.#addr, text);
        toast(t(kept ? "conflict.kept" : "conflict.same"), "ok", 7000);
        this.#close("kept");
      } catch (e) {
        toast(errorMessage(e), "error", FAIL_MS);
      }
      return;
    }
    try {
      await api.cellSave(this.#addr, text, this.#base);
      toast(t("conflict.reload.kept"), "ok", 7000);
      this.#close("kept");
    } catch (e) {
      toast(errorMessage(e), "error", FAIL_MS);
      // Changed once more: compare against the newest text and ask again.
      if (isCellChanged(e)) await this.#refetch();
    }
  }

  async #refetch() {
    try {
      const info = await this.#fetch();
      this.#server = info.server;
      this.#drawDiff();
    } catch (e) {
      toast(errorMessage(e), "error", FAIL_MS);
    }
  }

  async #take() {
    const yes = await confirmDialog(t("conflict.takeServer.confirm"), {
      ok: t("conflict.takeServer"),
      cancel: t("common.cancel"),
    });
    if (!yes) return;
    if (this.#client) {
      try {
        await api.localDiscard(this.#addr);
      } catch (e) {
        toast(errorMessage(e), "error", FAIL_MS);
        return;
      }
    }
    toast(t("conflict.taken"), "ok", 5000);
    this.#close("taken");
  }

  #close(outcome) {
    if (this.#done === null) return;
    this.#ui.overlay.remove();
    const done = this.#done;
    this.#done = null;
    done(outcome);
  }
}
