// The server view: the server of the current session. A hosted server shows
// its address, reachability, data folder, journal position, TLS files and
// users, and can be renamed, opened to remote administration and stopped;
// a client or offline session shows the server's name and the connection.
// Every showing rebuilds the body; nothing refreshes it while it is shown.

import { closeSession, currentSession, displayName, setServerName } from "../app.js";
import { api } from "../core/api.js";
import { checkDisplayName } from "../core/connections.js";
import { confirmDialog, withBusy } from "../core/dialogs.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatInt } from "../core/format.js";
import { toast } from "../core/toast.js";
import { icon } from "../editor/icons.js";
import { hasText, translate as t } from "../texts/texts.js";
import { needsStatus, sessionCards, statusCards } from "./server_rules.js";

const MODES = ["single", "client", "offline", "server", "mirror"];
const FAILED_MS = 8000;
const SAVED_MS = 4000;
const COPIED_MS = 1200;

// The mounted view, or null.
let V = null;

function mount(box) {
  const doc = box.ownerDocument;
  const page = textElement(doc, "div", "page narrow-page server-page");
  page.appendChild(textElement(doc, "h1", "", t("server.title")));
  const body = page.appendChild(textElement(doc, "div", "server-body"));
  box.appendChild(page);
  V = { box, body, run: 0 };
}

// The builders of the body's pieces for one document.
function pieces(doc) {
  const el = (tag, className, text) => textElement(doc, tag, className, text);
  const card = (className = "") => el("section", "card" + (className ? " " + className : ""));

  function tlsNote() {
    const p = el("p", "dim small tls-note");
    p.append(icon("lock", 14, doc), doc.createTextNode(t("server.tls")));
    return p;
  }

  // A caption and a value; copyable ones get a button that puts the value on
  // the clipboard.
  function kv(captionKey, value, copyable = false) {
    const row = el("div", "kv");
    row.append(el("span", "", t(captionKey)), el("code", "", value));
    if (copyable) {
      const b = row.appendChild(el("button", "icon-btn copy"));
      b.type = "button";
      b.dataset.v = value;
      b.title = t("common.copy");
      b.setAttribute("aria-label", t("common.copy"));
      b.appendChild(icon("copy", 15, doc));
      b.addEventListener("click", async () => {
        try {
          await globalThis.navigator.clipboard.writeText(b.dataset.v);
          toast(t("common.copied"), "ok", COPIED_MS);
        } catch (e) {
          toast(errorMessage(e), "error");
        }
      });
    }
    return row;
  }

  function nameCard(c) {
    if (!c.editable) {
      const box = card();
      box.append(el("h2", "", t("server.name.title")), el("b", "sname", c.name));
      return box;
    }
    const box = card("sname-card" + (c.missing ? " sname-missing" : ""));
    box.appendChild(el("h2", "", t("server.name.title")));
    if (c.missing) box.appendChild(el("p", "sname-hint", t("server.name.none")));
    const input = el("input", "sname-in grow");
    input.type = "text";
    input.maxLength = 60;
    input.value = c.name;
    input.placeholder = t("start.setup.sname.ph");
    input.spellcheck = false;
    input.setAttribute("autocomplete", "off");
    const save = el("button", "btn accent sname-save", t("server.name.save"));
    save.type = "button";
    box.appendChild(el("div", "row")).append(input, save);
    box.appendChild(el("p", "dim small", t("server.name.text")));
    const go = () => withBusy(save, () => rename(input.value));
    save.addEventListener("click", go);
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !save.disabled) {
        e.preventDefault();
        go();
      }
    });
    return box;
  }

  function runningCard(c) {
    const box = card("server-running");
    const head = box.appendChild(el("div", "row"));
    const h2 = head.appendChild(el("h2"));
    h2.append(el("span", "dot mode-server"), doc.createTextNode(t("server.running")));
    const stop = el("button", "btn danger stop", t("server.stop"));
    stop.type = "button";
    head.append(el("span", "spacer"), stop);
    stop.addEventListener("click", () => withBusy(stop, stopServer));
    box.appendChild(kv("server.addr", c.addr));
    if (c.reach && c.reach.local) box.appendChild(el("p", "warn small local-only", t("server.localOnly")));
    else if (c.reach && c.reach.lan) box.appendChild(kv("server.lan", c.reach.lan, true));
    box.append(kv("server.dir", c.dir), kv("server.journal", formatInt(c.journal)), tlsNote());
    return box;
  }

  function remoteCard(c) {
    const box = card("server-remote");
    box.appendChild(el("h2", "", t("server.remote.title")));
    const label = box.appendChild(el("label", "check"));
    const check = el("input", "remote-admin");
    check.type = "checkbox";
    check.checked = c.on;
    label.append(check, el("span", "", t("server.remote.label")));
    box.appendChild(el("p", "dim small", t("server.remote.text")));
    check.addEventListener("change", () => remoteAdmin(check));
    return box;
  }

  function tlsCard(c) {
    const box = card("server-tls");
    box.append(el("h2", "", t("server.tls.title")), kv("server.ca", c.ca, true), kv("server.fp", c.fp, true));
    return box;
  }

  function usersCard(c) {
    const box = card("server-users");
    box.appendChild(el("h2", "", t("users.title.count", { n: c.users.length })));
    const list = box.appendChild(el("p", "dim small user-list"));
    c.users.forEach((u, i) => {
      if (i > 0) list.appendChild(doc.createTextNode(" · "));
      const role = hasText("users.role." + u.role) ? t("users.role." + u.role) : u.role;
      list.append(doc.createTextNode(u.name + " "), el("span", "tag role-" + u.role, role));
    });
    return box;
  }

  const builders = {
    name: nameCard,
    client: (c) => {
      const box = card("server-client");
      box.append(el("p", "", t("server.client", { target: c.target })), tlsNote());
      return box;
    },
    notHere: () => {
      const box = card("server-none");
      box.append(el("p", "dim", t("server.notHere")), tlsNote());
      return box;
    },
    error: (c) => {
      const box = card("server-error");
      box.appendChild(el("p", "err", errorMessage(c.error)));
      return box;
    },
    running: runningCard,
    remote: remoteCard,
    tls: tlsCard,
    users: usersCard,
  };
  return (c) => builders[c.card](c);
}

async function rename(typed) {
  const name = checkDisplayName(typed);
  if (name === null) {
    toast(t("start.setup.sname.missing"), "error", FAILED_MS);
    return;
  }
  let now;
  try {
    now = await api.serverRename(name);
  } catch (e) {
    toast(errorMessage(e), "error", FAILED_MS);
    return;
  }
  setServerName(now);
  toast(t("server.name.saved", { name: now }), "ok", SAVED_MS);
  await activate();
}

// Switching on asks first; a save that fails puts the box back.
async function remoteAdmin(check) {
  const on = check.checked;
  if (on) {
    const yes = await confirmDialog(t("server.remote.confirm"), {
      kind: "warning",
      ok: t("server.remote.on"),
      cancel: t("common.cancel"),
    });
    if (!yes) {
      check.checked = false;
      return;
    }
  }
  check.disabled = true;
  try {
    await api.serverRemoteAdminSet(on);
    toast(t("server.remote.saved", { state: t(on ? "common.on" : "common.off") }), "ok", SAVED_MS);
  } catch (e) {
    check.checked = !on;
    toast(errorMessage(e), "error", FAILED_MS);
  } finally {
    check.disabled = false;
  }
}

async function stopServer() {
  const yes = await confirmDialog(t("server.stop.confirm"), { kind: "warning", ok: t("server.stop"), cancel: t("common.cancel") });
  if (yes) await closeSession();
}

async function activate() {
  const S = V;
  if (S === null || !S.box.isConnected) return;
  const run = ++S.run;
  const session = currentSession();
  let cards;
  if (!needsStatus(session)) {
    cards = sessionCards(session, displayName(session));
  } else {
    let reply;
    try {
      reply = await api.serverStatus();
    } catch (e) {
      reply = { error: e };
    }
    cards = statusCards(reply);
  }
  // A later showing draws, or has drawn, its own body.
  if (run !== S.run || V !== S) return;
  const build = pieces(S.body.ownerDocument);
  S.body.replaceChildren(...cards.map(build));
}

export const serverView = {
  id: "server",
  label: "nav.server",
  icon: "server",
  modes: [...MODES],
  mount: (box) => mount(box),
  activate: () => activate(),
};
