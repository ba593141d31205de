#pragma once

// The login-start entry that starts the daemon when the user logs in.

namespace fakton::daemon {

// Ends a login-start kick-off child that is still running. Only a start of the entry through
// launchd leaves one behind; the Linux programs never start the entry that way, so this does
// nothing here.
void stop_kickstart_on_exit();

}  // namespace fakton::daemon
