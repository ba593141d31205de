/*
 * Decides which font families the page may use by asking fontconfig what it would really pick. A
 * family goes through the configuration's substitutions, and the best match's names are compared
 * with the strongly bound part of the resulting list. The style sheet is built with that test as a
 * callback, under one configuration reference held throughout.
 */
#include "installed_fonts.hpp"

#include <string>
#include <vector>

#include "app_shell/page_fonts.hpp"
#include "ui_assets.hpp"
#include "util/log.hpp"

namespace fakton::desktop {

bool has_font_family(FcConfig* config, std::string_view family) {
    FcPattern* pattern = FcPatternCreate();
    // A string_view need not end in a null, which c_str() supplies.
    const std::string name(family);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    // The asked family and what the configuration puts beside it with the same or a strong
    // binding; the weak defaults come after the last of those.
    std::vector<const FcChar8*> accepted;
    // Length of the list up to its last non-weak entry: bindings strong, same, weak, weak give 2,
    // and the resize drops the last two.
    std::size_t bound = 0;
    FcValue value;
    FcValueBinding binding;
    for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i) {
        if (value.type != FcTypeString) continue;
        // Points into the pattern, which must therefore outlive the comparisons below.
        accepted.push_back(value.u.s);
        if (binding != FcValueBindingWeak) bound = accepted.size();
    }
    accepted.resize(bound);
    FcResult result = FcResultNoMatch;
    // Fontconfig returns the nearest font even when it is unrelated, so a match alone proves
    // nothing and its names are checked.
    FcPattern* font = FcFontMatch(config, pattern, &result);
    bool found = false;
    for (const char* object : {FC_FAMILY, FC_FULLNAME, FC_POSTSCRIPT_NAME}) {
        FcChar8* text = nullptr;
        for (int i = 0; !found && font != nullptr && FcPatternGetString(font, object, i, &text) == FcResultMatch; ++i)
            for (const FcChar8* wanted : accepted) found |= FcStrCmpIgnoreCase(text, wanted) == 0;
    }
    if (font != nullptr) FcPatternDestroy(font);
    FcPatternDestroy(pattern);
    return found;
}

std::optional<std::string> installed_page_fonts() {
    FcConfig* config = FcConfigReference(nullptr);
    if (config == nullptr) return std::nullopt;
    auto sheet =
        app_shell::installed_font_stacks(app_shell::page_style_sheets(ui_assets::embedded_files()),
                                         [&](std::string_view family) { return has_font_family(config, family); });
    // Drops only the reference taken above.
    FcConfigDestroy(config);
    if (sheet) util::log::get("app_lib::startup")->debug("Kroje pisma strony bez brakujących w systemie: {}", *sheet);
    return sheet;
}

}  // namespace fakton::desktop
