// The command bridge of the front-end tests: the dispatcher over the
// headless port, driven by lines of JSON on standard input. Each request
// line is an object {"id": any JSON, "cmd": name, "args": object}; each gets
// one reply line {"id": the request's id, "ok": true, "value": ...} or
// {"id", "ok": false, "error": the error object} or {"id", "ok": false,
// "text": the shell's text}. Events are lines of their own, {"event": name,
// "payload": ...} with "to": label when sent to one window. Every line is
// compact JSON with its members in ascending key order. Calls come from the
// window "main".
//
// Replies of the export commands arrive from the pool, possibly after later
// replies; lines are never interleaved. A blank line gets no reply; a line
// that is no request object gets a text reply with id null. The bridge ends
// at the end of its input (after the exports have answered) or after
// app_quit.
#pragma once

#include <cstdio>

namespace orvalin::desktop {

// Reads request lines from `in`, writing replies and events to `out`
// (flushed per line). 0, or 101 when the start failed.
int run_bridge(std::FILE* in, std::FILE* out);

}  // namespace orvalin::desktop
