/*
 * Connection notifications that do nothing by default, so a handler need override only those it
 * wants.
 */
#include "kchannelnotifyhandler.h"

IKxLocalSocketNotify::~IKxLocalSocketNotify() = default;

KChannelNotifyHandler::KChannelNotifyHandler() = default;
KChannelNotifyHandler::~KChannelNotifyHandler() = default;
void KChannelNotifyHandler::onConnected() {}
void KChannelNotifyHandler::onDisconnected() {}
void KChannelNotifyHandler::onError(LocalSocketError) {}
