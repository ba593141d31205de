/*
 * Binds three attachment operations to the registry: each has a parameter table, a handler and a
 * constant entry that joins them with its texts and flags. A handler takes the company, pool and
 * data directory from the context and only the ids and path from the caller, then hands the work
 * to the file commands. Failures are logged and returned with the same text, successes become
 * JSON. The tables, handlers and entries must stay in this order, since each step uses the one
 * before.
 */
#include "cli/registry/attachments.hpp"

#include "commands/files.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"

namespace fakton::cli::registry::attachments {

namespace {

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get("fakton_cli::cli::registry::attachments"); }

}  // namespace

// The return type is deduced from this body, so code that calls the function has to come after it
// in the file; that is why json_spec() follows directly.
const auto& AttachFileParams::params() {
    using P = AttachFileParams;
    // A function-local static: the table is built on the first call and lives until the program
    // ends, so the returned reference stays valid.
    static const auto table = param_table<P>(
        "AttachFileParams", "",
        param("invoice_id", &P::invoice_id)
            .positional("INVOICE_ID")
            .required()
            .help("Invoice ID to attach the file to (ID faktury)"),
        param("source_path", &P::source_path)
            .positional("SOURCE_PATH")
            .required()
            .help("Path to the source file; use an absolute path to avoid working-directory ambiguity (Ścieżka do "
                  "pliku źródłowego — najlepiej bezwzględna)"));
    return table;
}
const auto& AttachFileParams::json_spec() { return params().json(); }

const auto& GetAttachmentsParams::params() {
    using P = GetAttachmentsParams;
    static const auto table = param_table<P>(
        "GetAttachmentsParams", "",
        param("invoice_id", &P::invoice_id).positional("INVOICE_ID").required().help("Invoice ID (ID faktury)"));
    return table;
}
const auto& GetAttachmentsParams::json_spec() { return params().json(); }

const auto& RemoveAttachmentParams::params() {
    using P = RemoveAttachmentParams;
    static const auto table = param_table<P>(
        "RemoveAttachmentParams", "",
        param("attachment_id", &P::attachment_id)
            .positional("ATTACHMENT_ID")
            .required()
            .help("Attachment ID (ID załącznika)"));
    return table;
}
const auto& RemoveAttachmentParams::json_spec() { return params().json(); }

// The company comes from the context, never from the parameters, so a caller cannot name another
// company's id here.
util::Result<nlohmann::json> attach_file(Ctx& ctx, const AttachFileParams& p) {
    auto attached =
        commands::files::attach_file_core_checked(ctx.pool, ctx.company_id, p.invoice_id, p.source_path, ctx.data_dir);
    if (!attached) {
        logger()->warn("MCP attach_file: failed for invoice {} company {}: {}", p.invoice_id, ctx.company_id,
                       attached.error());
        // The text is moved out only after the log line has read it; the other way round the log
        // would show an emptied string.
        return std::unexpected(std::move(attached.error()));
    }
    return reply_json(*attached);
}

util::Result<nlohmann::json> get_attachments(Ctx& ctx, const GetAttachmentsParams& p) {
    auto rows = commands::files::get_attachments_core(ctx.pool, ctx.company_id, p.invoice_id);
    if (!rows) {
        // A failed listing is logged as an error, while the two writing handlers log their
        // refusals as warnings.
        logger()->error("MCP get_attachments: query failed for invoice {} company {}: {}", p.invoice_id, ctx.company_id,
                        rows.error());
        return std::unexpected(std::move(rows.error()));
    }
    auto list = reply_json(*rows);
    // The conversion to JSON can fail as well, and its error goes back as it is; the dereference
    // below depends on this test.
    if (!list) return list;
    return nlohmann::json{{"attachments", std::move(*list)}};
}

util::Result<nlohmann::json> remove_attachment(Ctx& ctx, const RemoveAttachmentParams& p) {
    // Here the data directory comes second and the company third, unlike in the attach call, where
    // the directory is last.
    if (auto removed = commands::files::remove_attachment_core(ctx.pool, ctx.data_dir, ctx.company_id, p.attachment_id);
        !removed) {
        logger()->warn("MCP remove_attachment: failed for attachment {} company {}: {}", p.attachment_id,
                       ctx.company_id, removed.error());
        return std::unexpected(std::move(removed.error()));
    }
    // The double braces make an object, {"status": "removed"}; a single pair would produce the
    // array ["status", "removed"].
    return nlohmann::json{{"status", "removed"}};
}

namespace {

// Not marked idempotent, in keeping with the description: a first file on a received invoice
// becomes 'invoice', and the same call repeated would add a 'supporting' one.
const Spec<AttachFileParams> kAttachFile(
    {.name = "attach_file",
     .description = "Attach a file to an invoice (Dodaj załącznik do faktury — dodaj plik, załącz PDF, dodaj umowę).",
     .description_extra =
         "\nSupports both received and issued invoices. The backend classifies the attachment automatically:\n"
         "- First attachment on a received invoice → `attachment_type = 'invoice'` (canonical scan).\n"
         "- Any subsequent attachment on received, or any attachment on issued → `attachment_type = 'supporting'`.\n"
         "Allowed formats: pdf, png, jpg, jpeg, webp, gif, bmp, tiff; the file's content must be of the type its "
         "extension names, and it may be at most 1 GiB.\n"
         "The file is copied to the app's attachments directory; the source file is not modified.\n"
         "Use an absolute path for source_path to avoid working-directory ambiguity.",
     .exposure = Exposure::mcp_only,
     .writes = true},
    &attach_file);

const Spec<GetAttachmentsParams> kGetAttachments(
    {.name = "get_attachments",
     .description =
         "List attachments for an invoice (Lista załączników faktury — pokaż załączniki, pliki przy fakturze).",
     .description_extra = "\nReturns all attachments for the given invoice ID, scoped to the active company.\nReturns "
                          "an error if the invoice does not exist for the active company.",
     .exposure = Exposure::mcp_only,
     .read_only = true,
     .idempotent = true},
    &get_attachments);

// Carries both destructive and writes, and its description asks for confirmation in production;
// keep the flags and that text in agreement.
const Spec<RemoveAttachmentParams> kRemoveAttachment(
    {.name = "remove_attachment",
     .description = "Remove an attachment from an invoice (Usuń załącznik faktury — usuń plik, skasuj załącznik).",
     .description_extra =
         " ⚠️ When the current environment is `production`, you MUST confirm with the user before calling this tool. "
         "Call `get_environment` first if unsure which environment is active or which company is selected (the active "
         "company can change mid-session via `switch_company`).",
     .exposure = Exposure::mcp_only,
     .destructive = true,
     .idempotent = true,
     .writes = true},
    &remove_attachment);

}  // namespace

// The entries have internal linkage, so this array is the way other files reach them. Its size is
// written out: adding a pointer without raising 3 does not compile, and raising it without adding
// one leaves a null pointer at the end.
std::array<const Entry*, 3> entries() { return {&kAttachFile, &kGetAttachments, &kRemoveAttachment}; }

}  // namespace fakton::cli::registry::attachments
