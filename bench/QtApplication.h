// SPDX-License-Identifier: MIT
#pragma once
// The one Qt application object of the benchmark program, made on first use.

#include <QCoreApplication>

namespace bench {

inline QCoreApplication &QtApplication()
{
    static int argc = 1;
    static char name[] = "kiroru-bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

} // namespace bench
