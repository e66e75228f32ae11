// Line icons on a 24 × 24 box, stroked in the current colour, and the logo.
// Built as elements, so an icon never passes through markup.

const SVG = "http://www.w3.org/2000/svg";

// Shared parts: a page with a folded corner, a realm's layers and a u-line's
// train (both kept to the upper left), and the marks for added, changed and
// deleted drawn at the lower right.
const DOC = "M14 3H6a1 1 0 0 0-1 1v16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8zM14 3v5h5";
const REALM = "M10 3l8 4.5-8 4.5-8-4.5zM2 12l8 4.5 3-1.7";
const UBAHN = "M5 3h7a3 3 0 0 1 3 3v6a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V6a3 3 0 0 1 3-3zM2 8.5h13M5 14l-1.5 3M12 14l1.5 3";
const ADDED = "M19 14v6M16 17h6";
const CHANGED = "M15 18c1-1.5 2.5-1.5 3.5 0s2.5 1.5 3.5 0";
const DELETED = "M16 15l5 5M21 15l-5 5";

// Path data by icon name.
const PATHS = Object.freeze({
  workspace: "M3 5h18v14H3zM12 5v14",
  sidebar: "M3 5h18v14H3zM9 5v14",
  realms: "M12 3l9 5-9 5-9-5zM3 13l9 5 9-5",
  list: "M8 6h13M8 12h13M8 18h13M3.5 6h.01M3.5 12h.01M3.5 18h.01",
  outline: "M4 5h16M8 10h12M8 15h12M4 20h16",
  journal: "M6 3h11a2 2 0 0 1 2 2v16H6a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2zM8 8h7M8 12h7",
  users: "M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM2 21a7 7 0 0 1 14 0M16 3.5a4 4 0 0 1 0 7.5M22 21a7 7 0 0 0-4-6.3",
  user: "M12 12a4.5 4.5 0 1 0 0-9 4.5 4.5 0 0 0 0 9zM4 21a8 8 0 0 1 16 0",
  settings: "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1",
  server: "M4 4h16v6H4zM4 14h16v6H4zM8 7h.01M8 17h.01",
  sun: "M12 17a5 5 0 1 0 0-10 5 5 0 0 0 0 10zM12 1v2M12 21v2M1 12h2M21 12h2M4.2 4.2l1.4 1.4M18.4 18.4l1.4 1.4M4.2 19.8l1.4-1.4M18.4 5.6l1.4-1.4",
  moon: "M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z",
  logout: "M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4M16 17l5-5-5-5M21 12H9",
  check: "M20 6L9 17l-5-5",
  bell: "M18 8a6 6 0 1 0-12 0c0 7-3 9-3 9h18s-3-2-3-9M13.7 21a2 2 0 0 1-3.4 0",
  cloud: "M18 10h-1.3A8 8 0 1 0 9 20h9a5 5 0 0 0 0-10z",
  load: "M12 3v12M7 10l5 5 5-5M4 21h16",
  export: "M12 15V3M7 8l5-5 5 5M4 21h16",
  health: "M3 12h4l3-8 4 16 3-8h4",
  backup: "M21 12a9 9 0 1 1-3-6.7M21 3v6h-6",
  help: "M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20zM9.1 9a3 3 0 0 1 5.8 1c0 2-3 3-3 3M12 17h.01",
  close: "M18 6L6 18M6 6l12 12",
  cols: "M3 5h18v14H3zM9 5v14M15 5v14",
  rows: "M3 4h18v16H3zM3 9.3h18M3 14.7h18",
  edit: "M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4",
  eye: "M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12zM12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z",
  write: "M12 20h9M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z",
  writeOff: "M12 20h9M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4zM3 3l18 18",
  maximize: "M15 3h6v6M9 21H3v-6M21 3l-7 7M3 21l7-7",
  minimize: "M4 14h6v6M20 10h-6V4M14 10l7-7M3 21l7-7",
  detach: "M14 3h7v7M21 3l-9 9M19 14v5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2h5",
  attach: "M21 3l-9 9M12 6v6h6M19 14v5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2h5",
  send: "M22 2L11 13M22 2l-7 20-4-9-9-4z",
  trash: "M3 6h18M8 6V4h8v2M19 6l-1 14H6L5 6M10 11v6M14 11v6",
  left: "M15 18l-6-6 6-6",
  right: "M9 18l6-6-6-6",
  down: "M6 9l6 6 6-6",
  up: "M18 15l-6-6-6 6",
  plus: "M12 5v14M5 12h14",
  copy: "M9 9h11v11H9zM5 15H4V4h11v1",
  folder: "M3 6a2 2 0 0 1 2-2h4l2 3h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z",
  snap: "M4 7h3l2-3h6l2 3h3a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V8a1 1 0 0 1 1-1zM12 17a4 4 0 1 0 0-8 4 4 0 0 0 0 8z",
  test: "M9 3h6M10 3v6L4.5 19a1.5 1.5 0 0 0 1.3 2h12.4a1.5 1.5 0 0 0 1.3-2L14 9V3M7 15h10",
  refresh: "M21 12a9 9 0 0 1-15.5 6.3M3 12a9 9 0 0 1 15.5-6.3M21 3v5h-5M3 21v-5h5",
  search: "M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zM21 21l-5-5",
  print: "M6 9V3h12v6M6 18H4a1 1 0 0 1-1-1v-6a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2v6a1 1 0 0 1-1 1h-2M6 14h12v7H6z",
  clip: "M21 11.5l-8.6 8.6a5 5 0 0 1-7.1-7.1l8.6-8.6a3.3 3.3 0 0 1 4.7 4.7l-8.6 8.6a1.7 1.7 0 0 1-2.4-2.4l7.9-7.9",
  pin: "M9 3h6M10 3v6l-3 4h10l-3-4V3M12 13v8",
  key: "M8 20a5 5 0 1 0 0-10 5 5 0 0 0 0 10zM11.5 11.5L20 3M17 6l3 3M14.5 8.5l2 2",
  lock: "M5 11h14v10H5zM8 11V7a4 4 0 0 1 8 0v4",
  docNew: DOC + "M12 11v6M9 14h6",
  docChanged: DOC + "M8.5 15c1-1.5 2.5-1.5 3.5 0s2.5 1.5 3.5 0",
  docDeleted: DOC + "M9.5 12.5l5 5M14.5 12.5l-5 5",
  realmNew: REALM + ADDED,
  realmChanged: REALM + CHANGED,
  realmDeleted: REALM + DELETED,
  ubahnNew: UBAHN + ADDED,
  ubahnChanged: UBAHN + CHANGED,
  ubahnDeleted: UBAHN + DELETED,
  diff: "M3 4h8v16H3zM13 4h8v16h-8zM5 9h4M7 7v4M15 9h4M5 15h4M15 15h4",
  format: "M3 21l12-12M13 7l2 2M17 3v4M15 5h4M20 9v2M19 10h2M9 3v2M8 4h2",
  bold: "M7 4h6a4 4 0 0 1 0 8H7zM7 12h7a4 4 0 0 1 0 8H7z",
  italic: "M10 4h8M6 20h8M14 4l-4 16",
  strike: "M4 12h16M16.5 7.5C16 5.7 14.2 4.5 12 4.5c-2.5 0-4.5 1.3-4.5 3.3 0 1.7 1.3 2.6 4.5 3.2M7.5 16.5c.5 1.8 2.3 3 4.5 3 2.6 0 4.5-1.4 4.5-3.3 0-.7-.2-1.2-.6-1.7",
  codeInline: "M8 7l-5 5 5 5M16 7l5 5-5 5",
  quote: "M4 5v14M8 7h12M8 12h12M8 17h8",
  rule: "M3 12h18M7 6h10M7 18h10",
  listOl: "M10 6h11M10 12h11M10 18h11M4 4h1v4M3.5 8h2.5M3.5 14.5a1.3 1.3 0 0 1 2.5.5c0 1-2.5 1.5-2.5 3H6",
  listTask: "M10 6h11M10 12h11M10 18h11M3 4h4v4H3zM3 11l1.5 1.5 3-3M3 16h4v4H3z",
  link: "M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7",
  dblink: "M3 6c0-1.7 2.7-3 6-3s6 1.3 6 3-2.7 3-6 3-6-1.3-6-3zM3 6v10c0 1.7 2.7 3 6 3M15 6v5M3 11c0 1.7 2.7 3 6 3M17 20h-1a2.5 2.5 0 0 1 0-5h1M20 15h1a2.5 2.5 0 0 1 0 5h-1M17 17.5h3",
  image: "M3 5h18v14H3zM3 16l5-5 4 4 3-3 6 6M15.5 10a1.5 1.5 0 1 0 0-3 1.5 1.5 0 0 0 0 3z",
  codeBlock: "M3 4h18v16H3zM9 9l-3 3 3 3M15 9l3 3-3 3",
  table: "M3 4h18v16H3zM3 9h18M3 14.5h18M9 4v16M15 4v16",
  sigma: "M18 5V4H6l6 8-6 8h12v-1",
  sigmaBlock: "M3 3h18v18H3zM15.5 8V7h-7l4 5-4 5h7v-1",
  diagram: "M3 3h6v5H3zM15 3h6v5h-6zM9 16h6v5H9zM6 8v4h12V8M12 12v4",
  rowAbove: "M3 13h18v8H3zM3 17h18M12 3v6M9 6h6",
  rowBelow: "M3 3h18v8H3zM3 7h18M12 15v6M9 18h6",
  rowDel: "M3 3h18v8H3zM3 7h18M9.5 14.5l5 5M14.5 14.5l-5 5",
  colLeft: "M13 3h8v18h-8zM17 3v18M6 9v6M3 12h6",
  colRight: "M3 3h8v18H3zM7 3v18M18 9v6M15 12h6",
  colDel: "M3 3h8v18H3zM7 3v18M14.5 9.5l5 5M19.5 9.5l-5 5",
  alignLeft: "M3 6h18M3 10h12M3 14h18M3 18h12",
  alignCenter: "M3 6h18M6 10h12M3 14h18M6 18h12",
  alignRight: "M3 6h18M9 10h12M3 14h18M9 18h12",
  tableFormat: "M4 4v16M12 4v16M20 4v16M6.5 8h3M14.5 8h3M6.5 12h3M14.5 12h3M6.5 16h3M14.5 16h3",
});

// An inline `svg` element of class "icon"; an unknown name draws nothing.
export function icon(name, size = 18, doc = globalThis.document) {
  const svg = doc.createElementNS(SVG, "svg");
  svg.setAttribute("class", "icon");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  if (Object.hasOwn(PATHS, name)) {
    const path = doc.createElementNS(SVG, "path");
    path.setAttribute("d", PATHS[name]);
    path.setAttribute("fill", "none");
    path.setAttribute("stroke", "currentColor");
    path.setAttribute("stroke-width", "1.8");
    path.setAttribute("stroke-linecap", "round");
    path.setAttribute("stroke-linejoin", "round");
    svg.appendChild(path);
  }
  return svg;
}

// The product's mark: a rounded square in the accent colour with a white wave.
export function logo(doc = globalThis.document) {
  const svg = doc.createElementNS(SVG, "svg");
  svg.setAttribute("class", "logo");
  svg.setAttribute("width", "28");
  svg.setAttribute("height", "28");
  svg.setAttribute("viewBox", "0 0 28 28");
  svg.setAttribute("aria-hidden", "true");
  const box = doc.createElementNS(SVG, "rect");
  box.setAttribute("width", "28");
  box.setAttribute("height", "28");
  box.setAttribute("rx", "7");
  box.setAttribute("style", "fill: var(--accent)");
  const wave = doc.createElementNS(SVG, "path");
  wave.setAttribute("d", "M5 15c3-5 6-5 9 0s6 5 9 0");
  wave.setAttribute("fill", "none");
  wave.setAttribute("stroke", "#fff");
  wave.setAttribute("stroke-width", "2.4");
  wave.setAttribute("stroke-linecap", "round");
  svg.appendChild(box);
  svg.appendChild(wave);
  return svg;
}
