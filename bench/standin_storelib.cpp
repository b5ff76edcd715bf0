// A stand-in storage library for the benchmarks: it answers every command from memory,
// at once, and keeps no journal, state or world, so that a benchmark of the program
// measures the program and not the simulation.
//
// Built twice, as libstorelib.so (RAID controllers, entry ProcessLibCommand) and
// libstorelibir.so (host bus adapters, ProcessLibCommandIR). The machine it describes is
// set by the environment:
//   TARN_BENCH_CTRLS  controllers of each library (default 16, at most 16)
//   TARN_BENCH_PDS    physical devices behind each controller (default 256, at most 256):
//                     device 0 a backplane, devices 1 to TARN_BENCH_ENCLOSURES (default
//                     1) enclosures with two management modules each, the others drives,
//                     SAS and SATA in turn
// RAID controllers report package version 6.1.0-0000 and the PCI IDs 1000:0060:1028:1F0A,
// which a RAID image built with the image builder's defaults (6.2.0-0013) updates.
#include "platform/StoreLib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#ifdef TARN_BENCH_IR
constexpr bool kIr = true;
#else
constexpr bool kIr = false;
#endif

int envCount(const char* name, int fallback, int most) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    return std::clamp(std::atoi(v), 0, most);
}

int controllers() {
    static const int n = envCount("TARN_BENCH_CTRLS", 16, SL_MAX_CONTROLLERS);
    return n;
}
int devices() {
    static const int n = envCount("TARN_BENCH_PDS", 256, MR_MAX_PD);
    return n;
}
unsigned enclosures() {
    static const unsigned n = static_cast<unsigned>(envCount("TARN_BENCH_ENCLOSURES", 1, MR_MAX_PD - 1));
    return n;
}

template <class T> T* record(SL_LIB_CMD_PARAM_T* p) {
    if (!p->pData || p->dataSize < sizeof(T))
        return nullptr;
    std::memset(p->pData, 0, sizeof(T));
    return static_cast<T*>(p->pData);
}

void text(char* to, size_t width, const char* s) {
    std::strncpy(to, s, width);
}

void padded(unsigned char* to, size_t width, const char* s) {
    std::memset(to, ' ', width);
    std::memcpy(to, s, std::min(width, std::strlen(s)));
}

constexpr unsigned kBackplane = 0;

bool isEnclosure(unsigned device) {
    return device >= 1 && device <= enclosures();
}

bool enclosureServices(unsigned device) {
    return device == kBackplane || isEnclosure(device);
}

const char* product(unsigned device) {
    if (device == kBackplane)
        return "SAS/SATA BP";
    if (isEnclosure(device))
        return "QX2000";
    return device % 2 ? "BENCHSAS300G" : "BENCHSATA500G";
}

// Standard INQUIRY data: vendor, product, revision and a serial number of its own per
// library, controller and device (an enclosure with the serial of another is another path
// to it).
void inquiry(unsigned char* d, size_t n, U32 ctrl, unsigned device) {
    unsigned char std[96] = {};
    std[0] = enclosureServices(device) ? 0x0D : 0x00;
    std[4] = 91;
    padded(std + 8, 8, "BENCH");
    padded(std + 16, 16, product(device));
    padded(std + 32, 4, enclosureServices(device) ? "1.05" : "B001");
    char serial[9];
    std::snprintf(serial, sizeof serial, "%c%02X%05X", kIr ? 'I' : 'R', static_cast<unsigned>(ctrl & 0xFF),
                  device & 0xFFFFF);
    padded(std + 36, 8, serial);
    std::memcpy(d, std, std::min(n, sizeof std));
}

// Page 4: a backplane's versions at bytes 4-9, an enclosure's module versions at 16 and 20.
void diagnosticPage(unsigned char* d, size_t n, unsigned device) {
    std::memset(d, 0, n);
    unsigned char page[28] = {0x04, 0x00, 0x00, 0x08};
    if (isEnclosure(device)) {
        page[3] = 24;
        std::memcpy(page + 16, "1.04", 4);
        std::memcpy(page + 20, "1.04", 4);
    } else {
        page[5] = 1, page[6] = 0x05;
    }
    std::memcpy(d, page, std::min(n, sizeof page));
}

U32 scsi(SL_LIB_CMD_PARAM_T* p) {
    if (!p->pData || p->dataSize < SL_SCSI_PASSTHRU_HEAD)
        return 0x8004;
    auto* pt = static_cast<SL_SCSI_PASSTHRU_T*>(p->pData);
    unsigned char* d = reinterpret_cast<unsigned char*>(p->pData) + SL_SCSI_PASSTHRU_HEAD;
    size_t n = std::min<size_t>(pt->dataSize, p->dataSize - SL_SCSI_PASSTHRU_HEAD);
    const unsigned device = p->pdRef.deviceId;
    pt->scsiStatus = 0;
    switch (pt->cdb[0]) {
    case 0x12: // INQUIRY
        if (pt->dir != SL_DIR_IN)
            return 0x8004;
        std::memset(d, 0, n);
        if (!(pt->cdb[1] & 1)) {
            inquiry(d, n, p->ctrlId, device);
        } else if (pt->cdb[2] == 0x00 && n > 6) {
            d[3] = 3, d[4] = 0x00, d[5] = 0x83, d[6] = 0xDC;
        } else if (pt->cdb[2] == 0x83 && n >= 28) {
            // A target port of its own per library, controller and device: no two paths
            // lead to one enclosure.
            d[1] = 0x83;
            const unsigned char port[8] = {0x50, 0x00, 0x00, kIr ? 0x01 : 0x00,
                                           static_cast<unsigned char>(p->ctrlId), static_cast<unsigned char>(device >> 8),
                                           static_cast<unsigned char>(device), 0x00};
            std::memcpy(d + 20, port, sizeof port);
        } else if (pt->cdb[2] == 0xDC && n >= 92) {
            d[1] = 0xDC;
            std::snprintf(reinterpret_cast<char*>(d + 84), 8, "%05u", 10000 + device);
        }
        return 0;
    case 0x1C: // RECEIVE DIAGNOSTIC RESULTS
        diagnosticPage(d, n, device);
        return 0;
    default: // TEST UNIT READY, REQUEST SENSE (no sense), SEND DIAGNOSTIC, WRITE BUFFER
        if (pt->dir == SL_DIR_IN)
            std::memset(d, 0, n);
        return 0;
    }
}

U32 stp(SL_LIB_CMD_PARAM_T* p) {
    auto* f = record<SL_STP_PASSTHRU_T>(p);
    if (!f)
        return 0x8004;
    f->fisResponseLen = 20;
    f->dataLen = 16;
    std::snprintf(reinterpret_cast<char*>(f->buffer + 20 + 4), 7, "%05u", 20000 + p->pdRef.deviceId);
    return 0;
}

U32 controllerCommand(SL_LIB_CMD_PARAM_T* p) {
    switch (p->cmd) {
    case SL_GET_CTRL_INFO: {
        auto* info = record<MR_CTRL_INFO>(p);
        if (!info)
            return 0x8004;
        info->pci =
            kIr ? MR_PCI_IDS{0x1000, 0x0058, 0x1028, 0x1F09} : MR_PCI_IDS{0x1000, 0x0060, 0x1028, 0x1F0A};
        text(info->productName, sizeof info->productName, kIr ? "Bench HBA" : "Bench RAID");
        text(info->packageVersion, sizeof info->packageVersion, kIr ? "00.25.41.00" : "6.1.0-0000");
        return 0;
    }
    case SL_FLASH_CTRL:
        return 0; // taken without a copy
    case SL_GET_PD_LIST: {
        auto* list = record<MR_PD_LIST>(p);
        if (!list)
            return 0x8004;
        list->size = sizeof(MR_PD_LIST);
        list->count = static_cast<U32>(devices());
        for (int i = 0; i < devices(); i++) {
            list->addr[i].deviceId = static_cast<U16>(i);
            list->addr[i].scsiDevType = enclosureServices(static_cast<unsigned>(i)) ? 0x0D : 0x00;
        }
        return 0;
    }
    case SL_GET_PCI_INFO: {
        auto* pci = record<MR_DRV_PCI_INFORMATION>(p);
        if (!pci)
            return 0x8004;
        pci->busNumber = (kIr ? 0x40 : 0x20) + (p->ctrlId & 0xFF);
        return 0;
    }
    case SL_GET_LD_LIST:
        return SL_ERR_NO_LD;
    case SL_GET_DRIVER_VERSION: {
        auto* v = record<MR_DRV_DRIVER_VERSION>(p);
        if (!v)
            return 0x8004;
        text(v->driverVersion, sizeof v->driverVersion, "1.00");
        return 0;
    }
    default:
        return 0x8001;
    }
}

U32 process(SL_LIB_CMD_PARAM_T* p) {
    if (!p)
        return 0x8004;
    switch (p->cmdType) {
    case SL_CMD_TYPE_SYSTEM:
        if (p->cmd == SL_INIT_LIB || p->cmd == SL_GET_CTRL_LIST) {
            auto* list = record<SL_CTRL_LIST_T>(p);
            if (!list)
                return 0x8004;
            list->count = static_cast<U16>(controllers());
            for (int i = 0; i < controllers(); i++)
                list->ctrlId[i] = static_cast<U32>(i);
            return controllers() == 0 && p->cmd == SL_GET_CTRL_LIST ? static_cast<U32>(SL_ERR_NO_CTRL) : 0u;
        }
        return p->cmd == SL_EXIT_LIB ? 0 : 0x8001;
    case SL_CMD_TYPE_CTRL:
        return controllerCommand(p);
    case SL_CMD_TYPE_PD: {
        auto* info = record<MR_PD_INFO>(p);
        if (!info)
            return 0x8004;
        inquiry(info->inquiryData, sizeof info->inquiryData, p->ctrlId, p->pdRef.deviceId);
        info->interfaceType = p->pdRef.deviceId % 2 ? 0x20 : 0x30;
        return 0;
    }
    case SL_CMD_TYPE_LD:
        return record<MR_LD_INFO>(p) ? 0 : 0x8004;
    case SL_CMD_TYPE_PASSTHRU:
        if (p->cmd == SL_SCSI_PASSTHRU)
            return scsi(p);
        return p->cmd == SL_STP_PASSTHRU ? stp(p) : 0x8001u;
    default:
        return 0x8001;
    }
}

} // namespace

#ifdef TARN_BENCH_IR
extern "C" __attribute__((visibility("default"))) U32 ProcessLibCommandIR(SL_LIB_CMD_PARAM_T* p) {
    return process(p);
}
#else
extern "C" __attribute__((visibility("default"))) U32 ProcessLibCommand(SL_LIB_CMD_PARAM_T* p) {
    return process(p);
}
#endif
