// The MCP tests' database: `mcp_test_seed DATA_DIR ENV [SQL...]` makes (and migrates) the
// environment's database as the programs do, runs each statement and prints the row id each
// one inserted, as a JSON array.

#include <cstdio>
#include <iostream>
#include <string>

#include <SQLiteCpp/Database.h>

#include "db/pool.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: mcp_test_seed DATA_DIR ENV [SQL...]\n";
        return 2;
    }
    auto env = fakton::records::parse_enum<fakton::records::KsefEnvironment>(argv[2]);
    if (!env) {
        std::cerr << env.error() << "\n";
        return 2;
    }
    auto pool = fakton::db::create_pool(argv[1], *env);
    if (!pool) {
        std::cerr << pool.error() << "\n";
        return 1;
    }
    std::string ids = "[";
    try {
        auto conn = pool->acquire();
        if (!conn) throw std::runtime_error(conn.error());
        for (int i = 3; i < argc; ++i) {
            conn->db().exec(argv[i]);
            if (i > 3) ids += ",";
            ids += std::to_string(conn->db().getLastInsertRowid());
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    pool->close();
    std::cout << ids << "]\n";
    return 0;
}
