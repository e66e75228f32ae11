// The main window's views in sidebar order, and the start view shown without
// a session. Each view's own module replaces its entry's `mount` as it is
// built; until then a view shows its title and nothing else.

const ALL = ["single", "client", "offline", "server", "mirror"];

export const VIEW_TABLE = Object.freeze([
  { id: "workspace", label: "nav.workspace", icon: "workspace", modes: ALL },
  { id: "ladestation", label: "nav.ladestation", icon: "load", modes: ALL },
  { id: "realms", label: "nav.realms", icon: "realms", modes: ALL },
  { id: "ubahns", label: "nav.ubahns", icon: "list", modes: ALL },
  { id: "outline", label: "nav.outline", icon: "outline", modes: ALL },
  { id: "export", label: "nav.export", icon: "export", modes: ALL },
  { id: "abos", label: "nav.abos", icon: "bell", modes: ["client", "offline"] },
  { id: "journal", label: "nav.journal", icon: "journal", modes: ALL },
  { id: "users", label: "nav.users", icon: "users", modes: ["client", "server"] },
  { id: "health", label: "nav.health", icon: "health", modes: ["single", "client", "offline", "server"] },
  { id: "backup", label: "nav.backup", icon: "backup", modes: ["single", "client", "server"], admin: true },
  { id: "settings", label: "nav.settings", icon: "settings", modes: ALL },
  { id: "server", label: "nav.server", icon: "server", modes: ALL },
]);

export const START_VIEW = Object.freeze({ id: "start", label: "mode.none", icon: "workspace", modes: [], title: "start.title" });

// A view that shows its title as a heading.
export function titledView(entry, t) {
  return {
    ...entry,
    modes: [...entry.modes],
    mount(box) {
      const page = box.ownerDocument.createElement("div");
      page.className = "page";
      const h = box.ownerDocument.createElement("h1");
      h.textContent = t(entry.title ?? entry.label);
      page.appendChild(h);
      box.appendChild(page);
    },
  };
}
