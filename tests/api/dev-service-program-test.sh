#!/usr/bin/env bash
# Runs nerla-dev-service as the demo does: picks a free port, writes it to a
# file, answers one admitted and one refused request, keeps secrets out of
# its log, and stops cleanly on SIGTERM. Then the minting options: a minting
# meeting without a key pair is refused at start; with the key on the command
# line and the secret in the environment, the token's signature checks out
# with openssl's own HMAC.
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

cat >"$work/mint.json" <<'JSON'
{"meetings": [{"code": "live", "mintToken": true, "room": "Live", "wsUrl": "ws://127.0.0.1:1/"}]}
JSON
status=0
"$program" --meetings "$work/mint.json" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "a minting meeting without keys gave exit status $status"
grep -q "no LiveKit key and secret" "$work/err" || fail "no reason given for refusing the keyless file"

rm -f "$work/port"
LIVEKIT_API_SECRET=env-SECRET-value "$program" --meetings "$work/mint.json" --api-key APIk --livekit-url ws://127.0.0.1:2/ \
	--port-file "$work/port" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do
	[ -s "$work/port" ] && break
	sleep 0.1
done
answer=$(curl -sS -X POST -H 'Content-Type: application/json' -d '{"accessToken":"live","participantName":"Ann"}' \
	"http://127.0.0.1:$(cat "$work/port")/api/conferencing/monitor")
kill -TERM "$pid"
wait "$pid" || fail "exit status $? after SIGTERM (minting)"
token=$(printf '%s' "$answer" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
case "$answer" in *'"wsUrl":"ws://127.0.0.1:2/"'*) ;; *) fail "minted answer: $answer" ;; esac
[ -n "$token" ] || fail "no token in $answer"
expected=$(printf '%s' "${token%.*}" | openssl dgst -sha256 -hmac env-SECRET-value -binary | base64 -w0 | tr '+/' '-_' | tr -d '=')
[ "$expected" = "${token##*.}" ] || fail "the signature is not HMAC-SHA-256 under the environment's secret"
if grep -q -e env-SECRET -e "${token##*.}" "$work/out" "$work/err"; then
	fail "the secret or the token reached the log"
fi
echo "ok"
