# Shared settings of the build and test scripts.
QUENVOR_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUENVOR_TEST_USER=quenvor-test
# As root, build where the unprivileged test user can read the binaries: the clone may sit in
# a folder that other users cannot enter. One folder per clone path.
if [[ $(id -u) -eq 0 ]]; then
  QUENVOR_BUILD_ROOT=${QUENVOR_BUILD_ROOT:-/var/tmp/quenvor-build/$(printf '%s' "$QUENVOR_SRC" | sha1sum | cut -c1-12)}
else
  QUENVOR_BUILD_ROOT=${QUENVOR_BUILD_ROOT:-$QUENVOR_SRC/build}
fi

# After a failed build: a full disk (the build tree's or the compiler's /tmp) shows only as
# scattered compiler and linker errors, so say it in plain words.
explain_low_space() {
  local path avail
  for path in "$@" "${TMPDIR:-/tmp}"; do
    avail=$(df -Pk "$path" 2>/dev/null | awk 'NR == 2 { print $4 }') || continue
    [[ -n "$avail" ]] || continue
    if (( avail < 1024 * 1024 )); then
      echo "The build stopped with only $((avail / 1024)) MB free on the file system of $path." \
        "A test build takes about 3 GB there. Free some space (\`make clean\` in a clone removes" \
        "its build tree; \`scripts/clean --gone\` those of clones that are gone) and run it again." >&2
    fi
  done
}

# The account that `make run` starts the service under when it runs as root with no sudo user.
QUENVOR_SERVICE_USER=quenvor

# Creates an unprivileged account with its own home, once.
ensure_user() {
  if ! id "$1" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/bash "$1"
  fi
}

ensure_test_user() { ensure_user "$QUENVOR_TEST_USER"; }

# Runs a command as the test user with a clean environment and its own HOME and XDG folders.
run_as_test_user() {
  local home
  home=$(getent passwd "$QUENVOR_TEST_USER" | cut -d: -f6)
  runuser -u "$QUENVOR_TEST_USER" -- env -i \
    HOME="$home" USER="$QUENVOR_TEST_USER" LOGNAME="$QUENVOR_TEST_USER" \
    PATH=/usr/local/bin:/usr/bin:/bin \
    XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    ${QUENVOR_CONFORMANCE_DIR:+QUENVOR_CONFORMANCE_DIR="$QUENVOR_CONFORMANCE_DIR"} \
    ${CI:+CI="$CI"} \
    ${QUENVOR_LOG:+QUENVOR_LOG="$QUENVOR_LOG"} \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    "$@"
}
