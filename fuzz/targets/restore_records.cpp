// Members of a backup read tolerantly: the contractors member, and every element of the input
// taken as a product, a template with its subjects and a recurring schedule.
#include "fuzz.hpp"

#include <string_view>

#include "commands/restore_rows.hpp"
#include "util/json_input.hpp"

// Reads the input twice: as raw text for the contractors, then as parsed JSON whose elements each
// go through the product, template and recurring readers.
void fuzz_one(std::string_view input) {
    using namespace fakton;
    // One collector is shared by the calls below; the last line moves it out into messages, so
    // nothing may add to it after that.
    commands::RestoreWarnings warnings;
    (void)commands::restored_contractors(input, warnings);
    auto parsed = fakton::util::parse_json_input(input);
    if (parsed && parsed->is_array()) {
        // Elements are not filtered by type: for [{}, 1, null] the loop runs three times, and the
        // readers get the number and the null as well.
        for (const auto& record : *parsed) {
            const auto vat = commands::restored_product_vat(record);
            (void)commands::product_import_query(record, 1, vat, warnings);
            // The same record's lines are read once per section; only the recurring query also
            // takes the changed flag.
            const auto template_lines =
                commands::restored_line_items_json(record, commands::RestoreSection::Templates, warnings);
            (void)commands::template_import_query(record, 1, template_lines.json, warnings);
            commands::RestoreRecord reader(commands::RestoreRecord::label_of(record), record, warnings,
                                           commands::RestoreSection::Templates);
            for (const auto& subject : reader.list("additional_subjects", false))
                (void)commands::template_subject_import_query(subject, 1, commands::RestoreRecord::label_of(subject),
                                                              warnings);
            const auto schedule_lines =
                commands::restored_line_items_json(record, commands::RestoreSection::Recurring, warnings);
            (void)commands::recurring_import_query(record, 1, schedule_lines.json, schedule_lines.changed, warnings);
        }
    }
    (void)std::move(warnings).into_messages();
}
