// The backup view: target folder and schedule, a backup on demand,
// verification, the list of backups with restore, and compaction. It only
// shows and triggers; the store's backup operations do the work. Every
// activation and every action reloads the status and draws the whole page
// afresh; nothing runs on a timer.

import { currentSession, refreshStatus, setStatusText } from "../app.js";
import { api } from "../core/api.js";
import { confirmDialog, openDialog, withBusy } from "../core/dialogs.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatBytes, formatDateTime } from "../core/format.js";
import { toast } from "../core/toast.js";
import { icon } from "../editor/icons.js";
import { translate as t } from "../texts/texts.js";
import {
  SETTINGS_OUT_OF_RANGE,
  asksForTarget,
  buttonStates,
  chainText,
  compactText,
  journalText,
  kindText,
  lastErrorLine,
  newestFirst,
  nextLine,
  nowText,
  restoreTexts,
  settingsArgs,
  targetOf,
  verifyToast,
} from "./backup_rules.js";

// The mounted view: {box, status (the last loaded, or null), run}.
let V = null;

function mount(box) {
  V = { box, status: null, run: 0 };
}

async function activate() {
  await load(V);
}

// Only the newest load draws: a slow reply never covers a later one.
async function load(S) {
  if (!S) return;
  const run = ++S.run;
  let status;
  try {
    status = await api.backupCall("backup_status");
  } catch (e) {
    if (run !== S.run) return;
    S.status = null;
    drawFailure(S, e);
    return;
  }
  if (run !== S.run) return;
  S.status = status && typeof status === "object" ? status : {};
  draw(S, S.status);
}

function tools(doc) {
  const el = (tag, className, text) => textElement(doc, tag, className, text);
  return {
    el,
    button(className, key, iconName = null) {
      const b = el("button", "btn " + className);
      b.type = "button";
      if (iconName) b.appendChild(icon(iconName, 15, doc));
      b.appendChild(doc.createTextNode(t(key)));
      return b;
    },
    heading() {
      const h = el("h1", "bk-head");
      h.append(icon("backup", 22, doc), doc.createTextNode(t("bk.title")));
      return h;
    },
  };
}

function drawFailure(S, error) {
  const { el, heading } = tools(S.box.ownerDocument);
  const page = el("div", "page bk-page");
  page.append(heading(), el("p", "err bk-error", errorMessage(error)));
  S.box.replaceChildren(page);
}

function draw(S, status) {
  const doc = S.box.ownerDocument;
  const { el, button, heading } = tools(doc);
  const session = currentSession();
  const remote = session !== null && session.mode === "client";
  const allowed = buttonStates(status);

  const page = el("div", "page bk-page");
  page.append(heading(), el("p", "dim", t("bk.intro")));

  // ---- target and schedule ----
  const target = page.appendChild(el("section", "card bk-target"));
  target.appendChild(el("h2", "", t("bk.target")));
  const dir = el("input", "bk-dir mono");
  dir.type = "text";
  dir.value = targetOf(status);
  dir.placeholder = t("bk.dir.ph");
  dir.spellcheck = false;
  dir.setAttribute("autocomplete", "off");
  const dirField = target.appendChild(el("label", "field bk-dir-field"));
  dirField.appendChild(el("span", "field-label", t("bk.dir")));
  const dirLine = dirField.appendChild(el("div", "field-line"));
  dirLine.appendChild(dir);
  // The server's machine has no folder dialog here: a client types the path.
  if (!remote) {
    const browse = dirLine.appendChild(button("bk-browse", "start.browse"));
    browse.addEventListener("click", () =>
      withBusy(browse, async () => {
        let chosen;
        try {
          chosen = await openDialog({ directory: true, multiple: false });
        } catch (e) {
          toast(errorMessage(e), "error", 9000);
          return;
        }
        if (typeof chosen === "string" && chosen !== "") dir.value = chosen;
      }),
    );
  }
  target.appendChild(el("p", "dim small bk-dir-hint", t(remote ? "bk.dir.remote" : "bk.dir.hint")));

  const numbers = target.appendChild(el("div", "row bk-numbers"));
  function numberField(className, key, min, max, value) {
    const input = el("input", className);
    input.type = "number";
    input.min = String(min);
    input.max = String(max);
    input.step = "1";
    input.value = value === null || value === undefined ? "" : String(value);
    const f = numbers.appendChild(el("label", "field narrow"));
    f.append(el("span", "field-label", t(key)), input);
    return input;
  }
  const days = numberField("bk-days", "bk.days", 0, 3650, status.days);
  const parts = numberField("bk-parts", "bk.parts", 1, 1000, status.parts);
  const chains = numberField("bk-chains", "bk.chains", 1, 100, status.chains);
  const ckeep = numberField("bk-ckeep", "bk.compactKeep", 0, 100, status.compact_keep);
  target.appendChild(el("p", "dim small", t("bk.rules")));
  const save = target.appendChild(el("div", "row")).appendChild(button("accent bk-save", "bk.save", "check"));

  const entry = (input) => ({ text: input.value, badInput: Boolean(input.validity && input.validity.badInput) });
  save.addEventListener("click", () =>
    withBusy(save, async () => {
      const typed = dir.value.trim();
      const args = settingsArgs(typed, { days: entry(days), parts: entry(parts), chains: entry(chains), compactKeep: entry(ckeep) });
      if (args === null) {
        toast(errorMessage(SETTINGS_OUT_OF_RANGE), "error", 9000);
        return;
      }
      if (asksForTarget(S.status, typed)) {
        const yes = await confirmDialog(t("bk.dir.confirm", { dir: typed }), {
          kind: "warning",
          ok: t("bk.save"),
          cancel: t("common.cancel"),
        });
        if (!yes) return;
      }
      try {
        await api.backupCall("backup_settings_set", args);
      } catch (e) {
        toast(errorMessage(e), "error", 9000);
        return;
      }
      toast(t("bk.saved"), "ok");
      await load(S);
    }),
  );

  // ---- now ----
  const now = page.appendChild(el("section", "card bk-now-card"));
  now.appendChild(el("h2", "", t("bk.now.title")));
  if (status.new_target === true) now.appendChild(el("p", "warn small bk-new-target", t("bk.newTarget")));
  now.appendChild(el("p", "small bk-next", nextLine(status)));
  if (status.last_error !== null && status.last_error !== undefined && status.last_error !== "") {
    now.appendChild(el("p", "err small bk-last-error", lastErrorLine(status)));
  }
  const nowRow = now.appendChild(el("div", "row"));
  const backUp = nowRow.appendChild(button("accent bk-now", "bk.now", "backup"));
  const verify = nowRow.appendChild(button("bk-verify", "bk.verify", "check"));
  backUp.disabled = !allowed.now;
  verify.disabled = !allowed.verify;

  backUp.addEventListener("click", () =>
    withBusy(backUp, async () => {
      let text;
      try {
        text = nowText(await api.backupCall("backup_now"));
      } catch (e) {
        toast(errorMessage(e), "error", 10000);
        await load(S);
        return;
      }
      toast(text, "ok", 7000);
      setStatusText(text);
      await load(S);
    }),
  );
  verify.addEventListener("click", () =>
    withBusy(verify, async () => {
      let shown;
      try {
        shown = verifyToast(await api.backupCall("backup_verify"));
      } catch (e) {
        toast(errorMessage(e), "error", 10000);
        return;
      }
      toast(shown.text, shown.kind, shown.ms);
    }),
  );

  // ---- list ----
  const items = newestFirst(status.items);
  const listCard = page.appendChild(el("section", "card bk-list"));
  const listHead = listCard.appendChild(el("h2", "", t("bk.list")));
  listHead.append(" ", el("span", "dim small bk-count", "(" + items.length + ")"));
  const root = typeof status.root === "string" ? status.root : "";
  if (root !== "") {
    const p = listCard.appendChild(el("p", "dim small bk-root", t("bk.root") + " "));
    p.appendChild(el("code", "", root));
  }
  if (items.length > 0) {
    const table = listCard.appendChild(el("table", "data-table bk-table"));
    const head = table.appendChild(el("thead")).appendChild(el("tr"));
    head.append(
      el("th", "", t("bk.col.when")),
      el("th", "", t("bk.col.kind")),
      el("th", "", t("bk.col.chain")),
      el("th", "num", t("bk.col.journal")),
      el("th", "num", t("bk.col.size")),
      el("th", "", t("bk.col.folder")),
      el("th"),
    );
    const body = table.appendChild(el("tbody"));
    for (const item of items) body.appendChild(itemRow(item));
  } else {
    listCard.appendChild(el("p", "dim small bk-none", t("bk.none")));
  }
  listCard.appendChild(el("p", "dim small bk-archive-hint", t("bk.archiveHint")));

  function itemRow(item) {
    const tr = el("tr", "bk-row");
    const folder = String(item.folder ?? "");
    const ts = Number(item.ts_ms) || 0;
    tr.append(
      el("td", "bk-when", formatDateTime(ts)),
      el("td", "bk-kind", kindText(item.kind)),
      el("td", "bk-chain", chainText(item)),
      el("td", "num bk-journal", journalText(item)),
      el("td", "num bk-size", formatBytes(Number(item.bytes) || 0)),
      el("td", "mono dim bk-folder", folder),
    );
    const cell = tr.appendChild(el("td", "bk-actions"));
    const restore = cell.appendChild(el("button", "btn small danger bk-restore", t("bk.restore")));
    restore.type = "button";
    restore.dataset.f = folder;
    restore.dataset.ts = String(ts);
    // The row's own values, not the attributes read back: what is restored
    // is what the row showed.
    restore.addEventListener("click", () => withBusy(restore, () => restoreItem(S, folder, ts)));
    return tr;
  }

  // ---- compact ----
  const compact = page.appendChild(el("section", "card bk-compact-card"));
  compact.append(el("h2", "", t("bk.compact.title")), el("p", "dim small", t("bk.compact.text")));
  const compactBtn = compact.appendChild(el("div", "row")).appendChild(button("bk-compact", "bk.compact"));
  compactBtn.disabled = !allowed.compact;
  compactBtn.addEventListener("click", () => withBusy(compactBtn, () => compactStore(S)));

  S.box.replaceChildren(page);
}

async function compactStore(S) {
  const yes = await confirmDialog(t("bk.compact.confirm"), { kind: "warning", ok: t("bk.compact"), cancel: t("common.cancel") });
  if (!yes) return;
  setStatusText(t("bk.compact.running"));
  let text;
  try {
    text = compactText(await api.backupCall("backup_compact"));
  } catch (e) {
    setStatusText("");
    toast(errorMessage(e), "error", 12000);
    await load(S);
    return;
  }
  toast(text, "ok", 8000);
  setStatusText(text);
  await load(S);
}

async function restoreItem(S, folder, ts) {
  const when = formatDateTime(ts);
  const yes = await confirmDialog(t("bk.restore.confirm", { when }), { kind: "warning", ok: t("bk.restore"), cancel: t("common.cancel") });
  if (!yes) return;
  setStatusText(t("bk.restore.running"));
  let texts;
  try {
    texts = restoreTexts(when, await api.backupCall("backup_restore", { folder }));
  } catch (e) {
    setStatusText("");
    toast(errorMessage(e), "error", 12000);
    await load(S);
    return;
  }
  toast(texts.toast, "ok", 15000);
  setStatusText(texts.status);
  await refreshStatus();
  await load(S);
}

export const backupView = Object.freeze({
  id: "backup",
  label: "nav.backup",
  icon: "backup",
  modes: ["single", "client", "server"],
  admin: true,
  mount,
  activate,
});
