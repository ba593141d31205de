#pragma once

// The attachment tools for agents: attach a local file to an invoice of the company, list an
// invoice's attachments, remove one (its row, then its stored file). Offered over MCP only.

#include <array>
#include <cstdint>
#include <string>

#include "cli/registry/registry.hpp"

namespace fakton::cli::registry::attachments {

struct AttachFileParams {
    std::int64_t invoice_id = 0;
    std::string source_path;
    static const auto& params();
    static const auto& json_spec();
};

struct GetAttachmentsParams {
    std::int64_t invoice_id = 0;
    static const auto& params();
    static const auto& json_spec();
};

struct RemoveAttachmentParams {
    std::int64_t attachment_id = 0;
    static const auto& params();
    static const auto& json_spec();
};

// The new attachment record.
util::Result<nlohmann::json> attach_file(Ctx& ctx, const AttachFileParams& params);
// {"attachments": [...]}, oldest first.
util::Result<nlohmann::json> get_attachments(Ctx& ctx, const GetAttachmentsParams& params);
// {"status": "removed"}
util::Result<nlohmann::json> remove_attachment(Ctx& ctx, const RemoveAttachmentParams& params);

// attach, list, remove.
std::array<const Entry*, 3> entries();

}  // namespace fakton::cli::registry::attachments
