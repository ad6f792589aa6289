/*
 * Turns an account and its device keys into a single request, with failures of either step
 * converted by AccountError::from_api. signed_call builds a new client each time, so a refused
 * base address returns before anything is sent.
 */
#include "account/service_call.h"

namespace tq::account {

using Json = nlohmann::ordered_json;

Result<ApiClient, AccountError> account_client(const Account& account) {
  auto client = ApiClient::create(account.api_base);
  if (!client.ok()) return make_err(AccountError::from_api(std::move(client).error()));
  return std::move(client).value();
}

Result<Json, AccountError> signed_call(const Account& account, const DeviceKeys& keys, std::string_view method,
                                       std::string_view path, const Json* body) {
  TQ_ASSIGN_OR_RETURN(const ApiClient client, account_client(account));
  auto answer = client.send(method, path, body, &keys.signing);
  if (!answer.ok()) return make_err(AccountError::from_api(std::move(answer).error()));
  return std::move(answer).value();
}

}  // namespace tq::account
