/*
 * Turns the pull reader's events into text events in which neighbouring runs of character data are
 * merged. read_event collects text until something else arrives, hands the text out first and
 * parks the other event in slot_ for the next call. Both ways out for non-text events go through
 * finish, which turns errors and entity references into a failed result and leaves the rest to
 * convert.
 */
#include "libxml/xml_text.hpp"

namespace fakton::libxml {

namespace {

TextEvent convert(const PullEvent& event) {
    switch (event.kind) {
        case PullKind::start_element: return {EventKind::start_element, event.value};
        case PullKind::end_element: return {EventKind::end_element, event.value};
        case PullKind::empty_element: return {EventKind::empty_element, event.value};
        case PullKind::text: return {EventKind::text, event.value};
        case PullKind::cdata: return {EventKind::cdata, event.value};
        case PullKind::comment: return {EventKind::comment, event.value};
        case PullKind::processing_instruction: return {EventKind::processing_instruction, event.value};
        case PullKind::document_type: return {EventKind::document_type, event.value};
        case PullKind::entity_reference:
        case PullKind::end_of_document: break;
    }
    return {EventKind::end_of_document, {}};
}

// Entity references are stopped here, before convert, which would report them as the end of the
// document. The view is copied into the message, so the error does not depend on the reader.
util::Result<TextEvent> finish(const util::Result<PullEvent>& pulled) {
    if (!pulled) return std::unexpected(pulled.error());
    if (pulled->kind == PullKind::entity_reference) {
        return std::unexpected(std::string(kUnknownEntityError) + " '&" + std::string(pulled->value) + ";'");
    }
    return convert(*pulled);
}

}  // namespace

std::string_view trim_xml_space(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// npos is tested before 1 is added to it, so a name without a colon comes back whole: a:b:c gives
// c, abc gives abc.
std::string_view local_name_view(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string local_name(std::string_view name) { return std::string(local_name_view(name)); }

util::Result<TextReader> TextReader::open(std::string_view document, TextMode mode) {
    auto reader = XmlPullReader::open(document);
    if (!reader) return std::unexpected(reader.error());
    return TextReader(std::move(*reader), mode);
}

util::Result<TextEvent> TextReader::read_event() {
    if (slot_) {
        // The reader is not advanced on this path, so the view inside the held event is still its
        // current one.
        util::Result<PullEvent> held = std::move(*slot_);
        slot_.reset();
        return finish(held);
    }
    // One run of character data is handed out as it is; only runs the reader gives in pieces
    // are joined into text_.
    text_.clear();
    std::string_view joined;
    bool copied = false;
    while (true) {
        util::Result<PullEvent> pulled = reader_.next();
        if (pulled && pulled->kind == PullKind::text) {
            if (joined.empty() && !copied) {
                joined = pulled->value;
            } else {
                if (!copied) text_.assign(joined);
                text_.append(pulled->value);
                joined = text_;
                copied = true;
            }
            continue;
        }
        const std::string_view trimmed = mode_ == TextMode::trimmed ? trim_xml_space(joined) : joined;
        if (trimmed.empty()) return finish(pulled);
        // For the text A followed by an entity reference, this call returns A and the held event
        // makes the next one fail.
        slot_ = std::move(pulled);
        return TextEvent{EventKind::text, trimmed};
    }
}

}  // namespace fakton::libxml
