// The plug-in as a host sees it: loaded with dlopen, reached only through the two exports, the
// host's interface and Qt's meta-object system.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QRegularExpression>
#include <QStringList>

#include "enginesignallog.h"
#include "iksearchengine.h"
#include "testsupport.h"

namespace {

using CreateFn = IKSearchEngine* (*)(QObject*, bool);
using DestroyFn = void (*)(IKSearchEngine*);

struct Module
{
    CreateFn create = nullptr;
    DestroyFn destroy = nullptr;
};

// Loaded once and never unloaded: the module registers meta-types that outlive its engines.
const Module& module()
{
    static const Module loaded = [] {
        Module m;
        // RTLD_NOW resolves all undefined symbols at load time, so a missing one fails here with a
        // message instead of at some later call. RTLD_LOCAL keeps the module's symbols out of the
        // global scope, which leaves dlsym as the way to reach them.
        void* handle = dlopen(KTARVEX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            // ASSERT macros cannot be used in a function that returns a value, so the failure is
            // added and the null Module handed back. The static is initialised once, so a failed
            // load is reported by the first test that asks; later tests see only the null
            // pointers.
            ADD_FAILURE() << "dlopen: " << dlerror();
            return m;
        }
        m.create = reinterpret_cast<CreateFn>(dlsym(handle, "CreateKTarvexHelper"));
        m.destroy = reinterpret_cast<DestroyFn>(dlsym(handle, "DestroyKTarvexHelper"));
        return m;
    }();
    return loaded;
}

class EngineModule : public ::testing::Test
{
protected:
    // A failed ASSERT here skips the test body but not TearDown, so each step may leave the
    // members after it null. The chain of engine, client and private object is found through
    // QObject ownership alone, one child at each level.
    void SetUp() override
    {
        ASSERT_NE(module().create, nullptr);
        ASSERT_NE(module().destroy, nullptr);
        engine = module().create(nullptr, true);
        ASSERT_NE(engine, nullptr);
        client = onlyChild(engine);
        ASSERT_NE(client, nullptr);
        priv = onlyChild(client);
        ASSERT_NE(priv, nullptr);
        // Made last, so signals emitted while the engine was being built are not in the log.
        signalLog = std::make_unique<enginetest::EngineSignalLog>(engine);
    }

    void TearDown() override
    {
        // The log goes first, so nothing the engine emits while it is destroyed is recorded.
        signalLog.reset();
        if (module().destroy != nullptr) {
            // The engine is null here when SetUp stopped early; the export accepts that, as
            // DestroyIgnoresNull checks.
            module().destroy(engine);
        }
    }

    static QObject* onlyChild(QObject* parent)
    {
        // Null for no child as well as for several, so an additional child object fails SetUp as
        // surely as a missing one.
        return parent->children().size() == 1 ? parent->children().first() : nullptr;
    }

    testsupport::IsolatedHome home;
    IKSearchEngine* engine = nullptr;
    QObject* client = nullptr;
    QObject* priv = nullptr;
    std::unique_ptr<enginetest::EngineSignalLog> signalLog;
};

// First in the file: Qt registers these types on demand elsewhere, so only a process in which
// nothing has touched them yet shows that creating the engine registers them.
TEST(EngineModuleTypes, CreatingAnEngineRegistersTheResultTypes)
{
    testsupport::IsolatedHome home;
    ASSERT_NE(module().create, nullptr);
    IKSearchEngine* engine = module().create(nullptr, false);
    // Asked by name, because qMetaTypeId would register the type itself and hide a missing
    // registration. An unregistered name gives UnknownType.
    const int record = QMetaType::type("KSearchResult");
    const int page = QMetaType::type("QVector<KSearchResult>");
    // Destroyed before the assertions: a failed ASSERT returns from the test at once and would
    // leave the engine alive.
    module().destroy(engine);
    ASSERT_NE(record, QMetaType::UnknownType);
    ASSERT_NE(page, QMetaType::UnknownType);
    const QMetaType::TypeFlags lifetime =
        QMetaType::NeedsConstruction | QMetaType::NeedsDestruction;
    EXPECT_EQ(QMetaType::typeFlags(record) & lifetime, lifetime);
    EXPECT_EQ(QMetaType::typeFlags(page) & (lifetime | QMetaType::MovableType),
              lifetime | QMetaType::MovableType);
}

TEST_F(EngineModule, BuildsEngineOwningClientAndPrivateObject)
{
    EXPECT_STREQ(engine->metaObject()->className(), "KTarvexEngine");
    EXPECT_TRUE(engine->inherits("IKSearchEngine"));
    EXPECT_STREQ(client->metaObject()->className(), "KTarvexClient");
    EXPECT_STREQ(priv->metaObject()->className(), "KTarvexClientPrivate");
    EXPECT_TRUE(priv->children().isEmpty());
    EXPECT_FALSE(engine->isInitialized());
}

TEST(EngineModuleExports, DestroyIgnoresNull)
{
    ASSERT_NE(module().destroy, nullptr);
    module().destroy(nullptr);
}

QString accessText(QMetaMethod::Access access)
{
    switch (access) {
        case QMetaMethod::Private:
            return "private";
        case QMetaMethod::Protected:
            return "protected";
        case QMetaMethod::Public:
            return "public";
    }
    return "?";
}

QString kindText(QMetaMethod::MethodType type)
{
    return type == QMetaMethod::Signal ? "signal" : type == QMetaMethod::Slot ? "slot" : "method";
}

// "access kind name(Type name, ...)" for every method the class itself declares, in order.
QStringList ownMethods(const QMetaObject* meta)
{
    QStringList out;
    // Indexes below methodOffset belong to the base classes. Starting at the offset keeps
    // inherited methods such as deleteLater out of the list.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        QStringList params;
        for (int p = 0; p < m.parameterCount(); ++p) {
            // Parameter names come from the declaration, so renaming a parameter changes this text
            // and fails the comparison just as a new type would.
            params << QString(m.parameterTypes().at(p) + " " + m.parameterNames().at(p));
        }
        out << accessText(m.access()) + " " + kindText(m.methodType()) + " " + m.name() + "(" +
                   params.join(", ") + ")";
    }
    return out;
}

TEST_F(EngineModule, MetaObjectsDeclareTheMethodsInOrder)
{
    struct Row
    {
        QObject* object;
        QStringList expected;
    };
    const Row rows[] = {
        {engine,
         {"private slot onGetDirsCountImpl(int count)",
          "private slot onGetDirResultImpl(KSearchResult result)",
          "private slot onGetFilesCountImpl(int count)",
          "private slot onGetFileResultImpl(KSearchResult result)",
          "private slot onGetDirResultsImpl(QVector<KSearchResult> entryVec)",
          "private slot onGetFileResultsImpl(QVector<KSearchResult> entryVec)"}},
        {client,
         {"public signal connected()", "public signal disconnected()",
          "public signal searchDataChanged()", "public signal searchInitialized()",
          "public signal searchInitializedError()",
          "public signal sortByFileNameFinished(bool result)",
          "public signal sortByFileDateFinished(bool result)",
          "public signal sortByFileSizeFinished(bool result)",
          "public signal recentFileDataChanged()", "public signal recentFileDataInitialized()",
          "public signal filterChanged()", "public signal setHotkeyFinished(bool result)",
          "public signal setFilterByPathFinished(bool result)"}},
        {priv,
         {"public slot onSearchDataChanged()", "public slot onInitialized()",
          "protected slot onTryConnectServer()", "protected slot onQueryServerRunning()",
          "protected slot onServerRunning()",
          "protected slot onSortByFileNameFinished(bool result)",
          "protected slot onSortByFileSizeFinished(bool result)",
          "protected slot onSortByFileDateFinished(bool result)",
          "protected slot onSetHotkeyFinished(bool result)",
          "protected slot onSetFilterByPathFinished(bool result)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.object->metaObject()->className());
        EXPECT_EQ(ownMethods(row.object->metaObject()), row.expected);
        // Compared by address, so this holds only while the plug-in and the test use one and the
        // same staticMetaObject for the base class. A second copy with equal contents would fail.
        EXPECT_EQ(row.object->metaObject()->superClass(), row.object == engine
                                                              ? &IKSearchEngine::staticMetaObject
                                                              : &QObject::staticMetaObject);
    }
}

// A client signal or private slot and the host signal it should end in (none for nullptr).
struct SignalRow
{
    const char* name;
    bool carriesBool;
    const char* hostSignal;
};

void PrintTo(const SignalRow& row, std::ostream* os)
{
    *os << row.name;
}

std::string rowName(const ::testing::TestParamInfo<SignalRow>& info)
{
    return info.param.name;
}

// Invokes the row's method directly: with true and then false when it carries a bool, so a
// relay that fixes the value shows; once otherwise. Returns the host signals to expect.
QStringList invokeRow(QObject* target, const SignalRow& row)
{
    // indexOfMethod wants the normalised signature, without spaces or parameter names: a row named
    // sortByFileNameFinished with carriesBool set looks up sortByFileNameFinished(bool).
    const QByteArray signature = QByteArray(row.name) + (row.carriesBool ? "(bool)" : "()");
    const int index = target->metaObject()->indexOfMethod(signature);
    // An unknown name gives -1. The function returns a value and so cannot ASSERT; the invalid
    // method fetched next makes invoke return false, which fails again without a crash.
    EXPECT_GE(index, 0) << signature.constData();
    const QMetaMethod method = target->metaObject()->method(index);
    QStringList expected;
    if (row.carriesBool) {
        for (bool value : {true, false}) {
            // A direct call has finished, nested direct relays included, when invoke returns, so
            // callers can compare the log without running the event loop. Access is not checked,
            // which lets protected slots be called too.
            EXPECT_TRUE(method.invoke(target, Qt::DirectConnection, Q_ARG(bool, value)));
            expected << QString(row.hostSignal) + (value ? "(true)" : "(false)");
        }
    } else {
        EXPECT_TRUE(method.invoke(target, Qt::DirectConnection));
        expected << QString(row.hostSignal) + "()";
    }
    // The method has been invoked in either case. For a row without a host signal the texts
    // collected above are dropped, and the empty list demands that the host hears nothing.
    return row.hostSignal != nullptr ? expected : QStringList();
}

class EngineRelays : public EngineModule, public ::testing::WithParamInterface<SignalRow>
{
};

TEST_P(EngineRelays, ClientSignalReachesHostAsItsRelayOnly)
{
    const QStringList expected = invokeRow(client, GetParam());
    // The whole list is compared, so a second signal, a wrong order or a changed bool fails as
    // well as a missing relay.
    EXPECT_EQ(signalLog->emitted(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineRelays,
    ::testing::Values(SignalRow{"searchInitialized", false, "initialized"},
                      SignalRow{"searchInitializedError", false, "initializedError"},
                      SignalRow{"searchDataChanged", false, "searchDataChanged"},
                      SignalRow{"connected", false, "connected"},
                      SignalRow{"disconnected", false, "disconnected"},
                      SignalRow{"sortByFileNameFinished", true, "sigSortByFileNameFinished"},
                      SignalRow{"sortByFileDateFinished", true, "sigSortByFileDateFinished"},
                      SignalRow{"sortByFileSizeFinished", true, "sigSortByFileSizeFinished"},
                      SignalRow{"setHotkeyFinished", true, "sigSetHotkeyFinished"},
                      SignalRow{"setFilterByPathFinished", true, "sigSetFilterByPathFinished"},
                      SignalRow{"recentFileDataChanged", false, nullptr},
                      SignalRow{"recentFileDataInitialized", false, nullptr},
                      SignalRow{"filterChanged", false, nullptr}),
    rowName);

class EngineEventSlots : public EngineModule, public ::testing::WithParamInterface<SignalRow>
{
};

TEST_P(EngineEventSlots, SlotLogsItsNameAndReachesTheHost)
{
    testsupport::LogCapture log;
    const QStringList expected = invokeRow(priv, GetParam());
    // One line is expected for each invocation: two for a row with a bool, one otherwise. This
    // relies on every row below naming a host signal, since invokeRow returns an empty list for a
    // row without one.
    const std::vector<std::wstring> slotLine(size_t(expected.size()),
                                             QString(GetParam().name).toStdWString());
    EXPECT_EQ(log.lines().size(), slotLine.size());
    EXPECT_EQ(log.messages(L"KTarvexClientPrivate"), slotLine);
    EXPECT_EQ(signalLog->emitted(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineEventSlots,
    ::testing::Values(SignalRow{"onSearchDataChanged", false, "searchDataChanged"},
                      SignalRow{"onInitialized", false, "initialized"},
                      SignalRow{"onSortByFileNameFinished", true, "sigSortByFileNameFinished"},
                      SignalRow{"onSortByFileSizeFinished", true, "sigSortByFileSizeFinished"},
                      SignalRow{"onSortByFileDateFinished", true, "sigSortByFileDateFinished"},
                      SignalRow{"onSetHotkeyFinished", true, "sigSetHotkeyFinished"},
                      SignalRow{"onSetFilterByPathFinished", true, "sigSetFilterByPathFinished"}),
    rowName);

TEST_F(EngineModule, OnInitializedMarksTheEngineInitialized)
{
    ASSERT_TRUE(QMetaObject::invokeMethod(priv, "onInitialized", Qt::DirectConnection));
    EXPECT_TRUE(engine->isInitialized());
}

// The result slots are reached by name with the argument type names the engine posts.
TEST_F(EngineModule, ResultSlotsTakeTheTypedArgumentsByName)
{
    KSearchResult hit;
    hit.name = "a";
    hit.path = "/a";
    hit.fileSize = 1;
    hit.lastModifyTime = -1;
    const QVector<KSearchResult> page = {hit, hit};
    // A queued call copies its arguments by meta-type and posts them, so it depends on the types
    // being registered. The call returns before the slot has run.
    ASSERT_TRUE(QMetaObject::invokeMethod(engine, "onGetDirsCountImpl", Qt::QueuedConnection,
                                          Q_ARG(int, 3)));
    ASSERT_TRUE(QMetaObject::invokeMethod(engine, "onGetFileResultImpl", Qt::QueuedConnection,
                                          Q_ARG(const KSearchResult&, hit)));
    // The type text is normalised before the lookup, so "const QVector<KSearchResult>&" finds the
    // slot declared with QVector<KSearchResult>.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        engine, "onGetDirResultsImpl", Qt::QueuedConnection,
        QArgument<QVector<KSearchResult>>("const QVector<KSearchResult>&", page)));
    // Nothing may be delivered yet: the slots run when waitUntil lets the event loop process the
    // posted calls, in the order they were posted.
    EXPECT_TRUE(signalLog->emitted().isEmpty());
    EXPECT_TRUE(testsupport::waitUntil([&] { return signalLog->emitted().size() == 3; }));
    EXPECT_EQ(signalLog->emitted(), QStringList({"sigDirsCount(3)", "sigFileResult({a|/a|1|-1})",
                                                 "sigDirResults([{a|/a|1|-1},{a|/a|1|-1}])"}));
}

// (tag, message) of every line in the log file, in order.
std::vector<std::pair<QString, QString>> logFileLines(const QByteArray& log)
{
    // The tag ends at the first colon, as it may not contain one. A line "x 7 INFO KTarvexEngine:
    // ~KTarvexEngine" yields the pair ("KTarvexEngine", "~KTarvexEngine").
    static const QRegularExpression line(QStringLiteral("^\\S+ \\d+ INFO ([^:]+): (.*)$"));
    std::vector<std::pair<QString, QString>> out;
    for (const QString& text : QString::fromUtf8(log).split('\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = line.match(text);
        EXPECT_TRUE(m.hasMatch()) << text.toStdString();
        out.emplace_back(m.captured(1), m.captured(2));
    }
    return out;
}

TEST(EngineModuleLog, ConstructionAndDestructionLinesInOrder)
{
    testsupport::IsolatedHome home;
    ASSERT_NE(module().create, nullptr);
    IKSearchEngine* engine = module().create(nullptr, false);
    module().destroy(engine);
    // The order shows the nesting: the private object is built before the engine logs its own
    // construction, and goes after the engine has logged its destruction. The client object
    // between them has no line of its own here.
    const std::vector<std::pair<QString, QString>> expected = {
        {"KTarvexClientPrivate", "KTarvexClientPrivate"},
        {"KTarvexEngine", "KTarvexEngine"},
        {"KTarvexEngine", "~KTarvexEngine"},
        {"KTarvexClientPrivate", "~KTarvexClientPrivate"},
    };
    EXPECT_EQ(logFileLines(home.readLog()), expected);
}

}  // namespace
