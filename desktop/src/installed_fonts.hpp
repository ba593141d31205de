#pragma once

// Which font families of the page's stacks the machine has, as the page's engine decides it
// through fontconfig, and the style sheet that gives the page only those.

#include <fontconfig/fontconfig.h>

#include <optional>
#include <string>
#include <string_view>

namespace fakton::desktop {

// Whether the page's engine draws `family` with a font of this machine: fontconfig's best match
// for the family, after the user's configuration, is that family or one the configuration binds
// to it as strongly as the family itself (a metric-compatible stand-in such as Arial's
// Liberation Sans). A family reached only through the configuration's weak fallbacks is missing.
bool has_font_family(FcConfig* config, std::string_view family);

// The sheet that sets the page's font stacks to the families the machine has (see
// app_shell::installed_font_stacks); none when the page lacks nothing. Reads fontconfig's
// current configuration, so it may run on any thread.
std::optional<std::string> installed_page_fonts();

}  // namespace fakton::desktop
