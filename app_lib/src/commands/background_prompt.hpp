#pragma once

// The stored outcome of the window's one-time background-work dialog.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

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
Result<PromptOutcome> prompt_outcome_from_json(const nlohmann::json& value);
// The preference value the outcome is stored as.
std::string_view stored_value(PromptOutcome outcome);

}  // namespace fakton::commands::background_prompt
