#include "app/ui/look/platform_text.h"

#include <QRegularExpression>

namespace quorvane::look {

QString platformText(const QString& text) {
    struct Rule {
        QRegularExpression pattern;
        QString replacement;
    };
    // Order matters: key combinations before the bare key names, "your Mac" before "Macs".
    static const Rule rules[] = {
        {QRegularExpression(QStringLiteral("(?:\\bShift[-+]?|⇧)(?:⌘|\\b(?:Cmd|Command)\\b)[-+]?(?=\\S)")),
         QStringLiteral("Ctrl+Shift+")},
        {QRegularExpression(QStringLiteral("⌘(?=\\S)")), QStringLiteral("Ctrl+")},
        {QRegularExpression(QStringLiteral("⌘")), QStringLiteral("Ctrl")},
        {QRegularExpression(QStringLiteral("\\b(?:Cmd|Command)[-+](?=\\S)")), QStringLiteral("Ctrl+")},
        {QRegularExpression(QStringLiteral("\\bCmd\\b")), QStringLiteral("Ctrl")},
        {QRegularExpression(QStringLiteral("\\b([Yy])our Mac\\b")), QStringLiteral("\\1our computer")},
        {QRegularExpression(QStringLiteral("\\bMacs\\b")), QStringLiteral("computers")},
        {QRegularExpression(QStringLiteral("\\bFinder\\b")), QStringLiteral("File Manager")},
        // The processor and the graphics share one memory on the other platform; here it is just memory.
        {QRegularExpression(QStringLiteral("\\bunified memory\\b")), QStringLiteral("memory")},
    };
    QString result = text;
    for (const Rule& rule : rules) result.replace(rule.pattern, rule.replacement);
    return result;
}

QString platformText(const char* text) { return platformText(QString::fromUtf8(text)); }

}  // namespace quorvane::look
