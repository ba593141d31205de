#include "invoice_xml/upo_parse.hpp"

namespace fakton::invoice_xml {

Result<std::optional<std::string>> read_element_text(TextReader& reader) {
    auto event = reader.read_event();
    if (!event) {
        if (event.error().starts_with("XML unescape error")) {
            return std::unexpected("Failed to unescape element text: " + event.error());
        }
        return std::unexpected("Failed to read element content: " + event.error());
    }
    if (event->kind != EventKind::text || event->value.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(event->value));
}

Result<UpoData> parse_upo(std::string_view xml) {
    auto reader = TextReader::open(xml, TextMode::exact);
    if (!reader) return std::unexpected("UPO XML parse error: " + reader.error());
    std::optional<std::string> number;
    std::optional<std::string> hash;
    std::optional<std::string> submitted;
    while (true) {
        auto event = reader->read_event();
        if (!event) return std::unexpected("UPO XML parse error: " + event.error());
        if (event->kind == EventKind::end_of_document) break;
        if (event->kind != EventKind::start_element) continue;
        const std::string_view name = local_name_view(event->value);
        std::optional<std::string>* field = nullptr;
        bool primary = true;
        if (name == "NumerKSeFDokumentu") field = &number;
        else if (name == "KsefReferenceNumber") field = &number, primary = false;
        else if (name == "SkrotDokumentu") field = &hash;
        else if (name == "VerificationCode") field = &hash, primary = false;
        else if (name == "DataPrzeslaniaDokumentu") field = &submitted;
        else if (name == "Timestamp") field = &submitted, primary = false;
        if (field == nullptr || (!primary && field->has_value())) continue;
        auto text = read_element_text(*reader);
        if (!text) return std::unexpected(std::move(text.error()));
        // A fallback element only fills a gap; a primary one always takes over, even when empty.
        if (primary || *text) *field = std::move(*text);
    }
    if (!number) return std::unexpected("Missing NumerKSeFDokumentu in UPO XML");
    if (!hash) return std::unexpected("Missing SkrotDokumentu in UPO XML");
    if (!submitted) return std::unexpected("Missing DataPrzeslaniaDokumentu in UPO XML");
    return UpoData{.ksef_number = std::move(*number),
                   .verification_code = std::move(*hash),
                   .timestamp = std::move(*submitted)};
}

}  // namespace fakton::invoice_xml
