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

setting() { # setting NAME: prints the installer setting of the world, empty when absent
    /usr/bin/python3 - "$world/management.json" "$1" <<'PY' 2>/dev/null
import json, sys
try:
    v = json.load(open(sys.argv[1])).get("installer", {}).get(sys.argv[2], "")
except Exception:
    v = ""
print("true" if v is True else "" if v is False else v)
PY
}

note() { # note ACTION OK REASON: one journal line
    /usr/bin/python3 - "$world/journal.jsonl" "$1" "$2" "$3" <<'PY' 2>/dev/null
import fcntl, json, os, sys
line = json.dumps({"src": "installer", "op": sys.argv[2], "ok": sys.argv[3] == "1", "reason": sys.argv[4], "pid": os.getpid()})
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)  # the journal's writers all take this lock
os.write(fd, (line + "\n").encode())
os.close(fd)
PY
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
