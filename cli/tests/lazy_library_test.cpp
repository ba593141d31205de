// fakton-cli opens some libraries on the first call into them, by the names listed in
// cli/src/lazy/: a name the library does not define would end the program at that call, long
// after the build, so every listed name is looked up in the library installed here.

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(LazyLibraries, EveryListedFunctionIsDefinedByItsLibrary) {
    int lists = 0;
    for (const auto& entry : std::filesystem::directory_iterator(FAKTON_CLI_LAZY_DIR)) {
        if (entry.path().extension() != ".syms") continue;
        ++lists;
        const std::string soname = entry.path().stem().string();
        SCOPED_TRACE(soname);
        void* library = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        std::ifstream in(entry.path());
        int names = 0;
        for (std::string name; std::getline(in, name);) {
            if (name.empty()) continue;
            ++names;
            EXPECT_NE(::dlsym(library, name.c_str()), nullptr) << name;
        }
        EXPECT_GT(names, 0);
        ::dlclose(library);
    }
    EXPECT_EQ(lists, 5);
}

}  // namespace
