// The setup state of one AI client, with the text the Setup page shows.
// Pure; owns and touches nothing.
#pragma once

#include <string_view>

namespace tq::client_config {

enum class ClientSetupState {
  kNotDetected = 0,
  kDetected = 1,
  kSetUp = 2,
  kNeedsUpdate = 3,
  kNotLocal = 4,
};

// "not detected", "detected, not set up", "set up", "set up, needs update",
// "not available for local setup".
std::string_view client_setup_state_text(ClientSetupState state);

}  // namespace tq::client_config
