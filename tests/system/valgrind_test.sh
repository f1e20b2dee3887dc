#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the real programs end to end under valgrind's memcheck: registryd and
# demo-services on a private socket, and quarnel's list, check, call of echo
# with every argument kind, call of a missing service, and a run with no
# registry. Any memcheck error (invalid access, uninitialised value, leak)
# makes valgrind exit 99, which fails the test; so does a wrong exit status
# or wrong output.
#
#   valgrind_test.sh VALGRIND REGISTRYD DEMO_SERVICES QUARNEL
set -euo pipefail

valgrind=$1 registryd=$2 demo=$3 quarnel=$4
memcheck=("$valgrind" -q --error-exitcode=99 --leak-check=full --track-origins=yes)

dir=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-valgrind.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

export QUARNEL_REGISTRY=$dir/registry
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Waits (bounded) until the registry answers the plain quarnel.
wait_for_registry() {
  for _ in $(seq 1 300); do
    if "$quarnel" list >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Waits (bounded) until the plain quarnel finds `echo` registered.
wait_for_echo() {
  for _ in $(seq 1 300); do
    if [ "$("$quarnel" check echo 2>/dev/null)" = "Service echo: found" ]; then return 0; fi
    sleep 0.1
  done
  return 1
}

# expect STATUS EXPECTED_OUTPUT ARGS...: quarnel under memcheck.
expect() {
  local want_status=$1 want_out=$2
  shift 2
  local out status=0
  out=$("${memcheck[@]}" --log-file="$dir/memcheck.log" "$quarnel" "$@" 2>"$dir/err") || status=$?
  if [ "$status" -ne "$want_status" ]; then
    fail "quarnel $* exited $status, not $want_status"
    cat "$dir/memcheck.log" "$dir/err" >&2
  fi
  if [ "$out" != "$want_out" ]; then
    fail "quarnel $*: printed"
    printf '%s\n' "$out" >&2
  fi
}

"${memcheck[@]}" --log-file="$dir/registryd.memcheck" "$registryd" 2>"$dir/registryd.log" &
pids+=($!)
registryd_pid=$!
if ! wait_for_registry; then
  fail "registryd did not answer under valgrind"
  cat "$dir"/*.log >&2
  exit 1
fi
"${memcheck[@]}" --log-file="$dir/demo.memcheck" "$demo" 2>"$dir/demo.log" &
pids+=($!)
demo_pid=$!
if ! wait_for_echo; then
  fail "demo-services did not register under valgrind"
  cat "$dir"/*.log >&2
  exit 1
fi

expect 0 "Found 3 services:
0	counter: [quarnel.demo.ICounter]
1	echo: [quarnel.demo.IEcho]
2	kv: [quarnel.demo.IKeyValue]" list
expect 0 "Service echo: found" check echo
expect 0 "Service missing: not found" check missing
expect 0 'Result: Parcel(160 bytes) { i32 7, token "quarnel.demo.IEcho", i32 -5, s16 "hi", null, s16 "demo", s16 "x", s16 "t", i32 3, s16 "p/c", i32 0, i32 -1 }' \
  call echo 7 i32 -5 s16 hi null intent action=demo data=x type=t launchFlags=3 component=p/c categories=a,b
expect 10 "" call missing 1
QUARNEL_REGISTRY=$dir/none expect 20 "" list

# The daemons end cleanly on SIGTERM, and memcheck found nothing in them.
kill -TERM "$demo_pid" "$registryd_pid"
status=0
wait "$demo_pid" || status=$?
[ "$status" -eq 0 ] || { fail "demo-services under valgrind exited $status"; cat "$dir/demo.memcheck" >&2; }
status=0
wait "$registryd_pid" || status=$?
[ "$status" -eq 0 ] || { fail "registryd under valgrind exited $status"; cat "$dir/registryd.memcheck" >&2; }
pids=()

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "valgrind: 6 quarnel runs, registryd and demo-services: no memcheck error"
