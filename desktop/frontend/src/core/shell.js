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
