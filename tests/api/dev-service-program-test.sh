#!/usr/bin/env bash
# Runs nerla-dev-service as the demo does: picks a free port, writes it to a
# file, answers one admitted and one refused request, keeps secrets out of
# its log, and stops cleanly on SIGTERM.
set -euo pipefail
program=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cat >"$work/meetings.json" <<'JSON'
{"meetings": [{"code": "demo", "password": "s3cret-pw", "token": "tok-SECRET",
  "wsUrl": "ws://127.0.0.1:7880/demo-room", "room": "Demo",
  "sources": [{"identity": "cam", "name": "Camera", "isOnline": true}]}]}
JSON

"$program" --meetings "$work/meetings.json" --port 0 --port-file "$work/port" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do
	[ -s "$work/port" ] && break
	sleep 0.1
done
port=$(cat "$work/port")
url="http://127.0.0.1:$port/api/conferencing/monitor"

ok=$(curl -sS -X POST -H 'Content-Type: application/json' \
	-d '{"accessToken":"demo","participantName":"Ann","password":"s3cret-pw"}' "$url")
refused=$(curl -sS -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
	-d '{"accessToken":"demo","participantName":"Ann","password":"wrong"}' "$url")

kill -TERM "$pid"
status=0
wait "$pid" || status=$?

fail() {
	echo "FAIL: $*" >&2
	echo "--- stdout" >&2; cat "$work/out" >&2
	echo "--- stderr" >&2; cat "$work/err" >&2
	exit 1
}
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
case "$ok" in *'"token":"tok-SECRET"'*'"wsUrl":"ws://127.0.0.1:7880/demo-room"'*) ;; *) fail "admitted answer: $ok" ;; esac
[ "$refused" = 403 ] || fail "wrong password gave $refused"
grep -q "listening on http://127.0.0.1:$port" "$work/out" || fail "port not printed"
if grep -q -e s3cret -e SECRET -e demo "$work/out" "$work/err"; then
	fail "a secret or the meeting code reached the log"
fi
echo "ok"
