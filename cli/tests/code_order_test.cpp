// fakton-cli's link lays out first the functions of cli/fakton-cli.order (code_order.cmake puts
// them at the head of .text in the linker's default script): a list that names functions gone
// since it was recorded must still link, and the program built here must carry the order.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

struct Symbol {
    unsigned long long address = 0;
    unsigned long long size = 0;
};

// Functions of a program by name (nm -S).
std::map<std::string, Symbol> functions_of(const fs::path& program) {
    std::map<std::string, Symbol> found;
    std::istringstream lines(output_of("nm -S --defined-only '" + program.string() + "'"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, size, kind, name;
        if (!(fields >> address >> size >> kind >> name) || (kind != "t" && kind != "T" && kind != "W")) continue;
        found.emplace(name, Symbol{std::stoull(address, nullptr, 16), std::stoull(size, nullptr, 16)});
    }
    return found;
}

unsigned long long text_start(const fs::path& program) {
    std::istringstream lines(output_of("readelf -SW '" + program.string() + "'"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line.substr(line.find(']') + 1));
        std::string name, type, address;
        if (fields >> name >> type >> address && name == ".text") return std::stoull(address, nullptr, 16);
    }
    return 0;
}

TEST(CodeOrder, ListedFunctionsComeFirstAndNamesThatAreGoneStillLink) {
    fakton::test::TempDir dir;
    const fs::path source = dir.path() / "program.cpp";
    std::ofstream(source) << "__attribute__((noinline)) int first(int x) { return x * 3; }\n"
                             "__attribute__((noinline)) int second(int x) { return x + 7; }\n"
                             "int main(int argc, char**) { return first(argc) + second(argc) == 11 ? 0 : 1; }\n";
    const fs::path list = dir.path() / "program.order";
    std::ofstream(list) << "# recorded earlier\n_Z4gonev\n_Z6secondi\nnot a name\n";
    const fs::path script = dir.path() / "program.ld";
    ASSERT_EQ(std::system(("'" CMAKE_COMMAND "' -DLIST=" + list.string() + " -DDEFAULT=" FAKTON_CLI_DEFAULT_SCRIPT
                           " -DOUTPUT=" + script.string() + " -P " FAKTON_CLI_CODE_ORDER)
                              .c_str()),
              0);
    const fs::path program = dir.path() / "program";
    ASSERT_EQ(std::system(("'" CXX_COMPILER "' -O2 -ffunction-sections " + source.string() + " -o " +
                           program.string() + " -Wl,-T," + script.string())
                              .c_str()),
              0);
    EXPECT_EQ(std::system(program.c_str()), 0);
    const auto functions = functions_of(program);
    ASSERT_TRUE(functions.contains("_Z5firsti") && functions.contains("_Z6secondi"));
    EXPECT_EQ(functions.at("_Z6secondi").address, text_start(program));
    EXPECT_LT(functions.at("_Z6secondi").address, functions.at("_Z5firsti").address);
}

// Nearly every listed function the program defines lies near the start of .text, within half as
// much again as the listed ones fill (a name can stand for several local functions, and their
// alignment varies); the few that do not come from a library built without a section per
// function. Without the order about a quarter of them lie there.
TEST(CodeOrder, TheProgramCarriesTheRecordedOrder) {
    const fs::path program = fakton::test::CliMachine(false).spec({}).program;
    const auto functions = functions_of(program);
    const unsigned long long start = text_start(program);
    ASSERT_GT(start, 0u);
    std::ifstream list(FAKTON_CLI_ORDER);
    std::set<std::string> listed;
    std::set<unsigned long long> addresses;  // a constructor's two names share one body
    unsigned long long stretch = 0;
    for (std::string name; std::getline(list, name);)
        if (const auto found = functions.find(name); found != functions.end()) {
            listed.insert(name);
            if (addresses.insert(found->second.address).second)
                stretch += found->second.size + 16;  // each at most 16 bytes of alignment apart
        }
    ASSERT_GT(listed.size(), 100u);
    std::size_t inside = 0;
    for (const std::string& name : listed)
        if (functions.at(name).address < start + stretch + stretch / 2) ++inside;
    EXPECT_GE(inside * 100, listed.size() * 95) << inside << " of " << listed.size();
}

}  // namespace
