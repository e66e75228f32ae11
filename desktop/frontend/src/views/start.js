// The home view of the main window while no session is open: a local
// folder, a server connection (online or offline), a server hosted by this
// program, or a backup opened read only. Every way in ends in the shell's
// setSession with the command's session information.
//
// The view keeps nothing but its DOM; the folders and connections it offers
// live in the settings. Failures are toasts, never inline text.

import { setSession } from "../app.js";
import { api } from "../core/api.js";
import { addRecentDir, checkDisplayName, removeConnection, saveConnection } from "../core/connections.js";
import { confirmDialog, openDialog, withBusy } from "../core/dialogs.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatBytes, formatDateTime } from "../core/format.js";
import { settings, updateSettings } from "../core/settings.js";
import { toast } from "../core/toast.js";
import { icon, logo } from "../editor/icons.js";
import { translate as t } from "../texts/texts.js";

const TABS = [
  ["single", "folder", "mode.single"],
  ["client", "cloud", "start.tab.client"],
  ["server", "server", "mode.server"],
  ["archive", "backup", "start.tab.archive"],
];

// How long a failure stands: input checks and lists are quick to redo,
// a failed connection or start has more to read.
const SHORT = 8000;
const LONG = 10000;

const blank = (text) => typeof text !== "string" || text.trim() === "";
const list = (value) => (Array.isArray(value) ? value : []);

// The tab shown first: the client tab only for someone who has connections
// and has never opened a local folder.
export function firstTab(s) {
  const dirs = list(s.recentDirs).filter((d) => !blank(d));
  return list(s.connections).length > 0 && dirs.length === 0 ? "client" : "single";
}

// The folder inputs' example path in the platform's own spelling.
export function folderPlaceholder(platform, text = t("start.dir.ph")) {
  const p = String(platform ?? "");
  const windows = /^win/i.test(p);
  const home = /mac/i.test(p) ? "/Users/…" : windows ? "C:/Users/…" : "/home/…";
  const path = text.split("{home}").join(home);
  return windows ? path.split("/").join("\\") : path;
}

export function connectionText(conn) {
  return `${conn.label} · ${conn.user} @ ${conn.server}`;
}

// The host-name field: comma-separated, blanks dropped.
export function hostNames(text) {
  return String(text ?? "")
    .split(",")
    .map((n) => n.trim())
    .filter((n) => n !== "");
}

export function archiveKind(kind) {
  return kind === "voll" ? t("bk.kind.full") : kind === "teil" ? t("bk.kind.part") : t("bk.kind.compact");
}

// A backup's row text: when, what kind, where in its chain (compactions
// stand alone), how big.
export function archiveRowText(item) {
  const parts = [formatDateTime(item.ts_ms), archiveKind(item.kind)];
  if (item.kind !== "kompakt") parts.push("K" + item.chain, String(item.no));
  parts.push(formatBytes(item.bytes));
  return parts.join(" · ");
}

function failed(err, ms) {
  toast(errorMessage(err), "error", ms);
}

// Runs a command's work under the button's busy state; a failure becomes a
// toast of `ms`.
async function busyTry(button, ms, work) {
  await withBusy(button, async () => {
    try {
      await work();
    } catch (e) {
      failed(e, ms);
    }
  });
}

function mount(element) {
  const doc = element.ownerDocument;
  const el = (tag, className, text) => textElement(doc, tag, className, text);

  function button(className, key, { accent = false, iconName = null, size = 15 } = {}) {
    const b = el("button", "btn" + (accent ? " accent" : "") + " " + className);
    b.type = "button";
    if (iconName) b.appendChild(icon(iconName, size, doc));
    b.appendChild(doc.createTextNode(t(key)));
    return b;
  }
  function linkButton(className, key) {
    const b = el("button", "link-btn " + className, t(key));
    b.type = "button";
    return b;
  }
  function input(className, { type = "text", value = "", placeholder = "", autocomplete = null } = {}) {
    const i = el("input", className);
    i.type = type;
    i.value = value;
    if (placeholder) i.placeholder = placeholder;
    if (autocomplete) i.setAttribute("autocomplete", autocomplete);
    i.spellcheck = false;
    return i;
  }
  function field(key, ...controls) {
    const f = el("label", "field");
    f.appendChild(el("span", "", t(key)));
    if (controls.length === 1) f.appendChild(controls[0]);
    else {
      const line = el("div", "field-line");
      line.append(...controls);
      f.appendChild(line);
    }
    return f;
  }
  function row(...children) {
    const r = el("div", "row");
    r.append(...children);
    return r;
  }
  function pair(...fields) {
    const r = el("div", "field-pair");
    r.append(...fields);
    return r;
  }
  function lockText(key) {
    const p = el("p", "dim");
    p.appendChild(icon("lock", 14, doc));
    p.appendChild(doc.createTextNode(" " + t(key)));
    return p;
  }
  function card(name) {
    const c = el("section", "card tab-" + name);
    return c;
  }
  // A folder chooser writes into its field; cancelling changes nothing.
  function browse(className, target) {
    const b = button(className, "start.browse");
    b.addEventListener("click", () =>
      withBusy(b, async () => {
        try {
          const chosen = await openDialog({ directory: true, multiple: false });
          if (typeof chosen === "string" && chosen !== "") target.value = chosen;
        } catch (e) {
          failed(e, SHORT);
        }
      }),
    );
    return b;
  }
  const folderPh = folderPlaceholder(globalThis.navigator?.platform);

  const root = el("div", "start");

  // ---- intro and tabs ----
  const intro = el("div", "start-intro");
  intro.appendChild(logo(doc));
  const introText = el("div", "start-intro-text");
  introText.append(el("h1", "", t("start.title")), el("p", "dim", t("start.subtitle")));
  intro.appendChild(introText);
  root.appendChild(intro);

  const tabs = el("div", "tabs");
  tabs.setAttribute("role", "tablist");
  for (const [name, iconName, key] of TABS) {
    const b = el("button", "tab");
    b.type = "button";
    b.dataset.tab = name;
    b.setAttribute("role", "tab");
    b.appendChild(icon(iconName, 16, doc));
    b.appendChild(el("span", "", t(key)));
    b.addEventListener("click", () => showTab(name));
    tabs.appendChild(b);
  }
  root.appendChild(tabs);

  function showTab(name) {
    for (const b of tabs.querySelectorAll("button")) {
      const on = b.dataset.tab === name;
      b.classList.toggle("on", on);
      b.setAttribute("aria-selected", on ? "true" : "false");
    }
    for (const c of root.querySelectorAll(".card")) c.hidden = !c.classList.contains("tab-" + name);
  }

  // ---- single ----
  const single = card("single");
  const dir = input("dir", { value: list(settings.recentDirs).find((d) => !blank(d)) ?? "", placeholder: folderPh });
  const openBtn = button("open", "start.open", { accent: true });
  const createBtn = button("create", "start.create");
  const recent = el("div", "recent");
  single.append(
    el("h2", "", t("start.single.title")),
    el("p", "dim", t("start.single.text")),
    field("start.dir", dir, browse("browse", dir)),
    row(openBtn, createBtn),
    recent,
  );

  async function openLocal(b, create) {
    const folder = dir.value.trim();
    await busyTry(b, SHORT, async () => {
      const info = await api.localOpen(folder, create);
      addRecentDir(blank(info?.local_dir) ? folder : info.local_dir);
      drawRecent();
      await setSession(info);
    });
  }
  openBtn.addEventListener("click", () => openLocal(openBtn, false));
  createBtn.addEventListener("click", () => openLocal(createBtn, true));

  function drawRecent() {
    const dirs = list(settings.recentDirs).filter((d) => !blank(d));
    recent.replaceChildren();
    recent.hidden = dirs.length === 0;
    if (dirs.length === 0) return;
    const head = el("div", "recent-head");
    head.append(el("span", "dim", t("start.recent")), linkButton("recent-clear", "start.recent.clear"));
    recent.appendChild(head);
    for (const d of dirs) {
      const r = el("div", "recent-row");
      const go = el("button", "link-btn recent-dir");
      go.type = "button";
      go.dataset.dir = d;
      go.append(icon("folder", 14, doc), el("span", "", d));
      const del = el("button", "icon-btn recent-del");
      del.type = "button";
      del.dataset.dir = d;
      del.title = t("start.recent.remove");
      del.setAttribute("aria-label", t("start.recent.remove"));
      del.appendChild(icon("close", 12, doc));
      r.append(go, del);
      recent.appendChild(r);
    }
  }
  recent.addEventListener("click", (e) => {
    const b = e.target.closest("button");
    if (!b || !recent.contains(b)) return;
    if (b.classList.contains("recent-dir")) {
      dir.value = b.dataset.dir;
    } else if (b.classList.contains("recent-del")) {
      const gone = b.dataset.dir;
      updateSettings({ recentDirs: list(settings.recentDirs).filter((d) => d !== gone) });
      if (dir.value.trim() === gone) dir.value = "";
      drawRecent();
    } else if (b.classList.contains("recent-clear")) {
      updateSettings({ recentDirs: [] });
      dir.value = "";
      drawRecent();
    }
  });
  drawRecent();

  // ---- client ----
  const client = card("client");
  const sel = el("select", "conn-sel");
  const label = input("label", { placeholder: t("start.conn.label.ph") });
  const srv = input("srv", { placeholder: t("start.server.ph") });
  const user = input("user", { autocomplete: "username" });
  const pw = input("pw", { type: "password", autocomplete: "current-password", placeholder: t("start.password.token") });
  const connectBtn = button("connect", "start.connect", { accent: true });
  const offlineBtn = button("offline", "start.offline", { iconName: "folder" });
  const forget = linkButton("forget", "start.conn.forget");
  const connDir = el("p", "conn-dir small dim");
  client.append(
    el("h2", "", t("start.client.title")),
    lockText("start.client.text"),
    field("start.conn", sel),
    pair(field("start.conn.label", label), field("start.server", srv)),
    pair(field("start.user", user), field("start.password", pw)),
    row(connectBtn, offlineBtn, el("span", "grow"), forget),
    connDir,
    el("p", "small dim", t("start.trust.hint")),
    el("p", "small dim", t("start.offline.text")),
  );

  // The options stand for the connections as listed when the select was
  // filled; an option's value is its index here.
  let shown = [];
  function fillSelect() {
    shown = list(settings.connections).filter((c) => c && typeof c === "object");
    sel.replaceChildren();
    const none = el("option", "", t("start.conn.new"));
    none.value = "-1";
    sel.appendChild(none);
    shown.forEach((c, i) => {
      const o = el("option", "", connectionText(c));
      o.value = String(i);
      sel.appendChild(o);
    });
  }
  const selected = () => shown[Number(sel.value)] ?? null;
  function fillForm() {
    const c = selected();
    label.value = c ? c.label ?? "" : "";
    srv.value = c ? c.server ?? "" : "";
    user.value = c ? c.user ?? "" : "";
    forget.hidden = !c;
    connDir.hidden = !c;
    connDir.replaceChildren();
    if (c) connDir.append(doc.createTextNode(t("start.conn.dir") + " "), el("code", "", c.dir ?? ""));
  }
  fillSelect();
  sel.value = shown.length > 0 ? "0" : "-1";
  fillForm();
  sel.addEventListener("change", () => {
    fillForm();
    (selected() ? pw : label).focus();
  });

  // The folder trusted for the server's CA: one found by the probe, or one
  // made after the user confirmed the fingerprint; null when declined.
  async function trustedFolder(server, name) {
    const base = settings.clientBase ?? "";
    const probe = await api.clientProbe(server, base);
    if (!blank(probe.dir)) return { dir: probe.dir, fingerprint: probe.fingerprint };
    const fp = probe.fingerprint;
    const before = list(settings.connections).find((c) => c && c.server === server && !blank(c.fingerprint) && c.fingerprint !== fp);
    const question = before
      ? confirmDialog(t("start.trust.changed", { server, old: before.fingerprint, fp }), {
          kind: "warning",
          ok: t("start.trust.ok"),
          cancel: t("common.cancel"),
        })
      : confirmDialog(t("start.trust.new", { server, fp }), { kind: "info", ok: t("start.trust.ok"), cancel: t("common.cancel") });
    if (!(await question)) return null;
    return { dir: await api.clientTrust(server, base, name, fp), fingerprint: fp };
  }

  async function connect() {
    const server = srv.value.trim();
    const name = label.value.trim() || server;
    const who = user.value.trim();
    if (server === "" || who === "") {
      toast(t("start.conn.missing"), "error");
      return;
    }
    await busyTry(connectBtn, LONG, async () => {
      const trusted = await trustedFolder(server, name);
      if (!trusted) return;
      const info = await api.clientConnect(server, who, pw.value, trusted.dir);
      pw.value = "";
      const old = list(settings.connections).find((c) => c && c.dir === trusted.dir && c.user === who);
      saveConnection({
        label: name,
        server,
        user: who,
        dir: trusted.dir,
        fingerprint: trusted.fingerprint,
        serverName: old ? old.serverName : undefined,
      });
      await setSession(info);
    });
  }
  connectBtn.addEventListener("click", connect);
  pw.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.isComposing || connectBtn.disabled) return;
    e.preventDefault();
    connect();
  });

  offlineBtn.addEventListener("click", async () => {
    const c = selected();
    if (!c) {
      toast(t("start.offline.needConn"), "error", SHORT);
      return;
    }
    await busyTry(offlineBtn, LONG, async () => {
      const info = await api.clientOffline(c.server, c.user, c.dir);
      saveConnection(c);
      await setSession(info);
    });
  });

  forget.addEventListener("click", async () => {
    const c = selected();
    if (!c) return;
    const yes = await confirmDialog(t("start.conn.forget.confirm", { label: c.label, dir: c.dir }), {
      kind: "warning",
      ok: t("start.conn.forget"),
      cancel: t("common.cancel"),
    });
    if (!yes) return;
    removeConnection(c);
    fillSelect();
    sel.value = "-1";
    fillForm();
  });

  // ---- server ----
  const hosted = card("server");
  const sdir = input("sdir", { value: settings.serverDir ?? "", placeholder: folderPh });
  const listenIn = input("listen", { value: settings.serverListen ?? "", placeholder: "0.0.0.0:49494" });
  const startBtn = button("start-srv", "start.start", { accent: true });
  const sname = input("sname", { placeholder: t("start.setup.sname.ph") });
  sname.maxLength = 60;
  sname.required = true;
  const names = input("names", { placeholder: t("start.setup.names.ph") });
  const admin = input("admin", { autocomplete: "username" });
  const apw = input("apw", { type: "password", autocomplete: "new-password" });
  const apw2 = input("apw2", { type: "password", autocomplete: "new-password" });
  const setupBtn = button("setup-do", "start.setup.do");
  const fp = el("p", "fp dim");
  const setup = el("details", "setup");
  setup.append(
    el("summary", "", t("start.setup.title")),
    field("start.setup.sname", sname),
    field("start.setup.names", names),
    pair(field("start.setup.admin", admin), field("start.password", apw)),
    field("start.setup.password2", apw2),
    row(setupBtn, fp),
  );
  hosted.append(
    el("h2", "", t("start.host.title")),
    el("p", "dim", t("start.host.text")),
    field("start.dir", sdir, browse("browse-s", sdir)),
    field("start.listen", listenIn),
    row(startBtn),
    setup,
    el("p", "small dim", t("start.cli")),
  );

  startBtn.addEventListener("click", () =>
    busyTry(startBtn, LONG, async () => {
      const folder = sdir.value.trim();
      const listen = listenIn.value.trim();
      const info = await api.serverStart(folder, listen);
      updateSettings({ serverDir: folder, serverListen: listen });
      await setSession(info);
    }),
  );

  setupBtn.addEventListener("click", async () => {
    const password = apw.value;
    const name = checkDisplayName(sname.value);
    if (name === null) {
      sname.focus();
      toast(t("start.setup.sname.missing"), "error", SHORT);
      return;
    }
    if (password !== apw2.value) {
      toast(t("start.password.mismatch"), "error");
      return;
    }
    const folder = sdir.value.trim();
    await busyTry(setupBtn, LONG, async () => {
      const print = await api.serverInit(folder, admin.value.trim(), password, hostNames(names.value), name);
      // The password has done its work; it does not stay in the page.
      apw.value = "";
      apw2.value = "";
      fp.textContent = t("start.setup.done", { fp: print });
      updateSettings({ serverDir: folder });
      toast(t("start.setup.done", { fp: String(print).slice(0, 23) + " …" }), "ok", SHORT);
    });
  });

  // ---- archive ----
  const archive = card("archive");
  const adir = input("adir", { placeholder: folderPh });
  const listBtn = button("arch-list", "start.archive.list", { accent: true });
  const items = el("div", "arch-items");
  archive.append(
    el("h2", "", t("start.archive.title")),
    lockText("start.archive.text"),
    field("start.archive.dir", adir, browse("browse-a", adir)),
    row(listBtn),
    items,
  );

  listBtn.addEventListener("click", () =>
    withBusy(listBtn, async () => {
      let found;
      try {
        found = await api.archiveList(adir.value.trim());
      } catch (e) {
        items.replaceChildren();
        failed(e, SHORT);
        return;
      }
      drawArchives(found);
    }),
  );

  function drawArchives(found) {
    items.replaceChildren();
    const all = list(found?.items);
    if (all.length === 0) {
      items.appendChild(el("p", "small dim", t("start.archive.none")));
      return;
    }
    const pick = el("p", "small dim");
    pick.append(doc.createTextNode(t("start.archive.pick") + " "), el("code", "", found.root ?? ""));
    const rows = el("div", "arch-list-rows");
    all.forEach((item, i) => {
      const r = el("label", "check arch-row");
      const radio = el("input");
      radio.type = "radio";
      radio.name = "arch";
      radio.value = item.folder;
      radio.dataset.ts = String(item.ts_ms);
      radio.checked = i === 0;
      r.append(radio, el("span", "", archiveRowText(item)));
      rows.appendChild(r);
    });
    const openArch = button("arch-open", "start.archive.open", { accent: true, iconName: "eye" });
    openArch.addEventListener("click", () =>
      busyTry(openArch, LONG, async () => {
        const chosen = rows.querySelector('input[name="arch"]:checked');
        if (!chosen) return;
        const when = formatDateTime(Number(chosen.dataset.ts));
        const info = await api.archiveOpen(adir.value.trim(), chosen.value, when);
        await setSession(info);
      }),
    );
    items.append(pick, rows, openArch);
  }

  root.append(single, client, hosted, archive);
  element.appendChild(root);
  showTab(firstTab(settings));
}

export const startView = Object.freeze({ id: "start", label: "mode.none", icon: "workspace", modes: [], mount });
