#pragma once

// The page's font stacks given only the families the machine has. The page's engine tries the
// named families of a stack in turn, and each one it does not find costs a font match for every
// size and weight the page draws before the first one found; that first one is the font drawn,
// and a missing family never serves a character either, so a stack without the missing
// families draws the same text.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_shell/embedded_files.hpp"

namespace fakton::app_shell {

// A CSS generic family ("sans-serif", "monospace", "system-ui", "ui-sans-serif", …), which the
// engine always resolves.
bool is_generic_font_family(std::string_view family);

// The families of a font-family value as written (quotes kept, blanks around them trimmed).
std::vector<std::string> font_family_list(std::string_view value);

// A style sheet that sets each font stack the sheet `css` declares (a `--font-*` custom
// property whose value names a generic family) to the same stack without the named families
// `installed` turns down, with priority over the page's own sheets. Generic families are always
// kept. None when no stack loses a family. A stack declared twice with different values is
// left as it is.
std::optional<std::string> installed_font_stacks(std::string_view css,
                                                 const std::function<bool(std::string_view family)>& installed);

// The page's style sheets (every "/assets/….css" of the front-end) one after the other.
std::string page_style_sheets(std::span<const EmbeddedFile> table);

}  // namespace fakton::app_shell
