// The one compilation of every tool's result writer; tool_records.h declares
// them extern, so the units that answer calls only call them.
#include "catalogue/record_json.h"
#include "catalogue/tool_records.h"

namespace tq::catalogue {

#define TQ_ENCODER(R) template Json to_json<R>(const R&);
TQ_RESULT_LIST(TQ_ENCODER)
#undef TQ_ENCODER

}  // namespace tq::catalogue
