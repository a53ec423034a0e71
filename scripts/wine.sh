# Sourced by the scripts that run Windows programs: a Wine prefix of the project's own, under build/.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Debian's modules belong to Debian's interpreter, which need not be the first on the PATH.
python=/usr/bin/python3

export WINEPREFIX=$root/build/wine
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
# Wine takes its ANSI code page (1252) and the encoding of file names from the locale.
export LC_ALL=C.UTF-8
export PYTHONDONTWRITEBYTECODE=1
# Where Wine's 32-bit loader is installed too, `wine` starts Windows' own programs (cscript, regsvr32, reg) in their
# 32-bit form, which cannot load a 64-bit DLL. The 64-bit prefix takes the 64-bit loader, under the usual name.
if [[ -x /usr/lib/wine/wine64 && -x /usr/lib/wine/wine ]]; then
  # A script, not a link: the loader takes its name into account.
  mkdir -p "$root/build/wine64-loader"
  printf '#!/bin/sh\nexec /usr/lib/wine/wine64 "$@"\n' >"$root/build/wine64-loader/wine"
  chmod +x "$root/build/wine64-loader/wine"
  export PATH=$root/build/wine64-loader:$PATH WINELOADER=/usr/lib/wine/wine64
fi
unset DISPLAY WAYLAND_DISPLAY

stop_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w
}

# Makes the prefix when there is none, and keeps its server up until the calling script ends.
start_wine() {
  mkdir -p "$WINEPREFIX"
  stop_wine
  trap stop_wine EXIT
  wineserver -p
  # Wine's background processes inherit the output of the first program, and would hold a pipe open.
  if [[ -e $WINEPREFIX/.ready ]]; then
    wine cmd /c exit >/dev/null 2>&1
  else
    # The null display driver: without it a process that finds no X server cannot make windows, not even the hidden
    # ones through which COM calls reach a single-threaded apartment, and Wine then fails such calls at random.
    { wineboot -i && wine winecfg -v win10 && wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f; } \
      >"$WINEPREFIX/setup.log" 2>&1
    touch "$WINEPREFIX/.ready"
  fi
}

register_dll() {
  wine regsvr32 /s "Z:$1" || { echo "Could not register $1" >&2; return 1; }
}
