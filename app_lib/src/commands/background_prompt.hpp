#pragma once

// The stored outcome of the window's one-time background-work dialog.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}

namespace fakton::commands::background_prompt {

inline constexpr std::string_view preference_key = "background_prompt_shown";

enum class PromptState { NotShown, Dismissed, Answered };

// Absent: NotShown; "dismissed": Dismissed; "true": Answered; anything else counts as
// answered (with a warning), so an unreadable value never brings the dialog back.
PromptState parse_prompt_state(const std::optional<std::string>& stored);

enum class PromptOutcome { Answered, Dismissed };

// "answered" / "dismissed".
std::string_view to_string(PromptOutcome outcome);
nlohmann::json to_json(PromptOutcome outcome);
// The text form or the one-key object form ({"answered": null}).
util::Result<PromptOutcome> prompt_outcome_from_json(const nlohmann::json& value);
// The preference value the outcome is stored as.
std::string_view stored_value(PromptOutcome outcome);

// Whether the page shows the dialog now, and whether this is its second and last showing.
struct BackgroundPrompt {
    bool show = false;
    bool repeat = false;
    bool operator==(const BackgroundPrompt&) const = default;

    static const records::RecordSpec<BackgroundPrompt>& json_spec();
};

// Due while not answered and the background work still ends with the window.
util::Result<BackgroundPrompt> background_prompt_status(const app_state::AppState& state);
util::Result<void> record_background_prompt(const app_state::AppState& state, PromptOutcome outcome);

}  // namespace fakton::commands::background_prompt
