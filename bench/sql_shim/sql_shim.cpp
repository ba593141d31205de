// Loaded into a process with LD_PRELOAD by bench_cli: writes every statement the process runs,
// with its bound values filled in, to the file named by FAKTON_BENCH_SQL_LOG, so that the
// benchmark can hand the very same statements to the sqlite3 shell as a baseline.

#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace {

using Step = int (*)(sqlite3_stmt*);

std::FILE* log_file() {
    static std::FILE* file = [] {
        const char* path = std::getenv("FAKTON_BENCH_SQL_LOG");
        return path != nullptr ? std::fopen(path, "w") : nullptr;
    }();
    return file;
}

}  // namespace

extern "C" int sqlite3_step(sqlite3_stmt* statement) {
    static const Step real = reinterpret_cast<Step>(::dlsym(RTLD_NEXT, "sqlite3_step"));
    // The first step of an execution: later steps only fetch its further rows.
    if (std::FILE* file = log_file(); file != nullptr && sqlite3_stmt_busy(statement) == 0) {
        if (char* sql = sqlite3_expanded_sql(statement)) {
            std::fprintf(file, "%s;\n", sql);
            (void)std::fflush(file);  // a line lost here shows as a replay that differs
            sqlite3_free(sql);
        }
    }
    return real(statement);
}
