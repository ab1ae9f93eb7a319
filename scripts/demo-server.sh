#!/usr/bin/env bash
# Starts the company server simulator on loopback for a demo and writes a deployment file that
# points the program at it (servers 1-3 and the developer server all on the simulator, demo
# credentials, the simulator's test CA as the extra trust anchor). Prints the deployment file's
# path; the simulator's process id is in DIR/server.pid and its log in DIR/server.log, appended to.
#   scripts/demo-server.sh BUILD-FOLDER DIR KEY-PASSWORD SIGNER-CA [SECONDS-BETWEEN-DOCUMENTS]
set -euo pipefail
build=$1 dir=$2 password=$3 signer_ca=$4 interval=${5:-20}
server="$build/tools/company-server/company-server"
mkdir -p "$dir"
chmod 700 "$dir"
[ -e "$dir/tls/test-ca.pem" ] || "$server" --make-tls "$dir/tls" >/dev/null

# A free loopback port, from 18443 up.
port=18443
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done

# The masked form the deployment file keeps: each character's code combined with 0x3C, in hex.
mask() {
  local text=$1 out="" i
  for ((i = 0; i < ${#text}; i++)); do
    out+=$(printf '%02X' $(( $(printf '%d' "'${text:i:1}") ^ 0x3C )))
  done
  printf '%s' "$out"
}
user=quillmark-demo
secret=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
address=$(mask "https://127.0.0.1:$port/exchange?client=demo")
umask 077
cat >"$dir/deployment.ini" <<INI
[servers]
1=$address
2=$address
3=$address
dev=$address
[credentials]
user=$(mask "$user")
password=$(mask "$secret")
[tls]
ca_file=$dir/tls/test-ca.pem
INI

# In a session of its own, so that Ctrl+C and a closed terminal reach the program, which still
# tells the simulator that it stopped, and not the simulator. The log is appended to, never cut.
setsid "$server" --port "$port" --tls-dir "$dir/tls" --user "$user" --password "$secret" --trust "$signer_ca" \
  --demo-password "$password" --demo-interval "$interval" >>"$dir/server.log" 2>&1 </dev/null &
echo $! >"$dir/server.pid"
echo "$dir/deployment.ini"
