#pragma once

#include <QString>

// Screen scaling: the primary screen's logical DPI over 96.
class DPIinfo
{
public:
    static DPIinfo *getInstance();

    // 1.0 on a standard screen (and when there is no screen).
    double getDPI() const;
    // The sheet with every pixel size ("12px") multiplied by getDPI().
    QString getScaledStyleSheet(const QString &styleSheet) const;

    // Fixes the factor instead of measuring it; a value <= 0 measures again. For tests.
    void setScaleOverride(double factor);

private:
    DPIinfo() = default;
    double scaleOverride = 0.0;
};
