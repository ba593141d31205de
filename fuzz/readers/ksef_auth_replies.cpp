/*
 * Tries one body as six reply shapes, keeping no result, so failing to read as one never skips the
 * next.
 */
#include "readers/ksef_replies.hpp"

#include <vector>

#include "ksef/types.hpp"
#include "readers/read_all.hpp"

namespace fakton::fuzz {

void read_auth_replies(std::string_view body) {
    using namespace fakton::ksef;
    read_all<ChallengeResponse, AuthTokenResponse, TokenRedeemResponse, TokenRefreshResponse,
             std::vector<PublicKeyCertificateItem>, KsefApiErrorBody>(body);
}

}  // namespace fakton::fuzz
