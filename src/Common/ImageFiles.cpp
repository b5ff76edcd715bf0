/*
 * Lists the image folder once, at construction, and then works from that list of names.
 * Recognising the package family needs the names alone; loadImageFile opens the entries that match
 * a template and keeps their contents. getImage searches only what has been loaded or added, so
 * loading has to come first. Each image is held twice: m_images owns it, and m_imageFileVector has
 * a plain pointer for searching and counting. Every name comparison goes through
 * DoesFilenameMatchTemplate, which ignores case.
 */
#include "Common/ImageFiles.h"

#include "Common/DebugLog.h"
#include "Common/FamilyTable.h"
#include "Common/ImageFile.h"
#include "Common/Sha256.h"
#include "base/OpenFolder.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Status codes and family codes this unit returns.
constexpr int kImageNotFound = 9;
constexpr int kImageOpenFailed = 10;
constexpr int kOutOfMemory = 11;
// An image's size travels in 32-bit fields (ImageFile::m_size is a 32-bit long on the shipped
// build, the library's data size is 32 bits): a larger file would be sent cut short.
constexpr long long kMaxImageSize = 0x7FFFFFFF;

// Reads the whole file into buffer and digests each piece while it is still in the cache, so
// the image is read once. A short read leaves the rest of the buffer zero; the digest is then
// that of the buffer as it stands, which is what a device would be sent.
bool readImageBytes(int fd, unsigned char* buffer, size_t size, std::string& sha256)
{
    // Bounds one read call, so that a piece is digested soon after it arrives.
    constexpr size_t kPiece = 256 * 1024;
    Sha256 digest;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, buffer + done, std::min(kPiece, size - done));
        if (n <= 0)
            break;
        digest.update(buffer + done, static_cast<size_t>(n));
        done += static_cast<size_t>(n);
    }
    // The caller must pass a zeroed buffer, since the unread tail is digested too: if 600 of 1000
    // bytes arrive, 400 zero bytes follow them into the digest. After a full read this adds
    // nothing.
    digest.update(buffer + done, size - done);
    sha256 = digest.hexDigest();
    return done == size;
}

} // namespace

ImageFiles::ImageFiles(const std::string& srcDirectory, const std::vector<FileIdentity>& leaveOut)
    : m_DebugLog(DebugLog::getInstance()), m_srcDir(srcDirectory), m_leaveOut(leaveOut),
      m_filenameVector(), m_imageFileVector()
{
    // The result is not needed here: a folder that cannot be opened leaves the list empty, and
    // later lookups by template then answer kImageNotFound.
    loadFileVector();
}

ImageFiles::~ImageFiles()
{
    // The plain pointers go first, so none is left pointing at a freed image.
    m_imageFileVector.clear();
    for (std::unique_ptr<ImageFile>& image : m_images)
        image.reset(); // in load order
}

int ImageFiles::loadFileVector()
{
    std::string dirPath = m_srcDir.empty() ? std::string("./") : m_srcDir + "/";
    m_DebugLog->Log() << "ImageFiles::loadFileVector: listing " << dirPath << std::endl;
    const OpenFolder pDir = openFolder(dirPath);
    if (!pDir) {
        m_DebugLog->Log("pDir was NULL");
        return kImageNotFound;
    }
    while (struct dirent* entry = readdir(pDir.get())) {
        if (isLeftOut(dirfd(pDir.get()), entry->d_name)) {
            m_DebugLog->Log() << "ImageFiles::loadFileVector: leaving out " << entry->d_name
                              << ", the program's own output" << std::endl;
            continue;
        }
        // Entries of every type are listed, subfolders included; the type is tested only when an
        // entry is loaded.
        m_DebugLog->Log() << "Adding file:" << entry->d_name << std::endl;
        m_filenameVector.push_back(entry->d_name);
    }
    return 0;
}

// Compares file identities rather than names, so the output is recognised however its path was
// written. An entry whose identity cannot be read stays in the list.
bool ImageFiles::isLeftOut(int folderFd, const char* name) const
{
    FileIdentity identity;
    if (m_leaveOut.empty() || !identityOfEntry(folderFd, name, identity))
        return false;
    for (const FileIdentity& out : m_leaveOut)
        if (out == identity)
            return true;
    return false;
}

int ImageFiles::getTargetDeviceFromImageFiles()
{
    // The first row with a matching file decides, so the order of the table settles a folder that
    // holds images of several families.
    for (const FamilyRow& row : familyTable()) {
        if (DoesFileExist(row.imageTemplate)) {
            m_DebugLog->Log() << "ImageFiles::getTargetDeviceFromImageFiles: " << row.imageTemplate
                              << " found, family " << static_cast<int>(row.family) << std::endl;
            return row.family;
        }
    }
    m_DebugLog->Log("ImageFiles::getTargetDeviceFromImageFiles: no image family recognised\n");
    return kImageNotFound;
}

bool ImageFiles::DoesFileExist(const std::string& filepattern)
{
    for (const std::string& name : m_filenameVector) {
        if (name.empty())
            continue;
        if (DoesFilenameMatchTemplate(name, filepattern))
            return true;
    }
    return false;
}

// Loads every entry that matches, not just the first. The first failure ends the loop and its code
// is returned, while images loaded before it stay held.
int ImageFiles::loadImageFile(std::string name)
{
    m_DebugLog->Log() << "ImageFiles::loadImageFile: template " << name << std::endl;
    bool loaded = false;
    for (const std::string& entry : m_filenameVector) {
        if (entry.empty() || !DoesFilenameMatchTemplate(entry, name))
            continue;
        const int rc = loadOneImage(entry);
        if (rc != 0)
            return rc;
        loaded = true;
    }
    return loaded ? 0 : kImageNotFound;
}

// A folder "img" and an entry "a.bin" give "img/a.bin"; an empty folder name leaves the entry
// relative to the working directory.
int ImageFiles::loadOneImage(const std::string& entry)
{
    std::string path;
    if (m_srcDir.empty())
        path = entry;
    else if (m_srcDir.back() == '/')
        path = m_srcDir + entry;
    else
        path = m_srcDir + "/" + entry;

    // O_NONBLOCK so that a FIFO with an image's name cannot stall the run; it is refused
    // below like every entry that is not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE);
    if (fd < 0) {
        m_DebugLog->Log() << "ImageFiles::loadImageFile: cannot open " << path << std::endl;
        return kImageOpenFailed;
    }
    // readOpenImage leaves the descriptor open on each of its returns, so the one close below
    // serves them all.
    const int rc = readOpenImage(fd, entry, path);
    close(fd);
    return rc;
}

int ImageFiles::readOpenImage(int fd, const std::string& entry, const std::string& path)
{
    struct stat64 st;
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read.
    if (fstat64(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_DebugLog->Log() << "ImageFiles::loadImageFile: not a regular file: " << path << std::endl;
        return kImageOpenFailed;
    }
    // A file of exactly 0x7FFFFFFF bytes still passes. One byte more is answered with the code for
    // failed memory, and only the log tells the two apart.
    if (st.st_size > kMaxImageSize) {
        m_DebugLog->Log() << "ImageFiles::loadImageFile: too large to load: " << path << " has "
                          << static_cast<long long>(st.st_size) << " bytes, at most " << kMaxImageSize
                          << " fit" << std::endl;
        return kOutOfMemory;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // The trailing parentheses zero the buffer, which readImageBytes relies on after a short read.
    // With nothrow, a failed allocation gives null and becomes a status code instead of an
    // exception. An empty file still gets a non-null buffer and loads as an image of size 0.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]());
    if (!buffer) {
        m_DebugLog->Log() << "ImageFiles::loadImageFile: no memory for " << size << " bytes of " << path
                          << std::endl;
        return kOutOfMemory;
    }
    std::string sha256;
    if (!readImageBytes(fd, buffer.get(), size, sha256))
        m_DebugLog->Log() << "error reading " << path << std::endl;
    m_DebugLog->Log() << "ImageFiles::loadImageFile: loaded " << path << " size " << size << " sha256 " << sha256
                      << std::endl;
    // The size check above makes the cast to a 32-bit long lossless. Ownership of the buffer
    // passes to the ImageFile, and handing over the digest spares its constructor a second pass
    // over the bytes.
    keepImage(std::make_unique<ImageFile>(static_cast<long>(size), buffer.release(), entry, path, sha256));
    return 0;
}

// When several images match, the one loaded or added first is returned. It still belongs to this
// object, so the caller must not delete it.
ImageFile* ImageFiles::getImage(const std::string& filepattern)
{
    for (ImageFile* image : m_imageFileVector) {
        m_DebugLog->Log() << "ImageFiles::getImage: " << image->getName() << " size " << image->getSize()
                          << std::endl;
        if (DoesFilenameMatchTemplate(image->getName(), filepattern))
            return image;
    }
    return nullptr;
}

int ImageFiles::getCount()
{
    return static_cast<int>(m_imageFileVector.size());
}

// Takes ownership of the image, which must therefore come from new and not be deleted by the
// caller; null is ignored.
void ImageFiles::addImage(ImageFile* imageFile)
{
    if (imageFile == nullptr)
        return;
    keepImage(std::unique_ptr<ImageFile>(imageFile));
}

void ImageFiles::keepImage(std::unique_ptr<ImageFile> image)
{
    // The plain pointer must be taken before the move, which empties image. It stays valid when
    // m_images grows, because only the owning pointers move, not the images.
    m_imageFileVector.push_back(image.get());
    m_images.push_back(std::move(image));
}

std::string ImageFiles::toLowerCase(const std::string& instr)
{
    std::string out(instr);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and bytes above 0x7F can be negative in a char.
    for (char& ch : out)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// Only the first '*' is a wildcard; a later one is compared as a plain character. "fw*.bin" splits
// into "fw" and ".bin" and so matches "FW12.bin", and "*" alone matches every non-empty name. An
// empty name or template matches nothing.
bool ImageFiles::DoesFilenameMatchTemplate(const std::string& filename, const std::string& filepattern)
{
    DebugLog* log = DebugLog::getInstance();
    log->Log() << "DoesFilenameMatchTemplate: filename=" << filename << " template=" << filepattern
               << std::endl;
    if (filename.empty() || filepattern.empty())
        return false;
    const std::string name = toLowerCase(filename);
    const std::string pattern = toLowerCase(filepattern);
    log->Log() << "DoesFilenameMatchTemplate: lower filename=" << name << " template=" << pattern
               << " length=" << pattern.length() << std::endl;

    const size_t wildcard = pattern.find('*');
    if (wildcard == std::string::npos)
        return name == pattern;
    // The front and last parts must not overlap in the name.
    if (name.length() < pattern.length() - 1) {
        log->Log("Pattern longer than filename\n");
        log->Log("DoesFilenameMatchTemplate: return-false\n");
        return false;
    }
    // The length check above rejects "aba" for "ab*ba" (3 is less than 4), though both parts would
    // match by sharing the "b". It also keeps the subtraction name.length() - last.length() below
    // from wrapping.
    const std::string front = pattern.substr(0, wildcard);
    const std::string last = pattern.substr(wildcard + 1);
    log->Log() << "DoesFilenameMatchTemplate: wildcard at " << wildcard << " front=" << front
               << " last=" << last << std::endl;
    bool match = true;
    if (!front.empty() && name.compare(0, front.length(), front) != 0) {
        log->Log("DoesFilenameMatchTemplate: front part does not match\n");
        match = false;
    }
    if (!last.empty() && name.compare(name.length() - last.length(), last.length(), last) != 0) {
        log->Log("DoesFilenameMatchTemplate: last part does not match\n");
        match = false;
    }
    return match;
}
