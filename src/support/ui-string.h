#pragma once

// The built-in table of UI texts, addressed by index. The table is generated at build time from
// resources/ui-strings.tsv.

#include <QString>

constexpr int UiStringCount = 1082;

// Entries the launcher shows.
constexpr int kUiTextPreparing = 351;  // "%1 is initializing..."
constexpr int kUiTextReady = 931;      // "%1 is ready."
constexpr int kUiTextAppName = 1063;   // "Tarnwell Client"

extern const char *uiStringTexts[UiStringCount];
extern const char *uiStringKeys[UiStringCount];

void fillUiStrings();

// Translated text (context "global"), with the two-character sequences \n and \t made real.
QString uiString(int index);

// Index of the entry whose key equals key ignoring ASCII case, or -1.
int uiStringIndex(const QString &key);
