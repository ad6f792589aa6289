/*
 * Formats each address by which of its two parts are present, keeping the input order.
 */
#include "sources/mail_addresses.h"

namespace tq::sources {

std::vector<std::string> mail_address_texts(const std::vector<MailAddressItem>& items) {
  std::vector<std::string> out;
  for (const MailAddressItem& item : items) {
    std::string text;
    // Without an address the name stands alone; an empty name counts as no name.
    if (!item.address) {
      if (item.name) text = *item.name;
    } else if (item.name && !item.name->empty()) {
      text = *item.name + " <" + *item.address + ">";
    } else {
      text = *item.address;
    }
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace tq::sources
