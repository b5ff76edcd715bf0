// The two ways the enclosure images' CRC-32 (polynomial 0x04C11DB7, most significant bit
// first, unreflected; crc32Bzip2 of EnclosureFirmware.h) is computed. crc32Bzip2 takes the
// carry-less multiplication form when the processor has the instructions, else the
// portable one; both give the same value for every input. Each continues from a running
// CRC register (no initial value, no final complement: crc32Bzip2 adds those).
#ifndef TARN_CRC32_H
#define TARN_CRC32_H

#include "platform/StoreLib.h"

#include <cstddef>

// Slicing-by-8: eight bytes per step through eight tables.
U32 crc32MsbPortable(const unsigned char* data, size_t size, U32 crc);
// Folding 64 bytes per step with carry-less multiplication (PCLMULQDQ); only to be called
// when crc32MsbCarryLessAvailable() says the processor has it.
U32 crc32MsbCarryLess(const unsigned char* data, size_t size, U32 crc);
bool crc32MsbCarryLessAvailable();

#endif
