// The private check the connector walk judges a file named like a secret's
// with: the hosted-site tools' own rule of what is private
// (published_files.h), so a file kept from every site is kept from the store
// too, and a note that only sounds private ("secret-santa.md") is read in
// both. Pure.
#pragma once

#include "sources/source_records.h"

namespace tq::handlers {

sources::PrivateFileCheck walk_private_check();

}  // namespace tq::handlers
