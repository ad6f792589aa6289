/*
 * Decides after each page whether the next may be asked for, from the cursors and page count kept
 * across calls.
 */
#include "account/paged_walk.h"

namespace tq::account {

Status<AccountError> PagedWalk::go_on(size_t rows, std::string_view next_cursor) {
  const auto stopped = [&](std::string_view why) {
    return make_err(AccountError::message("The server " + std::string(why) + " while sending " + listing_ +
                                          ", so this computer stopped reading it. Try again later."));
  };
  if (rows == 0) return stopped("sent an empty page that claims more follows");
  if (!cursors_.emplace(next_cursor).second) return stopped("sent the same page twice");
  // With a limit of 3, the third call stops the walk, so no fourth page is requested.
  if (++pages_ >= max_pages_) return stopped("sent more than " + std::to_string(max_pages_) + " pages");
  return {};
}

}  // namespace tq::account
