// The reader of each type name used in the reference case tables; each gives
// "ok" or "err\t<error text>" for a whole text.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tq::records::oracle {

using Check = std::function<std::string(std::string_view)>;
const std::map<std::string, Check>& checks();

}  // namespace tq::records::oracle
