// The studio's page, compiled into the program from page/: its HTML (with
// the content security policy in a meta element), its script and its style
// sheet, served unchanged by the screens protocol.
#pragma once

#include <string_view>

namespace tq::studio_app {

std::string_view studio_index_html();
std::string_view studio_js();
std::string_view studio_css();

}  // namespace tq::studio_app
