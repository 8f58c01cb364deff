#pragma once

#include <thrift/async/TAsyncChannel.h>

#include <QObject>
#include <memory>

#include "kipcclientchannel.h"
#include "ktarvexclientprivate.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"

// Reads and drives the private object an engine owns: the flags, the connection objects, and a
// stub over a test channel in place of the one the connection set-up builds.
class KTarvexClientPrivateTestAccess
{
public:
    static KTarvexClientPrivate* of(QObject& engine)
    {
        return engine.findChild<KTarvexClientPrivate*>();
    }
    static void installStub(QObject& engine,
                            std::shared_ptr<apache::thrift::async::TAsyncChannel> channel)
    {
        of(engine)->m_cobClient = std::make_shared<pellum::tarvex::ktarvexservicesCobClient>(
            std::move(channel), ktarvexProtocolFactory().get());
    }
    // The host's own channel, connected by the test, with a stub over it.
    static void installChannel(QObject& engine, std::shared_ptr<KIPCClientChannel> channel)
    {
        of(engine)->m_channel = channel;
        installStub(engine, std::move(channel));
    }
    static std::shared_ptr<KIPCClientChannel> channel(KTarvexClientPrivate* d)
    {
        return d->m_channel;
    }
    static std::shared_ptr<pellum::tarvex::ktarvexservicesCobClient> stub(KTarvexClientPrivate* d)
    {
        return d->m_cobClient;
    }
    static std::shared_ptr<KTarvexClientPrivate::Handler> handler(KTarvexClientPrivate* d)
    {
        return d->m_handler;
    }
    static bool initializing(KTarvexClientPrivate* d) { return d->m_initializing; }
    static bool connected(KTarvexClientPrivate* d) { return d->m_connected; }
    static int tries(KTarvexClientPrivate* d) { return d->m_connectTries; }
};
