// orvalin_cmd_bridge: the command core behind standard input and output, for
// the front end's tests. Never installed.
#include <cstdio>

#include "desktop/app/bridge.h"

int main() { return orvalin::desktop::run_bridge(stdin, stdout); }
