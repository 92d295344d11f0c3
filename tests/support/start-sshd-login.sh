#!/usr/bin/env bash
# Runs a real OpenSSH server in the foreground on 127.0.0.1:PORT that lets USER log in with a password or with
# a key listed in DIR/authorized_keys (the caller writes that file). Debug logging goes to standard error, so
# the log shows every authentication request. Needs root (it logs other users in).
#   start-sshd-login.sh DIR PORT USER [SFTP-SUBSYSTEM-COMMAND]
set -euo pipefail
dir=$1 port=$2 user=$3 sftp=${4:-internal-sftp}
mkdir -p "$dir"
[ -f "$dir/ssh_host_key" ] || ssh-keygen -q -t ed25519 -N '' -f "$dir/ssh_host_key"
touch "$dir/authorized_keys"
# sshd reads the authorised keys as the user.
chmod 0755 "$dir"
chmod 0644 "$dir/authorized_keys"
chmod 0600 "$dir/ssh_host_key"

cat >"$dir/sshd_login_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/ssh_host_key
PidFile $dir/sshd_login.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication yes
PubkeyAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers $user
PrintMotd no
PrintLastLog no
LogLevel DEBUG1
Subsystem sftp $sftp
CONF
mkdir -p /run/sshd
exec /usr/sbin/sshd -D -e -f "$dir/sshd_login_config"
