#include "commands/background_prompt.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "util/log.hpp"

namespace fakton::commands::background_prompt {

PromptState parse_prompt_state(const std::optional<std::string>& stored) {
    if (!stored) return PromptState::NotShown;
    if (*stored == "dismissed") return PromptState::Dismissed;
    if (*stored == "true") return PromptState::Answered;
    log::get("app_lib::commands::background_prompt")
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

Result<PromptOutcome> prompt_outcome_from_json(const nlohmann::json& value) {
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

}  // namespace fakton::commands::background_prompt
