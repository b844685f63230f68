#pragma once

#include "service/service-paths.h"

#include <QString>

// The keys the launcher registers at start-up, for a home folder and a system installation.
inline void RegisterServicePaths(const QString &home, const QString &root)
{
    ServicePaths::registerKeys(home, root);
}
