#pragma once

#include <string>

namespace norvanta {

/// What every context says when it is used before it is initialised or loaded, with the
/// calls that give an initialised one.
inline const std::string HE_CONTEXT_NOT_INITIALIZED =
    "HE context has not been initialized yet: call its init with an HeConfigRequirement "
    "first, or use a context made initialized: HeModel.create_context(profile) for a model's "
    "profile, load_he_context_from_file for a saved one";

} // namespace norvanta
