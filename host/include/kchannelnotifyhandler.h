#pragma once

#include "ikxlocalsocketnotify.h"
#include "orxlite_export.h"

// Receives a channel's connection events. The defaults do nothing.
class ORXLITE_EXPORT KChannelNotifyHandler
{
public:
    KChannelNotifyHandler();
    virtual ~KChannelNotifyHandler();
    virtual void onConnected();
    virtual void onDisconnected();
    virtual void onError(LocalSocketError error);
};
