#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>

#include "windowtestenv.h"
#include "xvfbdisplay.h"

// The window needs a QApplication and, for real key and mouse events, an X server of its own.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    guitest::XvfbDisplay xvfb;
    QString why;
    if (xvfb.start(&why)) {
        qputenv("DISPLAY", xvfb.name().toUtf8());
        qputenv("QT_QPA_PLATFORM", "xcb");
        guitest::g_haveX = true;
    } else {
        std::fprintf(stderr, "%s: the window runs off screen, hot-key checks are skipped\n",
                     qPrintable(why));
        qunsetenv("DISPLAY");
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int result;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
