#!/bin/sh
# Runs a Windows program under Wine with the environment the tests rely on:
#
#   wine-run.sh PREFIX [PROGRAM [ARGS...]]
#
# PREFIX is the Wine prefix to use; it is created on first use (wineboot, about 700 MB) and
# reused afterwards. Without a PROGRAM only the prefix is made ready. The program's exit
# status is passed through.
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 PREFIX [PROGRAM [ARGS...]]" >&2
  exit 2
fi
prefix=$1
shift
case "$prefix" in
  /*) ;;
  *) prefix="$PWD/$prefix" ;;  # Wine takes only an absolute WINEPREFIX
esac

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# With LANG=C, non-ASCII text reaches the programs garbled.
export LANG=C.UTF-8
# No Mono or Gecko installers, no menu entries, and no debugger: with winedbg enabled a
# crashing program sometimes exits with 0.
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d'

ready="$prefix/.ozk-prefix-ready"
if [ ! -f "$ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  # Test discovery and ctest start several programs at once: one of them creates the prefix.
  # Wine's processes must not inherit the lock's descriptor (9>&-), or they hold the lock.
  (
    flock 9
    if [ ! -f "$ready" ]; then
      rm -rf "$prefix"  # left half-made by an interrupted run
      if ! wine wineboot -i </dev/null >/dev/null 2>&1 9>&-; then
        echo "$0: cannot create the Wine prefix $prefix" >&2
        exit 1
      fi
      wineserver -w 9>&-  # the registry is complete once the server has written it out
      touch "$ready"
    fi
  ) 9>"$prefix.lock"
fi

# The first Wine program of a new server session starts Wine's own services (services.exe,
# winedevice.exe, ...), which inherit that program's streams. Under ctest those are the
# test's pipes, and ctest then waits until the services end. So the server is started here,
# detached from the caller's streams, and a throw-away program boots the services; the server
# stays up for 30 s after its last client. When a server is running already, wineserver
# exits with 2 and nothing else happens.
(
  flock 9
  if wineserver -p30 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$prefix.lock"

# The Windows temporary directory (TEMP and TMP, which Wine takes from the prefix's registry,
# not from Linux) is the host's, through Z:, where Wine maps "/". The tests' repositories then
# lie outside this checkout, as they do on the host, and a path that the host's git writes
# into a repository, such as the "gitdir: /tmp/..." line of a linked working copy's .git
# file, names the same folder for a Windows program, which reads it as Z:\tmp\....
host_temp=${TMPDIR:-/tmp}
case "$host_temp" in
  /*) ;;
  *) host_temp=/tmp ;;
esac
windows_temp="Z:$(printf '%s' "$host_temp" | tr / '\\')"
temp_marker="$prefix/.ozk-temp-dir"
if [ "$(cat "$temp_marker" 2>/dev/null)" != "$windows_temp" ]; then
  (
    flock 9
    if [ "$(cat "$temp_marker" 2>/dev/null)" != "$windows_temp" ]; then
      for name in TEMP TMP; do
        if ! wine reg add 'HKCU\Environment' /v "$name" /t REG_SZ /d "$windows_temp" /f \
          </dev/null >/dev/null 2>&1 9>&-; then
          echo "$0: cannot set $name in the Wine prefix $prefix" >&2
          exit 1
        fi
      done
      printf '%s\n' "$windows_temp" >"$temp_marker"
    fi
  ) 9>"$prefix.lock"
fi

[ $# -eq 0 ] && exit 0
exec wine "$@"
