#include "util/iconv.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <string>

#include "util/text_util.hpp"

namespace fakton::util {

namespace {

// Runs `cd` over the whole input. At a sequence it cannot convert, `on_invalid` gets the rest of
// the input and answers with the bytes to append and how many input bytes to step over (at
// least one); an incomplete sequence at the end goes the same way.
template <class OnInvalid>
std::string convert(iconv_t cd, std::string_view input, OnInvalid on_invalid) {
    std::string out;
    std::string in_copy(input);
    char* in = in_copy.data();
    std::size_t in_left = in_copy.size();
    std::array<char, 4096> buffer{};
    while (in_left > 0) {
        char* out_ptr = buffer.data();
        std::size_t out_left = buffer.size();
        const std::size_t rc = iconv(cd, &in, &in_left, &out_ptr, &out_left);
        out.append(buffer.data(), buffer.size() - out_left);
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        auto [replacement, skip] = on_invalid(std::string_view(in, in_left), errno == EINVAL);
        out += replacement;
        if (skip > in_left) skip = in_left;
        in += skip;
        in_left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state the target encoding keeps.
    char* out_ptr = buffer.data();
    std::size_t out_left = buffer.size();
    iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    out.append(buffer.data(), buffer.size() - out_left);
    return out;
}

}  // namespace

std::string decode_to_utf8(std::string_view bytes, const char* from) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "UTF-8");
    std::string out = convert(cd, bytes, [](std::string_view rest, bool at_end) {
        // An incomplete sequence at the end is one replacement for all of it.
        return std::pair<std::string, std::size_t>{"\xEF\xBF\xBD", at_end ? rest.size() : 1};
    });
    iconv_close(cd);
    return out;
}

std::string encode_from_utf8(std::string_view text, const char* to) {
    iconv_t cd = iconv_open(to, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
    std::string out = convert(cd, text, [](std::string_view rest, bool) {
        char32_t code = 0;
        const std::size_t length = util::text_util::decode_at(rest, 0, code);
        if (length == 0) return std::pair<std::string, std::size_t>{std::string(), 1};
        return std::pair<std::string, std::size_t>{"&#" + std::to_string(static_cast<std::uint32_t>(code)) + ";",
                                                   length};
    });
    iconv_close(cd);
    return out;
}

}  // namespace fakton::util
