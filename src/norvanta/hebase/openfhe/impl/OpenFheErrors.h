#pragma once

// Internal to the OpenFHE backend. OpenFHE's error texts begin with the source file,
// line and function of the build that threw ("/build/openfhe/src/pke/lib/x.cpp:l.12:
// EvalMult(): text", or "/build/.../x.cpp:12 text" from its older errors): the path
// means nothing to a user and discloses the machine that built it. Calls into OpenFHE
// at the backend's surface go through openFheCall, so that its errors leave the backend
// as std::runtime_error with OpenFHE's own words only.

#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace norvanta {

/// `what` without OpenFHE's leading source file, line and function.
std::string withoutOpenFheSourcePrefix(const std::string& what);

/// The reason a load of saved OpenFHE data was refused, for its caller: OpenFHE's
/// words without the source prefix. OpenFHE calls an object version above its own
/// "from a later version of the library"; here the file header pins the library
/// version, so such a version only means the data is corrupt, and the text says so; so
/// it does for the serialisation library's dangling object references.
std::string describeRefusedOpenFheData(const std::string& what);

/// Returns f(); an exception of OpenFHE becomes std::runtime_error with its text
/// without the source prefix. Every other exception passes unchanged.
template <typename F>
decltype(auto) openFheCall(F&& f)
{
  try {
    return std::forward<F>(f)();
  } catch (const lbcrypto::OpenFHEException& e) {
    std::throw_with_nested(std::runtime_error(withoutOpenFheSourcePrefix(e.what())));
  } catch (const lbcrypto::openfhe_error& e) {
    std::throw_with_nested(std::runtime_error(withoutOpenFheSourcePrefix(e.what())));
  }
}

/// Rethrows the exception being handled, one of OpenFHE as openFheCall does. Call only
/// from a catch block.
[[noreturn]] void rethrowFromOpenFhe();

} // namespace norvanta
