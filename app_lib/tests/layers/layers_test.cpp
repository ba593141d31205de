// The library is built in layers, each linking only those below it. A header of a higher
// layer would still compile when included from below (only the link would catch a call),
// so every include of every source is checked against the layer order here. Inside one layer
// the folders include each other one way only: a cycle between them is reported too. A name
// says where it lives: what a file declares sits in its folder's namespace (fakton::<folder>,
// or a scope inside it), so the namespaces are checked against the folders as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace fakton::layers_test {
namespace {

namespace fs = std::filesystem;

// A layer has no rank of its own: its position in the vector is its height, with the lowest layer
// first.
struct Layer {
    std::string name;
    std::vector<std::string> folders;  // "util/"
};

// One include of a source: both paths relative to src/.
struct Include {
    std::string from;
    // As written in the include directive, which is looked up from src/ and not from the folder of
    // the including file.
    std::string to;
};

// "base=util crypto|db=db core_events|…", as the build defines it.
std::vector<Layer> parse_layer_map(const std::string& text) {
    // For example, "low=a|top=b c d" gives layer low with a/ and layer top with b/, c/ and d/.
    // Entries are split at the bar, the name ends at the equals sign and the folders are separated
    // by spaces.
    std::vector<Layer> layers;
    std::istringstream map(text);
    for (std::string entry; std::getline(map, entry, '|');) {
        Layer layer;
        layer.name = entry.substr(0, entry.find('='));
        std::istringstream folders(entry.substr(entry.find('=') + 1));
        // The added slash makes a prefix test exact: db/ does not match a path in db_tools/. It
        // also means that no folder name is empty, which folder_cycles relies on.
        for (std::string folder; folders >> folder;) layer.folders.push_back(folder + "/");
        layers.push_back(std::move(layer));
    }
    return layers;
}

// The map comes from the build as a macro, so these tests read the layers the build declares and
// keep no second copy of them.
std::vector<Layer> layer_map() { return parse_layer_map(FAKTON_LAYER_MAP); }

// The position of the layer that holds a path relative to src/, if any: the layer of the
// path's top-level folder.
std::optional<std::size_t> layer_of(const std::vector<Layer>& layers, const std::string& path) {
    // The first match wins. That is enough because another test requires each folder to belong to
    // exactly one layer.
    for (std::size_t i = 0; i < layers.size(); ++i)
        for (const auto& folder : layers[i].folders)
            if (path.starts_with(folder)) return i;
    return std::nullopt;
}

// Keeps the slash, so the result compares directly with Layer::folders: db/models/a.hpp gives db/.
// A path without a slash gives an empty string, since npos + 1 wraps to 0.
std::string folder_of(const std::string& path) { return path.substr(0, path.find('/') + 1); }

// Every include that reaches into a higher layer.
std::vector<std::string> upward_includes(const std::vector<Layer>& layers, const std::vector<Include>& includes) {
    std::vector<std::string> found;
    for (const auto& include : includes) {
        const auto own = layer_of(layers, include.from);
        const auto target = layer_of(layers, include.to);
        // A path outside the map is passed over here; the test over the real sources reports files
        // without a layer separately. Includes within one layer are not upward and are left to
        // folder_cycles.
        if (own && target && *target > *own)
            found.push_back(include.from + " (" + layers[*own].name + ") includes " + include.to + " (" +
                            layers[*target].name + ")");
    }
    return found;
}

// One cycle for each set of folders of a layer that reach each other through includes: the
// shortest way round from the first of them the layer lists, and one include that closes it.
std::vector<std::string> folder_cycles(const std::vector<Layer>& layers, const std::vector<Include>& includes) {
    std::vector<std::string> found;
    // Layers are searched one at a time. A cycle that crosses layers must contain an upward
    // include, so upward_includes already reports it.
    for (std::size_t index = 0; index < layers.size(); ++index) {
        // folder -> folder it includes -> the includes that do it, sorted
        std::map<std::string, std::map<std::string, std::set<std::string>>> edges;
        for (const auto& include : includes) {
            const auto from = folder_of(include.from);
            const auto to = folder_of(include.to);
            // An empty optional never equals an index, so a path without a layer is skipped as
            // well.
            if (from == to || layer_of(layers, include.from) != index || layer_of(layers, include.to) != index)
                continue;
            edges[from][to].insert(include.from + " includes " + include.to);
        }
        // Collects the folders that can be reached by following one or more edges. The start is
        // not marked as seen at the outset, so it appears in the result only when some path leads
        // back to it, and that is the test for a cycle.
        const auto reachable = [&](const std::string& start) {
            std::set<std::string> seen;
            std::vector<std::string> todo{start};
            while (!todo.empty()) {
                const auto folder = todo.back();
                todo.pop_back();
                for (const auto& [next, _] : edges[folder])
                    if (seen.insert(next).second) todo.push_back(next);
            }
            return seen;
        };
        // Folders already covered by a reported cycle, so that b/ and c/ including each other give
        // one finding and not two.
        std::set<std::string> reported;
        for (const auto& folder : layers[index].folders) {
            if (reported.contains(folder) || !reachable(folder).contains(folder)) continue;
            // The folders on a cycle with this one; the shortest path through them back to it.
            std::set<std::string> cycle_set;
            // Keeps the folders that can be reached from this one and can reach it back. The
            // folder itself is among them.
            for (const auto& other : reachable(folder))
                if (reachable(other).contains(folder)) cycle_set.insert(other);
            reported.insert(cycle_set.begin(), cycle_set.end());
            // A breadth-first search from the folder. came_from records who first reached each
            // folder, and the search ends as soon as an edge leads back to the start, which closes
            // a shortest cycle.
            std::map<std::string, std::string> came_from;
            std::vector<std::string> queue{folder};
            std::string last;
            // An index and not an iterator, because the queue grows during the loop and may move
            // its elements. An empty last means that the way back has not been found yet.
            for (std::size_t i = 0; i < queue.size() && last.empty(); ++i) {
                for (const auto& [next, _] : edges[queue[i]]) {
                    if (next == folder) {
                        last = queue[i];
                        break;
                    }
                    // Folders outside the set cannot lead back, so they are not followed. The
                    // came_from check queues each folder once.
                    if (cycle_set.contains(next) && !came_from.contains(next)) {
                        came_from[next] = queue[i];
                        queue.push_back(next);
                    }
                }
            }
            // Walks from the last folder back to the start and then reverses. For b/ -> c/ -> d/
            // -> b/, last is d/, the path is collected as d/, c/, b/ and then turned round; the
            // final b/ is added to the text below.
            std::vector<std::string> path{last};
            while (path.back() != folder) path.push_back(came_from[path.back()]);
            std::reverse(path.begin(), path.end());
            std::string text = layers[index].name + ": ";
            for (const auto& step : path) text += step + " -> ";
            // The includes of an edge are kept in a sorted set, so the one named is the first in
            // order and the message stays the same between runs.
            text += folder + ", closed by " + *edges[last][folder].begin();
            found.push_back(std::move(text));
        }
    }
    return found;
}

// The text with comments, string and character literals blanked out (line breaks kept), so
// that braces and keywords are only those of the code.
std::string code_only(const std::string& text) {
    // The result keeps the length and the line breaks of the text, so an offset or line number
    // found in it also holds for the original. The scan reads text and writes only to out.
    std::string out = text;
    const auto blank = [&](std::size_t from, std::size_t to) {
        // The bound on out.size() matters for a literal cut off by the end of the text, where an
        // escape can carry the end one past it.
        for (std::size_t k = from; k < to && k < out.size(); ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "//") == 0) {
            const auto end = text.find('\n', i);
            // Stops before the line break. A comment on the last line without one runs to the end
            // of the text.
            blank(i, end == std::string::npos ? text.size() : end);
            i = end == std::string::npos ? text.size() : end;
        } else if (text.compare(i, 2, "/*") == 0) {
            const auto end = text.find("*/", i + 2);
            const auto stop = end == std::string::npos ? text.size() : end + 2;
            blank(i, stop);
            i = stop;
        } else if (text.compare(i, 2, "R\"") == 0 &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
            // A raw string is tried before an ordinary one, because it may hold quotes and
            // backslashes that end or escape nothing. The R must also not be the tail of a longer
            // identifier.
            const auto open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            // The delimiter between the quote and the parenthesis is part of the ending: R"re( is
            // closed by )re" and by no shorter sequence.
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const auto end = text.find(close, open);
            const auto stop = end == std::string::npos ? text.size() : end + close.size();
            blank(i, stop);
            i = stop;
        } else if (text[i] == '"' ||
                   (text[i] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
            // A single quote right after a hexadecimal digit is taken as a digit separator, as in
            // 1'000, and does not open a literal.
            const char quote = text[i];
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != quote && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
            // The quotes themselves stay and just the content is blanked. The loop above steps
            // over a backslash together with the next character, so an escaped quote does not end
            // the literal, and it gives up at a line break.
            blank(i + 1, j);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// True when a namespace body only forward-declares names, or specialises templates of that
// namespace for this file's types and defines those specialisations' members: such a block
// names what lives elsewhere.
bool only_declares_elsewhere(const std::string& body) {
    // Matches a whole declaration up to its semicolon, such as class Pool; or enum class Kind :
    // int; so a class with a body does not match.
    static const std::regex forward(
        R"re(^\s*((class|struct|union|enum(\s+class)?)\s+\w+(\s*:\s*[\w:]+)?|template\s*<[^>]*>\s*(class|struct)\s+\w+)\s*;)re");
    static const std::regex specialisation(R"re(^\s*template\s*<\s*>)re");
    // Matches the head of a member defined outside its class, such as void
    // JsonCodec<daemon_link::Info>::write(. The angle brackets are required, so a member of an
    // ordinary class does not pass.
    static const std::regex member_of_specialisation(R"re(^[\w:<>,\s&*]*?\b\w+<[^;{()]*>::\w+\s*\()re");
    std::size_t i = 0;
    // Takes one declaration per round from the front of the body. The first one of another kind
    // decides the answer; an empty body counts as declaring nothing here.
    while (i < body.size()) {
        while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
        if (i >= body.size()) break;
        // The patterns run with match_continuous, so they must match at this very position and
        // cannot skip ahead to a later declaration.
        const std::string rest = body.substr(i);
        std::smatch m;
        if (std::regex_search(rest, m, forward, std::regex_constants::match_continuous)) {
            i += m.length(0);
            continue;
        }
        if (!std::regex_search(rest, m, specialisation, std::regex_constants::match_continuous) &&
            !std::regex_search(rest, m, member_of_specialisation, std::regex_constants::match_continuous))
            return false;
        // the specialisation runs to its closing brace (and semicolon) or to its semicolon
        int depth = 0;
        // Braces are counted from the start of the declaration, so the semicolons of statements
        // inside a body do not end it, while a specialisation without a body ends at its
        // semicolon.
        std::size_t j = i;
        for (; j < body.size(); ++j) {
            if (body[j] == '{') ++depth;
            if (body[j] == '}' && --depth == 0) break;
            if (body[j] == ';' && depth == 0) break;
        }
        // Goes past the closing character. The loop after it also takes the semicolon that follows
        // a class body, which would otherwise look like an unknown declaration.
        i = j + 1;
        while (i < body.size() && (body[i] == ';' || std::isspace(static_cast<unsigned char>(body[i])))) ++i;
    }
    return true;
}

// What a source under src/ declares outside its folder's namespace (each top-level
// `namespace fakton…` block that holds more than forward declarations and specialisations),
// and a `using namespace` in a header.
std::vector<std::string> namespace_findings(const std::string& path, const std::string& text) {
    std::vector<std::string> found;
    const auto slash = path.rfind('/');
    std::string own = "fakton";
    if (slash != std::string::npos) {
        std::string folder = path.substr(0, slash);
        // Turns the folder into a scope: db/models/a.hpp belongs to fakton::db::models. The
        // replacement contains no slash, so the loop ends.
        for (std::size_t k; (k = folder.find('/')) != std::string::npos;) folder.replace(k, 1, "::");
        own += "::" + folder;
    }
    const std::string code = code_only(text);
    // Needs both a name and an opening brace, so an anonymous namespace and an alias such as
    // namespace fs = std::filesystem do not match.
    static const std::regex opening(R"re(\bnamespace\s+([A-Za-z_][\w:]*)\s*\{)re");
    int depth = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '\n') ++line;
        // The regex is tried only where a word starts with n outside all braces. This saves most
        // attempts and means that nested namespaces are not judged on their own.
        if (depth == 0 && c == 'n' &&
            (i == 0 || !(std::isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_'))) {
            std::smatch m;
            // Copies at most 200 characters, since just the opening has to match; copying the
            // whole remainder at each candidate would be costly in a long file.
            const std::string rest = code.substr(i, 200);
            if (std::regex_search(rest, m, opening, std::regex_constants::match_continuous)) {
                const std::string name = m[1].str();
                std::size_t j = i + m.length(0);
                const std::size_t body_start = j;
                // Starts at 1 for the brace the regex has consumed and leaves j one past the
                // closing brace, so the body below ends at j - 1.
                for (int inner = 1; j < code.size() && inner > 0; ++j) {
                    if (code[j] == '{') ++inner;
                    if (code[j] == '}') --inner;
                }
                const std::string body = code.substr(body_start, j - 1 - body_start);
                // The added colons keep similar names apart: fakton::database is not inside
                // fakton::db.
                const bool ours = name == own || name.starts_with(own + "::");
                // Namespaces outside fakton are left alone, such as a forward declaration in
                // SQLite.
                if ((name == "fakton" || name.starts_with("fakton::")) && !ours && !only_declares_elsewhere(body))
                    found.push_back(path + ":" + std::to_string(line) + ": namespace " + name + " in a file of " + own);
                // Added after the finding is written, so the message names the line where the
                // block opens. The count then takes in the lines being skipped.
                line += static_cast<std::size_t>(std::count(code.begin() + static_cast<std::ptrdiff_t>(i),
                                                            code.begin() + static_cast<std::ptrdiff_t>(j), '\n'));
                // The loop's own increment moves on to the character after the closing brace. The
                // braces of the block are thus never seen by the depth counter below.
                i = j - 1;
                continue;
            }
        }
        if (c == '{') ++depth;
        if (c == '}') --depth;
    }
    static const std::regex using_directive(R"re(\busing\s+namespace\b)re");
    // Searches the blanked code, so a mention in a comment or string does not count. Source files
    // may use the directive, because it does not spread to others from there.
    if (path.ends_with(".hpp") && std::regex_search(code, using_directive))
        found.push_back(path + ": a header with `using namespace`");
    return found;
}

// Every include of a source file under src/ of a header that exists there.
std::vector<Include> includes_in(const fs::path& src) {
    // Matches quoted includes only; those in angle brackets are not followed.
    const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<Include> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        const std::string path = fs::relative(entry.path(), src).string();
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            // A header that does not exist under src/ is dropped here, as it has no place in the
            // layer order.
            if (std::regex_search(line, m, include) && fs::exists(src / m[1].str()))
                found.push_back({path, m[1].str()});
        }
    }
    // A directory is walked in no particular order. Sorting keeps the findings in the same order
    // on each machine.
    std::sort(found.begin(), found.end(),
              [](const Include& a, const Include& b) { return std::tie(a.from, a.to) < std::tie(b.from, b.to); });
    return found;
}

// Checks the map and the directory against each other in both directions: each folder on disk has
// one layer, and each folder in the map exists on disk.
TEST(Layers, RootHoldsFoldersOnlyAndEachFolderHasOneLayer) {
    const auto layers = layer_map();
    const fs::path src(FAKTON_SRC_DIR);
    for (const auto& entry : fs::directory_iterator(src)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_directory()) {
            ADD_FAILURE() << name << " sits at the root of src/: move it into a folder";
            continue;
        }
        // Zero owners means that the map does not mention the folder, more than one that its layer
        // would be ambiguous.
        std::size_t owners = 0;
        for (const auto& layer : layers)
            for (const auto& folder : layer.folders)
                if (folder == name + "/") ++owners;
        EXPECT_EQ(owners, 1u) << name << "/ must belong to exactly one layer";
    }
    for (const auto& layer : layers)
        for (const auto& folder : layer.folders)
            EXPECT_TRUE(fs::is_directory(src / folder)) << layer.name << " lists a missing folder " << folder;
}

// Made-up trees, so each check is seen to fail on what it looks for and to pass the rest.
TEST(Layers, ChecksFindUpwardIncludesAndCyclesInMadeUpTrees) {
    // Low has index 0 and top has index 1, so an include from a/ into b/, c/ or d/ is upward.
    const auto layers = parse_layer_map("low=a|top=b c d");
    struct Case {
        const char* name;
        std::vector<Include> includes;
        std::vector<std::string> upward;
        std::vector<std::string> cycles;
    };
    // In the case of three folders, c/ and d/ also include each other. All three reach one
    // another, so there is one finding, told from b/ because the map lists it first.
    const Case cases[] = {
        {"one way down and across", {{"b/x.cpp", "c/y.hpp"}, {"c/y.cpp", "d/z.hpp"}, {"b/x.cpp", "a/w.hpp"}}, {}, {}},
        {"includes inside one folder", {{"b/x.cpp", "b/y.hpp"}, {"b/y.cpp", "b/x.hpp"}}, {}, {}},
        {"a lower layer includes a higher one",
         {{"a/w.cpp", "c/y.hpp"}},
         {"a/w.cpp (low) includes c/y.hpp (top)"},
         {}},
        {"two folders of a layer include each other",
         {{"b/x.cpp", "c/y.hpp"}, {"c/y.cpp", "b/x.hpp"}},
         {},
         {"top: b/ -> c/ -> b/, closed by c/y.cpp includes b/x.hpp"}},
        {"a cycle round three folders, the shortest way named",
         {{"b/1.cpp", "c/1.hpp"}, {"c/2.cpp", "d/1.hpp"}, {"d/2.cpp", "b/2.hpp"}, {"d/3.cpp", "c/3.hpp"}},
         {},
         {"top: b/ -> c/ -> d/ -> b/, closed by d/2.cpp includes b/2.hpp"}},
        {"a cycle across layers is an upward include",
         {{"a/w.cpp", "b/x.hpp"}, {"b/x.cpp", "a/w.hpp"}},
         {"a/w.cpp (low) includes b/x.hpp (top)"},
         {}},
    };
    for (const auto& c : cases) {
        // Both checks run on each case, so a case made for one also shows that the other stays
        // silent.
        EXPECT_EQ(upward_includes(layers, c.includes), c.upward) << c.name;
        EXPECT_EQ(folder_cycles(layers, c.includes), c.cycles) << c.name;
    }
}

// Made-up files, so the namespace rule is seen to find what it looks for and to let the rest be.
TEST(Layers, NamespaceRuleFindsDeclarationsOutsideTheFolderInMadeUpFiles) {
    struct Case {
        const char* name;
        const char* path;
        const char* text;
        std::vector<std::string> found;
    };
    // The cases come in near pairs: a specialisation's members pass, but a plain function beside
    // them does not; forward declarations pass, but a function using them does not. The expected
    // line number is that of the namespace opening, 3 when two lines come before it.
    const Case cases[] = {
        {"the folder's namespace", "db/pool.hpp", "namespace fakton::db {\nclass Pool {};\n}\n", {}},
        {"a scope inside it", "db/models/a.hpp", "namespace fakton::db::models::detail {\nint f();\n}\n", {}},
        {"another folder's namespace",
         "commands/a.hpp",
         "#pragma once\n\nnamespace fakton::db {\nint f();\n}\n",
         {"commands/a.hpp:3: namespace fakton::db in a file of fakton::commands"}},
        {"the project's own root",
         "util/error.hpp",
         "namespace fakton {\ntemplate <class T> using R = T;\n}\n",
         {"util/error.hpp:1: namespace fakton in a file of fakton::util"}},
        {"forward declarations of other folders",
         "ksef_send/a.hpp",
         "namespace SQLite { class Database; }\nnamespace fakton::db {\nclass Pool;\nstruct Row;\nenum class Kind : "
         "int;\n}\n"
         "namespace fakton::ksef_send {\nint g();\n}\n",
         {}},
        {"a specialisation for this folder's type",
         "daemon_link/a.hpp",
         "namespace fakton::daemon_link { struct Info {}; }\nnamespace fakton::records {\ntemplate <>\n"
         "struct JsonCodec<daemon_link::Info> {\n    static void write(const daemon_link::Info&);\n};\n}\n",
         {}},
        {"the members of such a specialisation",
         "daemon_link/a.cpp",
         "namespace fakton::records {\nvoid JsonCodec<daemon_link::Info>::write(const daemon_link::Info& v) {\n    if "
         "(v) {}\n}\n}\n",
         {}},
        {"a plain function beside them",
         "daemon_link/b.cpp",
         "namespace fakton::records {\nvoid JsonCodec<daemon_link::Info>::write(const daemon_link::Info&) {}\nvoid "
         "helper() {}\n}\n",
         {"daemon_link/b.cpp:1: namespace fakton::records in a file of fakton::daemon_link"}},
        {"a definition beside forward declarations",
         "ksef/a.hpp",
         "namespace fakton::db {\nclass Pool;\nint f(const Pool&);\n}\n",
         {"ksef/a.hpp:1: namespace fakton::db in a file of fakton::ksef"}},
        {"names in comments and strings are not code",
         "tables/a.cpp",
         "// namespace fakton::db {\nnamespace fakton::tables {\nconst char* t = \"namespace fakton::db {\";\n}\n",
         {}},
        {"a using directive in a header",
         "util/a.hpp",
         "namespace fakton::util {\nusing namespace std::chrono;\n}\n",
         {"util/a.hpp: a header with `using namespace`"}},
        {"a using directive in a source",
         "util/a.cpp",
         "namespace fakton::util {\nusing namespace std::chrono;\n}\n",
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(namespace_findings(c.path, c.text), c.found) << c.name;
}

TEST(Layers, EverySourceDeclaresInItsFoldersNamespace) {
    const fs::path src(FAKTON_SRC_DIR);
    // Counted so that a wrong or empty source directory fails the test instead of passing with
    // nothing checked.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        ++files;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        // The path is made relative to src/ first, because the expected namespace is derived from
        // it.
        for (const auto& finding : namespace_findings(fs::relative(entry.path(), src).string(), text.str()))
            ADD_FAILURE() << finding;
    }
    EXPECT_GT(files, 0u);
}

TEST(Layers, NoSourceIncludesAHigherLayerAndNoFoldersOfALayerIncludeEachOther) {
    const auto layers = layer_map();
    // With fewer than two layers no include could be upward, so the test would prove nothing.
    ASSERT_GE(layers.size(), 2u);
    const fs::path src(FAKTON_SRC_DIR);
    const auto includes = includes_in(src);
    // Guards against a pass that comes from finding no includes at all.
    EXPECT_GT(includes.size(), 0u);
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        const std::string path = fs::relative(entry.path(), src).string();
        // upward_includes skips files without a layer, so they have to be reported here or their
        // includes would go unchecked.
        EXPECT_TRUE(layer_of(layers, path)) << path << " belongs to no layer";
    }
    // Each finding is its own non-fatal failure, so one run lists them all.
    for (const auto& finding : upward_includes(layers, includes)) ADD_FAILURE() << finding;
    for (const auto& finding : folder_cycles(layers, includes))
        ADD_FAILURE() << "folders of one layer include each other round a cycle: " << finding;
}

}  // namespace
}  // namespace fakton::layers_test
