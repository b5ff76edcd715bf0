// Constants of the enclosure firmware download over SCSI diagnostic page 4 that the device
// side checks: shared by the program and the simulated backplane, so that both agree.
#ifndef TARN_PLATFORM_ENCLOSUREDIAG_H
#define TARN_PLATFORM_ENCLOSUREDIAG_H

// The backplane firmware enters transfer mode only when the enter page carries these four
// ASCII bytes after the module code.
constexpr char ENCLOSURE_TRANSFER_SIGNATURE[] = "BPFL";
constexpr unsigned ENCLOSURE_TRANSFER_SIGNATURE_SIZE = 4;
static_assert(sizeof ENCLOSURE_TRANSFER_SIGNATURE == ENCLOSURE_TRANSFER_SIGNATURE_SIZE + 1);

#endif
