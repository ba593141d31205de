/*
 * Signs a small XML request with XAdES enveloped signatures and has the xmlsec1 program confirm
 * them. The signer helper bundles a private key with a certificate made for it; the signed text
 * then goes to xmlsec_verify through a temporary file, while between cuts out single elements for
 * exact comparison. Tests that compare bytes or digests pass a fixed signing time, and those that
 * compare whole signatures use the deterministic P-256 signer, so time and randomness stay out of
 * the result. The remaining tests cover escaping and refused input. xmlsec1 and a shell must be
 * installed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "crypto/rsa.hpp"
#include "crypto/xades.hpp"
#include "support/command.hpp"
#include "support/fa3_schema.hpp"
#include "support/keys.hpp"
#include "support/temp_dir.hpp"

namespace fakton {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Written without line breaks and with an XML declaration, because tests cut this text by
// position: up to the last "</" for the part before the signature, and after "?>" for the digested
// part.
const std::string kRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AuthTokenRequest xmlns=\"http://ksef.mf.gov.pl/auth/token/2.0\">"
    "<Challenge>20250625-CR-20F5EE4000-DA48AE4124-46</Challenge><ContextIdentifier><Nip>5265877635</Nip>"
    "</ContextIdentifier><SubjectIdentifierType>certificateSubject</SubjectIdentifierType></AuthTokenRequest>";
// Adding seconds to a day gives a time point in whole seconds, the precision of the SigningTime
// element, where this value appears as 2025-06-25T10:11:12Z.
const auto kTime = std::chrono::sys_days{std::chrono::year{2025} / 6 / 25} + 10h + 11min + 12s;

// xmlsec1 checks both references and the signature value, taking the key from the embedded
// certificate (whose chain is not the point here).
CommandOutput xmlsec_verify(const std::string& signed_xml) {
    TempDir dir;
    write_bytes(dir / "signed.xml", bytes_of(signed_xml));
    // No DTD declares Id as an identifier, so --id-attr has to name it; otherwise the reference to
    // #SignedProperties-1 could not be resolved. --insecure leaves out the certificate chain
    // check. Error output is merged into the result so that a failing test can show the verifier's
    // reason.
    return run_command("xmlsec1 --verify --insecure --id-attr:Id 'http://uri.etsi.org/01903/v1.3.2#:SignedProperties' '" +
                       (dir / "signed.xml").string() + "' 2>&1");
}

::testing::AssertionResult xmlsec_verifies(const std::string& signed_xml) {
    // Returning an AssertionResult instead of a bool lets EXPECT_TRUE print what xmlsec1 said.
    auto result = xmlsec_verify(signed_xml);
    if (result.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.out;
}

// The three members belong together: the certificate carries the public half of the private key.
// With a mismatched pair the verifier, which takes its key from the embedded certificate, would
// reject the signature.
struct Signer {
    Bytes pkcs8;
    Bytes certificate;
    crypto::SigningKey key;
};

// Certificate and parsed key are both made before pkcs8 is moved into the result; moving it
// earlier would leave them nothing to read. An unreadable key throws, which GoogleTest reports as
// a failure of the running test.
Signer signer(Bytes pkcs8, const CertificateSpec& spec = {}) {
    Bytes certificate = make_certificate(pkcs8, spec);
    auto key = crypto::parse_signing_key(pkcs8);
    if (!key) throw std::runtime_error(key.error());
    return Signer{std::move(pkcs8), std::move(certificate), *key};
}

// Returns the text after the first open marker, up to the next close marker. In "<a>x</a>" with
// "<a>" and "</", open is at 0 and close at 4, so 4 - 0 - 3 = 1 character, "x". Without the open
// marker the result is empty; without the close marker it runs to the end of the text, as substr
// limits the count. Only the first match counts, so repeated elements need a longer open marker.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const auto start = text.find(open);
    if (start == std::string::npos) return {};
    const auto end = text.find(close, start + open.size());
    return text.substr(start + open.size(), end - start - open.size());
}

TEST(Xades, RsaAndP256SignaturesVerifyWithXmlsec) {
    // The request itself has to fit the schema first, so the signatures are tested on a realistic
    // document.
    ASSERT_EQ(auth_request_schema_errors(kRequest), "");
    struct Case {
        const char* name;
        Signer s;
        const char* method;
        std::size_t signature_bytes;
    };
    // An RSA signature is as long as the modulus, 2048 / 8 = 256 bytes. XML signatures hold ECDSA
    // as the raw pair r and s, 2 * 32 = 64 bytes, where a DER form would be longer and vary in
    // length.
    const Case cases[] = {
        {"RSA", signer(generated_rsa_pkcs8(2048)), "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", 256},
        {"P-256", signer(generated_ec_pkcs8("P-256")), "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto signed_xml = crypto::sign_xades_enveloped(kRequest, c.s.key, c.s.certificate);
        ASSERT_TRUE(signed_xml) << signed_xml.error();
        EXPECT_TRUE(xmlsec_verifies(*signed_xml));
        // The input stays as it was, the signature sits right before the root's end tag.
        const auto at = signed_xml->find("<ds:Signature ");
        ASSERT_NE(at, std::string::npos);
        // The last "</" in the request opens the root's end tag, so everything before it must
        // reappear unchanged, declaration included.
        EXPECT_EQ(signed_xml->substr(0, at), kRequest.substr(0, kRequest.rfind("</")));
        EXPECT_TRUE(signed_xml->ends_with("</ds:Signature></AuthTokenRequest>"));
        EXPECT_EQ(between(*signed_xml, "<ds:SignatureMethod Algorithm=\"", "\""), c.method);
        auto value = crypto::base64_decode(between(*signed_xml, "<ds:SignatureValue>", "</ds:SignatureValue>"));
        ASSERT_TRUE(value);
        EXPECT_EQ(value->size(), c.signature_bytes);
        EXPECT_EQ(between(*signed_xml, "<ds:X509Certificate>", "</"), crypto::base64_encode(c.s.certificate));

        // Any change of the signed content is caught by the verifier.
        std::string tampered = *signed_xml;
        // The replacement is as long as the original and changes one digit, so the document stays
        // well-formed and the refusal comes from the digest, not from a parse error.
        tampered.replace(tampered.find("5265877635"), 10, "5265877636");
        EXPECT_NE(xmlsec_verify(tampered).status, 0);
    }
}

TEST(Xades, TemplatesByteForByte) {
    // Everything but the digests, the signature and the certificate is fixed text.
    const Signer s = signer(p256_pkcs8(from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721")),
                            {.serial = {0x00, 0xFF}});
    auto signed_xml = crypto::sign_xades_enveloped_at(kRequest, s.key, s.certificate, kTime);
    ASSERT_TRUE(signed_xml) << signed_xml.error();
    // The three patterns mask what depends on key, certificate or digest. [^<]+ stops at the next
    // tag and needs at least one character, so an empty element would not be masked and the
    // comparison would fail.
    std::string text = std::regex_replace(*signed_xml, std::regex("<ds:DigestValue>[^<]+<"), "<ds:DigestValue>D<");
    text = std::regex_replace(text, std::regex("<ds:SignatureValue>[^<]+<"), "<ds:SignatureValue>S<");
    text = std::regex_replace(text, std::regex("<ds:X509Certificate>[^<]+<"), "<ds:X509Certificate>C<");
    // The certificate's serial bytes 00 FF appear as decimal 255: the leading zero only keeps the
    // DER integer positive. Empty elements are written with a start and an end tag, as Canonical
    // XML requires.
    EXPECT_EQ(text,
              kRequest.substr(0, kRequest.rfind("</")) +
                  "<ds:Signature Id=\"Signature-1\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
                  "xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\"><ds:SignedInfo><ds:CanonicalizationMethod "
                  "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"></ds:CanonicalizationMethod>"
                  "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256\">"
                  "</ds:SignatureMethod><ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
                  "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"></ds:Transform>"
                  "<ds:Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"></ds:Transform>"
                  "</ds:Transforms><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">"
                  "</ds:DigestMethod><ds:DigestValue>D</ds:DigestValue></ds:Reference><ds:Reference "
                  "Type=\"http://uri.etsi.org/01903#SignedProperties\" URI=\"#SignedProperties-1\">"
                  "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"></ds:DigestMethod>"
                  "<ds:DigestValue>D</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>S"
                  "</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>C</ds:X509Certificate>"
                  "</ds:X509Data></ds:KeyInfo><ds:Object><xades:QualifyingProperties Target=\"#Signature-1\">"
                  "<xades:SignedProperties Id=\"SignedProperties-1\"><xades:SignedSignatureProperties>"
                  "<xades:SigningTime>2025-06-25T10:11:12Z</xades:SigningTime><xades:SigningCertificate>"
                  "<xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">"
                  "</ds:DigestMethod><ds:DigestValue>D</ds:DigestValue></xades:CertDigest><xades:IssuerSerial>"
                  "<ds:X509IssuerName>CN=Test</ds:X509IssuerName><ds:X509SerialNumber>255</ds:X509SerialNumber>"
                  "</xades:IssuerSerial></xades:Cert></xades:SigningCertificate></xades:SignedSignatureProperties>"
                  "</xades:SignedProperties></xades:QualifyingProperties></ds:Object></ds:Signature>"
                  "</AuthTokenRequest>");
    // The document digest is the SHA-256 of the request without its declaration.
    EXPECT_EQ(between(*signed_xml, "<ds:DigestValue>", "<"),
              crypto::sha256_base64(bytes_of(kRequest.substr(kRequest.find("?>") + 2))));
    // The plain marker would find the document digest, which comes first, so the search text
    // includes the elements that lead to the certificate's digest.
    EXPECT_EQ(between(*signed_xml, "<xades:CertDigest><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"></ds:DigestMethod><ds:DigestValue>", "<"),
              crypto::sha256_base64(s.certificate));
    // Checked on the unmasked text: the placeholders exist only in the copy used for comparison.
    EXPECT_TRUE(xmlsec_verifies(*signed_xml));
}

TEST(Xades, IssuerTextsWithMarkupCharactersStillVerify) {
    // Quotes and apostrophes stay literal in the digested text, as Canonical XML writes them.
    CertificateSpec spec;
    // Tag 0x13 is PrintableString and 0x0C is UTF8String, which the non-ASCII letters need. The
    // country is given first and the organisation second.
    spec.issuer = der_name({{{"2.5.4.6", 0x13, "PL"}}, {{"2.5.4.10", 0x0C, "Kowalski & \"Syn\" 'Łódź' <CA>"}}});
    const Signer s = signer(generated_ec_pkcs8("P-256"), spec);
    auto signed_xml = crypto::sign_xades_enveloped(kRequest, s.key, s.certificate);
    ASSERT_TRUE(signed_xml) << signed_xml.error();
    // Two layers of escaping meet here. The name text puts a backslash before quotes and angle
    // brackets and lists the parts in reverse, so O comes before C; XML escaping then replaces the
    // ampersand and the angle brackets. The apostrophes pass through both.
    EXPECT_EQ(between(*signed_xml, "<ds:X509IssuerName>", "</"),
              "O=Kowalski &amp; \\\"Syn\\\" 'Łódź' \\&lt;CA\\&gt;,C=PL");
    EXPECT_TRUE(xmlsec_verifies(*signed_xml));
}

TEST(Xades, DocumentDigestIgnoresLineEndsAndTheDeclarationButTheTimeCounts) {
    const Signer s = signer(p256_pkcs8(from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721")));
    // Returns the document digest, which is the first DigestValue in the text, together with the
    // whole signed document. On failure both are empty and the error is recorded.
    auto digest_of = [&](const std::string& xml, std::chrono::sys_seconds time) {
        auto signed_xml = crypto::sign_xades_enveloped_at(xml, s.key, s.certificate, time);
        EXPECT_TRUE(signed_xml) << signed_xml.error();
        return std::pair{between(signed_xml.value_or(""), "<ds:DigestValue>", "<"), signed_xml.value_or("")};
    };
    const std::string lf = "<?xml version=\"1.0\"?>\n<AuthTokenRequest xmlns=\"http://ksef.mf.gov.pl/auth/token/2.0\">\n"
                           "<Challenge>x</Challenge>\n</AuthTokenRequest>\n";
    // Besides CR LF line ends this version has blanks before the declaration. Neither may reach
    // the digest, since XML parsers turn CR LF into LF and canonicalization drops white space
    // outside the root.
    std::string crlf = " \r\n" + std::regex_replace(lf, std::regex("\n"), "\r\n");
    const auto [lf_digest, first] = digest_of(lf, kTime);
    EXPECT_EQ(digest_of(crlf, kTime).first, lf_digest);
    // The expected text starts at the root and ends with its end tag: the line breaks inside stay,
    // those before and after it are gone.
    EXPECT_EQ(lf_digest, crypto::sha256_base64(bytes_of(
                             "<AuthTokenRequest xmlns=\"http://ksef.mf.gov.pl/auth/token/2.0\">\n<Challenge>x"
                             "</Challenge>\n</AuthTokenRequest>")));

    // One second later: same document digest, new signing time, so new properties digest and
    // signature (the P-256 signer is deterministic, so only the time can make them differ).
    const auto [later_digest, later] = digest_of(lf, kTime + 1s);
    EXPECT_EQ(later_digest, lf_digest);
    // Both references use the same digest method, so a difference between these fragments can only
    // lie in the digest value.
    EXPECT_NE(between(later, "URI=\"#SignedProperties-1\">", "</ds:Reference>"),
              between(first, "URI=\"#SignedProperties-1\">", "</ds:Reference>"));
    EXPECT_NE(between(later, "<ds:SignatureValue>", "<"), between(first, "<ds:SignatureValue>", "<"));
    // Signing again at the first time must repeat the first signature; this shows that the
    // difference above comes from the time and not from a random nonce.
    EXPECT_EQ(between(digest_of(lf, kTime).second, "<ds:SignatureValue>", "<"),
              between(first, "<ds:SignatureValue>", "<"));
}

TEST(Xades, RefusesAnUnreadableCertificateAndADocumentWithoutEndTag) {
    const Signer s = signer(generated_ec_pkcs8("P-256"));
    auto bad_certificate = crypto::sign_xades_enveloped(kRequest, s.key, bytes_of("not a certificate"));
    ASSERT_FALSE(bad_certificate);
    EXPECT_TRUE(bad_certificate.error().starts_with("Failed to parse certificate for issuer/serial: "))
        << bad_certificate.error();
    // A self-closing root has no end tag, so there is no place to put the signature before it.
    auto no_end = crypto::sign_xades_enveloped("<AuthTokenRequest/>", s.key, s.certificate);
    ASSERT_FALSE(no_end);
    EXPECT_EQ(no_end.error(), "XML document has no closing root element tag");
}

TEST(Xades, EscapesTextAsCanonicalXml) {
    // An entity already in the input is not recognised: its ampersand is escaped again, so the
    // text reads back exactly as given. The carriage return becomes a character reference because
    // a parser would otherwise normalise it away; line feed and quotes stay as they are.
    EXPECT_EQ(crypto::xml_escape("a&b<c>d\"e'f\rg\nh&amp;"), "a&amp;b&lt;c&gt;d\"e'f&#xD;g\nh&amp;amp;");
}

}  // namespace
}  // namespace fakton
