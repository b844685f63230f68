#pragma once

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
};

DisplayChoice chooseDisplay(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

// After the log is set up: the platform that opened, and a WARNING when the window fell back to none.
void reportDisplay(const DisplayChoice &choice);

// The program's arguments with the platform choice put in front of the caller's own, so that a
// -platform given on the command line still wins. Lives as long as the application object.
class ApplicationArguments
{
public:
    ApplicationArguments(int argc, char **argv, const QByteArray &platforms);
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
