// The image folder of an update run: its listing, the family its file names point to, and the
// image files loaded on a family's request.
#ifndef TARN_IMAGEFILES_H
#define TARN_IMAGEFILES_H

#include <memory>
#include <string>
#include <vector>

#include "Common/ImageFile.h"

#include "base/SafeFile.h"

class DebugLog;
class ImageFile;

class ImageFiles {
public:
    // Lists the folder at once; an empty name means the current folder. Entries that are one
    // of the files in leaveOut (the run's own output) are not listed.
    explicit ImageFiles(const std::string& srcDirectory, const std::vector<FileIdentity>& leaveOut = {});
    virtual ~ImageFiles();

    // A family code (SAS_FAMILY ... SASHDD_FAMILY) or TARNSTATUS_IMAGE_NOT_FOUND.
    int getTargetDeviceFromImageFiles();
    // Loads every folder entry that matches the template: 0 when one was loaded, 9 when none
    // matched, 10 when a matching entry cannot be opened or is no regular file, 11 when it
    // cannot be held in memory.
    int loadImageFile(std::string name);
    bool DoesFileExist(const std::string& filepattern);
    // The first loaded image, in load order, whose name matches the template; null if none.
    ImageFile* getImage(const std::string& filepattern);
    int getCount();
    // The loaded images in load order; null while none is loaded.
    std::vector<ImageFile*>* getImageVector() { return m_images.empty() ? nullptr : &m_imageFileVector; }
    // Takes the image over (null is ignored).
    void addImage(ImageFile* imageFile);
    int loadFileVector();

    // Case-insensitive match against a template with at most one wildcard "*".
    static bool DoesFilenameMatchTemplate(const std::string& filename, const std::string& filepattern);
    static std::string toLowerCase(const std::string& instr);

private:
    ImageFiles(const ImageFiles&) = delete;
    ImageFiles& operator=(const ImageFiles&) = delete;
    bool isLeftOut(int folderFd, const char* name) const;
    // The steps of loadImageFile: one matching entry, then the open file read whole.
    int loadOneImage(const std::string& entry);
    int readOpenImage(int fd, const std::string& entry, const std::string& path);
    void keepImage(std::unique_ptr<ImageFile> image);

    DebugLog* m_DebugLog;
    std::string m_srcDir;
    std::vector<FileIdentity> m_leaveOut;
    std::vector<std::string> m_filenameVector;
    std::vector<std::unique_ptr<ImageFile>> m_images; // owned, in load order
    std::vector<ImageFile*> m_imageFileVector;        // the same images, as callers see them
};

#endif
