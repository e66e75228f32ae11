// The users view: the server's headless switch and the realm quota of AI and
// automation accounts, the accounts with their headless permission, session
// limit and realm visibility, the grants panel of a restricted account, and
// the form that adds accounts. In a client session the same commands run on
// the server, which refuses them to anyone but an administrator with remote
// administration on; its refusals arrive as the commands' errors.
//
// Long lists draw a screenful at once and the rest in slices after the
// first paint, so the view shows as soon as the replies are in.

import { api } from "../core/api.js";
import { withBusy } from "../core/dialogs.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { toast } from "../core/toast.js";
import { icon } from "../editor/icons.js";
import { hasText, translate as t } from "../texts/texts.js";
import {
  accessClass,
  applyLine,
  columnBoxes,
  grantChanges,
  grantLines,
  hasSeesAll,
  isAutomated,
  kindHint,
  passesFilter,
  wholeNumber,
} from "./users_rules.js";

const COLUMNS = 6;
// More lines than this get the filter field.
const FILTER_OVER = 8;
// Rows drawn before the first paint at most (fewer when fewer fit in the
// window), of about these heights; and at most and at least per slice
// after it.
const FIRST_ROWS = 40;
const USER_ROW_PX = 36;
const LINE_PX = 22;
// The panel's title, text, filter and column heads, at least.
const PANEL_HEAD_PX = 120;
const SLICE_ROWS = 250;
const SLICE_LEAST = 20;
const CHUNK_ROWS = 50;

const SAVED_MS = 4000;
const FAILED_MS = 8000;

const list = (value) => (Array.isArray(value) ? value : []);
const onOff = (on) => t(on ? "common.on" : "common.off");
// A word of the server's as its text, or as it is when there is none.
const wordText = (prefix, word) => (hasText(prefix + word) ? t(prefix + word) : String(word ?? ""));

// The message a failed grants save leaves: how far it came, then the error.
function saveFailureText(saved, total, error, tr = t) {
  const message = errorMessage(error);
  return saved > 0 ? tr("users.grants.partial", { n: saved, total }) + " " + message : message;
}

// Runs `draw(i)` for each index from `from` below `count`, in slices while
// the page is idle after it has painted; stops once `alive()` is false.
function drawLater(from, count, alive, draw) {
  if (from >= count) return;
  const idle =
    typeof requestIdleCallback === "function"
      ? (fn) => requestIdleCallback(fn, { timeout: 200 })
      : (fn) => setTimeout(() => fn(null), 0);
  let next = from;
  const slice = (deadline) => {
    if (!alive()) return;
    const end = Math.min(count, next + SLICE_ROWS);
    // A short idle period takes fewer rows, but never none.
    const least = Math.min(end, next + SLICE_LEAST);
    while (next < end && (next < least || deadline === null || deadline.timeRemaining() > 1)) draw(next++);
    if (next < count) idle(slice);
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => idle(slice));
  else idle(slice);
}

// Where `node` starts in the window, read before the rows change it, so
// that the page lays out once, with the new rows; null when unknown.
function windowTop(node) {
  return typeof node.getBoundingClientRect === "function" ? node.getBoundingClientRect().top : null;
}

// How many rows of about `rowPx` fill the window from `top` down: the rows
// drawn before the first paint.
function screenRows(doc, top, rowPx) {
  const height = doc.defaultView?.innerHeight ?? 0;
  if (!(height > 0) || top === null) return FIRST_ROWS;
  return Math.max(1, Math.min(FIRST_ROWS, Math.ceil((height - Math.max(0, top)) / rowPx) + 1));
}

// The mounted view, or null.
let V = null;

function mount(box) {
  const doc = box.ownerDocument;
  const el = (tag, className, text) => textElement(doc, tag, className, text);
  const checkbox = (className) => {
    const c = el("input", className);
    c.type = "checkbox";
    return c;
  };
  const numberInput = (className) => {
    const i = el("input", className);
    i.type = "number";
    i.min = "0";
    i.step = "1";
    return i;
  };
  const field = (key, control, narrow = false) => {
    const f = el("label", "field" + (narrow ? " narrow" : ""));
    f.append(el("span", "field-label", t(key)), control);
    return f;
  };
  const smallButton = (className, key) => {
    const b = el("button", "btn small" + (className ? " " + className : ""), t(key));
    b.type = "button";
    return b;
  };
  const option = (value, key) => {
    const o = el("option", "", t(key));
    o.value = value;
    return o;
  };

  const page = el("div", "page users-page");
  page.append(el("h1", "", t("users.title")), el("p", "dim", t("users.text")));

  // ---- the server's switches ----
  const switches = page.appendChild(el("section", "card users-switches"));
  const hlGlobal = checkbox("hl-global");
  const globalLabel = el("label", "check");
  globalLabel.append(hlGlobal, el("b", "", t("users.headless.global")));
  const aiRealms = numberInput("ai-realms");
  switches.append(
    globalLabel,
    el("p", "small dim", t("users.headless.global.text")),
    field("users.aiRealms", aiRealms, true),
    el("p", "small dim", t("users.aiRealms.text")),
  );

  // ---- the accounts ----
  const accounts = page.appendChild(el("section", "card users-list"));
  const table = accounts.appendChild(el("table", "data-table users-table"));
  const head = table.appendChild(el("thead")).appendChild(el("tr"));
  const heads = [
    ["common.id", null, "col-id"],
    ["users.name", null, "col-name"],
    ["users.role", null, "col-role"],
    ["users.headless", "users.headless.title", "col-headless"],
    ["users.sessions", "users.sessions.title", "col-sessions"],
    ["users.grants", null, "col-grants"],
  ];
  for (const [key, title, className] of heads) {
    const th = head.appendChild(el("th", className, t(key)));
    if (title) th.title = t(title);
  }
  const body = table.appendChild(el("tbody"));

  // ---- adding an account ----
  const add = page.appendChild(el("section", "card users-add"));
  const uname = el("input", "uname");
  uname.type = "text";
  uname.spellcheck = false;
  uname.setAttribute("autocomplete", "off");
  const upw = el("input", "upw");
  upw.type = "password";
  upw.setAttribute("autocomplete", "new-password");
  const urole = el("select", "urole");
  urole.append(option("user", "users.role.user"), option("admin", "users.role.admin"));
  const ukind = el("select", "ukind");
  ukind.append(option("human", "users.kind.human"), option("ai", "users.kind.ai"), option("automation", "users.kind.automation"));
  const addBtn = el("button", "btn accent do");
  addBtn.type = "button";
  addBtn.append(icon("plus", 15, doc), doc.createTextNode(t("users.add")));
  const hint = el("div", "ukind-hint");
  hint.hidden = true;
  const warn = el("p", "small warn ukind-warn");
  warn.hidden = true;
  hint.append(el("p", "small", t("users.kind.hint")), warn);
  add.appendChild(el("h2", "", t("users.add")));
  add
    .appendChild(el("div", "row users-add-fields"))
    .append(field("users.name", uname), field("start.password", upw), field("users.role", urole), field("users.kind", ukind), addBtn);
  add.append(hint, el("p", "small dim", t("users.kind.fixed")));

  box.appendChild(page);

  // The server's headless switch as last read: true, false or null (unknown).
  const S = { box, body, hlGlobal, aiRealms, run: 0, headless: null };
  V = S;
  // The state of each open grants panel, by its table row.
  const panels = new WeakMap();

  S.drawHint = () => {
    const h = kindHint(ukind.value, S.headless);
    hint.hidden = !h.hint;
    warn.hidden = !h.warn;
    warn.textContent = h.warn
      ? t("users.kind.hint.global", { state: h.state === "unknown" ? t("users.kind.hint.unknown") : onOff(h.state === "on") })
      : "";
  };

  // ---- the table ----

  // The rows go into bodies of CHUNK_ROWS each after the first: the page
  // skips the layout and painting of a body out of sight, which saves more
  // than skipping rows one by one.
  function clearBody() {
    while (table.lastElementChild !== body) table.lastElementChild.remove();
    body.replaceChildren();
  }
  function appendRow(i, tr) {
    if (i > 0 && i % CHUNK_ROWS === 0) table.appendChild(el("tbody"));
    table.lastElementChild.appendChild(tr);
  }

  function note(text, className) {
    const r = el("tr", "table-note");
    const c = r.appendChild(el("td", className, text));
    c.colSpan = COLUMNS;
    clearBody();
    body.appendChild(r);
  }
  S.drawFailure = (e) => note(errorMessage(e), "err");

  function userRow(row) {
    const name = String(row.name ?? "");
    const tr = el("tr", "user-row");
    tr.dataset.name = name;
    tr.appendChild(el("td")).appendChild(el("code", "", String(row.id ?? "")));
    tr.appendChild(el("td", "user-name", name));
    const role = tr.appendChild(el("td", "user-role"));
    role.appendChild(el("span", "tag role-" + String(row.role ?? ""), wordText("users.role.", row.role)));
    if (row.kind !== "human") {
      role.appendChild(doc.createTextNode(" "));
      role.appendChild(el("span", "tag", wordText("users.kind.", row.kind)));
    }
    const hl = checkbox("hl-user");
    hl.dataset.name = name;
    hl.checked = row.headless === true;
    const hlLabel = tr.appendChild(el("td")).appendChild(el("label", "check"));
    hlLabel.title = t("users.headless.title");
    hlLabel.appendChild(hl);
    const max = numberInput("us-max");
    max.dataset.name = name;
    max.value = String(Number(row.max_sessions) || 0);
    max.title = t("users.sessions.title");
    tr.appendChild(el("td")).appendChild(max);
    const last = tr.appendChild(el("td", "user-grants"));
    if (hasSeesAll(row)) {
      const all = checkbox("us-all");
      all.dataset.name = name;
      all.checked = row.restricted !== true;
      const label = last.appendChild(el("label", "check us-all-label"));
      label.title = t("users.seesAll.title");
      label.append(all, el("span", "", t("users.seesAll")));
      last.appendChild(doc.createTextNode(" "));
    }
    const access = accessClass(row);
    if (access === "grants") {
      last.appendChild(smallButton("us-grants-btn", "users.grants")).dataset.name = name;
    } else {
      const off = last.appendChild(smallButton("", "users.grants"));
      off.disabled = true;
      off.title = t(access === "admin" ? "users.grants.admin" : "users.grants.human");
    }
    return tr;
  }

  S.drawUsers = (rows) => {
    const top = windowTop(body);
    clearBody();
    const first = Math.min(rows.length, screenRows(doc, top, USER_ROW_PX));
    for (let i = 0; i < first; i++) appendRow(i, userRow(rows[i]));
    const run = S.run;
    drawLater(first, rows.length, () => S.run === run && V === S, (i) => appendRow(i, userRow(rows[i])));
  };

  // ---- the grants panel ----

  const isPanel = (node) => node !== null && node.classList.contains("us-grants-row");

  function openPanel(tr, name) {
    for (const other of [...table.querySelectorAll(".us-grants-row")]) other.remove();
    const row = el("tr", "us-grants-row");
    const cell = row.appendChild(el("td"));
    cell.colSpan = COLUMNS;
    const block = cell.appendChild(el("div", "us-grants"));
    block.appendChild(el("p", "small dim", t("users.grants.loading")));
    tr.after(row);
    Promise.all([api.realms(), api.userGrants(name)]).then(
      ([realms, grants]) => {
        if (row.isConnected) drawPanel(row, block, tr, name, list(grants), grantLines(realms, grants));
      },
      (e) => {
        if (row.isConnected) block.replaceChildren(el("p", "small warn", errorMessage(e)));
      },
    );
  }

  function drawPanel(row, block, userTr, name, before, lines) {
    const P = { userTr, name, before, lines, filter: "", rows: [], allRead: null, allWrite: null };
    panels.set(row, P);
    const top = windowTop(row);
    block.replaceChildren(el("h3", "", t("users.grants.title", { name })), el("p", "small dim", t("users.grants.text")));
    if (lines.length > FILTER_OVER) {
      const filter = block.appendChild(el("input", "g-filter"));
      filter.type = "search";
      filter.placeholder = t("users.grants.filter");
      filter.spellcheck = false;
      filter.setAttribute("autocomplete", "off");
    }
    if (lines.length > 0) {
      const grid = block.appendChild(el("table", "us-grants-table"));
      const thead = grid.appendChild(el("thead"));
      const titles = thead.appendChild(el("tr"));
      for (const key of ["users.grants.realm", "users.grants.read", "users.grants.write"]) titles.appendChild(el("th", "", t(key)));
      const all = thead.appendChild(el("tr", "g-all-row"));
      all.appendChild(el("td", "small dim", t("users.grants.all")));
      for (const [which, key] of [
        ["read", "users.grants.allRead"],
        ["write", "users.grants.allWrite"],
      ]) {
        const box = checkbox("g-all-" + which);
        const label = all.appendChild(el("td")).appendChild(el("label", "check"));
        label.title = t(key);
        label.appendChild(box);
        if (which === "read") P.allRead = box;
        else P.allWrite = box;
      }
      const tbody = grid.appendChild(el("tbody"));
      const drawLine = (i) => {
        const tr = lineRow(lines[i], i);
        tr.hidden = !passesFilter(tr.firstChild.textContent, P.filter);
        P.rows.push(tr);
        tbody.appendChild(tr);
      };
      const first = Math.min(lines.length, screenRows(doc, top === null ? null : top + PANEL_HEAD_PX, LINE_PX));
      for (let i = 0; i < first; i++) drawLine(i);
      drawLater(first, lines.length, () => row.isConnected, drawLine);
      markColumns(P);
    } else {
      block.appendChild(el("p", "dim", t("users.grants.none")));
    }
    const actions = block.appendChild(el("div", "row g-actions"));
    const save = actions.appendChild(smallButton("accent g-save", "users.grants.save"));
    save.disabled = lines.length === 0;
    actions.appendChild(smallButton("g-close", "users.grants.close"));
  }

  function lineRow(line, i) {
    const tr = el("tr");
    tr.dataset.i = String(i);
    const realm = tr.appendChild(el("td", "g-realm"));
    if (line.known) {
      realm.textContent = t("common.realmRef", { r: line.realm, name: line.name });
    } else {
      realm.textContent = "R" + line.realm + " ";
      realm.appendChild(el("span", "small dim", t("users.grants.unlisted")));
    }
    for (const which of ["read", "write"]) {
      const c = checkbox("g-" + which);
      c.checked = line[which];
      tr.appendChild(el("td")).appendChild(c);
    }
    return tr;
  }

  // Row checkboxes follow their lines; rows still to be drawn take theirs
  // when they are.
  function markRow(tr, line) {
    tr.querySelector(".g-read").checked = line.read;
    tr.querySelector(".g-write").checked = line.write;
  }

  function markColumns(P) {
    const on = columnBoxes(P.lines);
    P.allRead.checked = on.read;
    P.allWrite.checked = on.write;
  }

  const panelOf = (target) => {
    const row = target.closest(".us-grants-row");
    return row ? [row, panels.get(row) ?? null] : [null, null];
  };

  async function saveGrants(row, P) {
    const changes = grantChanges(P.lines, P.before);
    if (changes.length === 0) {
      toast(t("users.grants.unchanged"), "info", SAVED_MS);
      return;
    }
    let saved = 0;
    for (const c of changes) {
      try {
        await api.grantSet(P.name, c.realm, c.read, c.write);
      } catch (e) {
        toast(saveFailureText(saved, changes.length, e), "error", 10000);
        row.remove();
        // What the server holds now, whatever part of the save it took.
        if (P.userTr.isConnected) openPanel(P.userTr, P.name);
        return;
      }
      saved++;
    }
    toast(t("users.grants.saved", { name: P.name, n: saved }), "ok", 5000);
    row.remove();
  }

  // ---- settings of the server and of an account ----

  // A checkbox's change sent by `send`; on failure the box goes back.
  async function sendBox(c, send, done) {
    const on = c.checked;
    try {
      await send(on);
    } catch (e) {
      c.checked = !on;
      toast(errorMessage(e), "error", FAILED_MS);
      return;
    }
    await done(on);
  }

  // A number field's value as a whole number ≥ 0, written back into it.
  function fieldNumber(input) {
    const n = wholeNumber(input.value);
    input.value = String(n);
    return n;
  }

  async function sendNumber(send, saved) {
    try {
      await send();
    } catch (e) {
      toast(errorMessage(e), "error", FAILED_MS);
      return;
    }
    toast(saved, "ok", SAVED_MS);
  }

  async function addAccount() {
    const name = uname.value.trim();
    const kind = ukind.value;
    try {
      await api.userAdd(name, upw.value, urole.value, kind);
    } catch (e) {
      toast(errorMessage(e), "error", FAILED_MS);
      return;
    }
    upw.value = "";
    if (isAutomated(kind)) toast(t("users.added.scoped", { name }), "ok", 8000);
    else toast(t("users.added", { name }), "ok", SAVED_MS);
    await activate();
  }

  // ---- the view's handlers ----

  box.addEventListener("click", (e) => {
    const b = typeof e.target.closest === "function" ? e.target.closest("button") : null;
    if (!b || b.disabled || !box.contains(b)) return;
    if (b === addBtn) {
      withBusy(addBtn, addAccount);
    } else if (b.classList.contains("us-grants-btn")) {
      const tr = b.closest("tr");
      if (isPanel(tr.nextElementSibling)) tr.nextElementSibling.remove();
      else openPanel(tr, b.dataset.name);
    } else if (b.classList.contains("g-close")) {
      panelOf(b)[0]?.remove();
    } else if (b.classList.contains("g-save")) {
      const [row, P] = panelOf(b);
      if (P) withBusy(b, () => saveGrants(row, P));
    }
  });

  box.addEventListener("change", (e) => {
    const c = e.target;
    const name = c.dataset?.name;
    const cls = c.classList;
    if (c === ukind) {
      S.drawHint();
    } else if (c === hlGlobal) {
      sendBox(hlGlobal, (on) => api.serverHeadlessSet(on), (on) => {
        S.headless = on;
        S.drawHint();
        toast(t("users.headless.server", { state: onOff(on) }), "ok", SAVED_MS);
      });
    } else if (c === aiRealms) {
      const n = fieldNumber(aiRealms);
      sendNumber(() => api.aiRealmLimitSet(n), t("users.aiRealms.saved", { n }));
    } else if (cls.contains("us-max")) {
      const n = fieldNumber(c);
      sendNumber(
        () => api.userSetMaxSessions(name, n),
        n > 0 ? t("users.sessions.saved", { name, n }) : t("users.sessions.savedFree", { name }),
      );
    } else if (cls.contains("hl-user")) {
      sendBox(c, (on) => api.userSetHeadless(name, on), (on) => {
        toast(t("users.headless.saved", { name, state: onOff(on) }), "ok", SAVED_MS);
      });
    } else if (cls.contains("us-all")) {
      sendBox(c, (all) => api.userSetRestricted(name, !all), async (all) => {
        toast(t(all ? "users.seesAll.on" : "users.seesAll.off", { name }), "ok", 6000);
        await activate();
      });
    } else if (cls.contains("g-read") || cls.contains("g-write")) {
      const [, P] = panelOf(c);
      const tr = c.closest("tr");
      const line = P?.lines[Number(tr.dataset.i)];
      if (!line) return;
      applyLine(line, cls.contains("g-write") ? "write" : "read", c.checked);
      markRow(tr, line);
      markColumns(P);
    } else if (cls.contains("g-all-read") || cls.contains("g-all-write")) {
      const [, P] = panelOf(c);
      if (!P) return;
      const which = cls.contains("g-all-write") ? "write" : "read";
      for (const line of P.lines) applyLine(line, which, c.checked);
      for (let i = 0; i < P.rows.length; i++) markRow(P.rows[i], P.lines[i]);
      markColumns(P);
    }
  });

  box.addEventListener("input", (e) => {
    const f = e.target;
    if (!f.classList?.contains("g-filter")) return;
    const [, P] = panelOf(f);
    if (!P) return;
    P.filter = f.value;
    for (const tr of P.rows) tr.hidden = !passesFilter(tr.firstChild.textContent, P.filter);
  });
}

async function activate() {
  const S = V;
  if (S === null || !S.box.isConnected) return;
  const run = ++S.run;
  const current = () => run === S.run && V === S;
  // All three go out at once; each lands where it belongs.
  const switchRead = api.serverHeadless();
  const quotaRead = api.aiRealmLimitGet();
  const usersRead = api.users();
  usersRead.catch(() => {});

  try {
    const on = await switchRead;
    if (!current()) return;
    S.hlGlobal.checked = on === true;
    S.hlGlobal.disabled = false;
    S.headless = on === true;
  } catch {
    if (!current()) return;
    S.hlGlobal.disabled = true;
    S.headless = null;
  }
  S.drawHint();

  quotaRead.then(
    (n) => {
      if (!current()) return;
      S.aiRealms.value = String(Number(n) || 0);
      S.aiRealms.disabled = false;
    },
    () => {
      if (current()) S.aiRealms.disabled = true;
    },
  );

  let rows;
  try {
    rows = list(await usersRead);
  } catch (e) {
    if (current()) S.drawFailure(e);
    return;
  }
  if (current()) S.drawUsers(rows);
}

export const usersView = {
  id: "users",
  label: "nav.users",
  icon: "users",
  modes: ["client", "server"],
  mount: (box) => mount(box),
  activate: () => activate(),
};
