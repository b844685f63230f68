#pragma once

#include "platform/uipathmanager.h"

#include <QString>

// The keys the launcher registers at start-up, for a home folder and a system installation.
inline void RegisterServicePaths(const QString &home, const QString &root)
{
    UIPathManager *paths = UIPathManager::getInstance();
    const QString tarnwell = home + "/.Tarnwell";
    paths->setPath("user_tarnwell_path", tarnwell);
    paths->setPath("user_tarnwell_app_path", tarnwell + "/Tarnwell.app");
    paths->setPath("user_tarnwell_resource_path", tarnwell + "/Tarnwell.app");
    paths->setPath("user_tarnwell_data_path", tarnwell + "/data");
    paths->setPath("user_tarnwell_working_dir_path", tarnwell + "/Tarnwell.app/bin");
    paths->setPath("user_tarnwell_ui_path", tarnwell + "/Tarnwell.app/bin/ostrel-ui");
    paths->setPath("user_nimbarro_path", home + "/.Nimbarro");
    paths->setPath("user_nimbarro_resource_path", home + "/.Nimbarro/Nimbarro.app");
    paths->setPath("root_resource_path", root);
}
