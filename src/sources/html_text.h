// HTML reduced to one line of words: markup, comments, declarations and the
// content of script and style elements removed, a fixed set of character
// references decoded, white space collapsed. One forward scan per pass, no
// element tree; any input gives a result. Pure.
#pragma once

#include <string>
#include <string_view>

namespace tq::sources {

std::string html_to_text(std::string_view html);

}  // namespace tq::sources
