// The only code that touches the storage library. Loading, routing and pass-through framing
// come with the controller support; this form only owns the place in the run.
#ifndef TARN_TARNSTORELIBTALKER_H
#define TARN_TARNSTORELIBTALKER_H

#include "platform/StoreLib.h"

class DebugLog;

class TarnStoreLibTalker {
public:
    TarnStoreLibTalker();
    ~TarnStoreLibTalker();

private:
    DebugLog* m_DebugLog;
};

#endif
