#pragma once

#include "service/cloud-service.h"

#include <string>

class LinuxService : public Service
{
public:
    LinuxService();
    ~LinuxService() override;

    // Stops the client UI that its pid file names, as stopClientUI does.
    void TerminateClientUI() override;
    [[nodiscard]] int UpgradePackage() override;
    // Runs the start script of the user's copy and waits for it.
    void StartClient() override;
    void LoadVersions() override;
    bool NeedUpgrade() override;

    // Whether the client UI executable exists.
    bool IsClientInstalled();

private:
    bool mayStartClient(const std::string &script);
};
