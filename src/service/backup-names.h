#pragma once

#include <string>

// The names beside the user's copy that belong to the installation: the backups of the old copy, and
// the discarded backups that wait to be freed. Every other name beside the copy is the user's own.

// The highest number a backup name takes: there are ten, BackupName(base, 0) to BackupName(base, 9).
constexpr int kLastBackup = 9;

// base + "_tmp", followed by n when n is not 0.
std::string BackupName(const std::string &base, int n);
// Whether name (an entry's name, without its folder) is one of the ten backup names of base.
bool isBackupName(const std::string &name, const std::string &base);

// A name beside base that no run has taken before, for a backup that is no longer needed.
std::string makeDiscardedName(const std::string &base);
// Whether name (an entry's name, without its folder) is a discarded name of base, this run's or an
// earlier run's.
bool isDiscardedName(const std::string &name, const std::string &base);
