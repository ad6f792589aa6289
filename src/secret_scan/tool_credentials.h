// The credentials files of well-known tools that keep a token under a
// neutral name, known by their JSON shape whatever the file is called now
// (a copy out of its hidden folder, "kaggle (1).json"):
//
//   - a container registry login (Docker's "config.json", Podman's
//     "auth.json", a Kubernetes ".dockerconfigjson"): under the top-level
//     "auths", each registry's "auth" (base64 of "user:secret", a secret
//     after the colon), "identitytoken" and "registrytoken";
//   - Terraform's "credentials.tfrc.json": under the top-level
//     "credentials", each host's "token";
//   - Kaggle's "kaggle.json": an object of just "username" and "key", the
//     key;
//   - the Azure CLI's token cache "accessTokens.json": an array of token
//     entries, each an object with ADAL's "_clientId" or "_authority"
//     beside its "accessToken" and "refreshToken".
//
// A value that is a stand-in for a secret (is_stand_in_secret: "<token>",
// "YOUR_KEY", "xxxx") is none. Text that is not JSON (any other byte than
// JSON's outside its strings) holds none of them. One pass over the bytes,
// the nesting followed 16 levels deep. Pure functions.
#pragma once

#include <string_view>
#include <vector>

#include "secret_scan/secret_documents.h"

namespace tq::secret_scan {

// The secret values of the files above, in order, apart; their kinds
// "registry login", "terraform token", "kaggle key", "azure token".
std::vector<DocumentCut> find_tool_credential_cuts(std::string_view text);

}  // namespace tq::secret_scan
