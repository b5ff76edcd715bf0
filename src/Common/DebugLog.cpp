#include "Common/DebugLog.h"

#include "base/SafeFile.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

DebugLog* DebugLog::m_myself = nullptr;

DebugLog* DebugLog::getInstance()
{
    // Never deleted: devices and the KAL hand-off may log until the process ends.
    if (m_myself == nullptr)
        m_myself = new DebugLog();
    return m_myself;
}

DebugLog::DebugLog() : m_Enable(false)
{
    m_fstr.setstate(std::ios::failbit);
}

DebugLog::~DebugLog()
{
    closeFile();
}

void DebugLog::closeFile()
{
    if (m_file == nullptr)
        return;
    m_fstr.flush();
    m_fstr.std::basic_ios<char>::rdbuf(nullptr);
    m_file.reset();
}

void DebugLog::enable(std::string fileName)
{
    if (m_Enable)
        return;
    m_Enable = true;
    // Never through a link planted under the log's name, never into anything but a file.
    const int fd = openLogFile(fileName);
    if (fd >= 0) {
        m_file = descriptorBuffer(fd);
        m_fstr.std::basic_ios<char>::rdbuf(m_file.get()); // also clears the failed state
    } else {
        // The run goes on without a log; the stream stays failed and swallows every line.
        std::cout << "Error opening debug log file." << std::endl;
        m_fstr.setstate(std::ios::failbit);
    }
}

void DebugLog::disable()
{
    if (!m_Enable)
        return;
    m_Enable = false;
    closeFile();
    m_fstr.setstate(std::ios::failbit);
}

void DebugLog::Log(const char* text)
{
    if (m_Enable && text != nullptr)
        append(text, std::strlen(text));
}

void DebugLog::Log(const std::string& text)
{
    if (m_Enable)
        append(text.data(), text.size());
}

void DebugLog::append(const char* text, size_t length)
{
    if (m_file == nullptr)
        return;
    m_fstr.seekp(0, std::ios::end);
    m_fstr.write(text, static_cast<std::streamsize>(length));
    m_fstr.flush();
}

void DebugLog::Log(const std::ostringstream& text)
{
    Log(text.str());
}

std::fstream& DebugLog::Log()
{
    return m_fstr;
}

void DebugLog::LogTime()
{
    char buffer[30];
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr || strftime(buffer, sizeof buffer, "%D, %r", &local) == 0)
        buffer[0] = '\0';
    m_fstr << buffer << std::endl;
}
