// The settings page's webhook and event-log rows: the settings of the current environment's
// database, the test notice, and the size and emptying of the event-log file.
#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "db/prefs.hpp"
#include "integrations/event_log.hpp"
#include "integrations/webhook.hpp"
#include "util/text_util.hpp"

namespace fakton::app_shell {
namespace {

using namespace row_kit;

// The four setters and the test answer the coded form, every error with "UNKNOWN".
CommandResult coded(util::Result<void> result) {
    // The plain error text becomes the message of an `AppError`, because the coded form needs a
    // code and these functions return text alone.
    if (!result) return done_coded(std::unexpected(util::AppError("UNKNOWN", std::move(result.error()))));
    // Success has no value to report, so the answer is JSON null.
    return json(nullptr);
}

// Trims before checking, so the text that is checked is the text that is stored. A missing url
// becomes "", and blank text skips the check yet is still written: missing, "" and "  " all reach
// the write as the same empty text. A url that fails the check returns before the write, leaving
// the stored one as it was.
util::Result<void> set_webhook_url(const db::Pool& pool, const std::optional<std::string>& url) {
    const std::string given = url.value_or("");
    const auto trimmed = util::text_util::trim(given);
    if (!trimmed.empty())
        if (auto checked = integrations::webhook::check_url(trimmed); !checked) return checked;
    return db::write_webhook_url(pool, trimmed);
}

// Takes no pool, so it tests the address it is given, saved or not, and stores nothing. The
// trimming and the check match those of the setter. Blank text skips the check and goes on to
// `send_test`, whose result is the answer.
util::Result<void> test_webhook(const std::string& url) {
    const auto trimmed = util::text_util::trim(url);
    if (!trimmed.empty())
        if (auto checked = integrations::webhook::check_url(trimmed); !checked) return checked;
    return integrations::webhook::send_test(trimmed, FAKTON_VERSION);
}

// Path and flag are stored by one call, after the path has passed its check, so a refused path
// leaves the flag unwritten too. A missing or blank path is written as empty text without a check.
// `enabled` is passed on as given, whatever the path is.
util::Result<void> set_event_log_config(const db::Pool& pool, const std::optional<std::string>& path, bool enabled) {
    const std::string given = path.value_or("");
    const auto trimmed = util::text_util::trim(given);
    if (!trimmed.empty())
        if (auto checked = integrations::event_log::check_path(trimmed); !checked) return checked;
    return db::write_event_log_config(pool, trimmed, enabled);
}

// Has three outcomes: an error when the settings or the size cannot be read, null when no path is
// set, and otherwise the size as a number. Null and 0 therefore differ: 0 means that a path is set
// and its size came back as zero.
util::Result<ordered_json> event_log_size(const db::Pool& pool) {
    auto config = db::read_event_log_config_full(pool);
    if (!config) return std::unexpected(std::move(config.error()));
    // A reference into `config`, so it is good for as long as `config` lives and is not moved
    // from.
    const auto& path = config->path;
    if (!path) return ordered_json(nullptr);
    auto bytes = integrations::event_log::size(*path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return ordered_json(*bytes);
}

// Reads the path from the settings rather than taking it from the page, so a caller cannot name
// another file to empty. With no path set this is an error, whereas `event_log_size` answers null,
// since here there is nothing to carry out.
util::Result<void> clear_event_log(const db::Pool& pool) {
    auto config = db::read_event_log_config_full(pool);
    if (!config) return std::unexpected(std::move(config.error()));
    const auto& path = config->path;
    if (!path) return std::unexpected(std::string("Event log path nie jest skonfigurowany"));
    return integrations::event_log::clear(*path);
}

}  // namespace

// Setters, the test and the clearing answer through `coded`; the reads use `from` or `fail`.
// Except for the webhook test, the handlers go through `with_pool`, which hands them the database
// to read or write.
void add_integration_rows(std::vector<CommandRow>& table) {
    const auto rows = std::initializer_list<CommandRow>{
        {"get_webhook_url", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_pool(state, "get_webhook_url", [](const db::Pool& pool) -> CommandResult {
                 auto url = db::read_webhook_url(pool);
                 if (!url) return fail(std::move(url.error()));
                 // `url` is a result that holds an optional: `*url` is the optional and `**url`
                 // the text. An unset url is a successful null, not an error.
                 return *url ? ordered_json(**url) : ordered_json(nullptr);
             });
         }},
        {"set_webhook_url", Mode::Async, optional_arg<std::string>("url", "set_webhook_url"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_pool(state, "set_webhook_url", [&](const db::Pool& pool) {
                 // `opt_arg` keeps a missing url as an empty optional, and `set_webhook_url` turns
                 // that into empty text.
                 return coded(set_webhook_url(pool, opt_arg<std::string>(args, "url", "set_webhook_url")));
             });
         }},
        {"test_webhook", Mode::Async, require_arg<std::string>("url", "test_webhook"),
         [](const ManagedState&, const json& args) -> CommandResult {
             // Needs nothing from the managed state, so the handler skips `with_pool` and can run
             // without a database.
             return coded(test_webhook(arg<std::string>(args, "url", "test_webhook")));
         }},
        {"get_event_log_config", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_pool(state, "get_event_log_config", [](const db::Pool& pool) {
                 return from(as_json(db::read_event_log_config_full(pool)));
             });
         }},
        {"set_event_log_config", Mode::Async,
         require_all({optional_arg<std::string>("path", "set_event_log_config"),
                      require_arg<bool>("enabled", "set_event_log_config")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_pool(state, "set_event_log_config", [&](const db::Pool& pool) {
                 // The check lets `path` be missing but requires `enabled`, so a call that leaves
                 // the flag out is refused instead of being taken as false.
                 return coded(set_event_log_config(pool, opt_arg<std::string>(args, "path", "set_event_log_config"),
                                                   arg<bool>(args, "enabled", "set_event_log_config")));
             });
         }},
        {"get_event_log_size", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_pool(state, "get_event_log_size",
                              [](const db::Pool& pool) { return from(event_log_size(pool)); });
         }},
        {"clear_event_log", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             // The one row here without arguments that changes something; its success is null, as
             // with the setters.
             return with_pool(state, "clear_event_log",
                              [](const db::Pool& pool) { return coded(clear_event_log(pool)); });
         }},
    };
    table.insert(table.end(), rows.begin(), rows.end());
}

}  // namespace fakton::app_shell
