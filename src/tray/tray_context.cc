/*
 * Cuts display forms out of the service addresses and tags the tray's log lines.
 */
#include "tray/tray_context.h"

#include "base/log.h"

namespace tq::tray {

std::string ServiceAddresses::account_web_host() const {
  std::string_view origin = account_web_origin;
  // The 3 skips "://"; without a scheme the text stays whole.
  if (const size_t scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  // With no slash, find gives npos and substr keeps everything.
  return std::string(origin.substr(0, origin.find('/')));
}

std::string ServiceAddresses::relay_connector_without_scheme() const {
  std::string_view url = relay_connector_url;
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url);
}

void log_line(const std::string& line) { base::log_text_with_tag("tavelquorn_tray", line); }

}  // namespace tq::tray
