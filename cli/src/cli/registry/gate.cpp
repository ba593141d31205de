/*
 * Decides whether an agent's write may go ahead. Command-line calls pass at once; for the rest,
 * agent_confirmations rules on the environment, the pool and, in confirm, the token, preview and
 * subject.
 */
#include "cli/registry/gate.hpp"

#include <variant>

namespace fakton::cli::registry::gate {

namespace ac = agent_confirmations;

bool agent_in_production(const Ctx& ctx) { return ctx.via_mcp && ctx.env == records::KsefEnvironment::production; }

std::optional<std::string> production_refusal(const Ctx& ctx) {
    if (!agent_in_production(ctx)) return std::nullopt;
    return ac::writes_refusal(ctx.pool);
}

util::Result<std::optional<nlohmann::json>> confirm(Ctx& ctx, const std::optional<std::string>& token,
                                                    const nlohmann::json& preview,
                                                    const ac::ConfirmationSubject& subject) {
    if (!ctx.via_mcp) return std::nullopt;
    auto decision = ac::write_gate(ctx.env, ctx.pool, token, preview, subject);
    if (auto* refused = std::get_if<ac::GateRefuse>(&decision)) return std::unexpected(std::move(refused->text));
    if (auto* reply = std::get_if<ac::GateReply>(&decision)) {
        // The confirmation request returns as a successful result, so this flag is what tells the
        // caller that nothing was written.
        ctx.no_change = true;
        return std::move(reply->value);
    }
    return std::nullopt;
}

}  // namespace fakton::cli::registry::gate
