// The Account page the tray shows in its Account window: one self-contained
// document (markup, style and script, nothing loaded from outside) whose
// content security policy admits only its own inline script and style. The
// page posts one operation at a time through `window.ipc.postMessage` and
// takes every answer through `window.tqAccount`; it draws every text that
// people or the service control as text, never as markup. Pure.
#pragma once

#include <string_view>

namespace tq::account_pages {

std::string_view account_page_html();

}  // namespace tq::account_pages
