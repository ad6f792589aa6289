/*
 * Sends one HTTP request through libcurl and returns the reply or an error text. The address,
 * method and headers are checked first; then an easy handle is set up whose callbacks share one
 * Transfer on the stack. They gather or stream the reply, supply the body, refuse private
 * addresses and end silent transfers, leaving flags behind. Those flags are read after the
 * transfer to choose between a shortened reply, a specific error and libcurl's own message without
 * the URL's query. An agent can keep connections in two shared pools.
 */
#include "http/http_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "base/version.h"
#include "http/service_address.h"

namespace tq::http {
namespace {

void global_init() {
  // Threads that create agents at the same moment wait here until the one initialisation is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One connection pool shared by threads, behind libcurl's lock callbacks.
class SharedPool {
 public:
  SharedPool() {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedPool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedPool::unlock);
    // The callbacks get this object's address back, so it must stay in place for as long as the
    // share exists.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // The body runs before the members are destroyed, so the mutexes still exist if libcurl locks
  // during cleanup. Transfers using the share must have ended by then.
  ~SharedPool() { curl_share_cleanup(share_); }
  CURLSH* handle() const { return share_; }

 private:
  // The access kind is ignored: readers exclude each other as well, which a plain mutex requires.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedPool*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedPool*>(self)->mutexes_[index(data)].unlock();
  }
  // One mutex for each kind of data, so a name lookup doesn't wait for the connection cache. An
  // out-of-range kind uses the first mutex rather than indexing past the array.
  static size_t index(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// What one transfer's callbacks share.
struct Transfer {
  const AddressRules* rules = nullptr;
  RequestBody* body = nullptr;
  uint64_t read_limit = 0;
  ReplyStream* stream = nullptr;
  CURL* handle = nullptr;
  HttpReply reply;
  // Written by open_socket, which can only tell libcurl that it has no socket; the reason is
  // picked up from here afterwards.
  std::string refused_address;
  // The silence that ends the transfer (0: none), and when bytes last came.
  std::chrono::milliseconds idle_limit{0};
  // Set before the transfer starts and then by arriving body bytes only, so time spent sending the
  // request counts as silence too.
  std::chrono::steady_clock::time_point last_heard;
  bool fell_silent = false;
};

// Any return value other than n makes libcurl stop with a write error.
size_t on_reply_bytes(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_heard = std::chrono::steady_clock::now();
  if (t->stream) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // An error reply isn't given to the stream; its body is gathered below, within the read limit,
    // so the caller can read what the service said.
    if (status < 400) {
      char* type = nullptr;
      curl_easy_getinfo(t->handle, CURLINFO_CONTENT_TYPE, &type);
      return t->stream->accept(type ? std::string_view(type) : std::string_view(), std::string_view(data, n)) ? n : 0;
    }
  }
  // Can't wrap around, as the body never grows beyond the limit. With a limit of 10 and 7 bytes
  // held, 5 more leave room for 3: those are kept and the reply is marked cut off. A body that
  // fits exactly isn't marked.
  const uint64_t room = t->read_limit - t->reply.body.size();
  if (n > room) {
    t->reply.body.append(data, static_cast<size_t>(room));
    t->reply.cut_off = true;
    return 0;  // stops the transfer
  }
  t->reply.body.append(data, n);
  return n;
}

// Called at least about once a second while a transfer waits; a non-zero
// answer ends it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->idle_limit.count() <= 0) return 0;
  if (std::chrono::steady_clock::now() - t->last_heard < t->idle_limit) return 0;
  // libcurl reports only that a callback aborted; this flag lets perform say why.
  t->fell_silent = true;
  return 1;
}

size_t on_request_bytes(char* out, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Zero tells libcurl that the body has ended, which is also the answer when there is none.
  return t->body ? t->body->read(out, size * count) : 0;
}

// libcurl asks for this when it has to send the body again, for example after a reused connection
// turned out to be closed. Only a return to the start is supported.
int on_request_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET || !t->body || !t->body->rewind()) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Every connection goes through here with the address it is about to reach.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  // Tests the resolved address rather than the host name, so a public name that leads to a private
  // address is refused as well.
  if (!t->rules->local_service && is_private_address(&address->addr)) {
    t->refused_address = address_text(&address->addr);
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Capitals only: "get" is refused, and so is anything with a space or line break that could alter
// the request line.
bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

}  // namespace

size_t ViewBody::read(char* out, size_t max) {
  // The offset never passes the end, so once all bytes are handed out this is 0, which ends the
  // body.
  const size_t n = std::min(max, bytes_.size() - offset_);
  std::memcpy(out, bytes_.data() + offset_, n);
  offset_ += n;
  return n;
}

// A reused connection opens no new socket and so skips the address test in open_socket. Separate
// pools keep a connection made to a local service from serving a request meant for public ones.
struct HttpAgent::Pools {
  SharedPool public_services;
  SharedPool local_service;
};

HttpAgent::HttpAgent(const TransportSettings& settings, std::chrono::milliseconds time_limit, bool shared_pool)
    : settings_(settings), time_limit_(time_limit) {
  // Must come before the pools, whose constructors already call libcurl.
  global_init();
  if (shared_pool) pools_ = std::make_unique<Pools>();
}

// Defined here, where Pools is a complete type, as the unique_ptr's deleter needs.
HttpAgent::~HttpAgent() = default;

Result<HttpReply, std::string> HttpAgent::perform(const HttpRequest& request, const AddressRules& rules) const {
  const auto address = parse_service_address(request.url);
  if (!address) return make_err(std::string("the address is not a URL"));
  // Plain http passes only under the local service rule; any other scheme is refused in both
  // cases.
  if (address->scheme != "https" && !(rules.local_service && address->scheme == "http")) {
    return make_err("refused a " + address->scheme + " address: only https is used");
  }
  if (address->host.empty()) return make_err(std::string("the address names no host"));
  if (address->has_user_info) return make_err(std::string("the address carries user information"));
  if (!is_method_token(request.method)) return make_err(std::string("bad request method"));
  for (const std::string& header : request.headers) {
    // A line break would start a header of its own.
    if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return make_err(std::string("a request header holds a line break"));
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return make_err(std::string("could not start a request"));
  CURL* h = easy.get();
  Transfer transfer;
  transfer.rules = &rules;
  transfer.body = request.body;
  transfer.read_limit = request.read_limit;
  transfer.stream = request.stream;
  transfer.handle = h;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_slist* list = nullptr;
  for (const std::string& header : request.headers) list = curl_slist_append(list, header.c_str());
  // A large body is sent at once rather than after a 100-continue wait.
  list = curl_slist_append(list, "Expect:");
  // libcurl doesn't copy these lists, so they have to stay alive until the transfer is over; the
  // same holds for the resolve list below.
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  const std::string user_agent =
      settings_.user_agent.empty() ? std::string("TavelQuorn/") + kProductVersion : settings_.user_agent;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, rules.local_service ? "http,https" : "https");
  // A redirect comes back as the reply itself, so the checks made on this URL hold for the whole
  // transfer.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
  // An empty text also overrides proxy variables in the environment. Through a proxy, open_socket
  // would see the proxy's address and not the service's.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its time limits, which isn't safe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // This is the lowest version accepted, not the only one.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (settings_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file->c_str());
  curl_slist* resolve = nullptr;
  for (const std::string& entry : settings_.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  std::unique_ptr<curl_slist, ListDeleter> resolve_list(resolve);
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_time_limit.count()));
  // Covers the whole transfer, a streamed reply included; libcurl takes zero as no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit_.count()));
  if (request.stream && request.stream_buffer > 0) {
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.stream_buffer));
  }
  if (request.idle_limit.count() > 0) {
    transfer.idle_limit = request.idle_limit;
    // Starts the silence clock now; left at its initial value, the first progress call could
    // already find the limit exceeded.
    transfer.last_heard = std::chrono::steady_clock::now();
    // libcurl calls the progress function only while this option is off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_reply_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Without pools, connections belong to this handle and close with it.
  if (pools_) {
    curl_easy_setopt(h, CURLOPT_SHARE,
                     rules.local_service ? pools_->local_service.handle() : pools_->public_services.handle());
  }
  const std::string method(request.method);
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_request_bytes);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_request_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
    // The POST setup makes libcurl send a body; this changes only the method word, so a PUT, for
    // instance, takes the same path.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    // With neither a body text nor a read callback, libcurl would read the body from standard
    // input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
    transfer.reply.content_type = content_type;
  }
  // Stopping at the read limit shows up as a write error, yet the shortened reply is a result. A
  // stream that declines bytes gives the same code without the mark and goes on as an error.
  if (rc == CURLE_WRITE_ERROR && transfer.reply.cut_off) return std::move(transfer.reply);
  if (rc != CURLE_OK) {
    // The callbacks' own reasons come before libcurl's text, which would only report an aborted
    // transfer or a failed connection.
    if (transfer.fell_silent) {
      return make_err("nothing was heard for " + std::to_string(request.idle_limit.count() / 1000) + " seconds");
    }
    // Looked at only after a failure, since another address of the same host may have been
    // reached.
    if (!transfer.refused_address.empty()) {
      return make_err("refused to connect to " + transfer.refused_address +
                      ", an address of a private network or of this computer");
    }
    // The buffer holds the more detailed message but can be empty, so the general text for the
    // code is the fallback.
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return make_err(without_url_query(std::move(text), request.url));
  }
  return std::move(transfer.reply);
}

std::string without_url_query(std::string text, std::string_view url) {
  auto remove_all = [&text](std::string_view part, std::string_view replacement) {
    // An empty part would match everywhere and the loop would not end.
    if (part.empty()) return;
    // Continues after the replacement, so text just put in isn't matched again.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + replacement.size())) {
      text.replace(at, part.size(), replacement);
    }
  };
  const std::string bare = without_query(url);
  if (bare.size() < url.size()) {
    remove_all(url, bare);
    // Catches messages that quote the query without the address before it. The cut relies on the
    // bare address being the beginning of the URL.
    remove_all(url.substr(bare.size()), "");
  }
  return text;
}

}  // namespace tq::http
