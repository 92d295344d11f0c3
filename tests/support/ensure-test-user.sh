#!/usr/bin/env bash
# Makes the unprivileged login that the SSH integration tests connect as: login shell /bin/sh and a known
# password. Idempotent; needs root. Prints the user name.
set -euo pipefail
user=${CORVANE_TEST_USER:-corvane-test}
pass=${CORVANE_TEST_PASSWORD:-corvane-test-pw}
if [ "$(id -u)" != 0 ]; then
  echo "ensure-test-user.sh: needs root" >&2
  exit 1
fi
# Test processes run in parallel: one at a time edits the user database.
exec 9>/run/lock/corvane-test-user.lock
flock 9
if ! id "$user" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/sh "$user"
fi
usermod --shell /bin/sh "$user" >/dev/null
home=$(getent passwd "$user" | cut -d: -f6)
mkdir -p "$home"
chown "$user:" "$home"
echo "$user:$pass" | chpasswd
echo "$user"
