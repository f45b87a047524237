/*
 * Checks that constructing an init protocol, a decrypt protocol or a protocol message on a backend
 * without multi-party support throws at once, with one and the same text. The backends to try
 * depend on the build options.
 */
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/math/protocol/DecryptProtocol.h"
#include "norvanta/math/protocol/InitProtocol.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace norvanta;
using testutil::errorOf;

// A user who reaches for threshold key generation on a backend without it learns where
// it is offered, from the protocol and from a message alike.
TEST(BackendsWithoutProtocols, NameTheBackendThatOffersThem)
{
  struct Case
  {
    std::string key;
    HeConfigRequirement req;
  };
  const std::vector<Case> cases = {
#ifdef NORVANTA_HAVE_LATTIGO
      {"Lattigo_CKKS", HeConfigRequirement::insecure(1024, 2, 30, 10)},
#endif
  };
  // Without the Lattigo option the list is empty and the loop would pass without checking
  // anything, so the test reports itself as skipped.
  if (cases.empty())
    GTEST_SKIP() << "no backend without multi-party protocols in this build";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto he = HeContext::create(c.key, c.req);
    // The full text is compared, starting with the key of the backend in use.
    const std::string expected = c.key + " has no multi-party protocols; threshold key "
                                         "generation and decryption are offered by the OpenFHE "
                                         "CKKS backend (OpenFheCkksContext, OpenFHE_CKKS)";
    EXPECT_EQ(errorOf<std::runtime_error>([&] { InitProtocol p(*he); }), expected);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { DecryptProtocol p(*he); }), expected);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { ProtocolMessage m(*he); }), expected);
  }
}
