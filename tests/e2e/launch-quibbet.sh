#!/bin/sh
# Started by WebKitWebDriver in place of the program: notes the process id
# for the test, then becomes the program. With QUIBBET_E2E_AS (setpriv's
# options, such as "--reuid=N --regid=N --clear-groups"), the program runs
# as that user; the process id stays the same.
[ -n "$QUIBBET_E2E_PIDFILE" ] && echo $$ > "$QUIBBET_E2E_PIDFILE"
if [ -n "$QUIBBET_E2E_AS" ]; then
    # shellcheck disable=SC2086 # the options are meant to split
    exec setpriv $QUIBBET_E2E_AS -- "$QUIBBET_E2E_BINARY" "$@"
fi
exec "$QUIBBET_E2E_BINARY" "$@"
