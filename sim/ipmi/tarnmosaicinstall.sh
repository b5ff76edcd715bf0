#!/bin/sh
# Installer stand-in for the management controller's IPMI driver library, for the simulated
# server. "install" makes libjoltipm32.so loadable by its bare name, "uninstall" removes it.
# The world decides (management.json, "installer"):
#   "preinstalled": true    the library is loadable from the start ("prepare" puts it there)
#   "install_fails": true   "install" fails and installs nothing
#   "uninstall_fails": true "uninstall" fails and removes nothing
#   "library": "PATH"       the library to install (relative to the world folder)
# Without "library" it installs TARN_SIM_IPMI_LIB (the sandbox names its build's library
# there), else the libjoltipm32.so beside this script.
# It acts only with a world selected (TARN_SIM_WORLD): inside the sandbox, where /usr is a
# private overlay. TARN_SIM_ROOT, when set, prefixes the folder it installs into.
set -u

action=${1:-}
world=${TARN_SIM_WORLD:-}
root=${TARN_SIM_ROOT:-}

if [ -z "$world" ] || [ ! -d "$world" ]; then
    echo "tarnmosaicinstall.sh: no simulated world selected (TARN_SIM_WORLD)" >&2
    exit 2
fi

# setting NAME: prints the installer setting of the world, empty when absent. The sandbox
# reads them once and hands them over (TARN_SIM_INSTALLER_*); elsewhere management.json is
# read here.
setting() {
    if [ "${TARN_SIM_INSTALLER_SETTINGS:-}" = world ]; then
        case "$1" in
        preinstalled) printf '%s\n' "${TARN_SIM_INSTALLER_PREINSTALLED:-}" ;;
        install_fails) printf '%s\n' "${TARN_SIM_INSTALLER_INSTALL_FAILS:-}" ;;
        uninstall_fails) printf '%s\n' "${TARN_SIM_INSTALLER_UNINSTALL_FAILS:-}" ;;
        library) printf '%s\n' "${TARN_SIM_INSTALLER_LIBRARY:-}" ;;
        esac
        return
    fi
    /usr/bin/python3 - "$world/management.json" "$1" <<'PY' 2>/dev/null
import json, sys
try:
    v = json.load(open(sys.argv[1])).get("installer", {}).get(sys.argv[2], "")
except Exception:
    v = ""
print("true" if v is True else "" if v is False else v)
PY
}

# json_text TEXT: TEXT as a JSON string's contents (control characters left out, backslash
# and quote escaped).
json_text() {
    printf '%s' "$1" | LC_ALL=C tr -d '\000-\037' | LC_ALL=C sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'
}

note() { # note ACTION OK REASON: one journal line, under the lock every writer of the journal takes
    ok=false
    [ "$2" = 1 ] && ok=true
    line=$(printf '{"src": "installer", "op": "%s", "ok": %s, "reason": "%s", "pid": %d}' \
        "$(json_text "$1")" "$ok" "$(json_text "$3")" "$$")
    (
        flock 9 && printf '%s\n' "$line" >&9
    ) 2>/dev/null 9>>"$world/journal.jsonl"
}

library() {
    lib=$(setting library)
    case "$lib" in
    "") lib=${TARN_SIM_IPMI_LIB:-"$(dirname "$0")/libjoltipm32.so"} ;;
    /*) ;;
    *) lib="$world/$lib" ;;
    esac
    printf '%s\n' "$lib"
}

# The folder the dynamic loader searches for a library of the same word size.
target_dir() {
    class=$(od -An -t u1 -j4 -N1 "$1" 2>/dev/null | tr -d ' ')
    case "$class" in
    1) printf '%s\n' "$root/usr/lib/i386-linux-gnu" ;;
    2) printf '%s\n' "$root/usr/lib/x86_64-linux-gnu" ;;
    *) return 1 ;;
    esac
}

install_library() {
    lib=$(library)
    if [ ! -f "$lib" ]; then
        note "$1" 0 "library $lib not found"
        echo "tarnmosaicinstall.sh: $lib not found" >&2
        return 1
    fi
    dir=$(target_dir "$lib") || { note "$1" 0 "$lib is not an ELF library"; return 1; }
    mkdir -p "$dir" && cp -f "$lib" "$dir/libjoltipm32.so" || { note "$1" 0 "copy to $dir failed"; return 1; }
    note "$1" 1 "installed $dir/libjoltipm32.so"
}

case "$action" in
install)
    if [ "$(setting install_fails)" = true ]; then
        note install 0 "the world makes the installer fail"
        exit 1
    fi
    install_library install || exit 1
    ;;
uninstall)
    if [ "$(setting uninstall_fails)" = true ]; then
        note uninstall 0 "the world makes the uninstaller fail"
        exit 1
    fi
    rm -f "$root/usr/lib/i386-linux-gnu/libjoltipm32.so" "$root/usr/lib/x86_64-linux-gnu/libjoltipm32.so"
    note uninstall 1 "removed"
    ;;
prepare)
    # Run once when a sandbox starts: the library is there only when the world says so.
    if [ "$(setting preinstalled)" = true ]; then
        install_library prepare || exit 1
    fi
    ;;
*)
    echo "usage: tarnmosaicinstall.sh install|uninstall|prepare" >&2
    exit 2
    ;;
esac
exit 0
