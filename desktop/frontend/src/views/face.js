// Mr. Limiter's face: an SVG drawn from a mood word and a size, nothing
// else. The moods are the five day moods plus "felt" (pretended fury) and
// "love".

const SVG = "http://www.w3.org/2000/svg";

export const FACE_MOODS = Object.freeze(["calm", "some", "yellow", "red", "chronic", "felt", "love"]);

const HEAD = {
  calm: "#9fb3c8",
  some: "#d9b45a",
  yellow: "#e59a3a",
  red: "#e0533f",
  chronic: "#b8312a",
  felt: "#e0533f",
  love: "#e58aa6",
};

const STEAM = "M8 14q-3-4 0-8M56 14q3-4 0-8M32 6q-3-3 0-5";
const INK = "#2a1d18";
const DOTS = "dots";
const OPEN = { ellipse: true };
const TEETH = { teeth: true };

// brows, eyes ("dots", or a path for closed eyes, or hearts), mouth (a path
// or an open form).
const FEATURES = {
  calm: { brows: "M17 25h9M38 25h9", eyes: { closed: "M18 31h7M39 31h7" }, mouth: "M24 45h16" },
  some: { brows: "M17 24l9 1M38 25l9-1", eyes: DOTS, mouth: "M24 46q8-3 16 0" },
  yellow: { brows: "M17 22l9 4M38 26l9-4", eyes: DOTS, mouth: "M23 47q9-6 18 0" },
  red: { brows: "M16 20l11 6M37 26l11-6", eyes: DOTS, mouth: OPEN },
  chronic: { brows: "M16 19l11 7M37 26l11-7", eyes: DOTS, mouth: TEETH },
  felt: { brows: "M16 20l11 6M37 26l11-6", eyes: DOTS, mouth: OPEN },
  love: {
    brows: "M18 23q4-3 8 0M38 23q4-3 8 0",
    eyes: { hearts: "M21.5 34l-4-4a2.3 2.3 0 0 1 4-2.4 2.3 2.3 0 0 1 4 2.4z M42.5 34l-4-4a2.3 2.3 0 0 1 4-2.4 2.3 2.3 0 0 1 4 2.4z" },
    mouth: "M24 44q8 7 16 0",
  },
};

function node(doc, tag, attrs) {
  const e = doc.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
}

// An unknown mood draws the calm face.
export function drawFace(doc, mood, size = 44) {
  const m = Object.hasOwn(FEATURES, mood) ? mood : "calm";
  const px = Number.isFinite(Number(size)) && Number(size) > 0 ? Number(size) : 44;
  const svg = node(doc, "svg", { class: "face mood-" + m, width: px, height: px, viewBox: "0 0 64 64", "aria-hidden": "true" });
  if (m === "chronic" || m === "red" || m === "felt") {
    svg.appendChild(node(doc, "path", { class: "steam", d: STEAM, fill: "none", stroke: "#9aa3b5", "stroke-width": 2.2, "stroke-linecap": "round" }));
  }
  svg.appendChild(node(doc, "circle", { class: "head", cx: 32, cy: 34, r: 24, fill: HEAD[m] }));
  const f = FEATURES[m];
  const feat = node(doc, "g", {
    class: "feat",
    stroke: INK,
    "stroke-width": 2.6,
    "stroke-linecap": "round",
    "stroke-linejoin": "round",
    fill: "none",
  });
  feat.appendChild(node(doc, "path", { class: "brows", d: f.brows }));
  if (f.eyes === DOTS) {
    for (const cx of [21.5, 42.5]) feat.appendChild(node(doc, "circle", { class: "eye", cx, cy: 31, r: 2.6, fill: INK, stroke: "none" }));
  } else if (f.eyes.closed) {
    feat.appendChild(node(doc, "path", { class: "eyes-closed", d: f.eyes.closed }));
  } else {
    feat.appendChild(node(doc, "path", { class: "heart", d: f.eyes.hearts, fill: "#c2185b", stroke: "none" }));
  }
  if (f.mouth === OPEN) {
    feat.appendChild(node(doc, "ellipse", { class: "mouth-open", cx: 32, cy: 46, rx: 7, ry: 5, fill: "#5a1610" }));
  } else if (f.mouth === TEETH) {
    feat.appendChild(node(doc, "rect", { class: "mouth-open", x: 23, y: 42, width: 18, height: 8, rx: 2, fill: "#5a1610" }));
    feat.appendChild(node(doc, "path", { class: "teeth", d: "M26 42v8M29.5 42v8M33 42v8M36.5 42v8" }));
  } else {
    feat.appendChild(node(doc, "path", { class: "mouth", d: f.mouth }));
  }
  svg.appendChild(feat);
  return svg;
}
