#pragma once

#include <QByteArray>

// Qt's own warnings and errors (a display connection that broke, a platform that cannot start) go
// to standard error as before, and are also kept as the last one of the process, where a parent
// that forked this process can still read it after the process has ended. Once the debug log is
// open they are written to it as well, as NOTE, which the default thresholds leave out: a run that
// they end or mend names the last one in its WARNING. Installed before the application object.
void forwardQtMessages();
// From now on the messages also go to the debug log, and again no longer, before the log goes away
// with the process.
void qtMessagesReachLog();
void qtMessagesLeaveLog();
// The last warning or worse that Qt reported, in this process or in a child forked from it after
// forwardQtMessages, as a clause for a log message ("Qt's last message: '...'"); empty when there
// was none.
QByteArray lastQtMessageClause();
