// The management controller's answer to one request record: the OEM commands of the embedded
// store (network function 0x30, command 0xA2 with its sub-commands, 0xAD and 0xAE) and the cold
// reset of the application network function. It checks what a controller checks (framing,
// lengths, session handle, slot bits), carries the command out on the store and writes the
// reply into the record, with the world's faults applied.
#ifndef TARN_SIM_IPMI_CONTROLLER_H
#define TARN_SIM_IPMI_CONTROLLER_H

#include "KarstStore.h"
#include "platform/Ipmi.h"

namespace mgmtsim {

// Sub-command codes of command 0xA2.
enum : uint8_t {
    SUB_BEGINKARSTSESS = 0,
    SUB_ENDKARSTSESS = 1,
    SUB_KARSTSESSWDOG = 2,
    SUB_GETPARTINDEX = 3,
    SUB_GETPARTINFO = 4,
    SUB_ATTACHPART = 5,
    SUB_DETACHPART = 6,
    SUB_CREATEDYNPART = 7,
    SUB_DELETEDYNPART = 8,
    SUB_SECUREUPDATE = 9, // UPDATEHASHHDR and SECKARSTUP_HASHDATA
    SUB_GETKARSTSTATUS = 10,
};

constexpr uint8_t kNetFnLun = 0xC0; // OEM network function 0x30, LUN 0
constexpr uint8_t kOemCmd = 0xA2;
constexpr uint8_t kGetTypeCmd = 0xAD;
constexpr uint8_t kGetAccessCmd = 0xAE;
constexpr uint8_t kAppNetFnLun = 0x18; // application network function 0x06, LUN 0
constexpr uint8_t kColdResetCmd = 0x02;
constexpr uint32_t kReqType = 11;
constexpr uint8_t kBmcAddress = 0x20;

class Controller {
public:
    explicit Controller(KarstStore& store) : m_store(store) {}
    // Answers `in` into `out` and returns the driver library's return value (0: no exchange).
    // `line` receives the journal record of the exchange.
    unsigned short exchange(const IPMICmdIoctlReq& in, IPMICmdIoctlReq& out, json& line);

private:
    struct Reply {
        uint8_t status = 0;
        std::string reason; // why a request was refused
        std::string effect; // what it changed
    };
    bool refusedByDriver(const IPMICmdIoctlReq& in, IPMICmdIoctlReq& out, json& line);
    bool answeredWithoutCommand(const IPMICmdIoctlReq& in, IPMICmdIoctlReq& out, json& line,
                                unsigned short& returned);
    bool endedByTransportFault(const json* fault, IPMICmdIoctlReq& out, json& line, unsigned short& returned);
    Reply answer(const std::string& name, const IPMICmdIoctlReq& in, uint8_t* rsp, const json* fault, json& line);
    void putStatusByte(const std::string& name, const IPMICmdIoctlReq& in, const Reply& r, int part,
                       const json* fault, uint8_t* rsp, json& line);
    Reply dispatch(const std::string& name, const uint8_t* req, uint32_t reqLen, uint32_t rspLen, uint8_t* rsp,
                   json& line);
    bool sessionOk(const uint8_t* req, Reply& r);
    Reply begin(const uint8_t* req, uint8_t* rsp, json& line);
    Reply end();
    Reply partIndex(uint8_t* rsp);
    Reply partInfo(const uint8_t* req, uint8_t* rsp, json& line);
    Reply attach(const uint8_t* req, bool attach, json& line);
    Reply createDynamic(const uint8_t* req, json& line);
    Reply deleteDynamic(const uint8_t* req, json& line);
    Reply hashHeader(const uint8_t* req, json& line);
    Reply hashData(const uint8_t* req, json& line);
    Reply status(const uint8_t* req, uint8_t* rsp, json& line);
    void coldReset();
    const json* matchFault(const std::string& name, int part);
    int64_t workTime(const std::string& name, int part, const json* fault) const;

    KarstStore& m_store;
    const json* m_fault = nullptr; // the fault of the request being answered, if any
};

// Name of the command a request record carries, for faults and the journal.
std::string commandName(const uint8_t* data, uint32_t reqLen);

} // namespace mgmtsim

#endif
