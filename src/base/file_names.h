// Rules for file names that must still work once a folder is copied onto
// another computer's file system. Pure functions; they own and touch nothing.
#pragma once

#include <string_view>

namespace tq::base {

// Whether the name is one Windows keeps for a device whatever follows the
// first dot and whatever its case: CON, PRN, AUX, NUL, COM1 to COM9 and LPT1
// to LPT9 ("con.md", "Lpt3", "aux.tar.gz"; not "COM0", "COM10", ".con").
bool is_reserved_device_name(std::string_view name);

}  // namespace tq::base
