// The process's signals: SIGPIPE is ignored; SIGHUP, SIGTERM and SIGINT only set a flag and
// wake whatever poll is waiting, through a self-pipe. Nothing is killed by them: the run ends
// through the door layer's endings.
#pragma once

namespace kvarn::linuxsys {

// Installs the handlers and the self-pipe (once per process).
void InstallSignalHandlers();

// The read end of the self-pipe: readable after any of the three signals.
int SignalWakeFd();
// Empties the self-pipe after a wake.
void DrainSignalWake();

bool TerminateSignalled();
bool HangupSignalled();

}  // namespace kvarn::linuxsys
