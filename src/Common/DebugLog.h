// The process-wide trace log of the update package.
#ifndef TARN_DEBUGLOG_H
#define TARN_DEBUGLOG_H

#include <fstream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>

// Silent until enable(); then every text goes to one plain file. While silent the stream
// stays in the failed state, so callers may insert into Log() whether logging is on or not.
class DebugLog {
public:
    static DebugLog* getInstance();

    void enable(std::string fileName);
    void disable();
    // A text written as it stands; a literal builds no string while the log is off.
    void Log(const char* text);
    void Log(const std::string& text);
    bool enabled() const { return m_Enable; }
    void Log(const std::ostringstream& text);
    std::fstream& Log();
    void LogTime();

private:
    DebugLog();
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;
    void closeFile();
    void append(const char* text, size_t length);

    static DebugLog* m_myself;
    bool m_Enable;
    // The stream callers write to. A file stream cannot open a file safely (without following
    // a link, with close-on-exec), so while a log is open it writes through m_file instead of
    // its own file buffer.
    std::fstream m_fstr;
    std::unique_ptr<std::streambuf> m_file;
};

#endif
