// The one compilation of every tool's schema generator; tool_records.h declares
// them extern, so the units that read a schema only call them.
#include "catalogue/record_schema.h"
#include "catalogue/tool_records.h"

namespace tq::catalogue {

#define TQ_PARAMS_SCHEMA(name, P, R) template std::shared_ptr<const Json> record_schema<P>();
#define TQ_RESULT_SCHEMA(R) template std::shared_ptr<const Json> record_schema<R>();
TQ_TOOL_LIST(TQ_PARAMS_SCHEMA)
TQ_RESULT_LIST(TQ_RESULT_SCHEMA)
#undef TQ_PARAMS_SCHEMA
#undef TQ_RESULT_SCHEMA

}  // namespace tq::catalogue
