// The attachments window: the files attached to the u-Bahn of the workspace
// window focused last, attaching by the file chooser or by dropping files
// on the window, opening, revealing and removing. Files reach the program
// only as paths the shell made (its chooser or its drop event), never from
// what a page holds.

import { api } from "../core/api.js";
import { confirmDialog, openDialog } from "../core/dialogs.js";
import { textElement as el } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatBytes } from "../core/format.js";
import { settings } from "../core/settings.js";
import { currentWindow, emit, listen, onDragDrop } from "../core/shell.js";
import { toast } from "../core/toast.js";
import { icon } from "../editor/icons.js";
import { translate as t } from "../texts/texts.js";
import {
  Follower,
  addOutcome,
  currentAnchor,
  filterRows,
  iconFor,
  itemMeta,
  markers,
  pathsOf,
  positionText,
  realmName,
  samePos,
  ubahnShort,
} from "./attach_rules.js";

function button(doc, className, title, iconName) {
  const b = el(doc, "button", className);
  b.type = "button";
  b.title = title;
  b.appendChild(icon(iconName, 16, doc));
  return b;
}

function check(doc, className, labelClass, text) {
  const label = el(doc, "label", "check " + className + "-wrap");
  const box = el(doc, "input", className);
  box.type = "checkbox";
  const span = el(doc, "span", labelClass, text);
  label.append(box, span);
  return { label, box, span };
}

async function keepAbove(on) {
  try {
    await (await currentWindow()).setAlwaysOnTop(on);
  } catch {
    // the window stays as it is
  }
}

const list = (value) => (Array.isArray(value) ? value : []);

// `root`: the page's #app element. Returns a function that stops listening.
export function startAttachWindow(root) {
  const doc = root.ownerDocument;
  const follower = new Follower();
  const S = { pos: null, realms: null, ticket: 0, pinned: true };

  // ---- the page ----
  const win = el(doc, "div", "attach-window");
  const head = win.appendChild(el(doc, "div", "aw-head"));
  const where = head.appendChild(el(doc, "div", "aw-where"));
  where.appendChild(el(doc, "div", "aw-title", t("attach.title")));
  const posLine = where.appendChild(el(doc, "div", "aw-pos"));
  const pin = head.appendChild(button(doc, "aw-pin on", t("search.pin"), "pin"));

  const bar = win.appendChild(el(doc, "div", "aw-bar"));
  const add = bar.appendChild(el(doc, "button", "btn accent aw-add", t("attach.add")));
  add.type = "button";
  const bind = check(doc, "aw-bind", "aw-bind-l", t("attach.bind"));
  const only = check(doc, "aw-only", "aw-only-l", t("attach.onlyAnchor"));
  bar.append(bind.label, only.label);
  win.appendChild(el(doc, "p", "aw-drop", t("attach.drop")));
  const listEl = win.appendChild(el(doc, "div", "aw-list"));
  root.replaceChildren(win);

  function message(text, isError = false) {
    listEl.replaceChildren(el(doc, "div", isError ? "aw-empty err" : "aw-empty", text));
  }

  // ---- rows ----
  function itemRow(item, mark, at) {
    const row = el(doc, "div", mark ? "aw-item old" : "aw-item");
    row.title = t("attach.open.title");
    row.dataset.id = String(item.id);
    row.appendChild(el(doc, "span", "aw-ico", iconFor(item.name)));
    const body = row.appendChild(el(doc, "div", "aw-body"));
    const line = body.appendChild(el(doc, "div", "aw-line"));
    line.appendChild(el(doc, "span", "aw-name", String(item.name ?? "")));
    if (mark) {
      const m = line.appendChild(el(doc, "span", "aw-mark", t("attach.mark." + mark)));
      m.title = t(`attach.mark.${mark}.title`);
    }
    body.appendChild(el(doc, "div", "aw-meta", itemMeta(item, formatBytes)));
    const reveal = row.appendChild(button(doc, "aw-reveal", t("attach.reveal"), "folder"));
    const del = row.appendChild(button(doc, "aw-del", t("attach.delete"), "trash"));
    reveal.addEventListener("click", () => revealItem(item, at));
    del.addEventListener("click", () => deleteItem(item, at));
    row.addEventListener("dblclick", (e) => {
      if (e.target instanceof Element && e.target.closest("button")) return;
      openItem(item, at, row);
    });
    return row;
  }

  function pendingRow(p) {
    const row = el(doc, "div", "aw-item pending");
    row.appendChild(el(doc, "span", "aw-ico", "⏳"));
    const body = row.appendChild(el(doc, "div", "aw-body"));
    body.appendChild(el(doc, "div", "aw-line")).appendChild(el(doc, "span", "aw-name", String(p.name ?? "")));
    body.appendChild(el(doc, "div", "aw-meta", formatBytes(p.size ?? 0) + " · " + t("attach.pending")));
    return row;
  }

  // ---- drawing ----
  async function draw() {
    const ticket = ++S.ticket;
    const pos = S.pos;
    const k = currentAnchor(pos);
    bind.span.textContent = k === null ? t("attach.bind") : t("attach.bindK", { k });
    bind.box.disabled = k === null;
    only.box.disabled = k === null;
    if (pos === null) {
      posLine.textContent = "";
      message(t("attach.noPos"));
      return;
    }
    if (S.realms === null) {
      try {
        S.realms = await api.realms();
      } catch {
        // the number stands in for the name
      }
    }
    let short = "";
    try {
      short = ubahnShort(await api.ubahns(pos.realm), pos.u);
    } catch {
      // shown without its short name
    }
    if (ticket !== S.ticket) return;
    posLine.textContent = positionText({ pos, realmName: realmName(S.realms, pos.realm), short });
    let listed;
    try {
      listed = await api.attachList(pos.realm, pos.u);
    } catch (e) {
      if (ticket === S.ticket) message(errorMessage(e), true);
      return;
    }
    // A later drawing has begun: its answer is the one to show.
    if (ticket !== S.ticket) return;
    const items = list(listed?.items);
    const marks = markers(items);
    const filter = only.box.checked;
    const shown = filterRows(items, filter, k);
    const pending = filterRows(list(listed?.pending), filter, k);
    if (shown.length === 0 && pending.length === 0) {
      message(t("attach.none"));
      return;
    }
    const at = { realm: pos.realm, u: pos.u };
    listEl.replaceChildren(...shown.map((i) => itemRow(i, marks.get(i.id) ?? null, at)), ...pending.map(pendingRow));
  }

  function follow() {
    const now = follower.current();
    if (samePos(now, S.pos)) return;
    S.pos = now;
    draw();
  }

  const changed = (at) => emit("orvalin:attach-changed", at).catch(() => {});

  // ---- attaching ----
  async function attach(paths) {
    const pos = S.pos;
    if (pos === null || paths.length === 0) return;
    const k = currentAnchor(pos);
    const anchor = bind.box.checked && k !== null ? k : null;
    const at = { realm: pos.realm, u: pos.u };
    const reports = [];
    try {
      const first = await api.attachAdd(pos.realm, pos.u, anchor, paths, true);
      reports.push(first);
      const versions = [];
      for (const a of list(first?.ask)) {
        if (typeof a?.path !== "string") continue;
        const yes = await confirmDialog(t("attach.version.confirm", { name: String(a.name ?? "") }), {
          kind: "info",
          ok: t("attach.version.ok"),
          cancel: t("common.cancel"),
        });
        if (yes) versions.push(a.path);
      }
      if (versions.length > 0) reports.push(await api.attachAdd(pos.realm, pos.u, anchor, versions, false));
    } catch (e) {
      toast(errorMessage(e), "error", 10000);
    }
    const outcome = addOutcome(reports);
    for (const m of outcome.toasts) toast(m.text, m.kind, m.ms);
    if (outcome.changed) await changed(at);
    await draw();
  }

  async function choose() {
    if (S.pos === null) return;
    let chosen = null;
    try {
      chosen = await openDialog({ multiple: true });
    } catch (e) {
      toast(errorMessage(e), "error", 10000);
      return;
    }
    await attach(pathsOf(chosen));
  }

  // ---- one attachment ----
  async function openItem(item, at, row) {
    if (row.classList.contains("busy")) return;
    let confirmed = false;
    if (item.executable === true) {
      const text = t("attach.exec.confirm", { name: String(item.name ?? ""), user: String(item.user ?? "") });
      const yes = await confirmDialog(text, { kind: "warning", ok: t("attach.exec.ok"), cancel: t("common.cancel") });
      if (!yes) return;
      confirmed = true;
    }
    row.classList.add("busy");
    try {
      await api.attachOpen(at.realm, at.u, item.id, confirmed);
    } catch (e) {
      toast(errorMessage(e), "error", 8000);
    }
    row.classList.remove("busy");
    await draw();
  }

  async function revealItem(item, at) {
    try {
      await api.attachReveal(at.realm, at.u, item.id);
    } catch (e) {
      toast(errorMessage(e), "error", 8000);
    }
  }

  async function deleteItem(item, at) {
    const text = t("attach.delete.confirm", { name: String(item.name ?? "") });
    if (!(await confirmDialog(text, { kind: "warning", ok: t("attach.delete"), cancel: t("common.cancel") }))) return;
    try {
      await api.attachDelete(at.realm, at.u, item.id);
      await changed(at);
    } catch (e) {
      toast(errorMessage(e), "error", 8000);
    }
    await draw();
  }

  // ---- wiring ----
  add.addEventListener("click", () => choose());
  only.box.addEventListener("change", () => draw());
  pin.addEventListener("click", () => {
    S.pinned = !S.pinned;
    pin.classList.toggle("on", S.pinned);
    keepAbove(S.pinned);
  });

  const stops = [
    listen("orvalin:pos", (p) => {
      if (follower.notePos(p)) follow();
    }),
    listen("orvalin:ws-focus", (p) => {
      if (follower.noteFocus(p)) follow();
    }),
    listen("orvalin:changed", () => draw()),
    listen("orvalin:attach-changed", () => draw()),
    onDragDrop((d) => {
      if (!d || typeof d !== "object") return;
      if (d.type === "enter" || d.type === "over") {
        win.classList.add("dragging");
        return;
      }
      win.classList.remove("dragging");
      if (d.type === "drop") attach(pathsOf(d.paths));
    }),
  ];

  keepAbove(true);
  if (settings.last) follower.notePos({ ...settings.last, win: "main" });
  S.pos = follower.current();
  emit("orvalin:pos-request", null).catch(() => {});
  draw();
  return () => {
    for (const stop of stops) stop();
  };
}
