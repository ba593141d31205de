// fakton-cli's definitions of the libcurl calls that the HTTP client makes: libcurl, with the
// dozens of libraries of its optional protocols, is opened on the first request instead of
// being mapped and relocated at every start. Linked into the program ahead of the library, so
// the program does not record libcurl as needed. Without libcurl a request fails as curl's own
// failures do.

// The declarations only: curl's type-checking macros would stand in for the names defined here.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*),
              "the one argument of an option is forwarded as one pointer-sized value");

namespace {

void* curl_library() {
    static void* const handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <class F>
F real(const char* name) {
    void* library = curl_library();
    return library != nullptr ? reinterpret_cast<F>(::dlsym(library, name)) : nullptr;
}

// Each option and each info item takes exactly one argument after it: a long, a curl_off_t, a
// pointer or a function pointer, all passed alike on this platform.
template <class Key>
CURLcode forward_one(CURLcode (*f)(CURL*, Key, ...), CURL* curl, Key key, va_list args) {
    if (f == nullptr) return CURLE_FAILED_INIT;
    return f(curl, key, va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    static const auto f = real<CURLcode (*)(long)>("curl_global_init");
    return f != nullptr ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    static const auto f = real<CURL* (*)()>("curl_easy_init");
    return f != nullptr ? f() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    static const auto f = real<void (*)(CURL*)>("curl_easy_cleanup");
    if (f != nullptr) f(curl);
}

void curl_easy_reset(CURL* curl) {
    static const auto f = real<void (*)(CURL*)>("curl_easy_reset");
    if (f != nullptr) f(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
    static const auto f = real<CURLcode (*)(CURL*)>("curl_easy_perform");
    return f != nullptr ? f(curl) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    static const auto f = real<const char* (*)(CURLcode)>("curl_easy_strerror");
    return f != nullptr ? f(code) : "nie udało się załadować libcurl.so.4";
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    static const auto f = real<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
    va_list args;
    va_start(args, option);
    const CURLcode code = forward_one(f, curl, option, args);
    va_end(args);
    return code;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    static const auto f = real<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
    va_list args;
    va_start(args, info);
    const CURLcode code = forward_one(f, curl, info, args);
    va_end(args);
    return code;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    static const auto f = real<curl_slist* (*)(curl_slist*, const char*)>("curl_slist_append");
    return f != nullptr ? f(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    static const auto f = real<void (*)(curl_slist*)>("curl_slist_free_all");
    if (f != nullptr) f(list);
}

// The MIME calls of the mail client.
curl_mime* curl_mime_init(CURL* curl) {
    static const auto f = real<curl_mime* (*)(CURL*)>("curl_mime_init");
    return f != nullptr ? f(curl) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
    static const auto f = real<void (*)(curl_mime*)>("curl_mime_free");
    if (f != nullptr) f(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
    static const auto f = real<curl_mimepart* (*)(curl_mime*)>("curl_mime_addpart");
    return f != nullptr ? f(mime) : nullptr;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
    static const auto f = real<CURLcode (*)(curl_mimepart*, const char*, size_t)>("curl_mime_data");
    return f != nullptr ? f(part, data, size) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
    static const auto f = real<CURLcode (*)(curl_mimepart*, const char*)>("curl_mime_type");
    return f != nullptr ? f(part, type) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
    static const auto f = real<CURLcode (*)(curl_mimepart*, const char*)>("curl_mime_filename");
    return f != nullptr ? f(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_encoder(curl_mimepart* part, const char* encoding) {
    static const auto f = real<CURLcode (*)(curl_mimepart*, const char*)>("curl_mime_encoder");
    return f != nullptr ? f(part, encoding) : CURLE_FAILED_INIT;
}

}  // extern "C"
