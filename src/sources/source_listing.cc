/*
 * Runs the folder walk carried by the settings, on a copy of them without the kind, and moves the
 * matching plain-file entries into a listing.
 */
#include "sources/source_listing.h"

namespace tq::sources {

EngineResult<SourceListing> list_source_files(std::string_view root, const ScanSettings& settings,
                                              const FilePredicate& keep) {
  if (!settings.folder_walk) return make_err(EngineError::config("no folder walk was given to list the source files"));
  ScanSettings plain = settings;
  plain.kind.reset();
  TQ_ASSIGN_OR_RETURN(WalkResult walk, settings.folder_walk(root, plain));
  SourceListing listing;
  listing.complete = walk.complete;
  for (SourceEntry& entry : walk.entries) {
    // Members are dropped before `keep` is asked, so the predicate sees plain files' paths only.
    if (entry.member || !keep(entry.path)) continue;
    listing.files.push_back(SourceFileRef{std::move(entry.source_uri), std::move(entry.path)});
  }
  return listing;
}

}  // namespace tq::sources
