// One drive model named in a drive image header.
#ifndef TARN_IMAGEDEVICE_H
#define TARN_IMAGEDEVICE_H

#include <string>

class ImageDevice {
public:
    ImageDevice(const std::string& ID, const std::string& Name) : m_Name(Name), m_ID(ID) {}

    const std::string& getID() const { return m_ID; }
    const std::string& getName() const { return m_Name; }

private:
    std::string m_Name;
    std::string m_ID;
};

#endif
