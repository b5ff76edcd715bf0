#include "Common/TarnStoreLibTalker.h"

#include "Common/DebugLog.h"

TarnStoreLibTalker::TarnStoreLibTalker() : m_DebugLog(DebugLog::getInstance()) {}

TarnStoreLibTalker::~TarnStoreLibTalker() = default;
