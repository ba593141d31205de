#pragma once

// The production write gate as the tools meet it: agent writes in production pass the user's
// switch, and the two writes that reach outside the system pass the two-call confirmation.
// Command-line calls and other environments never meet either.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_confirmations/confirmations.hpp"
#include "cli/registry/registry.hpp"

namespace fakton::cli::registry::gate {

// Whether the call is an agent's in the production environment.
bool agent_in_production(const Ctx& ctx);

// For an agent's call in production: nothing when the user allowed agent writes there, else
// the refusal. Nothing for every other call.
std::optional<std::string> production_refusal(const Ctx& ctx);

// Nothing: go on and write. A value: the confirmation request to return as the result, with
// `ctx.no_change` set. An error: the refusal; nothing may be written.
util::Result<std::optional<nlohmann::json>> confirm(Ctx& ctx, const std::optional<std::string>& token,
                                                    const nlohmann::json& preview,
                                                    const agent_confirmations::ConfirmationSubject& subject);

}  // namespace fakton::cli::registry::gate
