// Enclosure images, backplane status pages and sense data over arbitrary bytes.
#include "FuzzAccept.h"
#include "Common/EnclosureFirmware.h"

#include <cstddef>
#include <cstdint>

// Runs the same input through the enclosure image check, version reader, backplane page parser and
// sense decoder, trapping on results out of bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const U32 rc = checkEnclosureFile(data, size);
    seedAccepted(rc == 0);
    if (rc != 0 && rc != ENCLOSURE_RC_FILE_SIZE && rc != ENCLOSURE_RC_CRC)
        __builtin_trap();
    // Called even for a refused image, so the length limit must hold for any bytes.
    if (enclosureImageVersion(data, size).size() > ENCLOSURE_REVISION_SIZE)
        __builtin_trap();
    const BackplaneStatus status = parseBackplaneStatus(data, size);
    if (status.valid && (status.backplaneVersion.size() > 5 || status.alcoveVersion.size() > 5))
        __builtin_trap();
    senseCodeOf(data, size);
    return 0;
}
