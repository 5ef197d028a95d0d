#!/bin/sh
# list_devices in a shared temporary folder where another user has planted,
# under the folder name the program's pid would give, a link to the user's
# own folder where the bundles go. The listing must come out, the user's
# files stay as they were, and nothing be left behind.
set -u
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/shared" "$tmp/home/Firefox.app/Contents/MacOS"
echo "the user's own" > "$tmp/home/Firefox.app/Contents/MacOS/firefox"
# exec keeps the shell's pid, so the planted names are the program's.
TMPDIR="$tmp/shared" sh -c '
  planted="$TMPDIR/quilvo-list-devices-$$"
  mkdir "$planted" && ln -s "$1/home" "$planted/Applications" && exec "$2"' sh "$tmp" "$bin" \
  > "$tmp/out" 2> "$tmp/err"
status=$?
fail=0
if [ "$status" -ne 0 ]; then
  echo "list_devices exited with $status: $(cat "$tmp/err")"
  fail=1
fi
if ! grep -q '"uid": "BuiltInSpeakerDevice"' "$tmp/out"; then
  echo "no device listing"
  fail=1
fi
if [ "$(cat "$tmp/home/Firefox.app/Contents/MacOS/firefox")" != "the user's own" ] ||
   [ -e "$tmp/home/Firefox.app/Contents/Info.plist" ]; then
  echo "the user's files were written through the planted link"
  fail=1
fi
left=$(ls "$tmp/shared" | grep -v '^quilvo-list-devices-[0-9]*$')
if [ -n "$left" ]; then
  echo "left behind: $left"
  fail=1
fi
exit $fail
