/*
 * Runs an SMTP server as a separate Python process and talks to it only through files in a
 * temporary folder. The constructor writes the script there, starts it and polls until a port file
 * appears. From then on the script records connections, login attempts and received messages as
 * files, and the accessors read them afresh on each call. No lock or cache is kept on the C++
 * side. The destructor ends the process before the folder goes away.
 */
#include "support/fake_smtp.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fakton::test {
namespace {

// The script takes folder, mode, user and password as arguments. Certificates are made in every
// mode, before the port is published, so ca.pem exists once the constructor returns. The port is
// written to port.tmp and then renamed, so a reader sees either no file or the complete number,
// and by then the socket is already listening. Messages are numbered from 1, and each summary is
// written before "250 OK" is sent, so a client that has its acknowledgement can expect the message
// in messages(). Port 0 lets the system choose a free port.
constexpr const char* kServer = R"PY(
import asyncio, base64, email, email.policy, json, os, ssl, subprocess, sys
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

folder, mode, user, password = sys.argv[1:5]

def openssl(*args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

def make_certificates():
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Fakton SMTP Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    return context

def note(name, text):
    with open(os.path.join(folder, name), "a") as f:
        f.write(text + "\n")

class Handler:
    def __init__(self):
        self.count = 0
    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        raw = envelope.original_content or envelope.content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        summary = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                   "headers": {k: str(v) for k, v in message.items()},
                   "header_names": [k for k, _ in message.items()],
                   "text": None, "attachment_name": None, "attachment_b64": None,
                   "raw": raw.decode("utf-8", "replace")}
        for part in message.walk():
            if part.is_multipart():
                continue
            if part.get_filename():
                summary["attachment_name"] = part.get_filename()
                summary["attachment_type"] = part.get_content_type()
                summary["attachment_b64"] = base64.b64encode(part.get_payload(decode=True)).decode()
            elif part.get_content_type() == "text/plain":
                summary["text"] = part.get_content()
        with open(os.path.join(folder, "msg-%d.json" % self.count), "w") as f:
            json.dump(summary, f)
        return "250 OK"

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == user.encode() \
        and auth_data.password == password.encode()
    login = auth_data.login.decode() if isinstance(auth_data, LoginPassword) else "?"
    note("logins", "%s %s %s" % (mechanism, login, "ok" if ok else "refused"))
    # A refusal that is not "handled" answers 535 at once; the default leaves the client waiting.
    return AuthResult(success=ok, handled=False)

class Counting(SMTP):
    def connection_made(self, transport):
        note("connections", "1")
        super().connection_made(transport)

async def main():
    context = make_certificates()
    handler = Handler()
    if mode == "plain":
        factory = lambda: Counting(handler, authenticator=authenticator, auth_require_tls=False)
        server_ssl = None
    elif mode == "noauth":
        factory = lambda: Counting(handler, auth_exclude_mechanism=["LOGIN", "PLAIN"])
        server_ssl = None
    elif mode == "starttls":
        factory = lambda: Counting(handler, tls_context=context, require_starttls=True,
                                   authenticator=authenticator, auth_require_tls=True)
        server_ssl = None
    else:
        factory = lambda: Counting(handler, authenticator=authenticator, auth_require_tls=False)
        server_ssl = context
    server = await asyncio.get_running_loop().create_server(factory, "127.0.0.1", 0, ssl=server_ssl)
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    await server.serve_forever()

asyncio.run(main())
)PY";

// These strings must match the comparisons in the script's main(). "tls" is not compared there: it
// takes the final else branch, as any unknown string would, so a misspelt name would silently
// start implicit TLS.
const char* mode_name(FakeSmtp::Mode mode) {
    switch (mode) {
        case FakeSmtp::Mode::plain: return "plain";
        case FakeSmtp::Mode::starttls: return "starttls";
        case FakeSmtp::Mode::tls: return "tls";
        case FakeSmtp::Mode::noauth: return "noauth";
    }
    // The switch handles each enumerator, so only a value cast from outside the enum gets here.
    return "plain";
}

// A file that does not exist yet gives an empty list, because the stream fails to open and the
// first getline() ends the loop.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

FakeSmtp::FakeSmtp(Mode mode, std::string user, std::string password) {
    const auto script = dir_ / "smtp_server.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python is started on it.
    std::ofstream(script) << kServer;
    // The argument order after the script path must stay as the script unpacks it from
    // sys.argv[1:5]. PATH is passed because the script runs openssl by its bare name.
    ProcessSpec spec{.program = "/usr/bin/python3",
                     .args = {script.string(), dir_.path().string(), mode_name(mode), user, password},
                     .env = {{"PATH", "/usr/bin:/bin"}},
                     .stdin_text = {},
                     .stdout_mode = StdoutMode::capture,
                     .cwd = dir_.path()};
    server_ = std::make_unique<BackgroundProcess>(spec, dir_ / "out.log", dir_ / "err.log");
    // Start-up includes creating keys and certificates, hence a limit in seconds rather than
    // milliseconds. A steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Empty text counts as "not ready yet", so polling goes on until the renamed port file can
        // be read.
        if (auto text = read_text(dir_ / "port"); !text.empty()) {
            port_ = std::stoi(text);
            return;
        }
        // Serves as the pause between polls and as the check for an early exit: if the process
        // ends within these 20 ms, waiting out the remaining time would be pointless.
        if (server_->wait_for(std::chrono::milliseconds(20))) break;
    }
    // Reached both on timeout and on early exit, with the script's error output as the
    // explanation. After a throw here ~FakeSmtp() does not run, so clean-up rests on the
    // destructors of the members.
    throw std::runtime_error("the SMTP server did not start: " + read_text(dir_ / "err.log"));
}

// Asks the process to end and gives it up to five seconds. server_ is declared after dir_ and so
// is destroyed first, which means the folder outlives the process object.
FakeSmtp::~FakeSmtp() {
    server_->signal(SIGTERM);
    server_->wait_for(std::chrono::seconds(5));
}

std::string FakeSmtp::ca_bundle() const { return (dir_ / "ca.pem").string(); }

std::vector<nlohmann::json> FakeSmtp::messages() const {
    std::vector<nlohmann::json> found;
    // Follows the script's numbering and stops at the first missing or empty file, so msg-1.json
    // becomes element 0 and no messages gives an empty vector.
    for (int i = 1;; ++i) {
        const auto text = read_text(dir_ / ("msg-" + std::to_string(i) + ".json"));
        if (text.empty()) break;
        found.push_back(nlohmann::json::parse(text));
    }
    return found;
}

// Empty until the first AUTH attempt, since the script creates the file with its first entry.
std::vector<std::string> FakeSmtp::logins() const { return lines_of(dir_ / "logins"); }

// The script appends to this file on connection, so its existence alone answers the question and
// the content is not read.
bool FakeSmtp::connected() const { return std::filesystem::exists(dir_ / "connections"); }

}  // namespace fakton::test
