// The page's door to the program: commands by name as promises, and the
// events the program sends to this window.

const EVENT = "orvalin:event";

function channel() {
  const h = globalThis.webkit && globalThis.webkit.messageHandlers && globalThis.webkit.messageHandlers.invoke;
  if (h) return h;
  // The browser page tests' back end (desktop/frontend/test/harness.mjs):
  // only where the program's handler is absent, so its pages never use it.
  const test = globalThis.orvalinTestInvoke;
  if (typeof test === "function") return { postMessage: (text) => test(text) };
  throw new Error("no command channel: the page is not inside the Orvalin program");
}

// Resolves with the command's value; rejects with its error object, or with
// the program's plain text (unknown command, bad argument).
export async function invoke(cmd, args = {}) {
  const text = await channel().postMessage(JSON.stringify({ cmd, args }));
  const reply = JSON.parse(text);
  if (reply.ok) return reply.value;
  throw reply.error !== undefined ? reply.error : reply.text;
}

// Calls `fn` with the payload of every event of that name; the returned
// function stops listening.
export function listen(event, fn) {
  const l = (e) => {
    if (e.detail && e.detail.event === event) fn(e.detail.payload);
  };
  globalThis.addEventListener(EVENT, l);
  return () => globalThis.removeEventListener(EVENT, l);
}

// ---- events between windows ----
//
// Besides the program's events and those pages send each other, the shell
// sends a window's page:
//   "orvalin:close-requested" (null): the window's close button, the menu's
//     Close Window or a page's close() asks this window to close; sent only
//     while onCloseRequested listeners are registered, and the window then
//     stays until the page destroys it.
//   "orvalin:focus-changed" (true or false): this window gained or lost the
//     focus.
//   "orvalin:drag-drop": files from another program dragged onto this
//     window (onDragDrop, below).

// To every window, this one included.
export function emit(event, payload = null) {
  return invoke("shell:emit", { event, payload });
}

// To the window with that label only (lost when there is none).
export function emitTo(label, event, payload = null) {
  return invoke("shell:emit", { event, payload, to: label });
}

// ---- windows ----

// A window of the program by its label; the calls reject with the shell's
// text when the window has gone.
export class AppWindow {
  constructor(label) {
    this.label = label;
  }
  #call(name, args = {}) {
    return invoke("shell:window_" + name, { ...args, label: this.label });
  }
  // {label, title, width, height, focused, visible, fullscreen, keepAbove,
  // maximized, minimized, theme} as the window system reports them.
  state() { return this.#call("state"); }
  setFocus() { return this.#call("focus"); }
  // A close request, as the window's close button.
  close() { return this.#call("close"); }
  destroy() { return this.#call("destroy"); }
  setAlwaysOnTop(on) { return this.#call("set_keep_above", { on }); }
  setFullscreen(on) { return this.#call("set_fullscreen", { on }); }
  setSize(width, height) { return this.#call("set_size", { width, height }); }
  setTitle(title) { return this.#call("set_title", { title }); }
  // "dark" or "light"; the window system may apply it to every window.
  setTheme(theme) { return this.#call("set_theme", { theme }); }
}

// Opens a window on `url` ("index.html" with a fragment) with the options
// {title, width, height, minWidth, minHeight, theme}. A window of that label
// that is open already is focused instead; `created` tells which happened.
export async function createWindow(label, { url, ...options }) {
  const created = await invoke("shell:window_create", { ...options, label, url });
  const w = new AppWindow(label);
  w.created = created;
  return w;
}

let own = null;

// This page's window.
export async function currentWindow() {
  if (own === null) own = invoke("shell:window_current").then((label) => new AppWindow(label));
  return own;
}

let ownLabel = null;

// This window's label; null when the program cannot say (asked again next
// time).
export async function windowLabel() {
  if (ownLabel === null) {
    try {
      ownLabel = await invoke("shell:window_current");
    } catch {
      return null;
    }
  }
  return ownLabel;
}

// The label windowLabel() found, or null before it has.
export function knownWindowLabel() {
  return ownLabel;
}

// The window with that label, or null.
export async function windowByLabel(label) {
  return (await invoke("shell:window_find", { label })) ? new AppWindow(label) : null;
}

export async function allWindows() {
  return (await invoke("shell:window_list")).map((label) => new AppWindow(label));
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Asks each window of `labels` to close and resolves when all are gone: a
// window that holds its close (a pane asking to save) is waited for.
export async function closeWindowsAndWait(labels) {
  for (const label of labels) {
    try {
      const w = await windowByLabel(label);
      if (w) await w.close();
    } catch {
      // gone meanwhile
    }
  }
  for (const label of labels) {
    for (;;) {
      let w = null;
      try {
        w = await windowByLabel(label);
      } catch {
        w = null;
      }
      if (!w) break;
      await pause(100);
    }
  }
}

const closeListeners = new Set();

// Calls `fn` when this window is asked to close; while any such listener
// is registered the window stays until the page destroys it. The returned
// function stops listening.
export async function onCloseRequested(fn) {
  const stop = listen("orvalin:close-requested", fn);
  closeListeners.add(stop);
  if (closeListeners.size === 1) await invoke("shell:window_hold_close", { hold: true });
  return async () => {
    stop();
    if (closeListeners.delete(stop) && closeListeners.size === 0) {
      await invoke("shell:window_hold_close", { hold: false });
    }
  };
}

// Calls `fn` with true or false when this window gains or loses the focus.
export function onFocusChanged(fn) {
  return listen("orvalin:focus-changed", fn);
}

// Files dragged onto this window from other programs. `fn` gets one object
// per step of such a drag:
//   {type: "enter", paths, position}  files came over the window
//   {type: "over", position}          they moved over it
//   {type: "leave"}                   they left without being dropped
//   {type: "drop", paths, position}   they were dropped here
// `paths` are absolute paths of files on this computer (other addresses in
// the drag are left out; a drag naming none sends nothing); `position` is
// {x, y} in pixels from the page's top left corner. The page sees no DOM
// drag events for these drags and never navigates to a dropped file.
// The returned function stops listening.
export function onDragDrop(fn) {
  return listen("orvalin:drag-drop", fn);
}

// ---- dialogs and the clipboard ----
//
// Native dialogs, modal to this window; each promise settles when its
// dialog closes. Malformed options reject with the program's text.

// A file chooser. Options: `title`, `defaultPath` (an absolute folder or
// file), `directory` (choose folders), `multiple`, `filters` (a list of
// {name, extensions: ["md"]}, extensions without the dot, any letter case).
// Resolves with the chosen path, with the list of paths when `multiple`, or
// with null when cancelled.
export function open(options = {}) {
  return invoke("shell:dialog_open", options);
}

// A save chooser; it asks before replacing a file. Options: `title`,
// `defaultPath` (an absolute path, a folder, or a bare file name),
// `filters`. Resolves with the chosen path or null when cancelled.
export function save(options = {}) {
  return invoke("shell:dialog_save", options);
}

// A message box. Options: `title`, `kind` ("info", the default, "warning",
// "error"), `buttons`: a preset "Ok" (the default), "OkCancel", "YesNo",
// "YesNoCancel", or labels {ok}, {ok, cancel} or {yes, no, cancel}.
// Resolves with the role of the pressed button: "ok", "cancel", "yes" or
// "no". Return presses yes or ok; a box closed without a button (Escape)
// answers "cancel" where it has that button, else "no", else "ok".
export function message(text, options = {}) {
  return invoke("shell:dialog_message", { ...options, text });
}

// A question with yes and no: true for yes.
export async function ask(text, options = {}) {
  return (await message(text, { buttons: "YesNo", ...options })) === "yes";
}

// A question with ok and cancel: true for ok.
export async function confirm(text, options = {}) {
  return (await message(text, { buttons: "OkCancel", ...options })) === "ok";
}

// The clipboard's text, or null when it holds none. Writing is the page's
// own: navigator.clipboard.writeText.
export function readClipboardText() {
  return invoke("shell:clipboard_read_text");
}

