#pragma once

// The display set-up, all of it: which Qt platforms the window is tried on, the arguments that carry
// the choice to Qt, the environment for a lighter window, and the report once the log is open.

#include <QByteArray>
#include <QProcessEnvironment>

#include <string>
#include <vector>

// The Qt platforms that the window is tried on, best first, as the user's session asks for them,
// and what the session offered, kept so that a run without a window can be explained once the log
// is open.
struct DisplayChoice {
    // ';'-separated, as Qt's -platform option takes a list; always ends with offscreen.
    QByteArray platforms;
    // The platform the session asked for first.
    QByteArray firstChoice;
    // The platforms tried and the session's display variables, for the log.
    QByteArray session;
    // Which wins where the program's own arguments name a -platform too: they do (the choice goes
    // in front of them), or the choice does (it goes behind them, and Qt takes the last one).
    enum class Precedence { Arguments, Choice };
    Precedence precedence = Precedence::Arguments;

    // A run that never tries a display: nothing can go wrong with one.
    bool isWindowless() const { return firstChoice == "offscreen"; }
};

DisplayChoice chooseDisplay(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
// For the run that follows one whose display failed: no display at all, whatever was asked for.
DisplayChoice windowlessDisplay();

// After the log is set up: the platform that opened, and a WARNING when the window fell back to none.
void reportDisplay(const DisplayChoice &choice);

// The program's arguments with the platform choice put where its precedence says. Lives as long as
// the application object.
class ApplicationArguments
{
public:
    ApplicationArguments(int argc, char **argv, const DisplayChoice &choice);
    ApplicationArguments(const ApplicationArguments &) = delete;
    ApplicationArguments &operator=(const ApplicationArguments &) = delete;

    int &count() { return argc; }
    char **values() { return args.data(); }

private:
    std::string unnamed;
    std::string option { "-platform" };
    std::string platformList;
    std::vector<char *> args;
    int argc = 0;
};

// Before the application object exists: no OpenGL for a window that draws none, and no session bus
// started for the accessibility bridge where the session has none. Children see the environment
// the launcher was given.
void chooseLightDisplayEnvironment();
