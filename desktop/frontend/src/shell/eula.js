// The end-user agreement: whether this user accepted its current version,
// the gate the main window shows until then, and the two text windows
// (the agreement and the third-party notices).

import { commands } from "../core/api.js";
import { renderMarkdown } from "../editor/render.js";
import { formatDateTime } from "../core/format.js";
import { settings, updateSettings } from "../core/settings.js";
import { currentLocale, translate } from "../texts/texts.js";
import { textElement as el } from "../core/dom.js";

// {version, text}, fetched once per window.
let agreement = null;

export function eulaInfo() {
  if (agreement === null) {
    agreement = commands.eulaText().catch((e) => {
      agreement = null;
      throw e;
    });
  }
  return agreement;
}

function accepted(info) {
  const a = settings.eulaAccepted;
  return a !== null && typeof a === "object" && info !== null && typeof info === "object" && a.version === info.version;
}

// True when the stored acceptance is for the agreement's current version;
// a new version asks again. Rejects when the agreement cannot be read.
export async function eulaAccepted() {
  return accepted(await eulaInfo());
}

export async function eulaAcceptedText() {
  const info = await eulaInfo();
  if (!accepted(info)) return "";
  return translate("eula.acceptedAt", { version: info.version, when: formatDateTime(settings.eulaAccepted.at) });
}

// The agreement is written in German; other languages get a note.
function germanNote(doc) {
  return currentLocale().startsWith("de") ? null : el(doc, "p", "eula-note warn", translate("eula.onlyGerman"));
}

// The text box keeps the text's own lines; it is set as text, never markup.
function textBox(doc, text) {
  return el(doc, "div", "eula-text doc-text", typeof text === "string" ? text : "");
}

// The windows show the long texts formatted; markup in them stays text.
function renderedBox(doc, className, text) {
  const box = el(doc, "div", className + " doc-text markdown-body");
  renderMarkdown(box, typeof text === "string" ? text : "", settings.theme === "dark");
  return box;
}

// Replaces the root's content with the gate; resolves once the user accepted
// (the root is cleared then). Declining quits the program.
export async function eulaGate(root, { quit = () => commands.appQuit() } = {}) {
  const info = await eulaInfo();
  const doc = root.ownerDocument;
  const gate = el(doc, "div", "eula-gate");
  gate.appendChild(el(doc, "h1", "", translate("eula.title")));
  gate.appendChild(el(doc, "p", "eula-intro", translate("eula.intro", { version: info.version })));
  const note = germanNote(doc);
  if (note) gate.appendChild(note);
  gate.appendChild(textBox(doc, info.text));

  const check = el(doc, "label", "check eula-check");
  const box = el(doc, "input", "");
  box.type = "checkbox";
  check.appendChild(box);
  check.appendChild(el(doc, "span", "", translate("eula.check")));
  gate.appendChild(check);

  const actions = el(doc, "div", "row eula-actions");
  const decline = el(doc, "button", "btn eula-decline", translate("eula.decline"));
  decline.type = "button";
  const accept = el(doc, "button", "btn accent eula-accept", translate("eula.accept"));
  accept.type = "button";
  accept.disabled = true;
  actions.appendChild(decline);
  actions.appendChild(accept);
  gate.appendChild(actions);
  root.replaceChildren(gate);

  box.addEventListener("change", () => {
    accept.disabled = !box.checked;
  });
  decline.addEventListener("click", async () => {
    try {
      await quit();
    } catch {
      // the program ends anyway or stays: nothing to tell the user
    }
  });
  return new Promise((resolve) => {
    accept.addEventListener("click", () => {
      if (!box.checked) return;
      updateSettings({ eulaAccepted: { version: info.version, at: Date.now() } });
      root.replaceChildren();
      resolve();
    });
  });
}

export async function startEulaWindow(root) {
  const info = await eulaInfo();
  const doc = root.ownerDocument;
  const win = el(doc, "div", "eula-window page");
  const note = germanNote(doc);
  if (note) win.appendChild(note);
  const when = await eulaAcceptedText();
  if (when) win.appendChild(el(doc, "p", "eula-accepted small dim", when));
  win.appendChild(renderedBox(doc, "eula-text", info.text));
  root.replaceChildren(win);
}

export async function startThirdPartyWindow(root) {
  const text = await commands.thirdPartyText();
  const doc = root.ownerDocument;
  const win = el(doc, "div", "third-party-window page");
  win.appendChild(el(doc, "p", "third-party-intro", translate("thirdParty.intro")));
  win.appendChild(renderedBox(doc, "third-party-text", text));
  root.replaceChildren(win);
}
