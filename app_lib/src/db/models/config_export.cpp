/*
 * Maps the export record to its JSON keys through one shared table, built on the first call.
 */
#include "db/models/config_export.hpp"

namespace fakton::db::models {

// The returned reference stays valid until the program exits, because the table is a
// function-local static. Renaming a key here changes the file format that the import reads back.
const records::RecordSpec<ConfigExport>& ConfigExport::json_spec() {
    using E = ConfigExport;
    static const auto spec = records::record_spec<E>("ConfigExport",                                      //
                                                     records::field("version", &E::version),              //
                                                     records::field("exported_at", &E::exported_at),      //
                                                     records::field("company", &E::company),              //
                                                     records::field("bank_accounts", &E::bank_accounts),  //
                                                     records::field("contractors", &E::contractors),      //
                                                     records::field("invoice_upo_data", &E::invoice_upo_data));
    return spec;
}

}  // namespace fakton::db::models
