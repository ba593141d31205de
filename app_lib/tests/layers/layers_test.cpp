// The library is built in layers, each linking only those below it. A header of a higher
// layer would still compile when included from below (only the link would catch a call),
// so every include of every source is checked against the layer order here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fakton::layers_test {
namespace {

namespace fs = std::filesystem;

struct Layer {
    std::string name;
    std::vector<std::string> folders;  // "util/"
};

// "base=util crypto|db=db core_events|…", as the build defines it.
std::vector<Layer> layer_map() {
    std::vector<Layer> layers;
    std::istringstream map(FAKTON_LAYER_MAP);
    for (std::string entry; std::getline(map, entry, '|');) {
        Layer layer;
        layer.name = entry.substr(0, entry.find('='));
        std::istringstream folders(entry.substr(entry.find('=') + 1));
        for (std::string folder; folders >> folder;) layer.folders.push_back(folder + "/");
        layers.push_back(std::move(layer));
    }
    return layers;
}

// The position of the layer that holds a path relative to src/, if any: the layer of the
// path's top-level folder.
std::optional<std::size_t> layer_of(const std::vector<Layer>& layers, const std::string& path) {
    for (std::size_t i = 0; i < layers.size(); ++i)
        for (const auto& folder : layers[i].folders)
            if (path.starts_with(folder)) return i;
    return std::nullopt;
}

TEST(Layers, RootHoldsFoldersOnlyAndEachFolderHasOneLayer) {
    const auto layers = layer_map();
    const fs::path src(FAKTON_SRC_DIR);
    for (const auto& entry : fs::directory_iterator(src)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_directory()) {
            ADD_FAILURE() << name << " sits at the root of src/: move it into a folder";
            continue;
        }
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

TEST(Layers, NoSourceIncludesAHigherLayer) {
    const auto layers = layer_map();
    ASSERT_GE(layers.size(), 2u);
    const fs::path src(FAKTON_SRC_DIR);
    const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::size_t checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        const std::string path = fs::relative(entry.path(), src).string();
        const auto own = layer_of(layers, path);
        EXPECT_TRUE(own) << path << " belongs to no layer";
        if (!own) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, include) || !fs::exists(src / m[1].str())) continue;
            const auto target = layer_of(layers, m[1].str());
            ++checked;
            if (target && *target > *own)
                ADD_FAILURE() << path << " (" << layers[*own].name << ") includes " << m[1].str() << " ("
                              << layers[*target].name << ")";
        }
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace fakton::layers_test
