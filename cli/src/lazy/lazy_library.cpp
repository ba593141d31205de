// The resolver behind fakton-cli's entry points into the libraries it opens on first use
// (OpenSSL's libcrypto, libxml2, libarchive, cpp-httplib, libuuid; the entry points are generated from
// the lists beside this file by lazy_library.cmake). Most commands call none of them: opening
// them, with the compression and Unicode libraries they pull in, at every start cost more than
// the rest of a short command.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Laid out by the generated code.
struct LazyLibrary {
    const char* soname;
    std::size_t count;
    const char* const* names;
    void** slots;
    void* handle;
};

[[noreturn]] void fail(const char* soname, const char* name) {
    // Nothing can go on without the function; the user learns which library is missing.
    const char* why = ::dlerror();
    std::fprintf(stderr, "Nie udało się załadować biblioteki %s (funkcja %s): %s\n", soname, name,
                 why != nullptr ? why : "nieznany błąd");
    (void)std::fflush(stderr);  // on the way out: nowhere left to report a failure
    ::_exit(1);
}

}  // namespace

// Called by a function's stub on its first call: the library's own address of the function,
// stored in its slot so that later calls go there directly. Threads racing here store the
// same address.
extern "C" __attribute__((visibility("hidden"))) void* fakton_lazy_resolve(LazyLibrary* library,
                                                                            std::size_t index) noexcept {
    std::atomic_ref<void*> handle(library->handle);
    void* opened = handle.load(std::memory_order_acquire);
    if (opened == nullptr) {
        opened = ::dlopen(library->soname, RTLD_NOW | RTLD_LOCAL);
        if (opened == nullptr) fail(library->soname, library->names[index]);
        handle.store(opened, std::memory_order_release);
    }
    void* address = ::dlsym(opened, library->names[index]);
    if (address == nullptr) fail(library->soname, library->names[index]);
    std::atomic_ref<void*>(library->slots[index]).store(address, std::memory_order_release);
    return address;
}

// libxml2's one variable that the program reads: the function that frees what libxml2 hands
// out. Ours calls libxml2's current one; a pointer to free comes from libxml2, so it is open.
using XmlFreeFunc = void (*)(void*);

namespace {

void free_through_libxml2(void* pointer) {
    static XmlFreeFunc* const real = [] {
        void* library = ::dlopen("libxml2.so.2", RTLD_NOW | RTLD_LOCAL);
        void* variable = library != nullptr ? ::dlsym(library, "xmlFree") : nullptr;
        if (variable == nullptr) fail("libxml2.so.2", "xmlFree");
        return static_cast<XmlFreeFunc*>(variable);
    }();
    (*real)(pointer);
}

}  // namespace

extern "C" {
__attribute__((visibility("hidden"))) XmlFreeFunc xmlFree = free_through_libxml2;
}
