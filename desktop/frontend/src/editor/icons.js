// Line icons on a 24 × 24 box, stroked in the current colour, and the logo.
// Built as elements, so an icon never passes through markup.

const SVG = "http://www.w3.org/2000/svg";

// Path data by icon name; the editor's own icons join this table with it.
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
