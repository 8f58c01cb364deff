#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

#include "cliarguments.h"
#include "cliexitcode.h"
#include "clisession.h"
#include "engineplugin.h"
#include "serverprobe.h"

using namespace ktarvex::cli;

namespace {

void writeLine(FILE* stream, const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fputc('\n', stream);
}

// 0 when fd is not a terminal.
int terminalColumns(int fd)
{
    if (!::isatty(fd)) {
        return 0;
    }
    winsize size{};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

bool colorTerminal(int fd)
{
    const QByteArray term = qgetenv("TERM");
    return ::isatty(fd) && qEnvironmentVariableIsEmpty("NO_COLOR") && term != "dumb";
}

// False once the reader has gone: with SIGPIPE ignored, a closed pipe shows up as an error here.
bool writeThrough(const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

QString versionText()
{
    return QStringLiteral("ktarvex " KTARVEX_VERSION "\nQt %1 (built with " QT_VERSION_STR
                          ")\nThrift " KTARVEX_THRIFT_VERSION)
        .arg(QLatin1String(qVersion()));
}

}  // namespace

int main(int argc, char** argv)
{
    // A reader that stops early (`| head`) ends the command quietly, with the hits it took.
    ::signal(SIGPIPE, SIG_IGN);
    static char outputBuffer[1 << 16];
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    QCoreApplication app(argc, argv);
    // Names on disk and on the wire are UTF-8 whatever the locale says (often "C" in scripts).
    QStringList args;
    for (int i = 1; i < argc; ++i) {
        args << QString::fromUtf8(argv[i]);
    }

    const ParseResult parsed = parseArguments(args);
    if (!parsed.ok()) {
        writeLine(stderr, QStringLiteral("ktarvex: ") + parsed.error);
        writeLine(stderr, QStringLiteral("Try 'ktarvex --help'."));
        return toInt(ExitCode::Usage);
    }
    CliOptions options = parsed.options;
    if (options.command == Command::Help) {
        std::fputs(usageText().toUtf8().constData(), stdout);
        return toInt(ExitCode::Ok);
    }
    if (options.command == Command::Version) {
        writeLine(stdout, versionText());
        return toInt(ExitCode::Ok);
    }
    if (!options.inDir.isEmpty()) {
        // The index keys folders by absolute path; keep symlinks as written, like the walk does.
        options.inDir = QDir::cleanPath(QFileInfo(options.inDir).absoluteFilePath());
    }

    QString error;
    std::unique_ptr<EnginePlugin> plugin =
        EnginePlugin::load(EnginePlugin::defaultModulePath(), &error);
    if (!plugin) {
        writeLine(stderr, QStringLiteral("ktarvex: ") + error);
        return toInt(ExitCode::PluginMissing);
    }

    CliIo io;
    io.out = [](const QString& line) { writeLine(stdout, line); };
    io.write = &writeThrough;
    io.err = [](const QString& line) {
        std::fflush(stdout);
        writeLine(stderr, line);
    };
    if (::isatty(STDERR_FILENO)) {
        io.progress = [](const QString& text) {
            std::fputs(text.toUtf8().constData(), stderr);
            std::fflush(stderr);
        };
    }
    struct stat out = {};
    if (::fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode)) {
        io.pipeFd = STDOUT_FILENO;
    }
    io.terminalWidth = terminalColumns(STDOUT_FILENO);
    io.colorTerminal = colorTerminal(STDOUT_FILENO);

    CliTimeouts timeouts;
    timeouts.readyMs = options.timeoutSeconds * 1000;

    int code = 0;
    {
        KCliSession session(plugin->engine(), &isSearchServerRunning, io, timeouts);
        code = toInt(session.run(options));
    }
    plugin.reset();
    std::fflush(stdout);
    return code;
}
