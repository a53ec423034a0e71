# Sourced by the scripts that run Windows programs: a Wine prefix of the project's own under build/, one for each
# platform. use_platform 32 turns to the 32-bit build and its prefix; 64 is where a script starts.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Debian's modules belong to Debian's interpreter, which need not be the first on the PATH.
python=/usr/bin/python3

export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
# Wine takes its ANSI code page (1252) and the encoding of file names from the locale.
export LC_ALL=C.UTF-8
export PYTHONDONTWRITEBYTECODE=1
unset DISPLAY WAYLAND_DISPLAY

# A prefix runs the programs of one platform: once the 32-bit Wine is installed, a prefix made without WINEARCH is
# started with the 32-bit loader, and a 64-bit one made that way fails with "could not load kernel32.dll".
# PELORIN_BUILD tells the tests which checked build to run. The 64-bit prefix has a "wine" of its own first on the
# PATH (scripts/wine64/wine says why).
use_platform() {
  PATH=${PATH//$root\/scripts\/wine64:/}
  case $1 in
    64) export WINEARCH=win64 WINEPREFIX=$root/build/wine PELORIN_BUILD=$root/build/checked PATH=$root/scripts/wine64:$PATH ;;
    32)
      export WINEARCH=win32 WINEPREFIX=$root/build/wine32 PELORIN_BUILD=$root/build/win32/checked
      unset WINELOADER
      ;;
    *) echo "No platform $1: 64 or 32" >&2; return 1 ;;
  esac
}
use_platform 64

stop_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w
}

# Makes the prefix when there is none, or none of the platform's (its .ready names the platform), and keeps its server
# up until the calling script ends.
start_wine() {
  mkdir -p "$WINEPREFIX"
  stop_wine
  trap stop_wine EXIT
  if [[ $(cat "$WINEPREFIX/.ready" 2>/dev/null) != "$WINEARCH" ]]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
  fi
  wineserver -p
  # Wine's background processes inherit the output of the first program, and would hold a pipe open.
  if [[ -e $WINEPREFIX/.ready ]]; then
    wine cmd /c exit >/dev/null 2>&1
  else
    # The null display driver: without it a process that finds no X server cannot make windows, not even the hidden
    # ones through which COM calls reach a single-threaded apartment, and Wine then fails such calls at random.
    { wineboot -i && wine winecfg -v win10 && wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f; } \
      >"$WINEPREFIX/setup.log" 2>&1
    echo "$WINEARCH" >"$WINEPREFIX/.ready"
    # The desktop and the services of the session that made the prefix started before the display driver was set,
    # and in that session out-of-process activations hang and the service manager fails: the tests run in a new one.
    stop_wine
    wineserver -p
    wine cmd /c exit >/dev/null 2>&1
  fi
}

register_dll() {
  wine regsvr32 /s "Z:$1" || { echo "Could not register $1" >&2; return 1; }
}
