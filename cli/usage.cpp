#include "cli/usage.h"

namespace orvalin::cli {

// Printed byte for byte; scripts and the documentation quote it.
const std::string_view USAGE = R"USAGE(Orvalin – mathematically addressed collaboration on Orvdb

Setup:
  orvalin_headless eula                    show the end user license agreement (EULA)
  orvalin_headless licenses                show the third-party (open source) licenses
  orvalin_headless server init DIR --admin NAME --title "SERVER NAME" --accept-eula [--name HOST[,HOST…]]
                                  create server database, admin and TLS certificates
                                  --title: display name of the server (required, 1–60 characters;
                                  asked for in a terminal if missing)
                                  (--name is optional: clients check the CA, not the host name)
  orvalin_headless server rename DIR "SERVER NAME"   rename the server (server stopped; display name only)
  orvalin_headless server run DIR [--listen ADDRESS]   start the server (default 0.0.0.0:49494, no GUI)
  orvalin_headless server user-add DIR NAME [--role admin|user] [--kind human|ai|automation]
                                  create a user directly (server stopped)
  orvalin_headless server remote-admin DIR on|off   admins may manage the server over the network
                                  (default off; server stopped)
  orvalin_headless server fingerprint DIR  show the fingerprint of the server CA
  orvalin_headless local init DIR --accept-eula   create a single-user database
  orvalin_headless mirror init DIR         create an empty mirror for a server

Working (choose a TARGET):
  orvalin_headless --local DIR COMMAND …                     single-user or mirror, no network
  orvalin_headless --server HOST:PORT --ca CA.crt --user NAME COMMAND …   over the network (TLS)
  (environment: ORVALIN_SERVER, ORVALIN_CA, ORVALIN_USER, ORVALIN_PASSWORD)

Commands:
  status | realms | realm-create ID NAME
  put R U V NL|NR [TEXT | --file FILE | -]   (without TEXT: from standard input)
  get R U V NL|NR | list R U [NL|NR] | delete R U V NL|NR
  journal [--since N] [--limit N]
  users | user-add NAME [--role admin|user] [--kind human|ai|automation] | password   (server only)
  server-rename "SERVER NAME"                                (server only, admins)
  sync --mirror DIR                                          (server only: update a mirror)

Benchmark (T16-D04):
  orvalin_headless bench snapshot --dir DIR [--runs 200] [--seed 42] [--out DIR] [--durable] [--keep]
                                  import all .md from DIR, export snapshots in random order,
                                  check integrity, print measurements (with --out as a report)

Ladestation (split Markdown into anchors; writes nothing):
  orvalin_headless ladestation test FILE.md [--h 1,3] [--custom TEXT]… [--show N]
                                  --h: heading levels that start an anchor
                                  --custom: line starts with TEXT (whole word), can be repeated
                                  --show: show the first N anchors with their beginning (default 10)

Headless (JSON lines on stdin/stdout, for AI, automation and load tests):
  orvalin_headless profile init DIR --mode mirror|remote|single [--server HOST:PORT [--ca CA.crt]] --user NAME [--instance ID]
                                  without --ca: confirm on the first login with trust = fingerprint
  orvalin_headless headless client --profile DIR    one request per line, e.g. {"op":"login","password":"…"}
  orvalin_headless headless server DIR              control a local server: server_init, server_start, server_stop, …
  All operations: {"op":"catalog"} – description in docs/SCHNITTSTELLE.md
  "id" is only echoed: token_revoke takes "token_id", attach_delete and attach_download "attachment_id"
)USAGE";

}  // namespace orvalin::cli
