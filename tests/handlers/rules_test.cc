// The checks a handler runs before any store work, case by case: memory
// keys, texts, tags, ranges, scope and forget words, date filters, backup
// destinations, site names, and the partition rule of relay-scoped calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "handlers/access_rules.h"
#include "handlers/arg_checks.h"

namespace tq::handlers {
namespace {

// Calls the handlers' checks directly with small inputs; no store is opened. Most of them return a
// result holding either the parsed value or an error whose message is compared word for word, so
// rewording a message breaks a case here. check_backup_destination works the other way round and
// returns the refusal text, so a true value there means refused. In the partition test one
// CallInfo is reused and its scope replaced halfway, which makes the order of those checks matter.
TEST(AccessRules, PartitionRuleOfScopedCalls) {
  const std::string allowed = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  const ObjectKey key = parse_object_key(allowed).value();
  const ObjectKey other = parse_object_key("01BX5ZZKBKACTAV9WEVGEMMVRZ").value();
  mcp::CallInfo info;
  info.remote = true;
  info.relay_scope = mcp::RelayScope{false, {allowed}};
  EXPECT_EQ(check_relay_scope_partition(&info, "recall", "x", key, true).value(), key);
  // No partition was named, so the scope's single allowed key is answered in its place.
  EXPECT_EQ(check_relay_scope_partition(&info, "remember", "the default partition", std::nullopt, false).value(), key);
  // A partition outside the scope is answered as not found, not as forbidden. The search for the
  // prefix at position 0 is a starts-with test, so the rest of the message stays free.
  auto outside = check_relay_scope_partition(&info, "partition_rename", "x", other, false);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message.rfind("partition not found: no such partition: ", 0), 0u);
  // The listed text does not parse as a key, so nothing is left to reach. The message still says
  // 1, the number of entries listed and not of keys that parse.
  info.relay_scope = mcp::RelayScope{false, {"not-a-key"}};
  auto nothing = check_relay_scope_partition(&info, "partition_use", "work", std::nullopt, false);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().message,
            "This connection may only reach 1 partition(s); partition_use asked for work. next: call partition_list "
            "to see what is allowed.");
}

TEST(ArgumentChecks, KeysTextsAndWords) {
  const std::string key = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  std::string lower = key;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // Lower case names the same key, while formatting gives back the capitals.
  EXPECT_EQ(parse_object_key(lower).value(), parse_object_key(key).value());
  EXPECT_EQ(format_object_key(parse_object_key(key).value()), key);
  const std::pair<std::string, std::string> refused[] = {
      {key + "0", "not a valid key: invalid length"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", "not a valid key: invalid character"},
      // Past 128 bits: the parser's own reason.
      {"81ARZ3NDEKTSV4RRFFQ69G5FAV", "not a valid key: invalid character"},
      // Crockford's aliases parse, but name the key in a second spelling.
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", "not a valid key: not canonical"},
      {"0IARZ3NDEKTSV4RRFFQ69G5FAV", "not a valid key: not canonical"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAo", "not a valid key: not canonical"},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(parse_object_key(text).error().message, message) << text;
  EXPECT_EQ((*parse_object_key("x").error().data)["error_code"], "invalid_key");

  // The value comes back trimmed, and blankness is judged after trimming.
  EXPECT_EQ(require_non_blank("text", " hi ").value(), "hi");
  EXPECT_EQ(require_non_blank("text", "   ").error().message, "text must not be empty or whitespace-only");
  EXPECT_FALSE(validate_tags({"a", "  "}).ok());
  EXPECT_FALSE(validate_filter_tags({"redacted:secret"}).ok());
  EXPECT_TRUE(validate_filter_tags({" redacted:secret"}).ok());
  // Both ends of the range count as inside: 0 and 51 are refused, 50 passes.
  EXPECT_FALSE(check_limit("k", 0).ok());
  EXPECT_EQ(check_limit("k", 51).error().message, "k must be between 1 and 50, got 51");
  EXPECT_TRUE(check_limit("k", 50).ok());
  EXPECT_EQ(check_similar_min_relevance(1.5f).error().message,
            "similar_min_relevance is 1.5, outside 0.0..=1.0; pass a value between 0.0 and 1.0, or omit it to keep "
            "every similar entry");

  EXPECT_EQ(parse_scope("connector:abc").value(), (Scope{Scope::Kind::kConnector, "abc"}));
  // The prefix alone names no connector, so an empty id is refused.
  EXPECT_FALSE(parse_scope("connector:").ok());
  EXPECT_EQ(parse_scope("Connectors").error().message,
            "invalid scope \"Connectors\": expected \"all\", \"user\", \"connectors\", or \"connector:<id>\"");
  EXPECT_EQ(scope_debug_text(Scope{Scope::Kind::kConnector, "a\"b"}), "Connector(\"a\\\"b\")");
  EXPECT_EQ(parse_forget_mode(std::nullopt).value(), ForgetMode::kRevert);
  EXPECT_FALSE(parse_forget_mode(std::string("Chain")).ok());

  // Both dates mean the same midnight, and the start has to be strictly earlier, so equal dates
  // are refused instead of matching nothing.
  auto same = validate_date_filters({}, std::string("2026-01-02"), std::string("2026-01-02"));
  EXPECT_EQ(same.error().message, "created_after must be earlier than created_before; next: swap or widen the two dates");
  // Object types are trimmed and put in lower case before they are used.
  EXPECT_EQ(validate_date_filters({" Decision "}, std::nullopt, std::nullopt).value().object_types,
            std::vector<std::string>{"decision"});
  EXPECT_EQ(validate_date_filters({}, std::string("yesterday"), std::nullopt).error().message,
            "created_after must be a date (YYYY-MM-DD, taken as midnight UTC) or an RFC 3339 timestamp such as "
            "2026-10-20T14:30:00Z, got \"yesterday\"; next: fix the value or omit the field");

  // A pasted address is accepted too: spaces, scheme, final slash and the site's domain are cut
  // away until the bare name is left.
  EXPECT_EQ(site_url_for("name", " https://harbor-pottery.example.site/ ", "example.site").value(), "harbor-pottery");
  EXPECT_FALSE(site_url_for("name", "under_score", "example.site").ok());
  // A DNS label holds at most 63 characters, so 64 is one too many.
  EXPECT_FALSE(site_url_for("name", std::string(64, 'a'), "example.site").ok());
  EXPECT_EQ(url_encode_component("a b/c"), "a%20b%2Fc");
}

// The second argument is the store being backed up and the third a folder the destination has to
// lie in. The destination need not exist yet, but it has to be absolute, and a path with \"..\" in
// it is refused.
TEST(ArgumentChecks, BackupDestination) {
  EXPECT_TRUE(check_backup_destination("relative/dir", std::nullopt, std::nullopt));
  EXPECT_TRUE(check_backup_destination("/tmp/../etc", std::nullopt, std::nullopt));
  EXPECT_EQ(*check_backup_destination("/tmp/store/backups", std::string("/tmp/store"), std::nullopt),
            "the backup destination is inside the store being backed up. next: pick a folder outside the store.");
  EXPECT_FALSE(check_backup_destination("/tmp/tq-backups/not-yet", std::nullopt, std::string("/tmp/tq-backups")));
  EXPECT_TRUE(check_backup_destination("/var/elsewhere", std::nullopt, std::string("/tmp/tq-backups")));
}

}  // namespace
}  // namespace tq::handlers
