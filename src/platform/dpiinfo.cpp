#include "platform/dpiinfo.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>

#include <cmath>

DPIinfo *DPIinfo::getInstance()
{
    static DPIinfo instance;
    return &instance;
}

double DPIinfo::getDPI() const
{
    if (scaleOverride > 0.0)
        return scaleOverride;
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return 1.0;
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 1.0;
    const double dpi = screen->logicalDotsPerInch();
    return dpi > 0.0 ? dpi / 96.0 : 1.0;
}

QString DPIinfo::getScaledStyleSheet(const QString &styleSheet) const
{
    const double factor = getDPI();
    if (factor == 1.0)
        return styleSheet;

    // Quoted strings and url(...) are matched first and copied unchanged, so that a file name such
    // as "arrow-16px.png" is never touched; a length is a number directly followed by "px" that is
    // not part of a longer identifier.
    static const QRegularExpression token(
        QStringLiteral(R"(("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|url\([^)]*\)))"
                       R"(|(?<![\w.\-])(-?(?:\d+(?:\.\d*)?|\.\d+))px(?![\w\-]))"),
        QRegularExpression::CaseInsensitiveOption);

    QString result;
    result.reserve(styleSheet.size());
    int copied = 0;
    auto it = token.globalMatch(styleSheet);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (match.capturedStart(2) < 0)
            continue;
        const double value = match.captured(2).toDouble();
        long scaled = std::lround(value * factor);
        // A hairline must not vanish when the factor is below one.
        if (scaled == 0 && value != 0.0)
            scaled = value > 0.0 ? 1 : -1;
        result += QStringView(styleSheet).mid(copied, match.capturedStart() - copied);
        result += QString::number(scaled) + QStringLiteral("px");
        copied = match.capturedEnd();
    }
    result += QStringView(styleSheet).mid(copied);
    return result;
}

void DPIinfo::setScaleOverride(double factor)
{
    scaleOverride = factor > 0.0 ? factor : 0.0;
}
