#include <chrono>

#include "integrations/dispatch.hpp"
#include "shell.hpp"

int main(int argc, char** argv) {
    const int status = fakton::desktop::run(argc, argv);
    // Webhook deliveries and automatic e-mails queued get a few seconds; none may outlive main.
    fakton::integrations::drain_deliveries(std::chrono::seconds(5));
    return status;
}
