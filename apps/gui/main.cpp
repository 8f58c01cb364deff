#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include "engineplugin.h"
#include "ksearchwindow.h"
#include "ksingleinstance.h"
#include "vrtdirs.h"

int main(int argc, char** argv)
{
    // Before QApplication, which takes -display out of the arguments.
    const QString display = ktarvex::gui::KSingleInstance::displayOf(argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ktarvex-gui"));
    // Outside a desktop session Qt has no icon theme, and every file would get the same icon.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));

    QApplication::setDesktopFileName(QStringLiteral("ktarvex-gui"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("ktarvex-gui")));
    ktarvex::gui::KSingleInstance instance(vrt::dirs::runtimeDir(), display);
    if (!instance.claim())
        return 0;  // the running window shows itself

    QString error;
    auto plugin =
        ktarvex::cli::EnginePlugin::load(ktarvex::cli::EnginePlugin::defaultModulePath(), &error);
    if (!plugin) {
        QMessageBox::critical(nullptr, QStringLiteral("ktarvex"), error);
        return 1;
    }
    // Only X11 offers global keys; the display tells the server where to grab and open.
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    ktarvex::gui::KSearchWindow window(plugin->engine(), QApplication::applicationFilePath(),
                                       x11 ? display : QString());
    QObject::connect(&instance, &ktarvex::gui::KSingleInstance::showRequested, &window,
                     [&window] { window.showAndFocusSearch(); });
    window.show();
    window.start();
    return app.exec();
}
