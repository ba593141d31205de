# Writes OUTPUT: a C++ source holding every SQL file of SQL_DIR (sorted by name) as one
# entry of the migration list. Run as `cmake -DSQL_DIR=… -DOUTPUT=… -P embed_migrations.cmake`.
file(GLOB sql_files "${SQL_DIR}/*.sql")
list(SORT sql_files)
set(body "")
foreach(f ${sql_files})
  get_filename_component(name ${f} NAME_WE)
  file(READ ${f} sql)
  string(FIND "${sql}" ")sql\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} contains the raw-string delimiter")
  endif()
  string(APPEND body "    {\"${name}\", R\"sql(${sql})sql\"},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from app_lib/src/db/migrations/*.sql; do not edit.\n"
"#include \"db/migrations.hpp\"\n\n"
"namespace fakton::db {\n\n"
"namespace {\nconstexpr Migration kMigrations[] = {\n${body}};\n}  // namespace\n\n"
"std::span<const Migration> migration_list() { return kMigrations; }\n\n"
"}  // namespace fakton::db\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
