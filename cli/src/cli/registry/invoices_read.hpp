/*
 * Declares the inputs of the invoice read tools and the functions that serve them. A parameter
 * struct pairs its fields with a static table that names, describes and constrains them, and
 * json_spec() derives the JSON side from that same table. The filled struct is then handed to the
 * matching function together with the call's context. Defaults live in the structs and, for the
 * export, in the table as well.
 */
#pragma once

// The invoice read tools: list, read one, open one in the desktop program, export to files.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/registry/invoice_ref.hpp"
#include "cli/registry/registry.hpp"

namespace fakton::cli::registry {

template <>
struct ParamKind<records::InvoiceType> {
    static constexpr ValueClass value_class = ValueClass::text;
    // An empty string means that the text is valid; otherwise the parser's own message is the
    // answer.
    static std::string check(const std::string& s) {
        auto parsed = records::parse_enum<records::InvoiceType>(s);
        return parsed ? std::string() : parsed.error();
    }
    // Expects at least one element, since front() of an empty vector is undefined. A text that
    // does not parse turns into VAT here without a word, so a refusal has to come from check.
    static records::InvoiceType from_cli(const std::vector<std::string>& v) {
        return records::parse_enum<records::InvoiceType>(v.front()).value_or(records::InvoiceType::VAT);
    }
    // A plain string with no list of codes; the accepted names are told in the parameter's help.
    static nlohmann::json schema() { return {{"type", "string"}}; }
};

}  // namespace fakton::cli::registry

namespace fakton::cli::registry::invoices_read {

// An empty optional means that the caller did not ask for that filter. direction, status and month
// stay raw text until list_filter parses them, while invoice_type is already parsed through the
// ParamKind above.
struct ListInvoicesParams {
    std::optional<std::string> direction;
    std::optional<std::string> month;
    std::optional<std::string> status;
    std::optional<std::uint64_t> limit;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::string> invoice_number;
    std::optional<std::string> contractor_search;
    std::optional<double> value_from;
    std::optional<double> value_to;
    std::optional<records::InvoiceType> invoice_type;  // command line only
    bool only_outside_ksef = false;               // command line only

    static const auto& params() {
        using P = ListInvoicesParams;
        // Built on the first call and shared afterwards; C++ makes the initialisation of a local
        // static thread-safe. A field with no param line here keeps its default whatever the
        // caller sends.
        static const auto table = param_table<P>(
            "ListInvoicesParams", "",
            param("direction", &P::direction)
                .option("DIRECTION")
                .choices({"issued", "received"})
                .help("Direction: \"issued\" or \"received\" (Kierunek: wystawione/otrzymane)"),
            param("month", &P::month).option("MONTH").help("Month in YYYY-MM format, e.g. \"2026-03\" (Miesiąc)"),
            param("status", &P::status)
                .option("STATUS")
                .choices({"draft", "local", "ready_to_send", "sending", "pending", "accepted", "rejected", "synced"})
                .help("KSeF status: draft, local, ready_to_send, sending, pending, accepted, rejected, synced (Status KSeF)"),
            param("limit", &P::limit)
                .option("LIMIT")
                .reader(&read_usize)
                .help("Maximum number of results (Maksymalna liczba wyników)"),
            param("contractor_id", &P::contractor_id).option("CONTRACTOR_ID").help("Contractor ID (ID kontrahenta)"),
            param("invoice_number", &P::invoice_number)
                .option("INVOICE_NUMBER")
                .help("Filter by invoice number, partial match (Filtruj po numerze faktury)"),
            param("contractor_search", &P::contractor_search)
                .option("CONTRACTOR_SEARCH")
                .help("Search contractor by name or NIP (Szukaj kontrahenta po nazwie lub NIP)"),
            param("value_from", &P::value_from).option("VALUE_FROM").help("Minimum gross amount (Kwota brutto od)"),
            param("value_to", &P::value_to).option("VALUE_TO").help("Maximum gross amount (Kwota brutto do)"),
            param("invoice_type", &P::invoice_type)
                .option("INVOICE_TYPE")
                .cli_only()
                .help("Invoice type: VAT, VAT_CORRECTING, ADVANCE, ADVANCE_CORRECTING, SETTLEMENT, "
                      "SETTLEMENT_CORRECTING, MARGIN, RR or SIMPLIFIED (Rodzaj faktury)"),
            param("only_outside_ksef", &P::only_outside_ksef)
                .flag()
                .cli_only()
                .help("Only invoices not sent to KSeF: status draft or local (Tylko faktury poza KSeF)"));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

// The ID may be a number or a text that names the invoice; get_invoice tells the two apart.
struct GetInvoiceParams {
    InvoiceRef id;

    static const auto& params() {
        static const auto table = param_table<GetInvoiceParams>(
            "GetInvoiceParams", "",
            param("id", &GetInvoiceParams::id).positional("ID").required().help("Invoice ID (ID faktury)"));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

// Unlike the read and export inputs, this takes a plain number, which open_invoice passes on
// unresolved.
struct OpenInvoiceParams {
    std::int64_t id = 0;

    static const auto& params() {
        static const auto table = param_table<OpenInvoiceParams>(
            "OpenInvoiceParams", "",
            param("id", &OpenInvoiceParams::id)
                .positional("ID")
                .required()
                .help("Invoice ID to open in the editor (ID faktury do otwarcia)"));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

// One source for the default, used by the field initialiser and by the table below, so the two
// cannot drift apart.
std::vector<std::string> default_export_formats();

struct ExportInvoiceParams {
    InvoiceRef id;
    std::vector<std::string> format = default_export_formats();
    // This default stands twice, here and as or_default in the table, and the two must be kept
    // equal. An output_dir that is not given stays empty in the struct; the help text names the
    // directory used then, which differs between the command line and MCP.
    std::string language = "pl";
    std::optional<std::string> output_dir;

    static const auto& params() {
        using P = ExportInvoiceParams;
        static const auto table = param_table<P>(
            "ExportInvoiceParams", "",
            param("id", &P::id).positional("ID").required().help("Invoice ID (ID faktury)"),
            param("format", &P::format)
                .option("FORMAT")
                .or_default(default_export_formats())
                .help("Export formats: \"pdf\", \"xml\", or both (Formaty eksportu). Default: [\"pdf\"]"),
            param("language", &P::language)
                .option("LANGUAGE")
                .or_default("pl")
                .help("PDF language: \"pl\", \"en\", or \"de\" (Język PDF). Default: \"pl\""),
            param("output_dir", &P::output_dir)
                .option("OUTPUT_DIR")
                .help("Output directory (Katalog docelowy). Default: the current directory (command line), a "
                      "private folder in the system temp dir (MCP)"));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

util::Result<nlohmann::json> list_invoices(Ctx& ctx, const ListInvoicesParams& params);
// The command line's form: the same rows, handed out one by one.
util::Result<ListWriter> list_invoices_streamed(Ctx& ctx, const ListInvoicesParams& params);
util::Result<nlohmann::json> get_invoice(Ctx& ctx, const GetInvoiceParams& params);
// An error from this does not mean that nothing was done: the pending action is already written
// when the start of the program fails.
util::Result<nlohmann::json> open_invoice(Ctx& ctx, const OpenInvoiceParams& params);
util::Result<nlohmann::json> export_invoice(Ctx& ctx, const ExportInvoiceParams& params);

// The export entry, made in invoices_export.cpp so that neither source compiles every command
// they reach.
const Entry& export_entry();

// Entries 15 to 18 of the registry.
std::array<const Entry*, 4> entries();

}  // namespace fakton::cli::registry::invoices_read
