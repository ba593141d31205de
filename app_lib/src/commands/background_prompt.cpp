/*
 * Decides whether the background-work dialog is due and records how the user closed it. The stored
 * preference passes through parse_prompt_state, and background_prompt_status combines the result
 * with the current background mode. In the other direction, an outcome arrives as JSON, is turned
 * into a PromptOutcome and is written to the preferences by record_background_prompt. Database
 * errors are returned to the caller, and a failed write is also logged.
 */
#include "commands/background_prompt.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "util/log.hpp"

namespace fakton::commands::background_prompt {

PromptState parse_prompt_state(const std::optional<std::string>& stored) {
    if (!stored) return PromptState::NotShown;
    if (*stored == "dismissed") return PromptState::Dismissed;
    if (*stored == "true") return PromptState::Answered;
    util::log::get("app_lib::commands::background_prompt")
        ->warn("Nieznana wartość preferencji {}: '{}'; okno pracy w tle uznane za zamknięte na stałe", preference_key,
               *stored);
    return PromptState::Answered;
}

std::string_view to_string(PromptOutcome outcome) {
    return outcome == PromptOutcome::Answered ? "answered" : "dismissed";
}

nlohmann::json to_json(PromptOutcome outcome) { return std::string(to_string(outcome)); }

std::string_view stored_value(PromptOutcome outcome) {
    return outcome == PromptOutcome::Answered ? "true" : "dismissed";
}

// The two accepted shapes are reduced to one name first, so both go through the same comparison.
// In the object form only the key counts: {"dismissed": 5} gives Dismissed, because the value
// under the key is not looked at. Names are matched exactly, so "Answered" is an error.
util::Result<PromptOutcome> prompt_outcome_from_json(const nlohmann::json& value) {
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1) {
        name = value.begin().key();
    } else {
        return std::unexpected(std::string("PromptOutcome: oczekiwano tekstu albo obiektu z jednym kluczem"));
    }
    if (name == "answered") return PromptOutcome::Answered;
    if (name == "dismissed") return PromptOutcome::Dismissed;
    return std::unexpected(fmt::format("PromptOutcome: nieznany wariant '{}', oczekiwano answered albo dismissed", name));
}

util::Result<BackgroundPrompt> background_prompt_status(const app_state::AppState& state) {
    const db::Pool pool = state.db();
    auto stored = db::get_pref_string(pool, preference_key);
    // This error means the read failed. A preference that was never written is a successful read
    // holding no value, and parse_prompt_state turns that into NotShown.
    if (!stored) return std::unexpected(std::move(stored.error()));
    const PromptState prompt = parse_prompt_state(*stored);
    auto mode = db::read_background_mode(pool);
    if (!mode) return std::unexpected(std::move(mode.error()));
    // After one dismissal with the mode at with_app, both flags are true. `repeat` depends on the
    // stored state alone, so it can be true while `show` is false; callers should test `show`
    // first.
    return BackgroundPrompt{.show = prompt != PromptState::Answered && *mode == db::BackgroundMode::with_app,
                            .repeat = prompt == PromptState::Dismissed};
}

util::Result<void> record_background_prompt(const app_state::AppState& state, PromptOutcome outcome) {
    const db::Pool pool = state.db();
    const std::string_view environment = records::debug_name(state.environment.get());
    const std::string_view shown = outcome == PromptOutcome::Answered ? "Answered" : "Dismissed";
    auto logger = util::log::get("app_lib::commands::background_prompt");
    // The outcome goes down as a flag, true for Dismissed. The success line is logged only after
    // this write has succeeded.
    auto stored = db::record_background_prompt_outcome(pool, outcome == PromptOutcome::Dismissed);
    if (!stored) {
        std::string message = "Nie udało się zapisać stanu okna pracy w tle: " + stored.error();
        logger->error("Okno pracy w tle ({}), {}: {}", environment, shown, message);
        return std::unexpected(std::move(message));
    }
    logger->info("Okno pracy w tle ({}): {}", environment, shown);
    return {};
}

const records::RecordSpec<BackgroundPrompt>& BackgroundPrompt::json_spec() {
    using records::field;
    static const auto spec = records::record_spec<BackgroundPrompt>(
        "BackgroundPrompt", field("show", &BackgroundPrompt::show), field("repeat", &BackgroundPrompt::repeat));
    return spec;
}

}  // namespace fakton::commands::background_prompt
