// The `fototour` module: the screenshot tour, loaded only in tour mode. The
// window start looks for `installStepAgent(config)` in secondary windows and
// `runTour(config)` in the main window; the tour itself brings them.
//
// The tour's measurement run and the benchmarks time the workspace's moves
// with its timing hook: the same module instance as the window's.
export { setTimingHook } from "./editor/workspace.js";
