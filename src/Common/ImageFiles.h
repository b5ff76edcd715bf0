// The image folder of an update run. Listing, family detection and loading come with the
// device families; this form only owns the place in the run.
#ifndef TARN_IMAGEFILES_H
#define TARN_IMAGEFILES_H

#include <string>

class ImageFiles {
public:
    explicit ImageFiles(const std::string& srcDirectory) : m_srcDir(srcDirectory) {}
    virtual ~ImageFiles() = default;

private:
    std::string m_srcDir;
};

#endif
