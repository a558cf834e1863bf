# Shared by the install tests: a scratch directory removed at exit, failure reports,
# and an install of the build tree into a prefix.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qvl-install-test.XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  [ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
  echo "ok"
}
# install_tree BUILD PREFIX [DESTDIR]: cmake --install, quietly; keeps the manifest.
install_tree() {
  DESTDIR="${3:-}" cmake --install "$1" --prefix "$2" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }
  cp "$1/install_manifest.txt" "$scratch/manifest.txt"
}
