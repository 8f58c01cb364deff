#include <gtest/gtest.h>

#include <QCoreApplication>

// Every test binary gets a Qt application so timers, queued calls and sockets work.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
