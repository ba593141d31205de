/*
 * Signs an XML document by filling fixed text templates instead of building and canonicalising a
 * tree. The canonical document, the certificate and the signed properties are digested, the
 * document and properties digests go into the SignedInfo, the key signs that, and the finished
 * signature is spliced in before the root's end tag. The properties and the SignedInfo are each
 * rendered twice from one template: a bare form that is embedded, and a form carrying namespace
 * declarations that is digested or signed. The two may differ only in their start tag, or a
 * verifier arrives at another digest.
 */
#include "crypto/xades.hpp"

#include <ctime>

#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "crypto/certificate.hpp"
#include "util/text_util.hpp"

namespace fakton::crypto {

namespace {

constexpr std::string_view kDsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr std::string_view kXades = "http://uri.etsi.org/01903/v1.3.2#";
constexpr std::string_view kC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr std::string_view kEnvelopedSignature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr std::string_view kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kEcdsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";
constexpr std::string_view kSignedPropertiesType = "http://uri.etsi.org/01903#SignedProperties";

// A view, not a copy: the text must outlive the span. Passing a temporary string is fine inside
// one call expression, since it lives until that expression ends.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The parts are read only during the call, so temporaries such as a base64 result can be passed
// straight in.
std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) out += part;
    return out;
}

// What the enveloped-signature and C14N transforms yield for a document built in canonical
// form: line ends as LF, the XML declaration and anything before it dropped, outer blanks
// trimmed.
std::string canonical_document(std::string_view xml) {
    std::string text;
    text.reserve(xml.size());
    for (std::size_t i = 0; i < xml.size(); ++i) {
        // Both CR LF and a lone CR become one LF, as an XML parser would deliver them: "a\r\nb\rc"
        // gives "a\nb\nc".
        if (xml[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < xml.size() && xml[i + 1] == '\n') ++i;
        } else {
            text.push_back(xml[i]);
        }
    }
    // The erase starts at 0, so a byte order mark before the declaration goes too; the 2 covers
    // "?>" itself. The line end that usually follows stays until the trim below. Without a closing
    // "?>" the text is left whole.
    if (const auto declaration = text.find("<?xml"); declaration != std::string::npos) {
        if (const auto end = text.find("?>", declaration); end != std::string::npos) text.erase(0, end + 2);
    }
    return std::string(util::text_util::trim(text));
}

std::string utc_text(std::chrono::sys_seconds time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    // UTC, not local time, because the format ends in a literal "Z". Second 0 gives
    // "1970-01-01T00:00:00Z", 20 characters, well inside the buffer; strftime returns 0 when the
    // text does not fit, which would yield an empty string.
    gmtime_r(&seconds, &tm);
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buffer, length);
}

// The signed properties; `opening` is the start tag, which differs between the embedded and
// the digested (namespace-carrying) form.
std::string signed_properties(std::string_view opening, std::string_view signing_time, std::string_view cert_digest,
                              std::string_view issuer, std::string_view serial) {
    // The values go in as they are, so issuer and serial must already be escaped. Elements without
    // content are written with a separate end tag because Canonical XML has no "<a/>" form;
    // shortening them, or adding blanks between tags, would change the digest.
    return concat({opening, "<xades:SignedSignatureProperties><xades:SigningTime>", signing_time,
                   // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one literal over two lines
                   "</xades:SigningTime><xades:SigningCertificate><xades:Cert><xades:CertDigest>"
                   "<ds:DigestMethod Algorithm=\"",
                   kSha256, "\"></ds:DigestMethod><ds:DigestValue>", cert_digest,
                   "</ds:DigestValue></xades:CertDigest><xades:IssuerSerial><ds:X509IssuerName>", issuer,
                   "</ds:X509IssuerName><ds:X509SerialNumber>", serial,
                   "</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert></xades:SigningCertificate>"
                   "</xades:SignedSignatureProperties></xades:SignedProperties>"});
}

std::string signed_info(std::string_view opening, std::string_view method, std::string_view document_digest,
                        std::string_view properties_digest) {
    // The first reference, URI "", covers the whole document less its signature. The second points
    // at the Id in the start tag of the signed properties, so the two texts must change together.
    // It names no transform, in which case XML Signature applies inclusive C14N 1.0, the form the
    // digested properties are written in.
    return concat({opening, "<ds:CanonicalizationMethod Algorithm=\"", kC14n,
                   "\"></ds:CanonicalizationMethod><ds:SignatureMethod Algorithm=\"", method,
                   "\"></ds:SignatureMethod><ds:Reference URI=\"\"><ds:Transforms><ds:Transform Algorithm=\"",
                   kEnvelopedSignature, "\"></ds:Transform><ds:Transform Algorithm=\"", kC14n,
                   "\"></ds:Transform></ds:Transforms><ds:DigestMethod Algorithm=\"", kSha256,
                   "\"></ds:DigestMethod><ds:DigestValue>", document_digest,
                   "</ds:DigestValue></ds:Reference><ds:Reference Type=\"", kSignedPropertiesType,
                   "\" URI=\"#SignedProperties-1\"><ds:DigestMethod Algorithm=\"", kSha256,
                   "\"></ds:DigestMethod><ds:DigestValue>", properties_digest,
                   "</ds:DigestValue></ds:Reference></ds:SignedInfo>"});
}

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each character is mapped once, so text that is already escaped is escaped again: "&lt;"
    // comes out as "&amp;lt;". Call it exactly once per value.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // A raw CR would be turned into LF by parsers and by canonical_document; the character
            // reference survives both.
            case '\r': out += "&#xD;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

util::Result<std::string> sign_xades_enveloped_at(std::string_view xml, const SigningKey& key,
                                                  std::span<const std::uint8_t> certificate_der,
                                                  std::chrono::sys_seconds signing_time) {
    // Digested before the signature exists. A verifier removes the ds:Signature element first and
    // must get these same bytes back, which is why the splice at the end adds nothing around the
    // element.
    const std::string document_digest = sha256_base64(bytes_of(canonical_document(xml)));
    const std::string cert_digest = sha256_base64(certificate_der);
    auto facts = certificate_issuer_serial(certificate_der);
    if (!facts) return std::unexpected("Failed to parse certificate for issuer/serial: " + facts.error());
    const std::string issuer = xml_escape(facts->issuer);
    const std::string serial = xml_escape(facts->serial_decimal);
    const std::string time = utc_text(signing_time);

    const std::string properties = signed_properties("<xades:SignedProperties Id=\"SignedProperties-1\">", time,
                                                     cert_digest, issuer, serial);
    // Canonicalising the element on its own pulls in the namespaces in scope from the root and
    // from ds:Signature, so the digested form spells them out. Their order is part of the bytes:
    // the default namespace, then the prefixes sorted, then the attributes.
    const std::string properties_digested =
        signed_properties(concat({"<xades:SignedProperties xmlns=\"", kAuthTokenRequestNamespace, "\" xmlns:ds=\"",
                                  kDsig, "\" xmlns:xades=\"", kXades, "\" Id=\"SignedProperties-1\">"}),
                          time, cert_digest, issuer, serial);
    const std::string properties_digest = sha256_base64(bytes_of(properties_digested));

    // Every kind but Rsa is declared as ECDSA, so a new key kind needs its own branch here to
    // match what the key produces.
    const std::string_view method = key.kind() == SigningKey::Kind::Rsa ? kRsaSha256 : kEcdsaSha256;
    const std::string info = signed_info("<ds:SignedInfo>", method, document_digest, properties_digest);
    // The signature covers this form, while the bare one goes into the document.
    const std::string info_signed =
        signed_info(concat({"<ds:SignedInfo xmlns=\"", kAuthTokenRequestNamespace, "\" xmlns:ds=\"", kDsig,
                            "\" xmlns:xades=\"", kXades, "\">"}),
                    method, document_digest, properties_digest);
    auto signature = key.sign(bytes_of(info_signed));
    if (!signature) return std::unexpected("XAdES signing error: " + signature.error());

    // The ds and xades prefixes are declared here once for the embedded parts, which carry no
    // declarations. "Signature-1" is also the Target of the qualifying properties.
    const std::string element =
        concat({"<ds:Signature Id=\"Signature-1\" xmlns:ds=\"", kDsig, "\" xmlns:xades=\"", kXades, "\">", info,
                "<ds:SignatureValue>", base64_encode(*signature),
                "</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>", base64_encode(certificate_der),
                // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one literal over two lines
                "</ds:X509Certificate></ds:X509Data></ds:KeyInfo><ds:Object>"
                "<xades:QualifyingProperties Target=\"#Signature-1\">",
                properties, "</xades:QualifyingProperties></ds:Object></ds:Signature>"});

    // In "<a><b>1</b></a>" the last "</" is at 11, so the signature lands after "</b>". The splice
    // goes into the caller's text, not the canonical copy, which keeps the declaration and line
    // ends as given. A root written as "<a/>" offers no place and is an error.
    const auto end_tag = xml.rfind("</");
    if (end_tag == std::string_view::npos)
        return std::unexpected(std::string("XML document has no closing root element tag"));
    std::string out;
    out.reserve(xml.size() + element.size());
    out.append(xml.substr(0, end_tag)).append(element).append(xml.substr(end_tag));
    return out;
}

util::Result<std::string> sign_xades_enveloped(std::string_view xml, const SigningKey& key,
                                               std::span<const std::uint8_t> certificate_der) {
    // The signing time is written without a fraction; floor cuts it to the second and so never
    // gives a time in the future.
    return sign_xades_enveloped_at(xml, key, certificate_der,
                                   std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace fakton::crypto
