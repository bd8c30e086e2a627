#!/bin/sh
# Started by WebKitWebDriver in place of the program: notes the process id
# for the test, then becomes the program.
[ -n "$QUIBBET_E2E_PIDFILE" ] && echo $$ > "$QUIBBET_E2E_PIDFILE"
exec "$QUIBBET_E2E_BINARY" "$@"
