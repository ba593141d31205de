// fakton-cli: parse, run one command, turn its result into the exit status.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/app.hpp"
#include "cli/output.hpp"
#include "integrations/dispatch.hpp"

namespace {

int run_cli(int argc, char** argv) {
    // A reader that closes our output must not kill us before we report and exit.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv, argv + argc);
    const fakton::cli::Invocation invocation = fakton::cli::parse(args);
    fakton::cli::hide_secret_arguments(std::span<char*>(argv, static_cast<std::size_t>(argc)), invocation);
    const bool serve = invocation.target.is_serve();
    // The daemon writes its own log file.
    if (!serve) {
        const CLI::Option* verbose =
            invocation.tree ? invocation.tree->get_option_no_throw("--verbose") : nullptr;
        fakton::cli::install_stderr_logger(verbose != nullptr && verbose->count() > 0);
    }
    fakton::cli::CliResult result = fakton::cli::check_arguments_text(args);
    if (result) result = fakton::cli::run(invocation);
    // Webhook deliveries and automatic e-mails queued get a few seconds; none may outlive main.
    fakton::integrations::drain_deliveries(std::chrono::seconds(5));
    int status = 0;
    if (!result) {
        const fakton::cli::CliError& error = result.error();
        if (error.kind == fakton::cli::CliErrorKind::failed_plain) {
            fakton::cli::write_stderr_line(error.message);
        } else if (error.has_message()) {
            // An error text may quote bytes the user typed: the document is written even when
            // they are not UTF-8.
            const nlohmann::json report = {{"error", error.message}};
            if (auto printed = fakton::cli::print_json_document(report); !printed)
                fakton::cli::write_stderr_line(error.message);
        }
        status = error.exit_status();
    }
    if (serve) {
        // A stop cut short by a second signal leaves threads that the process's end alone may
        // take down; the library's static objects are not destroyed under them.
        (void)std::fflush(nullptr);  // on the way out: nowhere left to report a failure
        std::_Exit(status);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_cli(argc, argv);
    } catch (const std::exception& e) {
        // A fault that no command turned into its own error: a sentence rather than an abort.
        std::fprintf(stderr, "Wewnętrzny błąd fakton-cli: %s\n", e.what());
    } catch (...) {
        std::fputs("Wewnętrzny błąd fakton-cli\n", stderr);
    }
    // Threads it started may still run: no static destructors under them.
    (void)std::fflush(nullptr);  // on the way out: nowhere left to report a failure
    std::_Exit(1);
}
