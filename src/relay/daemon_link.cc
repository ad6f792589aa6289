/*
 * Opens a connection to the store's daemon and introduces it as the remote role. The steps depend
 * on each other: the daemon is started or reached first, then the secret is read from its runtime
 * folder, then the role line goes out as the first bytes on the socket, and last a short wait
 * shows whether the daemon hung up. Each failure ends the attempt with a DaemonLinkError, and the
 * connection is handed over only after a silent probe.
 */
#include "relay/daemon_link.h"

#include <array>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/atomic_file.h"
#include "daemon_client/daemon_client.h"
#include "local_state/housekeeping_files.h"
#include "local_state/runtime_folder.h"
#include "mcp/blocking.h"
#include "records/json/json_writer.h"
#include "relay/relay_log.h"

namespace tq::relay {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The daemon's secret is 109 bytes; anything near this is no secret of its.
constexpr size_t kSecretFileCap = 4096;

// Compares against fixed ASCII characters, so the trimming of the secret does not depend on the
// locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

DaemonLinkError link_error(std::string text, bool aborted = false) { return DaemonLinkError{aborted, std::move(text)}; }

std::string secret_failure(std::string_view cause) {
  return "couldn't read the relay secret (" + std::string(cause) + "). next: restart TavelQuorn so it issues a new one";
}

}  // namespace

// Reads at most kSecretFileCap bytes, trims them and refuses a blank result. Only the file
// reader's own not-found answer sets not_found, the flag on which connect_daemon_remote decides to
// try again.
Result<std::string, SecretReadError> read_relay_secret(const std::filesystem::path& runtime_folder) {
  const std::filesystem::path path = runtime_folder / daemon::kRelaySecretFile;
  std::string bytes;
  // The callback sizes the string once the reader gives a size and lends it the string's own
  // storage, so the bytes land there directly.
  auto read = base::read_file_into(path, kSecretFileCap, [&bytes](size_t size) {
    bytes.resize(size);
    return std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), size);
  });
  if (!read.ok()) return make_err(SecretReadError{read.error().not_found(), read.error().message()});
  size_t begin = 0;
  size_t end = bytes.size();
  while (begin < end && is_space(bytes[begin])) ++begin;
  while (end > begin && is_space(bytes[end - 1])) --end;
  // The two ends meet when the file is empty or all white space. For " ab\n" they stop at 1 and 3,
  // and the two bytes "ab" are returned.
  if (begin == end) return make_err(SecretReadError{false, std::string(kRelaySecretEmpty)});
  return bytes.substr(begin, end - begin);
}

// The line feed ends the role line, so the daemon can tell it from the MCP traffic that follows on
// the same connection.
std::string remote_role_line(std::string_view secret) {
  records::json::JsonWriter w;
  w.begin_object();
  w.key("tavelquorn_role").string("remote");
  w.key("relay_secret").string(secret);
  w.end_object();
  return w.take() + "\n";
}

// The caller keeps options, and the clock it points to, alive until the coroutine ends, because
// both are used after suspensions.
asio::awaitable<Result<std::unique_ptr<DaemonPipe>, DaemonLinkError>> connect_daemon_remote(
    const DaemonLinkOptions& options) {
  RelayClock& clock = *options.clock;
  relay_line("first MCP message arrived; connecting to the local TavelQuorn daemon (store " +
                                              options.data_folder.string() +
                                              "), spawning it if nobody's listening yet");
  const std::filesystem::path store = options.data_folder;
  const std::chrono::milliseconds limit = options.start_limit;
  // Captures by reference work here because store and limit live in the coroutine frame, which
  // stays in place while the call runs on the blocking pool.
  auto start = [&store, &limit]() { return daemon_client::ensure_store_daemon(store, limit); };
  Result<platform::UniqueFd, std::string> fd = co_await mcp::run_blocking(options.blocking, start);
  if (!fd.ok()) co_return make_err(link_error(fd.error()));

  auto runtime = daemon::runtime_dir(store);
  if (!runtime.ok()) co_return make_err(link_error(secret_failure(runtime.error().message)));
  Result<std::string, SecretReadError> secret = read_relay_secret(runtime.value());
  // A daemon that has just started may not have written its secret yet, so a missing file is read
  // again after a pause. With the defaults that is up to 20 more reads 100 ms apart, about two
  // seconds; other failures, an empty file among them, end the loop at once.
  for (int attempt = 0; !secret.ok() && secret.error().not_found && attempt < options.secret_retries; ++attempt) {
    co_await clock.sleep_for(options.secret_retry);
    secret = read_relay_secret(runtime.value());
  }
  if (!secret.ok()) co_return make_err(link_error(secret_failure(secret.error().text)));

  auto pipe = std::make_unique<DaemonPipe>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // The socket takes over the descriptor that release gave up, so after this step closing the pipe
  // closes the connection.
  pipe->assign(asio::local::stream_protocol(), fd.value().release(), ec);
  if (ec) co_return make_err(link_error(ec.message()));
  {
    std::string line = remote_role_line(secret.value());
    std::fill(secret.value().begin(), secret.value().end(), '\0');
    auto [write_ec, written] = co_await asio::async_write(*pipe, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    std::fill(line.begin(), line.end(), '\0');
    if (write_ec) co_return make_err(link_error(write_ec.message()));
    if (written == 0) co_return make_err(link_error("the daemon took no bytes of the role line"));
  }

  // The probe: silence means the daemon took the role line.
  std::variant<std::tuple<boost::system::error_code>, std::monostate> probed = co_await (
      pipe->async_wait(DaemonPipe::wait_read, asio::as_tuple(asio::use_awaitable)) || clock.sleep_for(options.probe));
  if (probed.index() == 1) co_return std::move(pipe);
  std::array<char, 256> scratch{};
  // A socket becomes readable both on data and on a close, so a read is needed to tell them apart.
  // An error or zero bytes means the daemon hung up and sets aborted; real bytes are a protocol
  // breach and leave it false.
  auto [read_ec, got] = co_await pipe->async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
  if (read_ec || got == 0) {
    co_return make_err(link_error("the daemon closed the connection after the role line", true));
  }
  co_return make_err(link_error("the daemon sent data before the first request"));
}

}  // namespace tq::relay
