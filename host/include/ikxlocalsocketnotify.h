#pragma once

#include "orxlite_export.h"

// Values match QLocalSocket's, which the channel reports unchanged.
enum LocalSocketState
{
    UnconnectedState = 0,
    ConnectingState = 2,
    ConnectedState = 3,
    ClosingState = 6,
};

enum LocalSocketError
{
    UnknownSocketError = -1,
    ConnectionRefusedError = 0,
    PeerClosedError = 1,
    ServerNotFoundError = 2,
    SocketAccessError = 3,
    SocketResourceError = 4,
    SocketTimeoutError = 5,
    DatagramTooLargeError = 6,
    ConnectionError = 7,
    UnsupportedSocketOperationError = 10,
    OperationError = 19,
};

// What the local socket reports to its owner.
class ORXLITE_EXPORT IKxLocalSocketNotify
{
public:
    virtual ~IKxLocalSocketNotify();
    virtual void onStateChanged(LocalSocketState state) = 0;
    virtual void onError(LocalSocketError error) = 0;
    virtual void onReadyRead() = 0;
};
