// The realms view and the u-Bahns view: listing, opening, subscribing,
// naming, emptying and creating realms and u-Bahns, and the decisions about
// realms made offline. Creating a realm and the names form (short name,
// long name, number) are shared with the workspace's first-realm card.

import { api, commands } from "../core/api.js";
import { confirmDialog, withBusy } from "../core/dialogs.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatInt } from "../core/format.js";
import { settings } from "../core/settings.js";
import { toast } from "../core/toast.js";
import { currentSession, refreshStatus, setSession, setStatusText } from "../app.js";
import { emitChanged } from "../editor/pane.js";
import { goToAddress } from "../editor/workspace.js";
import { hasText, translate as t } from "../texts/texts.js";

function field(doc, labelKey, input) {
  const label = textElement(doc, "label", "field");
  label.appendChild(textElement(doc, "span", "field-label", t(labelKey)));
  label.appendChild(input);
  return label;
}

function input(doc, className, type, placeholderKey) {
  const i = textElement(doc, "input", className);
  i.type = type;
  i.placeholder = t(placeholderKey);
  i.spellcheck = false;
  i.setAttribute("autocomplete", "off");
  return i;
}

// The inputs get the prefix's classes ("fr-short", "fr-long", "fr-id").
// Returns {element, short, long, id}.
export function namesForm(doc, prefix) {
  const element = textElement(doc, "div", `row names-form ${prefix}-form`);
  const short = input(doc, `${prefix}-short`, "text", "names.short.ph");
  short.maxLength = 24;
  const long = input(doc, `${prefix}-long`, "text", "names.long.ph");
  long.maxLength = 200;
  const id = input(doc, `${prefix}-id`, "number", "names.auto");
  id.min = "1";
  id.step = "1";
  element.appendChild(field(doc, "names.short", short));
  element.appendChild(field(doc, "names.long", long));
  const idField = element.appendChild(field(doc, "realms.id", id));
  idField.classList.add("narrow");
  return { element, short, long, id };
}

// number 0 lets the server choose. The new realm's number, or null.
export async function createRealm(number, short, long) {
  if (!Number.isSafeInteger(number) || number < 0) {
    toast(t("realms.id.invalid"), "error");
    return null;
  }
  let made;
  try {
    made = await api.realmCreate(number, String(short ?? "").trim(), String(long ?? "").trim());
  } catch (e) {
    toast(errorMessage(e), "error", 10000);
    return null;
  }
  const id = made.realm;
  await emitChanged([], true);
  if (made.fallback === true) {
    toast(t("realms.created.fallback", { id }), "info", 12000);
    try {
      await setSession(await api.sessionInfo());
    } catch (e) {
      toast(errorMessage(e), "error", 10000);
    }
  } else if (made.place === "local") {
    toast(t("realms.created.local", { id }), "info", 9000);
  } else if (made.place === "server") {
    toast(t("realms.created.server", { id }), "ok");
  } else {
    toast(t("realms.created", { id }), "ok");
  }
  setStatusText(t("realms.created", { id }));
  await refreshStatus();
  return id;
}

// ---- rules ----

const MODES = ["single", "client", "offline", "server", "mirror"];
const START_V = 100000000;
// A u-Bahn's head (its names) lives at v 2.
const HEAD_V = 2;

const blank = (s) => typeof s !== "string" || s.trim() === "";
const list = (value) => (Array.isArray(value) ? value : []);

// The session's mode for these views: an opened backup counts as a mirror.
export function viewMode(session) {
  if (!session) return null;
  return blank(session.archive ?? null) ? session.mode : "mirror";
}

const keepsDrafts = (mode) => mode === "client" || mode === "offline";

// A number field: empty is 0 (the server chooses), text the browser could
// not read as a number is NaN, so it is refused like a negative one.
export function numberOf(input) {
  if (input.validity && input.validity.badInput) return Number.NaN;
  const text = String(input.value ?? "").trim();
  return text === "" ? 0 : Number(text);
}

// The location tag of a realm row: {text, className}.
export function placeTag(row) {
  if (row.place === "server") return { text: t("realms.place.server"), className: "" };
  const state = typeof row.state === "string" && row.state !== "" ? row.state : "pending";
  const key = hasText("realms.place." + state) ? "realms.place." + state : "realms.place.pending";
  return { text: t(key), className: state === "proposal" ? "place-proposal" : "place-local" };
}

// The action buttons of a realm row, by class name, in order.
export function realmActions(row, mode) {
  if (row.shadowed) return [];
  const actions = [];
  actions.push(keepsDrafts(mode) && row.place === "server" && row.subscribed !== true ? "abo-open" : "open-realm");
  if (mode !== "mirror" && (row.place === "server" || row.place === "local")) actions.push("rename");
  if (mode !== "mirror" && row.place === "server") actions.push("realm-clear");
  return actions;
}

// The realms the u-Bahns view offers: no shadowed ones, and with drafts
// only local or subscribed ones.
export function ubahnRealms(rows, mode) {
  return list(rows).filter(
    (r) => !r.system && !r.shadowed && (!keepsDrafts(mode) || r.place === "local" || r.subscribed === true),
  );
}

// The realm the u-Bahns view shows: the last address's unless the user
// chose one in this visit; one that is not listed gives way to the first.
export function pickRealm(current, chosen, last, listed) {
  const has = (n) => listed.some((r) => r.realm === n);
  let realm = current;
  if (!chosen && last && has(last.realm)) realm = last.realm;
  if (!has(realm)) realm = listed.length > 0 ? listed[0].realm : 0;
  return realm;
}

// Offline, only a realm made offline can change; a mirror never.
export function ubahnsReadOnly(mode, row) {
  return mode === "mirror" || (mode === "offline" && (!row || row.place !== "local"));
}

export function nextU(rows) {
  return list(rows).reduce((top, r) => Math.max(top, Number(r.u) || 0), 0) + 1;
}

// ---- emptying ----

async function emptyAfterDryRun(what, realm, u, { empty, question, done, cells }) {
  try {
    const counts = await commands.contentDelete(what, realm, u, 0, true);
    if (!counts || !counts.cells) {
      toast(empty, "info", 5000);
      return false;
    }
    if (!(await confirmDialog(question(counts), { kind: "warning", ok: t("del.clear.ok") }))) return false;
    const changed = await cells();
    await commands.contentDelete(what, realm, u, 0, false);
    await emitChanged(changed, true);
    toast(done, "ok", 6000);
    return true;
  } catch (e) {
    toast(errorMessage(e), "error", 10000);
    return false;
  }
}

const nameOrDash = (name) => (blank(name) ? "–" : String(name));

// Asks with the dry run's counts; true only when the realm was emptied.
export function emptyRealm(realm, name) {
  return emptyAfterDryRun("realm", realm, 0, {
    empty: t("del.realm.empty", { realm }),
    question: (c) =>
      t("del.realm.confirm", { realm, name: nameOrDash(name) }) +
      "\n\n" +
      t("del.realm.warn", { ubahns: c.ubahns, anchors: c.anchors, cells: c.cells }),
    done: t("del.realm.done", { realm }),
    // Every u-Bahn of the realm changes; without the list the others
    // reload on their own next load.
    cells: async () => {
      let rows = [];
      try {
        rows = list(await api.ubahns(realm));
      } catch {
        rows = [];
      }
      return rows.map((r) => ({ realm, u: r.u, v: START_V, lane: "NL" }));
    },
  });
}

// Asks with the dry run's counts; true only when the u-Bahn was emptied.
export function emptyUbahn(realm, u, name) {
  return emptyAfterDryRun("ubahn", realm, u, {
    empty: t("del.ubahn.empty", { u }),
    question: (c) =>
      t("del.ubahn.confirm", { u, name: nameOrDash(name) }) +
      "\n\n" +
      t("del.ubahn.warn", { anchors: c.anchors, cells: c.cells }),
    done: t("del.ubahn.done", { u }),
    cells: async () => [{ realm, u, v: START_V, lane: "NL" }],
  });
}

// ---- shared pieces of both views ----

function tools(doc) {
  const el = (tag, className, text) => textElement(doc, tag, className, text);
  return {
    el,
    button(className, key, kind = "") {
      const b = el("button", "btn small" + (kind ? " " + kind : "") + " " + className, t(key));
      b.type = "button";
      return b;
    },
    text(className, { max, value = "", placeholder = "" }) {
      const i = el("input", className);
      i.type = "text";
      i.maxLength = max;
      i.value = value;
      if (placeholder) i.placeholder = placeholder;
      i.spellcheck = false;
      i.setAttribute("autocomplete", "off");
      return i;
    },
    // A table with its header row; returns its body.
    table(className, heads) {
      const table = el("table", "data-table " + className);
      const head = table.appendChild(el("thead")).appendChild(el("tr"));
      for (const h of heads) head.appendChild(el("th", "", h));
      return { table, body: table.appendChild(el("tbody")) };
    },
    // One row spanning the table with a text: none, or a failure.
    note(body, columns, text, className = "dim") {
      const r = el("tr", "table-note");
      const c = r.appendChild(el("td", className, text));
      c.colSpan = columns;
      body.replaceChildren(r);
    },
  };
}

const visible = (box) => box !== null && box.isConnected && !box.hidden;

// ---- the realms view ----

// The mounted realms view, or null.
let R = null;

function mountRealms(box) {
  const doc = box.ownerDocument;
  const { el, button, text, table, note } = tools(doc);
  const page = el("div", "page realms-page");
  page.append(el("h1", "", t("realms.title")), el("p", "dim", t("realms.text")));

  const listCard = page.appendChild(el("section", "card realms-list"));
  const { table: realmTable, body } = table("realms-table", [t("realms.id"), t("realms.name"), t("realms.place"), ""]);
  listCard.appendChild(realmTable);

  const local = page.appendChild(el("section", "card local-realms"));
  local.hidden = true;
  const localList = el("div", "lr-list");
  local.append(
    el("h2", "", t("realms.local.title")),
    el("p", "dim small", t("realms.local.text")),
    localList,
    el("p", "dim small", t("realms.refs.hint")),
  );

  const create = page.appendChild(el("section", "card create-realm"));
  const form = namesForm(doc, "nr");
  const createBtn = el("button", "btn accent nr-do", t("realms.create"));
  createBtn.type = "button";
  create.append(el("h2", "", t("realms.create")), form.element, el("p", "dim small", t("names.server.rule")));
  create.appendChild(el("div", "row")).appendChild(createBtn);
  box.appendChild(page);

  const S = { box, body, local, localList, create, run: 0 };
  R = S;

  createBtn.addEventListener("click", () =>
    withBusy(createBtn, async () => {
      const made = await createRealm(numberOf(form.id), form.short.value, form.long.value);
      if (made === null) return;
      form.id.value = "";
      form.short.value = "";
      form.long.value = "";
      await activateRealms();
    }),
  );

  S.draw = (rows) => {
    const mode = viewMode(currentSession());
    body.replaceChildren();
    if (rows.length === 0) note(body, 4, t("realms.none"));
    for (const row of rows) body.appendChild(realmRow(row, mode));
    drawLocal(rows.filter((r) => r.place === "local"), mode);
  };

  function realmRow(row, mode) {
    const tr = el("tr", "realm-row");
    tr.dataset.realm = String(row.realm);
    tr.appendChild(el("td")).appendChild(el("code", "", "R" + row.realm));
    const name = tr.appendChild(el("td", "realm-name"));
    name.appendChild(el("div", "", String(row.name ?? "")));
    if (!blank(row.long)) name.appendChild(el("div", "dim small realm-long", row.long));
    const where = tr.appendChild(el("td", "realm-place"));
    const tag = placeTag(row);
    where.appendChild(el("span", "tag" + (tag.className ? " " + tag.className : ""), tag.text));
    if (row.shadowed) where.appendChild(el("div", "dim small realm-shadowed", t("realms.shadowed", { id: row.realm })));
    const actions = tr.appendChild(el("td", "realm-actions"));
    for (const action of realmActions(row, mode)) {
      if (action === "abo-open") {
        const b = actions.appendChild(button("abo-open", "realms.aboOpen", "accent"));
        b.addEventListener("click", () => withBusy(b, () => subscribeAndOpen(row.realm)));
      } else if (action === "open-realm") {
        const b = actions.appendChild(button("open-realm", "realms.open"));
        b.addEventListener("click", () => goToAddress({ realm: row.realm, u: 1, v: START_V }));
      } else if (action === "rename") {
        const b = actions.appendChild(button("rename", "names.edit"));
        b.addEventListener("click", () => toggleRename(tr, row));
      } else if (action === "realm-clear") {
        const b = actions.appendChild(button("realm-clear", "del.clear", "danger"));
        b.addEventListener("click", () =>
          withBusy(b, async () => {
            if (await emptyRealm(row.realm, row.name)) await activateRealms();
          }),
        );
      }
    }
    return tr;
  }

  function toggleRename(tr, row) {
    const open = tr.nextElementSibling;
    if (open && open.classList.contains("rename-row")) {
      open.remove();
      return;
    }
    const edit = el("tr", "rename-row");
    edit.dataset.realm = String(row.realm);
    const cell = edit.appendChild(el("td"));
    cell.colSpan = 4;
    const short = text("rn-short", { max: 24, value: String(row.name ?? "") });
    const long = text("rn-long", { max: 200, value: String(row.long ?? "") });
    const save = el("button", "btn accent rn-save", t("names.save"));
    save.type = "button";
    const line = cell.appendChild(el("div", "row"));
    const field = (key, input) => {
      const f = el("label", "field");
      f.append(el("span", "field-label", t(key)), input);
      return f;
    };
    line.append(field("names.short", short), field("names.long", long), save);
    cell.appendChild(el("p", "dim small", t("realms.refs.hint")));
    save.addEventListener("click", () =>
      withBusy(save, async () => {
        try {
          await api.realmNames(row.realm, short.value, long.value);
        } catch (e) {
          toast(errorMessage(e), "error", 8000);
          return;
        }
        await emitChanged([], true);
        toast(t("names.saved"), "ok", 4000);
        await activateRealms();
      }),
    );
    tr.after(edit);
    short.focus();
  }

  function drawLocal(rows, mode) {
    localList.replaceChildren();
    local.hidden = !keepsDrafts(mode) || rows.length === 0;
    if (local.hidden) return;
    for (const row of rows) localList.appendChild(localEntry(row));
  }

  function localEntry(row) {
    const entry = el("div", "local-realm");
    entry.dataset.realm = String(row.realm);
    const state = typeof row.state === "string" ? row.state : "pending";
    const head = entry.appendChild(el("div", "row lr-head"));
    head.appendChild(el("code", "", "R" + row.realm));
    head.appendChild(el("b", "lr-realm-name", String(row.name ?? "")));
    const tag = placeTag(row);
    head.appendChild(el("span", "tag " + tag.className, tag.text));
    if (state === "pending") head.appendChild(el("span", "dim small lr-wait", t("realms.wait")));
    if (row.message) entry.appendChild(el("p", "warn small lr-message", errorMessage(row.message)));

    const proposal = state === "proposal";
    const id = el("input", "lr-id");
    id.type = "number";
    id.min = "1";
    id.step = "1";
    id.value = String(proposal && row.suggest_realm ? row.suggest_realm : row.realm);
    const name = text("lr-name", { max: 24, value: String(proposal ? row.suggest_name ?? "" : row.name ?? "") });
    const field = (key, input, narrow) => {
      const f = el("label", "field" + (narrow ? " narrow" : ""));
      f.append(el("span", "field-label", t(key)), input);
      return f;
    };
    const accept = el("button", "btn accent accept", t("realms.accept"));
    const again = state === "local_only";
    const keep = el("button", "btn " + (again ? "retry" : "keep"), t(again ? "realms.retry" : "realms.keep"));
    const drop = el("button", "btn danger drop", t("realms.drop"));
    for (const b of [accept, keep, drop]) b.type = "button";
    const line = entry.appendChild(el("div", "row lr-line"));
    line.append(field("realms.newNumber", id, true), field("realms.newName", name, false), accept, keep, drop);

    accept.addEventListener("click", () =>
      localDecision(accept, async () => {
        const number = numberOf(id);
        if (!Number.isSafeInteger(number) || number < 1) {
          toast(t("realms.id.invalid"), "error");
          return false;
        }
        const made = await api.localRealmAccept(row.realm, number, name.value.trim());
        toast(t("realms.accepted", { id: made.realm, name: made.name }), "ok", 6000);
        return true;
      }),
    );
    keep.addEventListener("click", () =>
      localDecision(keep, async () => {
        await api.localRealmState(row.realm, !again);
        toast(t(again ? "realms.retried" : "realms.kept", { id: row.realm }), "ok");
        return true;
      }),
    );
    drop.addEventListener("click", () =>
      localDecision(drop, async () => {
        const question = t("realms.drop.confirm", { id: row.realm, name: String(row.name ?? "") });
        if (!(await confirmDialog(question, { kind: "warning", ok: t("realms.drop"), cancel: t("common.cancel") }))) {
          return false;
        }
        await api.localRealmDrop(row.realm);
        toast(t("realms.dropped", { id: row.realm }), "ok");
        return true;
      }),
    );
    return entry;
  }

  // work() gives true after a change; the list is read again then.
  function localDecision(b, work) {
    return withBusy(b, async () => {
      let changed;
      try {
        changed = await work();
      } catch (e) {
        toast(errorMessage(e), "error", 10000);
        return;
      }
      if (!changed) return;
      await refreshStatus();
      await activateRealms();
    });
  }
}

async function subscribeAndOpen(realm) {
  try {
    await api.aboSet(realm, true);
  } catch (e) {
    toast(errorMessage(e), "error", 8000);
    return;
  }
  const offline = currentSession()?.mode === "offline";
  toast(t(offline ? "abos.onOffline" : "abos.on", { id: realm }), "ok", 5000);
  await goToAddress({ realm, u: 1, v: START_V });
}

async function activateRealms() {
  const S = R;
  if (S === null || !S.box.isConnected) return;
  const run = ++S.run;
  S.create.hidden = viewMode(currentSession()) === "mirror";
  let rows;
  try {
    rows = list(await api.realms());
  } catch (e) {
    if (run === S.run) toast(errorMessage(e), "error");
    return;
  }
  // A later activation has drawn, or will draw, a newer list.
  if (run !== S.run || R !== S) return;
  S.draw(rows);
}

export function realmsView() {
  return {
    id: "realms",
    label: "nav.realms",
    icon: "realms",
    modes: [...MODES],
    mount: (box) => mountRealms(box),
    activate: () => activateRealms(),
    serverChanged: async (change) => {
      if (change && change.realm_list === true && R !== null && visible(R.box)) await activateRealms();
    },
  };
}

// ---- the u-Bahns view ----

// The mounted u-Bahns view, or null. Its realm and whether the user chose
// it in this visit are the view's only state.
let U = null;

function mountUbahns(box) {
  const doc = box.ownerDocument;
  const { el, button, text, table, note } = tools(doc);
  const page = el("div", "page ubahns-page");
  page.append(el("h1", "", t("ubahns.title")), el("p", "dim", t("ubahns.text")));

  const listCard = page.appendChild(el("section", "card ubahns-list"));
  const select = el("select", "ub-realm");
  const pick = el("label", "field ub-realm-field");
  pick.append(el("span", "field-label", t("ubahns.realm")), select);
  listCard.appendChild(el("div", "row")).appendChild(pick);
  const offline = listCard.appendChild(el("p", "warn small ub-offline", t("ubahns.offline")));
  offline.hidden = true;
  const { table: ubTable, body } = table("ubahns-table", ["U", t("names.short"), t("names.long"), t("ubahns.anchors"), ""]);
  listCard.appendChild(ubTable);

  const create = page.appendChild(el("section", "card ub-create"));
  const title = create.appendChild(el("h2", "", t("ubahns.new") + " "));
  const next = title.appendChild(el("span", "dim small ub-next"));
  const short = text("nu-short", { max: 24, placeholder: t("names.short.ph") });
  const long = text("nu-long", { max: 200, placeholder: t("names.long.ph") });
  const make = el("button", "btn accent nu-do", t("ubahns.new"));
  make.type = "button";
  const field = (key, input) => {
    const f = el("label", "field");
    f.append(el("span", "field-label", t(key)), input);
    return f;
  };
  create.appendChild(el("div", "row")).append(field("names.short", short), field("names.long", long), make);
  box.appendChild(page);

  const S = { box, select, offline, body, create, next, realm: 0, chosen: false, run: 0 };
  U = S;

  select.addEventListener("change", () => {
    S.realm = Number(select.value) || 0;
    S.chosen = true;
    activateUbahns();
  });

  make.addEventListener("click", () =>
    withBusy(make, async () => {
      const realm = S.realm;
      let u;
      try {
        u = await api.ubahnCreate(realm, short.value, long.value);
      } catch (e) {
        toast(errorMessage(e), "error", 8000);
        return;
      }
      await emitChanged([{ realm, u, v: HEAD_V, lane: "NL" }]);
      short.value = "";
      long.value = "";
      toast(t("ubahns.created", { u }), "ok", 5000);
      await activateUbahns();
    }),
  );

  S.drawRealms = (listed) => {
    select.replaceChildren();
    for (const r of listed) {
      const o = el("option", "", `R${r.realm} · ${r.name ?? ""}`);
      o.value = String(r.realm);
      o.title = blank(r.long) ? String(r.name ?? "") : r.long;
      select.appendChild(o);
    }
    select.value = String(S.realm);
  };

  S.drawFailure = (err) => note(body, 5, errorMessage(err), "err");
  S.drawNone = () => note(body, 5, t("realms.none"));

  S.drawUbahns = (realm, rows, readOnly) => {
    next.textContent = t("ubahns.next", { u: nextU(rows) });
    body.replaceChildren();
    if (rows.length === 0) note(body, 5, t("ubahns.none"));
    for (const row of rows) body.appendChild(ubahnRow(realm, row, readOnly));
  };

  function ubahnRow(realm, row, readOnly) {
    const tr = el("tr", "ubahn-row");
    tr.dataset.u = String(row.u);
    tr.appendChild(el("td")).appendChild(el("code", "", "U" + row.u));
    const short = text("ub-short", { max: 24, value: String(row.short ?? ""), placeholder: t("ubahns.unnamed") });
    const long = text("ub-long", { max: 200, value: String(row.long ?? "") });
    short.disabled = readOnly;
    long.disabled = readOnly;
    tr.appendChild(el("td")).appendChild(short);
    tr.appendChild(el("td")).appendChild(long);
    tr.appendChild(el("td", "ub-anchors", formatInt(Number(row.anchors) || 0)));
    const actions = tr.appendChild(el("td", "ub-actions"));
    if (!readOnly) {
      const save = actions.appendChild(button("ub-save", "names.save"));
      save.addEventListener("click", () =>
        withBusy(save, async () => {
          try {
            await api.ubahnNames(realm, row.u, short.value, long.value);
          } catch (e) {
            toast(errorMessage(e), "error", 8000);
            return;
          }
          await emitChanged([{ realm, u: row.u, v: HEAD_V, lane: "NL" }]);
          toast(t("names.saved"), "ok", 4000);
          await activateUbahns();
        }),
      );
    }
    const open = actions.appendChild(button("ub-open", "ubahns.open"));
    open.addEventListener("click", () => goToAddress({ realm, u: row.u, v: START_V }));
    if (!readOnly) {
      const clear = actions.appendChild(button("ub-clear", "del.clear", "danger"));
      clear.addEventListener("click", () =>
        withBusy(clear, async () => {
          if (await emptyUbahn(realm, row.u, short.value)) await activateUbahns();
        }),
      );
    }
    return tr;
  }
}

async function activateUbahns() {
  const S = U;
  if (S === null || !S.box.isConnected) return;
  const run = ++S.run;
  const current = () => run === S.run && U === S;
  const mode = viewMode(currentSession());
  let listed = [];
  let failure = null;
  try {
    listed = ubahnRealms(await api.realms(), mode);
  } catch (e) {
    failure = e;
  }
  if (!current()) return;
  S.realm = pickRealm(S.realm, S.chosen, settings.last, listed);
  S.drawRealms(listed);
  const row = listed.find((r) => r.realm === S.realm) ?? null;
  const readOnly = ubahnsReadOnly(mode, row);
  S.offline.hidden = !(mode === "offline" && row !== null && row.place !== "local");
  S.create.hidden = readOnly || S.realm === 0;
  if (failure !== null) {
    S.drawFailure(failure);
    return;
  }
  if (S.realm === 0) {
    S.drawNone();
    return;
  }
  const realm = S.realm;
  let rows;
  try {
    rows = list(await api.ubahns(realm));
  } catch (e) {
    if (current()) S.drawFailure(e);
    return;
  }
  if (current()) S.drawUbahns(realm, rows, readOnly);
}

export function ubahnsView() {
  return {
    id: "ubahns",
    label: "nav.ubahns",
    icon: "list",
    modes: [...MODES],
    mount: (box) => mountUbahns(box),
    activate: () => activateUbahns(),
    leave: () => {
      if (U !== null) U.chosen = false;
    },
    serverChanged: async (change) => {
      const S = U;
      if (S === null || !visible(S.box) || !change || !Array.isArray(change.cells)) return;
      if (change.cells.some((c) => c && c.realm === S.realm && c.v === HEAD_V)) await activateUbahns();
    },
  };
}
