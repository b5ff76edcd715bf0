// What an external enclosure's pages say, read as functions over bytes: the EMM versions of
// diagnostic page 4, the service tag of the standard inquiry data and the TPI of VPD page
// 0x83. The device class fetches the pages.
#ifndef TARN_QUOKKA_ENCLOSUREPAGES_H
#define TARN_QUOKKA_ENCLOSUREPAGES_H

#include "platform/StoreLib.h"

#include <cstddef>
#include <string>

// The versions of the two EMMs at page 4 bytes 16-19 and 20-23, cut at a NUL and trimmed; a
// page too short for a version leaves that one empty (the module counts as absent).
void enclosureEmmVersions(const unsigned char* page, size_t size, std::string (&versions)[2]);
// The service tag at inquiry bytes 36-43, cut at a NUL and trimmed; false, with it empty,
// when the inquiry data is too short.
bool enclosureSerialFromInquiry(const unsigned char* data, size_t size, std::string& serial);
// The TPI of VPD page 0x83 bytes 20-27 with the port byte cleared: both EMMs of one
// enclosure give the same value. 0 when the page is too short.
U64 enclosureTpiFromVpd83(const unsigned char* page, size_t size);

#endif
