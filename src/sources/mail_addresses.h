// The texts of a mail header's addresses as the mail reader writes them into
// a message's text. A pure function; it keeps no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tq::sources {

// One address of a mail header; absent and empty are told apart.
struct MailAddressItem {
  std::optional<std::string> name;
  std::optional<std::string> address;
};
// "name <address>", the address, or the name, per item; empty results left out.
std::vector<std::string> mail_address_texts(const std::vector<MailAddressItem>& items);

}  // namespace tq::sources
