// The mail kind's choice of mailbox files (its readers are bound in the kind
// table): mbox, *.mbox and *.mbx files, and extension-less files with a
// sibling ".msf" index, outside spam, junk, bin, trash and deleted folders.
#pragma once

#include <filesystem>

namespace tq::sources {

bool is_mail_file(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace tq::sources
