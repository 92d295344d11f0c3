#!/usr/bin/env bash
# Runs a real proxy in the foreground on 127.0.0.1 for the integration tests; the caller owns the process.
#   start-proxy.sh microsocks DIR PORT [USER PASS]
#   start-proxy.sh tinyproxy  DIR PORT [USER PASS]
set -euo pipefail
kind=$1 dir=$2 port=$3 user=${4:-} pass=${5:-}
mkdir -p "$dir"

case "$kind" in
  microsocks)
    if [ -n "$user" ]; then exec microsocks -i 127.0.0.1 -p "$port" -u "$user" -P "$pass"; fi
    exec microsocks -i 127.0.0.1 -p "$port"
    ;;
  tinyproxy)
    conf=$dir/tinyproxy.conf
    {
      echo "Port $port"
      echo "Listen 127.0.0.1"
      echo "Timeout 30"
      echo "MaxClients 50"
      echo "Allow 127.0.0.1"
      echo "LogLevel Error"
      echo "LogFile \"$dir/tinyproxy.log\""
      echo "DisableViaHeader Yes"
      # No ConnectPort line: CONNECT may reach any port (the test targets use free high ports).
      if [ "$(id -u)" = 0 ]; then echo "User nobody"; echo "Group nogroup"; fi
      if [ -n "$user" ]; then echo "BasicAuth $user $pass"; fi
    } >"$conf"
    chmod 0644 "$conf"
    chmod 0777 "$dir"
    exec tinyproxy -d -c "$conf"
    ;;
  *)
    echo "start-proxy.sh: unknown proxy kind: $kind" >&2
    exit 2
    ;;
esac
