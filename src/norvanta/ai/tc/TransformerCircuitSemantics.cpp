#include "norvanta/ai/tc/TransformerCircuitSemantics.h"

namespace norvanta {

const std::string TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT = "tagLargeActivationRoot";
const std::string TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END = "tagLargeActivationEnd";

} // namespace norvanta
