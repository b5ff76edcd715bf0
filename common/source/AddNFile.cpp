// The rollback repository: each image file of an update goes to krs022/ID/current, the
// files it replaces to krs022/ID/previous. The first image of a copy reads the component ID
// from package.xml and adds the entries that rotate the component's folders. package.xml
// goes to current after every image: a current that holds it holds a whole set.
#include "CopyPlan.h"
#include "SecureKarst.h"
#include "base/OpenFolder.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <memory>

bool secureKarst::get_comp_id(std::string& id) {
    KAL_LOG("Getting component id from package.xml");
    std::string why;
    KAL_LOG("package.xml: " + m_packageXml);
    if (!readComponentId(m_packageXml, id, why)) {
        KAL_LOG(why);
        storeErrorInfo(KAL_PACKAGEXMLERROR);
        return false;
    }
    KAL_LOG("Found component ID");
    KAL_LOG(id);
    return true;
}

bool secureKarst::system_specific_list_dir(std::string folder, std::vector<std::string>& names) {
    names.clear();
    for (char& c : folder)
        if (c == '\\')
            c = '/';
    folder += '/';
    const OpenFolder dir = openFolder(folder);
    if (!dir) {
        KAL_LOG("Cannot list " + folder + ": " + std::strerror(errno));
        storeErrorInfo(KAL_INTERROR);
        return false;
    }
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return true;
}

namespace {

// The text after the last slash or backslash.
std::string fileNameOf(const std::string& path) {
    size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

} // namespace

std::string packageXmlFor(const std::string& imagePath) {
    const size_t at = imagePath.find_last_of("/\\");
    if (at != std::string::npos) {
        // Any entry of the name counts, also one that cannot be read: the package in the
        // image folder is the one applied, and a description of another must not stand in.
        const std::string beside = imagePath.substr(0, at + 1) + kPackageXml;
        struct stat st {};
        if (lstat(beside.c_str(), &st) == 0)
            return beside;
    }
    return kPackageXml;
}

// A name the repository cannot hold as given (the store would refuse the whole update.xml,
// or two names would land as one file on its FAT volume) is refused before anything is sent.
bool secureKarst::repositoryTakesName(const std::string& name) {
    std::string why;
    bool ok = storeCanHoldName(name, why);
    const std::string folded = fatFoldedName(name);
    if (ok && folded == fatFoldedName(kPackageXml)) {
        why = "the name is that of the package description";
        ok = false;
    }
    for (size_t i = 0; ok && i < m_copyEntries.size(); ++i) {
        const std::string& destination = m_copyEntries[i].destination;
        if (m_copyEntries[i].mode == filecopy && destination != m_setMarker &&
            fatFoldedName(fileNameOf(destination)) == folded) {
            why = "the name differs only in letter case from " + fileNameOf(destination);
            ok = false;
        }
    }
    if (!ok) {
        KAL_LOG("AddNFile: " + name + ": " + why);
        storeErrorInfo(KAL_NODESTFILE);
    }
    return ok;
}

bool secureKarst::AddNFile(std::string imagePath) {
    const std::string name = fileNameOf(imagePath);
    if (!repositoryTakesName(name))
        return false;
    if (!m_firstFileDone) {
        m_firstFileDone = 1;
        KAL_LOG("Adding first N payload file");
        return addFirstRepositoryFile(imagePath, name);
    }
    KAL_LOG("Adding subsequent N payload file");
    return addLaterRepositoryFile(imagePath, name);
}

bool secureKarst::addFirstRepositoryFile(const std::string& imagePath, const std::string& name) {
    m_packageXml = packageXmlFor(imagePath);
    if (!get_comp_id(m_componentID))
        return false;
    if (!planRepositoryRotation())
        return false;
    const std::string marker = kRepositoryStorePrefix + m_componentID + "/current/" + kPackageXml;
    if (!AddFile(imagePath, kRepositoryStorePrefix + m_componentID + "/current/" + name, filecopy) ||
        !AddFile(m_packageXml, marker, filecopy))
        return false;
    m_setMarker = marker;
    return true;
}

bool secureKarst::planRepositoryRotation() {
    KAL_LOG("Attaching KRS022 and getting mount point");
    if (!AttachKarstPartition(std::string(kRepositoryLabel)))
        return false;
    std::string mountPoint;
    if (!getPartDrive(kRepositoryLabel, &mountPoint)) {
        DetachKarstPartition(std::string(kRepositoryLabel));
        return false;
    }
    // The layout is looked at while the partition is attached, and the partition is let go
    // of before anything else happens: the store writes only to detached partitions.
    std::vector<PlannedEntry> rotation;
    FolderLister list = [&](const std::string& relative, std::vector<std::string>& names) {
        return system_specific_list_dir(mountPoint + relative, names);
    };
    bool planned = planRotation(m_componentID, list, rotation, [](const char* text) { KAL_LOG(text); });
    for (size_t i = 0; planned && i < rotation.size(); ++i)
        planned = AddFile(rotation[i].source, rotation[i].destination, rotation[i].mode);
    if (!planned) {
        unsigned char code = getKALError();
        DetachKarstPartition(std::string(kRepositoryLabel));
        storeErrorInfo(code);
        return false;
    }
    DetachKarstPartition(std::string(kRepositoryLabel));
    return true;
}

bool secureKarst::addLaterRepositoryFile(const std::string& imagePath, const std::string& name) {
    if (m_componentID.empty() || m_copyEntries.empty() || m_copyEntries.back().destination != m_setMarker) {
        // The first call of this copy failed before it knew the component's folder.
        KAL_LOG("No component ID for this copy");
        storeErrorInfo(KAL_PACKAGEXMLERROR);
        return false;
    }
    // package.xml marks a complete set: it stays the last entry, so the store receives it
    // only once every image before it has landed (the store carries the entries out in
    // order and stops at the first failure).
    cfgEntry marker = m_copyEntries.back();
    m_copyEntries.pop_back();
    --m_nextOrder;
    if (!AddFile(imagePath, kRepositoryStorePrefix + m_componentID + "/current/" + name, filecopy))
        return false;
    marker.order = m_nextOrder++;
    m_copyEntries.push_back(marker);
    return true;
}
