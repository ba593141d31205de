/*
 * Turns a UPO receipt into a list of complete documents by pulling XML events one at a time.
 * Opening a Dokument starts a fresh set of fields, each recognised element fills one slot, and
 * closing the Dokument checks the required slots and moves them into the result. Fields met
 * outside any Dokument gather separately and count only when no Dokument was closed. The first
 * error ends the parse and discards the documents already read. Looking up one invoice parses the
 * whole receipt first, so a defect in another document fails that lookup too.
 */
#include "invoice_xml/upo_parse.hpp"

#include <spdlog/fmt/fmt.h>

namespace fakton::invoice_xml {

namespace {

// The fields of one document as they are read; a fallback element only fills a gap.
struct Fields {
    std::optional<std::string> number;
    std::optional<std::string> hash;
    std::optional<std::string> submitted;
    std::optional<std::string> numbered;
    std::optional<std::string> invoice_number;
    std::optional<std::string> seller_nip;

    // The slot of an element, and whether it is the primary element of its field.
    std::pair<std::optional<std::string>*, bool> slot(std::string_view name) {
        // The first three fields have a primary and a fallback element, and they are the same
        // three that `finished` requires. The returned pointer aims into this object, so it must
        // be used before the Fields is reset or replaced.
        if (name == "NumerKSeFDokumentu") return {&number, true};
        if (name == "KsefReferenceNumber") return {&number, false};
        if (name == "SkrotDokumentu") return {&hash, true};
        if (name == "VerificationCode") return {&hash, false};
        if (name == "DataPrzeslaniaDokumentu") return {&submitted, true};
        if (name == "Timestamp") return {&submitted, false};
        if (name == "DataNadaniaNumeruKSeF") return {&numbered, true};
        if (name == "NumerFaktury") return {&invoice_number, true};
        if (name == "NipSprzedawcy") return {&seller_nip, true};
        return {nullptr, false};
    }
};

// Moves the values out, so `f` is spent afterwards. Only the first missing field is reported.
// `position` counts from 1 and serves only the error text.
util::Result<UpoDocument> finished(Fields& f, std::size_t position) {
    auto missing = [position](std::string_view what, std::string_view element) {
        return std::unexpected(
            fmt::format("UPO nie podaje {} ({}) dokumentu nr {}, więc nie da się go odczytać.", what, element, position));
    };
    if (!f.number) return missing("numeru KSeF", "NumerKSeFDokumentu");
    if (!f.hash) return missing("skrótu dokumentu", "SkrotDokumentu");
    if (!f.submitted) return missing("daty przesłania", "DataPrzeslaniaDokumentu");
    return UpoDocument{.ksef_number = std::move(*f.number),
                       .verification_code = std::move(*f.hash),
                       .timestamp = std::move(*f.submitted),
                       .ksef_number_assigned_at = std::move(f.numbered),
                       .invoice_number = std::move(f.invoice_number),
                       .seller_nip = std::move(f.seller_nip)};
}

}  // namespace

util::Result<std::optional<std::string>> read_element_text(libxml::TextReader& reader) {
    auto event = reader.read_event();
    if (!event) {
        if (event.error().starts_with(libxml::kUnknownEntityError)) {
            return std::unexpected("Nie udało się odczytać znaków w treści UPO: " + event.error());
        }
        return std::unexpected("Nie udało się odczytać treści elementu UPO: " + event.error());
    }
    // The event is consumed even when it is not text, so the main loop never sees it. For an empty
    // element written as a tag pair that event is its own end tag.
    if (event->kind != libxml::EventKind::text || event->value.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(event->value));
}

util::Result<std::vector<UpoDocument>> parse_upo(std::string_view xml) {
    auto reader = libxml::TextReader::open(xml, libxml::TextMode::exact);
    if (!reader) return std::unexpected("UPO nie jest poprawnym dokumentem XML: " + reader.error());
    std::vector<UpoDocument> documents;
    Fields outside;                  // fields met outside any Dokument (the older, flat form)
    std::optional<Fields> current;  // the Dokument being read
    while (true) {
        auto event = reader->read_event();
        if (!event) return std::unexpected("UPO nie jest poprawnym dokumentem XML: " + event.error());
        if (event->kind == libxml::EventKind::end_of_document) break;
        const std::string_view name = libxml::local_name_view(event->value);
        if (event->kind == libxml::EventKind::end_element && name == "Dokument" && current) {
            // The size is taken before the push, so with two documents already stored a failure
            // names document 3.
            auto document = finished(*current, documents.size() + 1);
            if (!document) return std::unexpected(std::move(document.error()));
            documents.push_back(std::move(*document));
            current.reset();
            continue;
        }
        if (event->kind != libxml::EventKind::start_element) continue;
        if (name == "Dokument") {
            current.emplace();
            continue;
        }
        Fields& fields = current ? *current : outside;
        const auto [field, primary] = fields.slot(name);
        // Checked before the text is read, so a skipped fallback leaves its text to the loop,
        // which ignores it. If SkrotDokumentu was empty and cleared the hash, a later
        // VerificationCode passes this check and fills it.
        if (field == nullptr || (!primary && field->has_value())) continue;
        auto text = read_element_text(*reader);
        if (!text) return std::unexpected(std::move(text.error()));
        // A fallback element only fills a gap; a primary one always takes over, even when empty.
        if (primary || *text) *field = std::move(*text);
    }
    // A receipt with no recognised element also lands here and fails on the missing KSeF number,
    // so a successful result is never empty.
    if (documents.empty()) {
        auto document = finished(outside, 1);
        if (!document) return std::unexpected(std::move(document.error()));
        documents.push_back(std::move(*document));
    }
    return documents;
}

util::Result<UpoDocument> upo_document_for(std::string_view xml, std::string_view ksef_number) {
    auto documents = parse_upo(xml);
    if (!documents) return std::unexpected(std::move(documents.error()));
    std::string listed;
    for (auto& document : *documents) {
        // The first match wins if a number repeats. Otherwise the loop has collected each number
        // for the error text.
        if (document.ksef_number == ksef_number) return std::move(document);
        listed += (listed.empty() ? "" : ", ") + document.ksef_number;
    }
    return std::unexpected(fmt::format("UPO nie dotyczy faktury o numerze KSeF {} (potwierdza: {}).", ksef_number,
                                       listed));
}

}  // namespace fakton::invoice_xml
