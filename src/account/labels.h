// Every fixed label and context text that binds a key derivation, a wrap or a
// signed text of the account layer to its one purpose. They are part of the
// wire and storage formats: every program of the system must use the same
// bytes, so they are defined here once and never spelled anywhere else.
// Each width is fixed (a trailing line feed is part of the label); all of
// them differ. Pure constants.
#pragma once

#include <array>
#include <string_view>

namespace tq::account {

// Key derivations (HKDF-SHA256 info).
inline constexpr std::string_view kShareAgreementLabel = "TavelQuorn share key pair";                 // 25
inline constexpr std::string_view kPartitionFingerprintLabel = "TavelQuorn partitionkey fingerprint";  // 35
inline constexpr std::string_view kSharedBatchLabel = "TavelQuorn shared batch v1\n";                // 27
inline constexpr std::string_view kVaultKeyFingerprintLabel = "TavelQuorn vault key hash";            // 25
inline constexpr std::string_view kSyncBatchLabel = "TavelQuorn sync batch v1\n";                    // 25
inline constexpr std::string_view kVaultAuthLabel = "TavelQuorn vault signing";                       // 24
inline constexpr std::string_view kRecoveryAgreementLabel = "TavelQuorn recovery DH";                 // 22
inline constexpr std::string_view kRecoverySigningLabel = "TavelQuorn recovery signing";             // 27
inline constexpr std::string_view kSyncedKeySealLabel = "TavelQuorn synced key box";                 // 25
inline constexpr std::string_view kSyncedKeyProjectLabel = "TavelQuorn synced key project name";     // 34

// HPKE info of the three wraps.
inline constexpr std::string_view kVaultKeyWrapLabel = "TavelQuorn device vault wrap";        // 28
inline constexpr std::string_view kRecoveryWrapLabel = "TavelQuorn recovery sealing";         // 27
inline constexpr std::string_view kPartitionKeyWrapLabel = "TavelQuorn partition key wrapped"; // 32

// First line of signed and hashed texts.
inline constexpr std::string_view kChainContext = "TQ vkchain";           // 10
inline constexpr std::string_view kRotateContext = "TQ rotation";         // 11
inline constexpr std::string_view kTeamWordsContext = "TavelQuorn team";  // 15
// Nine letters and a final zero byte.
inline constexpr std::string_view kPairingWordsLabel{"TQ paired\0", 10};
inline constexpr std::string_view kEnrollContext = "TQ enroll";         // 9
inline constexpr std::string_view kRecoverProofContext = "TQ recovered";  // 12
inline constexpr std::string_view kRosterContext = "TQ roster";           // 9
inline constexpr std::string_view kOrgLogContext = "TQ orglog";           // 9
inline constexpr std::string_view kShareKeyContext = "TQ sharing";        // 10
// First line of the text a signed account-service request covers; the
// account service uses the same bytes.
inline constexpr std::string_view kRequestContext = "TQ api 1";           // 8
inline constexpr std::string_view kSyncEntryContext = "TQ sync 1";        // 9
inline constexpr std::string_view kSharedEntryContext = "TQ shared1";     // 10
// First line of the text an entry of the account's project stream (the
// files stream: synced keys, studio backups) is signed over.
inline constexpr std::string_view kProjectEntryContext = "TQ project";    // 10

// The studio's backup objects: naming blocks by their content, the keys of
// blocks, and the keys of manifests and backup index entries; then the two
// prefixes that keep an index entry's key context and associated data apart
// from a manifest's.
inline constexpr std::string_view kStudioBlockIdLabel = "TavelQuorn studio block naming";     // 30
inline constexpr std::string_view kStudioBlockLabel = "TavelQuorn studio block key";          // 27
inline constexpr std::string_view kStudioManifestLabel = "TavelQuorn studio manifest key";    // 30
inline constexpr std::string_view kStudioIndexContextPrefix = "TQidx/";                       // 6
inline constexpr std::string_view kStudioIndexDataPrefix = "TQent/";                          // 6
// The id of a studio project published before projects had ids, from the
// account id and its slug.
inline constexpr std::string_view kStudioLegacyProjectLabel = "TavelQuorn studio legacy ids\n"; // 29
// The keyed name a project's backup objects are stored under, so the
// service never learns which project they belong to.
inline constexpr std::string_view kStudioProjectNameLabel = "TavelQuorn studio project keyname\n"; // 34

struct LabelSpec {
  std::string_view name;
  std::string_view text;
  size_t width;
  // The kind of the last byte: 'a' a letter, 'n' a line feed, 'z' a zero
  // byte, 0 not fixed.
  char last;
};

// Every label above with the width and last byte its format fixes, for the
// test that keeps them apart and the right size.
inline constexpr std::array<LabelSpec, 33> kAllLabels = {{
    {"share agreement", kShareAgreementLabel, 25, 'a'},
    {"partition fingerprint", kPartitionFingerprintLabel, 35, 'a'},
    {"shared batch", kSharedBatchLabel, 27, 'n'},
    {"vault key fingerprint", kVaultKeyFingerprintLabel, 25, 'a'},
    {"sync batch", kSyncBatchLabel, 25, 'n'},
    {"vault authentication", kVaultAuthLabel, 24, 'a'},
    {"recovery agreement", kRecoveryAgreementLabel, 22, 0},
    {"recovery signing", kRecoverySigningLabel, 27, 0},
    {"synced key seal", kSyncedKeySealLabel, 25, 'a'},
    {"synced key project", kSyncedKeyProjectLabel, 34, 'a'},
    {"vault key wrap", kVaultKeyWrapLabel, 28, 'a'},
    {"recovery wrap", kRecoveryWrapLabel, 27, 'a'},
    {"partition key wrap", kPartitionKeyWrapLabel, 32, 'a'},
    {"chain context", kChainContext, 10, 'a'},
    {"rotation context", kRotateContext, 11, 'a'},
    {"team words context", kTeamWordsContext, 15, 0},
    {"pairing words", kPairingWordsLabel, 10, 'z'},
    {"enrolment context", kEnrollContext, 9, 'a'},
    {"recover proof context", kRecoverProofContext, 12, 0},
    {"roster context", kRosterContext, 9, 0},
    {"org log context", kOrgLogContext, 9, 'a'},
    {"share key context", kShareKeyContext, 10, 'a'},
    {"request context", kRequestContext, 8, 0},
    {"sync entry context", kSyncEntryContext, 9, 0},
    {"shared entry context", kSharedEntryContext, 10, 0},
    {"project entry context", kProjectEntryContext, 10, 'a'},
    {"studio block id", kStudioBlockIdLabel, 30, 'a'},
    {"studio block", kStudioBlockLabel, 27, 'a'},
    {"studio manifest", kStudioManifestLabel, 30, 'a'},
    {"studio index context prefix", kStudioIndexContextPrefix, 6, 0},
    {"studio index data prefix", kStudioIndexDataPrefix, 6, 0},
    {"studio legacy project id", kStudioLegacyProjectLabel, 29, 'n'},
    {"studio project keyed name", kStudioProjectNameLabel, 34, 'n'},
}};

}  // namespace tq::account
