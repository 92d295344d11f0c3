#!/bin/sh
# ForceCommand of the monitor tests: answers each exact command text with its fixture.
#   monitor-dispatch.sh CASES LOG
# CASES holds pairs NAME.cmd (the expected command bytes) and NAME.out (printed) or NAME.sh (run with sh).
# Every command text is kept byte for byte in a new file LOG/cmd.*; one that matches no case is answered
# "UNEXPECTED COMMAND". A session without a command (the terminal) gets an interactive shell.
cases=$1 log=$2
if [ -z "${SSH_ORIGINAL_COMMAND+set}" ]; then exec /bin/sh -i; fi
seen=$(mktemp "$log/cmd.XXXXXXXX")
printf '%s' "$SSH_ORIGINAL_COMMAND" >"$seen"
for f in "$cases"/*.cmd; do
  if cmp -s "$seen" "$f"; then
    base=${f%.cmd}
    if [ -f "$base.sh" ]; then exec /bin/sh "$base.sh"; fi
    cat "$base.out"
    exit 0
  fi
done
echo "UNEXPECTED COMMAND"
exit 1
