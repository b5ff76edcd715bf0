// Writes the inventory and execution documents, one piece at a time, straight to the output:
// a run that stops half-way leaves a truncated document, never a late one.
#ifndef TARN_XMLWRITER_H
#define TARN_XMLWRITER_H

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Common/DocumentOutput.h"

#include "Common/TarnStatus.h"

class DebugLog;
class TarnDevice;
class TarnEnclosureDevice;

class XMLWriter {
public:
    XMLWriter();
    virtual ~XMLWriter();

    // Sends the document to the output file (see DocumentOutput: a regular file is replaced
    // when the document is complete); if it cannot be opened the document goes to standard
    // output.
    void setFileName(const std::string& outputFileName);
    // The files the output writes or replaces, which the run must not read as images.
    const std::vector<FileIdentity>& outputFiles() const { return m_output->files(); }

    void addXMLHeader();
    void addInventoryHeader();
    void addInventoryFooter();
    void addUpdateHeader();
    void addUpdateFooter(bool reboot);
    void addError(int status);
    void addInventoryDeviceInfo(TarnDevice* currDevice);
    void addUpdateDeviceInfo(TarnDevice* currDevice);
    void addEnclosureDeviceHeader(TarnEnclosureDevice* enclosureDevice, int index);
    void addSIMApplication_Inventory(TarnEnclosureDevice* enclosureDevice, int index);
    void addSIMApplication_Update(TarnEnclosureDevice* enclosureDevice, int index);
    void addDeviceFooter();
    void print();
    const char* convertStatus(int updateStatus);

    // The message of a status code; empty for a code outside the table.
    const std::string& statusMessage(int status) const;

private:
    void addStatus(int status, const std::string& message);
    // One Device element per present module, with the given Application element inside.
    void addEnclosureRecords(TarnEnclosureDevice* enclosure,
                             void (XMLWriter::*application)(TarnEnclosureDevice*, int));

    std::ostringstream m_ss;
    std::string m_statusMessages[TARNSTATUS_COUNT];
    DebugLog* m_DebugLog;
    std::unique_ptr<DocumentOutput> m_output;
};

// Text for the document: the five XML special characters become their entities, and every byte
// an XML 1.0 document in UTF-8 may not carry (C0 controls but tab, LF and CR; DEL; any byte that
// is not part of a well-formed UTF-8 sequence of an allowed character) becomes U+FFFD, one per
// byte. Other text is unchanged.
std::string xmlEscape(const std::string& text);

#endif
