// The last successful pandoc probe ({path, version, formats, engines}). The
// settings view's pandoc card replaces it on every successful probe and the
// export view reads it; it lives as long as the window.
let last = null;

export function pandocProbeResult() {
  return last;
}

export function setPandocProbeResult(result) {
  last = result ?? null;
}
