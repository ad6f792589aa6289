// Records of the launch tool and of the TavelQuorn Live site tools. They
// check form only; rules between fields and about the service belong to the
// handlers.
#pragma once

#include "catalogue/live_site_settings.h"
#include "catalogue/record_meta.h"
#include "catalogue/tool_status.h"

namespace tq::catalogue {

// One file of a launch: also read from a three-element array
// [path, content, encoding].
struct LaunchFileParam {
  // Comes first in the array form, where position alone gives the meaning: ["index.html", "Hello",
  // "utf8"] sets path, content and encoding in that order, so callers rely on the order.
  std::string path;
  // A binary file such as an image has to come as Base64, since a JSON string holds text; that
  // costs a third more, 300,000 bytes becoming 400,000 characters.
  std::string content;                  // text, or Base64 with encoding "base64"
  std::optional<std::string> encoding;  // none: "utf8"
};

TQ_RECORD(LaunchFileParam, kParams, "")
TQ_FIELDS(TQ_FIELD(path).required().desc("Path inside the site, for example \"index.html\" or \"img/logo.png\"."),
          TQ_FIELD(content).required(),
          TQ_FIELD(encoding).def_null().desc("\"utf8\" (default) or \"base64\"."))

struct LaunchParams {
  std::string name;
  std::optional<std::string> folder;
  // The optional around the vector keeps a missing files argument apart from an empty list, which
  // matters for the rule that exactly one of folder and files is given.
  std::optional<std::vector<LaunchFileParam>> files;
  std::optional<bool> preview;
};

// The table marks just name as required, so a call with both folder and files, or with neither,
// still decodes. The handler has to enforce the rule that this text tells the caller.
TQ_RECORD(LaunchParams, kParams, "`launch` (TavelQuorn Live). Exactly one of `folder` or `files`.")
TQ_FIELDS(TQ_FIELD(name).required()
              .desc("The site's name, for example \"Harbor Pottery\". Launching the same name again updates that site."),
          TQ_FIELD(folder).def_null()
              .desc("Absolute path of a folder on this computer to publish, with index.html at its top level. "
                    "Best for sites with images or many files."),
          TQ_FIELD(files)
              .desc("Files to publish when there is no folder. Each has `path`, `content` and an optional "
                    "`encoding` (\"utf8\", the default, or \"base64\")."),
          TQ_FIELD(preview).def_null()
              .desc("true: make a private preview link (24 hours) instead of publishing. Publish it with "
                    "`live_site_publish` once the person is happy."))

struct LaunchResult {
  ToolStatus status = ToolStatus::kOk;
  std::string url;
  std::string name;
  uint64_t version = 0;
  bool first_launch = false;
  uint64_t files = 0;
  uint64_t total_bytes = 0;
  std::vector<std::string> skipped;
  // None means the project record was not saved as a memory; url and version still describe the
  // launched site.
  std::optional<std::string> record_key;
  std::string summary;
};

TQ_RECORD(LaunchResult, kResult, "")
TQ_FIELDS(TQ_FIELD(status),
          TQ_FIELD(url).desc("The public https address of the site."),
          TQ_FIELD(name),
          TQ_FIELD(version).desc("Deploy number for this site; 1 on the first launch."),
          TQ_FIELD(first_launch),
          TQ_FIELD(files),
          TQ_FIELD(total_bytes),
          TQ_FIELD(skipped)
              .desc("Relative paths left out of a folder launch (hidden files such as .env, .git, "
                    "node_modules, symlinks)."),
          TQ_FIELD(record_key).desc("Key of the project record saved as a memory, if it was saved."),
          TQ_FIELD(summary).desc("One sentence to tell the user."))

struct LiveSitesParams {};

TQ_RECORD(LiveSitesParams, kParams, "")
TQ_FIELDS()

inline constexpr std::string_view kSiteAddressNameText = "The site's address name, as `live_sites` lists it.";

struct LiveSitePublishParams {
  // The address name, not the free name given to launch: "Harbor Pottery" is a name for launch,
  // while this tool wants what live_sites lists.
  std::string name;
  // Optional, so that a number the caller did send is kept apart from a missing one. After a
  // launch with preview true, leaving it out publishes the version just previewed.
  std::optional<uint64_t> version;
};

TQ_RECORD(LiveSitePublishParams, kParams, "")
TQ_FIELDS(TQ_FIELD(name).required().desc(kSiteAddressNameText),
          TQ_FIELD(version).def_null()
              .desc("The version to publish. Leave it out to publish the newest version (the one just previewed)."))

struct LiveSitePreviewParams {
  std::string name;
  std::optional<uint64_t> version;
  std::optional<uint64_t> days;  // passed on unchanged; the service keeps it to 1 to 7
};

TQ_RECORD(LiveSitePreviewParams, kParams, "")
TQ_FIELDS(TQ_FIELD(name).required().desc(kSiteAddressNameText),
          TQ_FIELD(version).def_null()
              .desc("The stored version to preview. Leave it out for the newest version waiting to be published."),
          TQ_FIELD(days).def_null().desc("How many days the link should work, 1 to 7. Leave it out for 24 hours."))

struct LiveSiteRollbackParams {
  std::string name;
  // Absent means something else here than in LiveSitePublishParams: one version back, not the
  // newest, so with version 5 live it asks for version 4.
  std::optional<uint64_t> version;
  // True turns the call into a read; its answer lists the versions from which a second call can
  // pick the one to go back to.
  std::optional<bool> list_only;
};

TQ_RECORD(LiveSiteRollbackParams, kParams, "")
TQ_FIELDS(TQ_FIELD(name).required().desc(kSiteAddressNameText),
          TQ_FIELD(version).def_null()
              .desc("The version to go back to, from `versions` in this tool's answer. Leave it out to go back "
                    "one version."),
          TQ_FIELD(list_only).def_null()
              .desc("true: only list the site's versions (number, date, files) without changing anything."))

struct LiveSiteStatsParams {
  std::string name;
  // Limited by the handler, unlike the preview's days, which the service limits: 0 becomes 1 and
  // 400 becomes 90.
  std::optional<uint32_t> days;  // the handler uses 7 when absent and keeps it to 1 to 90
};

TQ_RECORD(LiveSiteStatsParams, kParams, "")
TQ_FIELDS(TQ_FIELD(name).required().desc(kSiteAddressNameText),
          TQ_FIELD(days).def_null().desc("How many days back, 1 to 90. Default 7."))

struct LiveInboxParams {
  std::optional<std::string> site;
  std::optional<bool> unread_only;  // false unless true
  // Changes stored state, unlike unread_only, which filters. Messages marked by one call no longer
  // count as unread, so a later call with unread_only leaves them out.
  std::optional<bool> mark_read;    // false unless true
};

TQ_RECORD(LiveInboxParams, kParams, "")
TQ_FIELDS(TQ_FIELD(site).def_null()
              .desc("Only messages from this site (its address name). Leave it out for every site."),
          TQ_FIELD(unread_only).def_null().desc("true: only messages not read yet."),
          TQ_FIELD(mark_read).def_null()
              .desc("true: mark the messages returned as read (only after showing them to the person)."))

struct LiveSiteDeleteParams {
  std::string name;
  std::string confirm;  // must equal name; the handler compares them
};

// The name field takes its text from live_site_delete_name_text(), which builds in
// kLiveSiteDomain, so a changed domain changes this description too. The table sees two required
// strings; whether they match is beyond it.
TQ_RECORD(LiveSiteDeleteParams, kParams, "")
TQ_FIELDS(TQ_FIELD(name).required().desc(live_site_delete_name_text()),
          TQ_FIELD(confirm).required()
              .desc("Type the address name again to confirm. Only delete a site the person explicitly asked "
                    "to delete."))

struct LiveDomainParams {
  std::string site;
  std::string action;  // "connect", "status" or "disconnect"; the handler checks it
  // Needed for two of the three actions, which the table cannot express: a connect without a
  // domain still decodes and is left to the handler, while status works without one.
  std::optional<std::string> domain;
};

TQ_RECORD(LiveDomainParams, kParams, "")
TQ_FIELDS(TQ_FIELD(site).required().desc(kSiteAddressNameText),
          TQ_FIELD(action).required()
              .desc("\"connect\" (attach a domain the person already owns), \"status\" (what's connected and the "
                    "DNS records still needed) or \"disconnect\"."),
          TQ_FIELD(domain).def_null()
              .desc("The domain, for example harborpottery.com. Needed for connect and disconnect."))

struct LiveDomainSearchParams {
  std::string query;
  std::optional<std::string> site;
};

TQ_RECORD(LiveDomainSearchParams, kParams, "")
TQ_FIELDS(TQ_FIELD(query).required().desc("A name or idea, for example \"harbor pottery\" or harborpottery.com."),
          TQ_FIELD(site).def_null()
              .desc("The site the domain is for (its address name), so the buy link connects it straight away."))

// The answer of the Live site tools and of storage_list and storage_save:
// `data` is what the service answered, written even when it is null.
struct LiveCallResult {
  ToolStatus status = ToolStatus::kOk;
  // Free-form because the tools sharing this record get different answers, from site lists to DNS
  // records; the table promises clients no shape inside it.
  Json data;
  std::string summary;
};

TQ_RECORD(LiveCallResult, kResult, "")
TQ_FIELDS(TQ_FIELD(status),
          TQ_FIELD(data).desc("What TavelQuorn Live answered (sites, domains, DNS records, files, links)."),
          TQ_FIELD(summary).desc("One or two sentences to tell the user."))

}  // namespace tq::catalogue
