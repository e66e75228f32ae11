// The page's door to the program: commands by name as promises, and the
// events the program sends to this window.

const EVENT = "orvalin:event";

function channel() {
  const h = globalThis.webkit && globalThis.webkit.messageHandlers && globalThis.webkit.messageHandlers.invoke;
  if (!h) throw new Error("no command channel: the page is not inside the Orvalin program");
  return h;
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
