// The bounds of every walk over one of the account service's paged
// listings. A listing is read page after page while the service says more
// follows; a service that says so wrongly (an empty page that claims more,
// a cursor it already gave, a listing longer than any real one) would keep
// the walker asking for ever, so each of these ends the walk with an error
// the caller hands on like any other failure of the service. Pure.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "account/account_error.h"
#include "base/result.h"

namespace tq::account {

// Far beyond any real listing at the service's page sizes.
inline constexpr size_t kMaxListingPages = 20'000;

class PagedWalk {
 public:
  // `listing` names what is read, for the error: "the sync history".
  explicit PagedWalk(std::string listing, size_t max_pages = kMaxListingPages)
      : listing_(std::move(listing)), max_pages_(max_pages) {}

  // Called for a page whose answer says more follows, before the next one
  // is asked for: `rows` is the number of rows the page brought and
  // `next_cursor` where the next request starts. An error when the walk
  // must end here.
  Status<AccountError> go_on(size_t rows, std::string_view next_cursor);

 private:
  std::string listing_;
  size_t max_pages_;
  size_t pages_ = 0;
  std::set<std::string, std::less<>> cursors_;
};

}  // namespace tq::account
