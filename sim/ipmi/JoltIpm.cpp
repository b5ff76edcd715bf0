// libjoltipm32.so of the simulated server: the management controller's IPMI driver library.
// Each call loads the world's store, answers the request, saves the store and journals the
// exchange, so the world always shows what the controller holds.
#include "Controller.h"
#include "KarstStore.h"
#include "MgmtWorld.h"

#include <cstdio>
#include <exception>

extern "C" __attribute__((visibility("default"))) unsigned short JOLTIPMCommand(IPMICmdIoctlReq* request,
                                                                                IPMICmdIoctlReq* response) {
    if (!request || !response)
        return 0;
    std::string world = mgmtsim::worldDir();
    if (world.empty()) {
        static bool told = false;
        if (!told)
            std::fprintf(stderr, "libjoltipm32 (simulated): TARN_SIM_WORLD is not set; no controller answers\n");
        told = true;
        return 0;
    }
    try {
        mgmtsim::WorldLock lock(world);
        mgmtsim::KarstStore store;
        std::string error;
        if (!store.load(world, &error)) {
            mgmtsim::journal(world, {{"returned", 0}, {"reason", "world unusable: " + error}});
            return 0;
        }
        IPMICmdIoctlReq in = *request, out;
        mgmtsim::json line;
        unsigned short rc = mgmtsim::Controller(store).exchange(in, out, line);
        if (!store.save())
            line["save_error"] = "management-state.json could not be written";
        mgmtsim::journal(world, line);
        *response = out;
        return rc;
    } catch (const std::exception& e) {
        mgmtsim::journal(world, {{"returned", 0}, {"reason", std::string("internal error: ") + e.what()}});
        return 0;
    }
}
