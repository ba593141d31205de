/*
 * Plays the life of an online session: opening, taking encrypted invoices, closing, and then the
 * statuses, receipts, downloads and listings asked for later. open_session keeps the client's
 * symmetric key, send_invoice decrypts with it and files the document either as an invoice with a
 * list of status codes to walk through, or as a duplicate copy. Status polls move a document along
 * its list. What the other handlers show follows from two things: the code the walk has reached
 * and the final code. The functions here take no lock themselves.
 */
#include "support/fake_ksef_state.hpp"
#include "support/fa3_schema.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fakton::test {

using namespace fake_ksef_detail;

// ---------------------------------------------------------------- online sessions, invoices, UPO and listings

void FakeKsef::State::open_session(const httplib::Request& req, httplib::Response& res) {
    if (!has_access(req)) return unauthorized(res);
    if (req.get_header_value("Content-Type") != "application/json")
        return bad_request(res, "sessions/online: Content-Type is not application/json");
    // Malformed JSON gives a discarded value instead of an exception and fails the object test
    // below.
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("formCode") || !body.contains("encryption"))
        return bad_request(res, "sessions/online: missing member");
    const Json& form = body["formCode"];
    if (form.value("systemCode", "") != "FA (3)" || form.value("schemaVersion", "") != "1-0E" ||
        form.value("value", "") != "FA")
        return bad_request(res, "sessions/online: unexpected formCode");
    // The key arrives wrapped for the mf certificate, so only mf_key opens it. The initialization
    // vector has to be one AES block, 16 bytes.
    auto wrapped = unbase64(body["encryption"].value("encryptedSymmetricKey", ""));
    auto iv = unbase64(body["encryption"].value("initializationVector", ""));
    if (!wrapped || !iv || iv->size() != 16) return bad_request(res, "sessions/online: bad encryption member");
    auto key = oaep_decrypt(mf_key.get(), *wrapped);
    // 32 bytes make an AES-256 key; a key wrapped for another certificate ends in this refusal as
    // well.
    if (!key || key->size() != 32) return bad_request(res, "sessions/online: symmetric key does not decrypt to 32 bytes");
    OnlineSession session;
    session.listed.reference = reference("SO");
    // The reference names the day the session opened, by the client's clock where it runs one.
    if (clock) {
        const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now())};
        char date[16];
        std::snprintf(date, sizeof date, "%04d%02u%02u", static_cast<int>(day.year()),
                      static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
        // The first eight characters of a reference are its date. With the clock on 12 March 2025
        // they become "20250312", and the rest of the reference stays as generated.
        session.listed.reference.replace(0, 8, date);
    }
    session.listed.type = "Online";
    // The fixed UTC form matters, as list_sessions compares these times as text.
    session.listed.date_created = utc_now("%Y-%m-%dT%H:%M:%SZ");
    session.listed.status_code = 100;
    session.key = std::move(*key);
    session.iv = std::move(*iv);
    // Copied before the session is moved into the map, because the reference is needed twice more.
    const std::string ref = session.listed.reference;
    sessions[ref] = std::move(session);
    session_order.push_back(ref);
    reply_json(res, 201, Json{{"referenceNumber", ref}, {"validUntil", "2099-01-01T00:00:00Z"}});
}

// The checks go from the outside in: session, members, the encrypted bytes, decryption, and then
// the plain document. An invoice that passes is answered with 202 and a reference only; whether it
// is accepted, refused or a duplicate shows when the client polls.
void FakeKsef::State::send_invoice(const httplib::Request& req, const std::string& ref, httplib::Response& res) {
    if (!has_access(req)) return unauthorized(res);
    const auto it = sessions.find(ref);
    if (it == sessions.end()) return bad_request(res, "invoices: no open session " + ref);
    // A closed session takes no further documents (one that reached KSeF late, after its close).
    if (it->second.closed)
        return refuse(req, res, 400, 21180, "Status sesji nie pozwala na wykonanie operacji.",
                      {"Status sesji " + std::to_string(it->second.listed.status_code) +
                       " uniemożliwia wysyłkę faktur."});
    Json body = Json::parse(req.body, nullptr, false);
    for (const char* key : {"invoiceHash", "invoiceSize", "encryptedInvoiceHash", "encryptedInvoiceSize",
                            "encryptedInvoiceContent"}) {
        // The object test stands before contains(), so a body that did not parse is reported as
        // missing its first member.
        if (!body.is_object() || !body.contains(key)) return bad_request(res, std::string("invoices: missing ") + key);
    }
    auto cipher = unbase64(body["encryptedInvoiceContent"].get<std::string>());
    if (!cipher) return bad_request(res, "invoices: content is not Base64");
    const std::string cipher_text(cipher->begin(), cipher->end());
    // Size and hash cover the decoded cipher bytes, not the Base64 text. The size is compared
    // first, so a wrong one is refused without hashing.
    if (body["encryptedInvoiceSize"].get<std::uint64_t>() != cipher->size() ||
        body["encryptedInvoiceHash"].get<std::string>() != sha256_b64(cipher_text))
        return bad_request(res, "invoices: encrypted size or hash does not match the content");
    // Every document of a session is decrypted with the same key and vector, those given when the
    // session was opened.
    auto xml = aes_cbc_decrypt(it->second.key, it->second.iv, *cipher);
    if (!xml) return bad_request(res, "invoices: content does not decrypt with the session key");
    // Kept before the next check, so the document can be looked at even when its declared size or
    // hash is refused.
    last_plain = *xml;
    if (body["invoiceSize"].get<std::uint64_t>() != xml->size() ||
        body["invoiceHash"].get<std::string>() != sha256_b64(*xml))
        return bad_request(res, "invoices: invoice size or hash does not match the decrypted document");
    std::string nip = first_element(*xml, "NIP");
    if (nip.empty()) nip = "5260250274";
    // KSeF takes every document for processing and refuses one off the FA(3) schema in its
    // status (450, with the validator's complaint), before it looks for a duplicate.
    std::vector<std::string> complaint = schema_complaint(*xml);
    // A document off the schema skips the duplicate test and is filed further down with a walk
    // that ends in 450.
    if (complaint.empty()) {
        // The copy takes over the original's KSeF number, by which original_of() finds its way
        // back, but has a reference of its own. It goes into `copies`, not `invoices`, so it
        // cannot become the original of a later duplicate.
        if (const FakeKsefInvoice* original = held_with(nip, first_element(*xml, "P_2"))) {
            FakeKsefInvoice copy{.session_reference = ref,
                                 .invoice_reference = reference("EE"),
                                 .ksef_number = original->ksef_number,
                                 .xml = *xml};
            // Taken before the move in the next line empties the copy.
            const std::string copy_ref = copy.invoice_reference;
            copies.push_back(std::move(copy));
            return reply_json(res, 202, Json{{"referenceNumber", copy_ref}});
        }
    }
    const std::string date = acceptance_date.empty() ? utc_now("%Y%m%d") : acceptance_date;
    // The number is built as NIP, day and two random parts, for example "5260250274-20250626-" and
    // so on. upo_document relies on this shape when it reads the NIP from the first ten
    // characters.
    FakeKsefInvoice invoice{.session_reference = ref,
                            .invoice_reference = reference("EE"),
                            .ksef_number = nip + "-" + date + "-" + random_hex(12) + "-" + random_hex(2),
                            .xml = *xml};
    // The session lists the number from now on, though the client is not shown it before the
    // status is 200.
    it->second.listed.ksef_numbers.push_back(invoice.ksef_number);
    const std::string invoice_ref = invoice.invoice_reference;
    // A copy, so that codes a test sets later do not change the course of this document.
    std::vector<std::uint32_t> walk = invoice_codes;
    if (!complaint.empty()) {
        // The processing answers the test scripted, then the refusal.
        std::erase_if(walk, [](std::uint32_t code) { return code >= 200; });
        walk.push_back(450);
        schema_complaints[invoice_ref] = std::move(complaint);
    }
    // The outcome is fixed on arrival, so held() can tell it before the polls get there. It must
    // be read before the walk is moved away below.
    final_codes[invoice_ref] = walk.back();
    codes_of[invoice_ref] = std::move(walk);
    keep(std::move(invoice));
    reply_json(res, 202, Json{{"referenceNumber", invoice_ref}});
}

// The FA(3) schema's complaint about a document, a line each (at most ten); empty when valid.
std::vector<std::string> FakeKsef::State::schema_complaint(const std::string& xml) {
    std::vector<std::string> lines;
    const std::string errors = fa3_schema_errors(xml);
    // `end` is the next line break or the end of the text, and the step to end + 1 passes over the
    // break. Blank lines are dropped: "a", an empty line and "b" give two entries.
    for (std::size_t at = 0; at < errors.size() && lines.size() < 10;) {
        const std::size_t end = std::min(errors.find('\n', at), errors.size());
        if (end > at) lines.push_back(errors.substr(at, end - at));
        at = end + 1;
    }
    // Errors made up of line breaks alone still have to count, because the caller takes an empty
    // list to mean a valid document.
    if (lines.empty() && !errors.empty()) lines.push_back(errors);
    return lines;
}

// The session stays in the map, since its documents are still polled and listed after the close.
// Closing it again gives the same 204.
void FakeKsef::State::close_session(const httplib::Request& req, const std::string& ref, httplib::Response& res) {
    if (!has_access(req)) return unauthorized(res);
    const auto it = sessions.find(ref);
    if (it == sessions.end()) return bad_request(res, "close: unknown session " + ref);
    if (!req.body.empty()) return bad_request(res, "close: body must be empty");
    // The flag is what makes send_invoice refuse; the status code is what clients see.
    it->second.closed = true;
    it->second.listed.status_code = 200;
    res.status = 204;
}

// KSeF keeps a document it did not refuse: those alone are duplicates, exported or listed.
bool FakeKsef::State::held(const FakeKsefInvoice& invoice) const {
    // A document without a final code was added by a test and counts as held. For the others 200
    // is enough, even while the polls still show processing; accepted_now() is the stricter
    // question.
    const auto code = final_codes.find(invoice.invoice_reference);
    return code == final_codes.end() || code->second == 200;
}

// A document that came, under its seller NIP and invoice number.
void FakeKsef::State::keep(FakeKsefInvoice invoice) {
    std::string seller = first_element(invoice.xml, "NIP");
    if (seller.empty()) seller = "5260250274";
    // The index is the place the invoice is about to take, so this line must run before the
    // push_back. Indexes are stored instead of pointers because the vector may move its elements
    // when it grows.
    by_seller_and_number[{std::move(seller), first_element(invoice.xml, "P_2")}].push_back(invoices.size());
    invoices.push_back(std::move(invoice));
}

// The first document held under this seller NIP and invoice number: KSeF's test for a duplicate.
// One still in processing is not yet held: a copy sent meanwhile is taken as a document of its
// own (whether KSeF does so is not known, so the client must never send one).
const FakeKsefInvoice* FakeKsef::State::held_with(const std::string& nip, const std::string& number) const {
    // Documents without an invoice number are not duplicates of each other.
    if (number.empty()) return nullptr;
    const auto found = by_seller_and_number.find({nip, number});
    if (found == by_seller_and_number.end()) return nullptr;
    // Indexes are in order of arrival, so the earliest accepted document is the original. The
    // pointer returned is good only until the next invoice is stored; send_invoice uses it before
    // that.
    for (const std::size_t at : found->second)
        if (accepted_now(invoices[at])) return &invoices[at];
    return nullptr;
}

// Tells where a document stands without counting as a poll. As polls count up after they answer,
// this is the code the next poll will give: with the walk 100, 150, 200 and two polls made, the
// client has seen 150, but the document already counts as accepted.
std::uint32_t FakeKsef::State::code_now(const std::string& invoice_reference) const {
    const auto codes = codes_of.find(invoice_reference);
    if (codes == codes_of.end()) return 200;  // seeded by a test
    const auto polls = invoice_polls.find(invoice_reference);
    const std::size_t done = polls == invoice_polls.end() ? 0 : polls->second;
    // Past the end of the walk the last code stays in force.
    return codes->second[std::min(done, codes->second.size() - 1)];
}

// Both tests are needed: a final code set to a refusal outweighs a walk that shows 200.
bool FakeKsef::State::accepted_now(const FakeKsefInvoice& invoice) const {
    return held(invoice) && code_now(invoice.invoice_reference) == 200;
}

// Refused by the status its polls reached, or by a scripted answer in their place.
bool FakeKsef::State::refused_now(const FakeKsefInvoice& invoice) const {
    // Codes below 300 are processing or success, so this is the plain case of a walk that has
    // reached its refusal.
    if (code_now(invoice.invoice_reference) >= 300) return true;
    const auto final_code = final_codes.find(invoice.invoice_reference);
    const auto codes = codes_of.find(invoice.invoice_reference);
    // A refusing final code counts at once only if the walk does not end in it. With the walk 100,
    // 450 and the final code 450 the document is still in processing until a poll is made; with a
    // final code of 440 over a walk ending in 200 it is refused right away.
    return final_code != final_codes.end() && final_code->second >= 300 &&
           (codes == codes_of.end() || codes->second.back() != final_code->second);
}

// Answers an error in one of two forms, as the client asks by header: the exception form by
// default, problem details on request. Both carry the same code, description and details.
void FakeKsef::State::refuse(const httplib::Request& req, httplib::Response& res, int status, std::uint32_t code,
                             const std::string& description, const std::vector<std::string>& details) {
    res.status = status;
    if (req.get_header_value("X-Error-Format") != "problem-details") {
        res.set_content(KsefReply::exception(status, code, description, details).body, "application/json");
        return;
    }
    // The common problem body serves as a base, and its path and error list are replaced;
    // otherwise the list would hold the general validation code instead of the caller's.
    Json body = Json::parse(KsefReply::problem(status, description).body);
    body["instance"] = req.path;
    body["errors"] = Json::array({Json{{"code", code}, {"description", description}, {"details", details}}});
    res.set_content(body.dump(), "application/problem+json");
}

// Searches `invoices` alone, so it finds the document itself and not one of its copies, which
// carry the same number.
const FakeKsefInvoice* FakeKsef::State::original_of(const FakeKsefInvoice& copy) const {
    for (const auto& invoice : invoices)
        if (invoice.ksef_number == copy.ksef_number) return &invoice;
    return nullptr;
}

// An empty session reference matches every session. As with the other lookups, the pointer is
// valid only until another invoice is stored.
const FakeKsefInvoice* FakeKsef::State::invoice_by(const std::string& session, const std::string& ksef_number) const {
    for (const auto& invoice : invoices)
        if (invoice.ksef_number == ksef_number && (session.empty() || invoice.session_reference == session))
            return &invoice;
    return nullptr;
}

// The code comes from the caller and not from the invoice's own state: a copy is shown by passing
// 440 along with its original.
Json FakeKsef::State::invoice_status_json(std::uint32_t code, const FakeKsefInvoice& invoice) const {
    Json status;
    switch (code) {
        case 100: status = status_json(code, "Faktura przyjęta do dalszego przetwarzania"); break;
        case 150: status = status_json(code, "Trwa przetwarzanie"); break;
        case 200: status = status_json(code, "Sukces"); break;
        case 440:
            status = status_json(code, "Duplikat faktury");
            // These name the first document, so a client whose answer was lost can find the number
            // its invoice already has.
            status["extensions"] = {{"originalSessionReferenceNumber", invoice.session_reference},
                                    {"originalKsefNumber", invoice.ksef_number}};
            break;
        case 405: status = status_json(code, "Przetwarzanie anulowane z powodu błędu sesji"); break;
        case 410: status = status_json(code, "Nieprawidłowy zakres uprawnień"); break;
        case 415: status = status_json(code, "Brak możliwości wysyłania faktury z załącznikiem"); break;
        case 435: status = status_json(code, "Błąd odszyfrowania pliku"); break;
        case 450: {
            status = status_json(code, "Błąd weryfikacji semantyki dokumentu faktury");
            const auto complaint = schema_complaints.find(invoice.invoice_reference);
            // Details are there only if the schema check refused the document; a 450 that a test
            // scripted has none.
            if (complaint != schema_complaints.end()) status["details"] = complaint->second;
            break;
        }
        case 500:
        case 550: status = interrupted_status(code); break;
        // Any code not listed here is shown as a failed file check.
        default: status = status_json(code, "Błąd weryfikacji pliku faktury");
    }
    Json body = {{"ordinalNumber", 1},
                 {"referenceNumber", invoice.invoice_reference},
                 {"invoiceHash", sha256_b64(invoice.xml)},
                 {"invoicingDate", "2025-06-26T10:15:30.123+00:00"},
                 {"status", status}};
    // The number exists since the document arrived, but this is the only status that shows it as
    // the document's own.
    if (code == 200) {
        body["ksefNumber"] = invoice.ksef_number;
        body["acquisitionDate"] = "2025-06-26T10:15:31.456+00:00";
    }
    return body;
}

std::uint32_t FakeKsef::State::current_code(const std::string& invoice_reference, bool advance) {
    const auto codes = codes_of.find(invoice_reference);
    // A document added by a test has no walk of its own; its polls follow the codes set for the
    // whole server.
    const std::vector<std::uint32_t>& walk = codes != codes_of.end() ? codes->second : invoice_codes;
    std::size_t& polls = invoice_polls[invoice_reference];
    // The code is read before the count goes up, so the first poll answers the first code. With
    // the walk 100, 200 the answers are 100, 200, 200 and so on.
    const std::uint32_t code = walk[std::min(polls, walk.size() - 1)];
    // Only a status request advances the walk. Listings pass false, so looking at a session does
    // not speed up its processing.
    if (advance) ++polls;
    return code;
}

std::optional<FakeKsef::State::Json> FakeKsef::State::session_invoice_json(const std::string& session,
                                                                           const std::string& invoice_reference,
                                                                           bool advance) {
    // The session must match as well, so a reference asked for under the wrong session is unknown.
    for (const auto& invoice : invoices)
        if (invoice.session_reference == session && invoice.invoice_reference == invoice_reference)
            return invoice_status_json(current_code(invoice_reference, advance), invoice);
    for (const auto& copy : copies) {
        if (copy.session_reference != session || copy.invoice_reference != invoice_reference) continue;
        const FakeKsefInvoice* original = original_of(copy);
        // The original supplies the session and number for the duplicate's extensions; the two
        // lines below put back what belongs to the copy. A copy is refused from the first poll on
        // and has no walk.
        Json body = invoice_status_json(440, original != nullptr ? *original : copy);
        body["referenceNumber"] = copy.invoice_reference;
        body["invoiceHash"] = sha256_b64(copy.xml);
        return body;
    }
    return std::nullopt;
}

void FakeKsef::State::get_invoice_status(const httplib::Request& req, const std::string& ref,
                                         const std::string& invoice_ref,
                                         httplib::Response& res) {
    if (!has_access(req)) return unauthorized(res);
    // This request counts as a poll and moves the document on by one code.
    if (auto body = session_invoice_json(ref, invoice_ref, true)) return reply_json(res, 200, *body);
    bad_request(res, "invoice status: unknown invoice " + invoice_ref + " in session " + ref);
}

// Builds the receipt from the stored document on each call. Apart from fixed times and texts it
// depends on the invoice alone, so asking twice gives the same bytes and the same hash.
std::string FakeKsef::State::upo_document(const FakeKsefInvoice& invoice) const {
    // A KSeF number starts with the ten digits of the NIP; an invoice added by a test needs a
    // number of that shape for the receipt to make sense.
    const std::string nip = invoice.ksef_number.substr(0, 10);
    std::string number = first_element(invoice.xml, "P_2");
    if (number.empty()) number = "FV/1";
    std::string issue_date = first_element(invoice.xml, "P_1");
    if (issue_date.empty()) issue_date = "2025-06-26";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    xml += "<Potwierdzenie xmlns=\"" + std::string(kUpoNamespace) + "\" wersjaSchemy=\"4-3\">";
    xml += "<NazwaPodmiotuPrzyjmujacego>Ministerstwo Finansów</NazwaPodmiotuPrzyjmujacego>";
    xml += "<NumerReferencyjnySesji>" + invoice.session_reference + "</NumerReferencyjnySesji>";
    xml += "<Uwierzytelnienie><IdKontekstu><Nip>" + nip + "</Nip></IdKontekstu>";
    xml += "<NumerReferencyjnyTokenaKSeF>" + invoice.session_reference + "</NumerReferencyjnyTokenaKSeF>";
    xml += "</Uwierzytelnienie>";
    xml += "<NazwaStrukturyLogicznej>schemat_FA(3)_v1-0E.xsd</NazwaStrukturyLogicznej>";
    xml += "<KodFormularza>FA (3)</KodFormularza>";
    xml += "<Dokument><NipSprzedawcy>" + nip + "</NipSprzedawcy>";
    xml += "<NumerKSeFDokumentu>" + invoice.ksef_number + "</NumerKSeFDokumentu>";
    // The invoice number is free text, and a bare & or < in it would break the XML.
    xml += "<NumerFaktury>" + xml_escape(number) + "</NumerFaktury>";
    xml += "<DataWystawieniaFaktury>" + issue_date + "</DataWystawieniaFaktury>";
    xml += "<DataPrzeslaniaDokumentu>2025-06-26T10:15:30.123Z</DataPrzeslaniaDokumentu>";
    xml += "<DataNadaniaNumeruKSeF>2025-06-26T10:15:31.456Z</DataNadaniaNumeruKSeF>";
    // The hash of the stored document lets a client tie the receipt to the file it sent.
    xml += "<SkrotDokumentu>" + sha256_b64(invoice.xml) + "</SkrotDokumentu>";
    xml += "<TrybWysylki>Online</TrybWysylki></Dokument></Potwierdzenie>";
    return xml;
}

const FakeKsefSession* FakeKsef::State::listed_session(const std::string& ref) const {
    const auto it = sessions.find(ref);
    return it == sessions.end() ? nullptr : &it->second.listed;
}

void FakeKsef::State::get_upo(const httplib::Request& req, const std::string& ref, const std::string& ksef_number,
                              httplib::Response& res) {
    if (!has_access(req)) return unauthorized(res);
    // Recorded for the test to find, but the request is still answered.
    if (req.get_header_value("Accept") != "application/xml") violation("upo: Accept is not application/xml");
    const FakeKsefInvoice* invoice = invoice_by(ref, ksef_number);
    // All the reasons give the client the same answer: no such number in this session, not
    // accepted yet, no such session, or a receipt the test holds back.
    const FakeKsefSession* session = listed_session(ref);
    // A receipt confirms an accepted document only.
    if (invoice == nullptr || !accepted_now(*invoice) || session == nullptr || !session->upo_available)
        return refuse(req, res, 400, 21178, "Nie znaleziono UPO dla podanych kryteriów.",
                      {"UPO o numerze KSeF " + ksef_number + " i numerze referencyjnym sesji " + ref +
                       " nie zostało znalezione."});
    res.status = 200;
    const std::string document = upo_document(*invoice);
    // The hash covers exactly the body sent below, so the receipt is built once and used for both.
    res.set_header("x-ms-meta-hash", sha256_b64(document));
    res.set_content(document, "application/xml");
}

// A document is downloadable by its number only once KSeF accepted it: one it refused never
// had the number (21164), one still in processing is not yet available (21165).
void FakeKsef::State::get_invoice(const httplib::Request& req, const std::string& ksef_number, httplib::Response& res) {
    if (!has_access(req)) return unauthorized(res);
    const FakeKsefInvoice* invoice = invoice_by("", ksef_number);
    // This goes by the final code, so a document bound for refusal is unknown here even while its
    // status still says processing.
    if (invoice != nullptr && !held(*invoice)) invoice = nullptr;
    if (invoice == nullptr)
        return refuse(req, res, 400, 21164, "Faktura o podanym identyfikatorze nie istnieje.",
                      {"Faktura o numerze KSeF " + ksef_number + " nie została znaleziona."});
    // What is left is a held document; it waits here until its walk reaches 200 and the test lets
    // it be downloaded.
    if (!invoice->downloadable || !accepted_now(*invoice))
        return refuse(req, res, 400, 21165, "Faktura o podanym numerze KSeF nie jest jeszcze dostępna.",
                      {"Faktura o numerze KSeF " + ksef_number +
                       " została przetworzona, ale nie jest jeszcze dostępna do pobrania. Spróbuj ponownie później."});
    res.status = 200;
    res.set_header("x-ms-meta-hash", sha256_b64(invoice->xml));
    res.set_content(invoice->xml, "application/xml");
}

// Pages of `items`: the continuation token is the index of the next item.
template <class Item>
std::pair<std::vector<Item>, std::optional<std::string>> FakeKsef::State::page(const httplib::Request& req,
                                                                               const std::vector<Item>& items) {
    const std::string size_text = req.get_param_value("pageSize");
    std::size_t size = size_text.empty() ? 10 : std::stoul(size_text);
    // A page can therefore be shorter than the client asked for, so only the token tells whether
    // more follow, not the number of items.
    if (page_size_cap > 0) size = std::min(size, page_size_cap);
    std::size_t start = 0;
    const std::string token = req.get_header_value("x-continuation-token");
    // A token at or past the end gives an empty page without a further token.
    if (!token.empty()) start = std::stoul(token);
    std::vector<Item> out;
    for (std::size_t i = start; i < items.size() && out.size() < size; ++i) out.push_back(items[i]);
    std::optional<std::string> next;
    // With 25 items and a size of 10, the token "10" gives items 10 to 19 and the token "20"; that
    // one gives items 20 to 24 and no token, which ends the listing.
    if (start + out.size() < items.size()) next = std::to_string(start + out.size());
    return {out, next};
}

void FakeKsef::State::list_sessions(const httplib::Request& req, httplib::Response& res) {
    if (!has_access(req)) return unauthorized(res);
    const std::string type = req.get_param_value("sessionType");
    if (type != "Online" && type != "Batch") return bad_request(res, "sessions: sessionType missing or unknown");
    // Every parameter but the type is optional.
    const std::string from = req.get_param_value("dateCreatedFrom");
    const std::string to = req.get_param_value("dateCreatedTo");
    std::vector<Json> items;
    // Sessions come in the order they were opened or added, so a new one goes to the end and does
    // not shift earlier pages.
    for (const auto& ref : session_order) {
        const FakeKsefSession& s = sessions.at(ref).listed;
        // Times are compared as text, which holds as long as the bounds have the same UTC form as
        // the stored times. Both bounds are included, and an empty one does not filter.
        if (s.type != type || (!from.empty() && s.date_created < from) || (!to.empty() && s.date_created > to))
            continue;
        // A total or success count the test gave for the session takes the place of the counted
        // one; the failed count is always the counted one.
        const auto [total, successful, failed] = count_session(ref);
        items.push_back(Json{{"referenceNumber", s.reference},
                             {"status", status_json(s.status_code, "Status")},
                             {"dateCreated", s.date_created},
                             {"dateUpdated", s.date_created},
                             {"totalInvoiceCount", s.total_invoice_count.value_or(total)},
                             {"successfulInvoiceCount", s.successful_invoice_count.value_or(successful)},
                             {"failedInvoiceCount", failed}});
    }
    auto [out, next] = page(req, items);
    Json body = {{"sessions", out}};
    if (next) body["continuationToken"] = *next;
    reply_json(res, 200, body);
}

// The documents a session took, by the status each has now: accepted, refused (a copy refused
// as a duplicate too), or still in processing, which counts in the total alone.
FakeKsef::State::SessionCount FakeKsef::State::count_session(const std::string& ref) const {
    // One accepted document, one in processing and one duplicate copy give a total of 3 with 1
    // successful and 1 failed. The two parts need not add up to the total.
    SessionCount count;
    const FakeKsefSession& s = sessions.at(ref).listed;
    for (const auto& number : s.ksef_numbers) {
        ++count.total;
        const FakeKsefInvoice* invoice = invoice_by(ref, number);
        if (invoice == nullptr || accepted_now(*invoice)) {
            ++count.successful;  // a seeded session's number, or an accepted document
            continue;
        }
        // Neither accepted nor refused means still in processing.
        if (refused_now(*invoice)) ++count.failed;
    }
    // Copies are not among the session's numbers, so they are counted here, each one as refused.
    for (const auto& copy : copies) {
        if (copy.session_reference != ref) continue;
        ++count.total;
        ++count.failed;
    }
    return count;
}

void FakeKsef::State::session_status(const httplib::Request& req, const std::string& ref, httplib::Response& res) {
    if (!has_access(req)) return unauthorized(res);
    // Checked before anything is looked up, because at() below would throw on an unknown
    // reference.
    if (!sessions.contains(ref)) {
        violation("session status: unknown session " + ref);
        return refuse(req, res, 400, 21173, "Brak sesji o wskazanym numerze referencyjnym.",
                      {"Sesja o numerze referencyjnym " + ref + " nie została znaleziona."});
    }
    const FakeKsefSession& s = sessions.at(ref).listed;
    const SessionCount count = count_session(ref);
    reply_json(res, 200,
               Json{{"status", status_json(s.status_code, s.status_code == 100 ? "Sesja interaktywna otwarta"
                                                                               : "Sesja interaktywna zamknięta")},
                    {"dateCreated", s.date_created},
                    {"dateUpdated", s.date_created},
                    {"invoiceCount", s.total_invoice_count.value_or(count.total)},
                    {"successfulInvoiceCount", s.successful_invoice_count.value_or(count.successful)},
                    {"failedInvoiceCount", count.failed}});
}

void FakeKsef::State::list_session_invoices(const httplib::Request& req, const std::string& ref,
                                            httplib::Response& res) {
    if (!has_access(req)) return unauthorized(res);
    const FakeKsefSession* session = listed_session(ref);
    if (session == nullptr) return bad_request(res, "session invoices: unknown session " + ref);
    // The listings that are to succeed are used up first, then those that are to fail. An unknown
    // session is refused before this and uses up neither count.
    if (listings_before_failure > 0) {
        --listings_before_failure;
    } else if (failing_listings > 0) {
        --failing_listings;
        off_contract = true;  // an outage a test stages, not a reply to hold to the description
        res.status = 503;
        res.set_content("{}", "application/json");
        return;
    }
    const std::string size_text = req.get_param_value("pageSize");
    // At most four digits, so stoul below neither throws nor overflows; the longest allowed value,
    // 1000, just fits. An empty size is left to page(), which takes 10.
    const bool digits = !size_text.empty() && size_text.size() <= 4 &&
                        std::all_of(size_text.begin(), size_text.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!size_text.empty() && (!digits || std::stoul(size_text) < 10 || std::stoul(size_text) > 1000))
        return bad_request(res, "session invoices: pageSize not a whole number in 10..1000");
    // Every document the session received, in the order it came, with the status it has now:
    // those still in processing, refused ones and copies refused as duplicates too.
    std::vector<Json> items;
    std::set<std::string> listed;
    // Numbers the items by their place in the full list, over the fixed 1 of the status body. The
    // list is cut into pages only later, so a second page of ten starts at 11.
    auto add = [&](Json item) {
        item["ordinalNumber"] = items.size() + 1;
        listed.insert(item["referenceNumber"].get<std::string>());
        items.push_back(std::move(item));
    };
    for (const auto& number : session->ksef_numbers) {
        const FakeKsefInvoice* invoice = invoice_by("", number);
        // The item shows the code the next status poll would give; passing false leaves the poll
        // count alone.
        if (invoice != nullptr && invoice->session_reference == ref) {
            if (auto item = session_invoice_json(ref, invoice->invoice_reference, false)) add(std::move(*item));
            continue;
        }
        // A seeded session's number whose document came in another way.
        add(Json{{"referenceNumber", invoice != nullptr ? invoice->invoice_reference : reference("EE")},
                 {"ksefNumber", number},
                 {"invoiceHash", sha256_b64(invoice != nullptr ? invoice->xml : number)},
                 {"invoicingDate", "2025-06-26T10:15:30.123+00:00"},
                 {"status", status_json(200, "Sukces")}});
    }
    // Copies have no entry among the session's numbers, so they are added in a pass of their own.
    // The set of references keeps out one that is listed already.
    for (const auto& copy : copies)
        if (copy.session_reference == ref && !listed.contains(copy.invoice_reference))
            if (auto item = session_invoice_json(ref, copy.invoice_reference, false)) add(std::move(*item));
    // The whole list is built anew for each request, and page() then cuts out the part the token
    // asks for.
    auto [out, next] = page(req, items);
    Json body = {{"invoices", out}};
    if (next) body["continuationToken"] = *next;
    reply_json(res, 200, body);
}

}  // namespace fakton::test
