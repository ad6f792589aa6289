// The one compilation of every tool's parameter decoder; tool_records.h declares
// them extern, so the units that decode arguments only call them.
#include "catalogue/record_decode.h"
#include "catalogue/tool_records.h"

namespace tq::catalogue {

#define TQ_DECODER(name, P, R) template tq::Result<P, DecodeError> decode_record<P>(const Json&);
TQ_TOOL_LIST(TQ_DECODER)
#undef TQ_DECODER

}  // namespace tq::catalogue
