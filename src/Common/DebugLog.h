// The process-wide trace log of the update package.
#ifndef TARN_DEBUGLOG_H
#define TARN_DEBUGLOG_H

#include <fstream>
#include <sstream>
#include <string>

// Silent until enable(); then every text goes to one plain file. While silent the stream
// stays in the failed state, so callers may insert into Log() whether logging is on or not.
class DebugLog {
public:
    static DebugLog* getInstance();

    void enable(std::string fileName);
    void disable();
    void Log(const std::string& text);
    void Log(const std::ostringstream& text);
    std::fstream& Log();
    void LogTime();

private:
    DebugLog();
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    static DebugLog* m_myself;
    bool m_Enable;
    std::fstream m_fstr;
};

#endif
