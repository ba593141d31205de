/*
 * Runs the minisign program to make key pairs and signatures for tests. Constructing a MinisignKey
 * writes a key pair into its own temporary directory; the other methods read or sign with those
 * files, so they depend on the constructor having succeeded. A non-zero exit status throws with
 * the program's error text, so a test stops there instead of going on with an empty key or
 * signature.
 */
#include "minisign_fixture.hpp"

#include <fstream>
#include <stdexcept>

#include "crypto/base64.hpp"
#include "support/process.hpp"

namespace fakton::test {
namespace {

ProcessResult minisign(std::vector<std::string> args) {
    return run_process(ProcessSpec{.program = "/usr/bin/minisign",
                                   .args = std::move(args),
                                   .env = {{"PATH", "/usr/bin:/bin"}},
                                   .stdin_text = {},
                                   .stdout_mode = StdoutMode::capture,
                                   .cwd = {}});
}

}  // namespace

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

MinisignKey::MinisignKey() {
    // -W makes a secret key without a password, so signing later does not stop at a prompt.
    const auto made = minisign({"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
    if (made.status != 0) throw std::runtime_error("minisign -G failed: " + made.err);
}

std::string MinisignKey::public_text() const { return read_text(dir_ / "key.pub"); }

std::string MinisignKey::public_base64() const { return crypto::base64_encode(public_text()); }

std::string MinisignKey::sign(const std::filesystem::path& file, const std::string& trusted_comment,
                              bool legacy) const {
    // Successive calls overwrite this one file, so its text is returned rather than its path.
    const auto signature = dir_ / "last.minisig";
    std::vector<std::string> args{
        "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-x", signature.string(), "-t", trusted_comment};
    if (legacy) args.emplace_back("-l");
    const auto signed_file = minisign(args);
    if (signed_file.status != 0) throw std::runtime_error("minisign -S failed: " + signed_file.err);
    return read_text(signature);
}

}  // namespace fakton::test
