// The kernel's names as the world describes the machine: storage.json "host" may replace the
// release ("kernel_release") or make uname(2) fail ("uname_fails"), for programs that ask
// the kernel themselves as for the uname stand-in. Each answer within a world is journalled
// ("op": "uname"). Without a world everything is the machine's.
#include "sim/common/World.h"
#include "sim/host/Host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

using tarnsim::json;

int realUname(struct utsname* buf) {
    using Fn = int (*)(struct utsname*);
    static Fn fn = reinterpret_cast<Fn>(tarnhost::realSymbol("uname"));
    return fn ? fn(buf) : int(syscall(SYS_uname, buf));
}

json hostSection() {
    const json& topo = tarnsim::topology("storage.json");
    if (!topo.is_object() || !topo.contains("host") || !topo["host"].is_object())
        return json::object();
    return topo["host"];
}

} // namespace

TARN_HOST_EXPORT int uname(struct utsname* buf) {
    if (tarnsim::worldDir().empty())
        return realUname(buf);
    json host = hostSection();
    if (host.value("uname_fails", false)) {
        tarnsim::journal("host", {{"op", "uname"}, {"ok", false}});
        errno = EFAULT;
        return -1;
    }
    int rc = realUname(buf);
    if (rc != 0)
        return rc;
    if (host.contains("kernel_release") && host["kernel_release"].is_string()) {
        std::string release = host["kernel_release"].get<std::string>();
        std::memset(buf->release, 0, sizeof buf->release);
        std::memcpy(buf->release, release.data(), std::min(release.size(), sizeof buf->release - 1));
    }
    tarnsim::journal("host", {{"op", "uname"}, {"ok", true}, {"release", std::string(buf->release)}});
    return 0;
}
