#include "studio/project_stream.h"

#include "account/api_client.h"
#include "account/ids.h"
#include "account/labels.h"
#include "account/service_call.h"
#include "account/transfer.h"
#include "http/http_transport.h"
#include "crypto/base64url.h"
#include "crypto/ed25519.h"

namespace tq::studio {
namespace {

using account::PremiumError;
using Json = nlohmann::ordered_json;

constexpr std::string_view kUnreadable = "The project stream could not be read. Try again in a moment.";

PremiumError stream_message(std::string_view text) { return PremiumError::message(std::string(text)); }

std::optional<crypto::Digest32> digest_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto raw = crypto::decode_base64url(value.get<std::string>());
  if (!raw || raw->size() != 32) return std::nullopt;
  crypto::Digest32 out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

std::optional<uint64_t> count_of(const Json& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<std::string> text_of(const Json& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<ProjectEntry> parse_project_entry(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  ProjectEntry e;
  const auto seq = count_of(row, "seq");
  const auto prev = row.contains("prev_hash") ? digest_of(row["prev_hash"]) : std::nullopt;
  const auto hash = row.contains("hash") ? digest_of(row["hash"]) : std::nullopt;
  const auto kind = text_of(row, "kind");
  const auto blob = text_of(row, "blob_sha256");
  const auto bytes = count_of(row, "bytes");
  const auto author = text_of(row, "author");
  const auto roster_seq = count_of(row, "roster_seq");
  const auto signature = text_of(row, "signature");
  if (!seq || !prev || !hash || !kind || !blob || !bytes || !author || !roster_seq || !signature) return std::nullopt;
  const auto sig = crypto::decode_base64url(*signature);
  if (!sig || sig->size() != 64) return std::nullopt;
  e.seq = *seq;
  e.prev_hash = *prev;
  e.hash = *hash;
  e.kind = *kind;
  e.project_id = text_of(row, "project_id").value_or("");
  e.op = text_of(row, "op").value_or("");
  e.manifest_id = text_of(row, "manifest_id");
  e.blob_sha256 = *blob;
  e.bytes = *bytes;
  e.block_count = count_of(row, "block_count").value_or(0);
  e.block_bytes = count_of(row, "block_bytes").value_or(0);
  e.author = *author;
  e.roster_seq = *roster_seq;
  e.signature = *sig;
  e.url = text_of(row, "url");
  return e;
}

Json project_entry_json(const ProjectEntry& e) {
  Json out{{"seq", e.seq},
           {"prev_hash", crypto::encode_base64url(e.prev_hash)},
           {"kind", e.kind},
           {"project_id", e.project_id},
           {"op", e.op}};
  out["manifest_id"] = e.manifest_id ? Json(*e.manifest_id) : Json(nullptr);
  out["blob_sha256"] = e.blob_sha256;
  out["bytes"] = e.bytes;
  out["block_count"] = e.block_count;
  out["block_bytes"] = e.block_bytes;
  out["author"] = e.author;
  out["roster_seq"] = e.roster_seq;
  out["signature"] = crypto::encode_base64url(e.signature);
  out["hash"] = crypto::encode_base64url(e.hash);
  return out;
}

namespace {

Result<StreamHead, PremiumError> head_of(const Json& answer) {
  const auto seq = count_of(answer, "seq");
  const auto hash = answer.contains("hash") ? digest_of(answer["hash"]) : std::nullopt;
  if (!seq || !hash) return make_err(stream_message("The server's project stream head is unreadable."));
  return StreamHead{*seq, *hash};
}

// Only http to this computer, or https: a link from the service must never
// lead a download or an upload anywhere else.
PremiumError transfer_failure(std::string_view what, const std::string& cause, std::string_view url) {
  return PremiumError::message(std::string(what) + " failed: " + http::without_url_query(cause, url));
}

}  // namespace

std::string project_entry_signing_text(const ProjectEntry& e, std::string_view account_id) {
  std::string text(account::kProjectEntryContext);
  const auto line = [&](std::string_view part) {
    text += '\n';
    text += part;
  };
  line(account_id);
  line(std::to_string(e.seq));
  line(crypto::encode_base64url(e.prev_hash));
  line(e.kind);
  line(e.project_id);
  line(e.op);
  line(e.manifest_id.value_or(""));
  line(e.blob_sha256);
  line(std::to_string(e.bytes));
  line(std::to_string(e.block_count));
  line(std::to_string(e.block_bytes));
  line(e.author);
  line(std::to_string(e.roster_seq));
  return text;
}

crypto::Digest32 project_entry_hash(const ProjectEntry& e, std::string_view account_id) {
  const std::string text = project_entry_signing_text(e, account_id);
  crypto::Bytes signed_bytes(text.begin(), text.end());
  signed_bytes.insert(signed_bytes.end(), e.signature.begin(), e.signature.end());
  return crypto::sha256_digest(signed_bytes);
}

Result<std::vector<ProjectEntry>, PremiumError> fetch_project_entries(const FilesSession& session) {
  std::vector<ProjectEntry> out;
  StreamHead chain;
  uint64_t head_seq = 0;
  for (;;) {
    auto page = account::signed_call(session.account, session.device, "GET",
                                     "/v1/sync/files/entries?after=" + std::to_string(chain.seq));
    if (!page.ok()) return make_err(std::move(page).error());
    const Json& answer = *page;
    const auto entries = answer.find("entries");
    const auto head = count_of(answer, "head_seq");
    if (entries == answer.end() || !entries->is_array() || !head) return make_err(stream_message(kUnreadable));
    head_seq = *head;
    for (const Json& row : *entries) {
      auto entry = parse_project_entry(row);
      if (!entry) return make_err(stream_message(kUnreadable));
      if (entry->seq != chain.seq + 1 || entry->prev_hash != chain.hash) {
        return make_err(stream_message("The project stream's chain does not hold, so nothing from it was used."));
      }
      if (project_entry_hash(*entry, session.account_id) != entry->hash) {
        return make_err(stream_message("A project entry's hash does not match what was signed."));
      }
      const auto key = entry->roster_seq <= session.roster.head_seq
                           ? account::key_valid_at(session.roster, entry->author,
                                                   static_cast<int64_t>(entry->roster_seq))
                           : std::nullopt;
      if (!key || !crypto::verify_ed25519(*key, crypto::bytes_of(project_entry_signing_text(*entry, session.account_id)),
                                          entry->signature)) {
        return make_err(stream_message("A project entry is not signed by a computer of this account."));
      }
      chain = StreamHead{entry->seq, entry->hash};
      out.push_back(std::move(*entry));
    }
    const auto more = answer.find("more");
    if (more == answer.end() || !more->is_boolean() || !more->get<bool>() || entries->empty()) break;
  }
  if (chain.seq != head_seq) {
    return make_err(stream_message("The project stream stopped short of its head. Try again in a moment."));
  }
  return out;
}

Result<HeadFigures, PremiumError> project_stream_head(const FilesSession& session) {
  auto answer = account::signed_call(session.account, session.device, "GET", "/v1/sync/files/head");
  if (!answer.ok()) return make_err(std::move(answer).error());
  auto head = head_of(*answer);
  if (!head.ok()) return make_err(std::move(head).error());
  return HeadFigures{*head, count_of(*answer, "entries_since_base").value_or(0),
                     count_of(*answer, "bytes_since_base").value_or(0)};
}

Result<AppendAnswer, PremiumError> post_project_entry(const FilesSession& session, const NewEntry& fresh,
                                                      const crypto::Bytes& blob,
                                                      const std::optional<StreamHead>& after) {
  StreamHead head;
  if (after) {
    head = *after;
  } else {
    auto figures = project_stream_head(session);
    if (!figures.ok()) return make_err(std::move(figures).error());
    head = figures->head;
  }
  const std::string blob_sha = crypto::sha256_hex(blob);
  const Json upload_body{{"sha256", blob_sha}, {"bytes", blob.size()}};
  auto upload = account::signed_call(session.account, session.device, "POST", "/v1/sync/uploads", &upload_body);
  if (!upload.ok()) return make_err(std::move(upload).error());
  const auto exists = upload->find("exists");
  if (exists == upload->end() || !exists->is_boolean() || !exists->get<bool>()) {
    const auto url = text_of(*upload, "url");
    if (!url) return make_err(stream_message("The server's answer about an upload is unreadable."));
    const Json headers = upload->contains("headers") ? (*upload)["headers"] : Json::object();
    if (auto sent = upload_blob(*url, headers, blob); !sent.ok()) return make_err(sent.error());
  }
  ProjectEntry entry;
  entry.seq = head.seq + 1;
  entry.prev_hash = head.hash;
  entry.kind = fresh.kind;
  entry.project_id = fresh.project_id;
  entry.op = fresh.op;
  entry.manifest_id = fresh.manifest_id;
  entry.blob_sha256 = blob_sha;
  entry.bytes = blob.size();
  entry.block_count = fresh.block_count;
  entry.block_bytes = fresh.block_bytes;
  entry.author = session.device_id;
  entry.roster_seq = session.roster.head_seq;
  const crypto::Signature64 signature =
      session.device.signing.sign(crypto::bytes_of(project_entry_signing_text(entry, session.account_id)));
  entry.signature.assign(signature.begin(), signature.end());
  entry.hash = project_entry_hash(entry, session.account_id);
  const Json body{{"entry", project_entry_json(entry)}};
  auto posted = account::signed_call(session.account, session.device, "POST", "/v1/sync/files/entries", &body);
  if (!posted.ok()) {
    const PremiumError& error = posted.error();
    if (error.kind == PremiumError::Kind::kApi && error.api.status == 409) {
      if (error.api.code == "sync_conflict") return AppendAnswer(HeadMoved{});
      if (error.api.code == "blocks_missing") return AppendAnswer(BlocksMissing{});
    }
    return make_err(std::move(posted).error());
  }
  return AppendAnswer(Appended{StreamHead{entry.seq, entry.hash}});
}

Result<std::optional<crypto::Bytes>, PremiumError> download_project_blob(std::string_view url, uint64_t limit) {
  auto rules = account::check_transfer_url(url);
  if (!rules.ok()) return make_err(PremiumError::message("The server handed out a link that is not HTTPS. Not using it."));
  const auto agent = account::http_agent();
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.read_limit = limit + 1;
  auto reply = agent->perform(request, *rules);
  if (!reply.ok()) return make_err(transfer_failure("Downloading", reply.error(), url));
  if (reply->status == 404) return std::optional<crypto::Bytes>();
  if (reply->status < 200 || reply->status > 299) {
    if (reply->status < 500) {
      return make_err(PremiumError::message("Downloading failed: storage answered " + std::to_string(reply->status)));
    }
    return make_err(transfer_failure("Downloading", "storage answered " + std::to_string(reply->status), url));
  }
  if (reply->cut_off || reply->body.size() > limit) {
    return make_err(PremiumError::message("A download is bigger than allowed."));
  }
  return std::optional<crypto::Bytes>(crypto::Bytes(reply->body.begin(), reply->body.end()));
}

Status<PremiumError> upload_blob(std::string_view url, const nlohmann::ordered_json& headers, crypto::ByteView bytes) {
  auto rules = account::check_transfer_url(url);
  if (!rules.ok()) return make_err(PremiumError::message("Uploading failed: the link is not HTTPS"));
  auto lines = account::upload_header_lines(headers.is_object() ? headers : Json::object());
  if (!lines.ok()) return make_err(PremiumError::message("Uploading failed: " + lines.error().message));
  const auto agent = account::http_agent();
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  http::ViewBody body(view);
  http::HttpRequest request;
  request.method = "PUT";
  request.url = std::string(url);
  request.headers = std::move(lines).value();
  request.body = &body;
  request.read_limit = 65536;
  auto reply = agent->perform(request, *rules);
  if (!reply.ok()) return make_err(transfer_failure("Uploading", reply.error(), url));
  if (reply->status < 200 || reply->status > 299) {
    return make_err(transfer_failure("Uploading", "storage answered " + std::to_string(reply->status), url));
  }
  return {};
}

}  // namespace tq::studio
