#include "daemon/login_start.hpp"

namespace fakton::daemon {

void stop_kickstart_on_exit() {}

}  // namespace fakton::daemon
