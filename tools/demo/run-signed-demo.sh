#!/usr/bin/env bash
# The demo with signed updates: a demo publisher key (made once and kept in the
# signed build folder), a launcher built with its public key, and the demo
# server signing its manifest with the key. TAMPER=1 serves an archive changed
# after signing, so the refusal can be seen too.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
signed=${2:-build-signed}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mkdir -p "$signed"
signed=$(cd "$signed" && pwd)
key="$signed/demo-publisher.key"
pub="$signed/demo-publisher.pub"

if [ ! -f "$key" ]; then
  "$build/quillmere-publish" keygen --out "$key" > "$pub"
elif [ ! -s "$pub" ]; then
  echo "$key exists without its public key $pub; remove the key to make a new pair." >&2
  exit 1
fi

# Only the key differs from the main build; tests are left out to keep this quick.
cmake -S "$root" -B "$signed" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=OFF \
  -DQM_UPDATE_PUBLIC_KEY="$(cat "$pub")" >/dev/null
cmake --build "$signed" -j "${JOBS:-2}" --target quillmere

server_args=(--sign-key "$key" --publish-tool "$build/quillmere-publish")
[ -n "${TAMPER:-}" ] && server_args+=(--tamper)
echo "Launcher built with the demo publisher key $(cat "$pub")"
exec "$here/run-demo.sh" "$signed" "${server_args[@]}"
