/*
 * Runs KeyCheck's whole sequence on plain vectors in place of ciphertexts, so that its arithmetic
 * can be tested without keys or an HE library. The check computes ciphertexts through the backend,
 * turns them into decryption shares and concludes with a verdict, while one Run object passes
 * through all three steps. The backend also logs its rotations, which shows which steps were
 * really tried.
 */
#include "norvanta/hebase/impl/KeyCheck.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

using namespace norvanta;

namespace {

// A ciphertext of the plain backend below; a default-constructed one is null, as a
// backend's default-constructed ciphertext is.
struct Plain
{
  std::optional<std::vector<double>> values;
};

// The key check's arithmetic on plain vectors, for one key owner, refusing a null
// ciphertext as a backend does.
class PlainBackend : public KeyCheckBackend<Plain>
{
public:
  explicit PlainBackend(int slots) : slots(slots) {}

  Plain encrypt(const std::vector<double>& v) const override
  {
    // Shorter input is padded with zeros to the slot count, so later operations meet vectors of
    // equal length.
    std::vector<double> res = v;
    res.resize(static_cast<size_t>(slots), 0.0);
    return {res};
  }
  Plain multiply(const Plain& a, const Plain& b) const override
  {
    std::vector<double> res = of(a);
    for (size_t i = 0; i < res.size(); ++i)
      res[i] *= of(b)[i];
    return {res};
  }
  Plain rotate(const Plain& a, int step) const override
  {
    rotated.push_back(step);
    const std::vector<double>& v = of(a);
    const int n = static_cast<int>(v.size());
    std::vector<double> res(v.size());
    // Slot i takes the value step places further on, cyclically. With 8 slots and step 3, slot 6
    // reads (6 + 3) % 8 = 1. Adding n before the second remainder keeps negative steps in range:
    // slot 0 with step -1 reads 7.
    for (int i = 0; i < n; ++i)
      res[static_cast<size_t>(i)] = v[static_cast<size_t>(((i + step) % n + n) % n)];
    return {res};
  }
  Plain add(const Plain& a, const Plain& b) const override
  {
    std::vector<double> res = of(a);
    for (size_t i = 0; i < res.size(); ++i)
      res[i] += of(b)[i];
    return {res};
  }
  std::vector<Plain> decryptionShares(const std::vector<Plain>& ciphertexts, bool) const override
  {
    // Called only for its exception on a null ciphertext. The shares are the ciphertexts
    // themselves, since nothing is encrypted.
    for (const Plain& c : ciphertexts)
      of(c);
    return ciphertexts;
  }
  std::vector<double> fuse(const std::vector<Plain>& shares, size_t length) const override
  {
    // With a single key owner the first share is already the whole result, and at() throws if
    // there is none.
    std::vector<double> res = of(shares.at(0));
    res.resize(length);
    return res;
  }

  // Mutable because rotate is const in the interface but has to log its step.
  mutable std::vector<int> rotated;

private:
  static const std::vector<double>& of(const Plain& c)
  {
    if (!c.values)
      throw std::runtime_error("a null ciphertext");
    return *c.values;
  }

  int slots;
};

} // namespace

TEST(KeyCheckTest, RotationsAreCheckedByTheStepsThereAre)
{
  const struct
  {
    std::vector<int> steps;
    size_t ciphertexts;
  } cases[] = {
      {{}, 2},     // custom rotations without steps: nothing to rotate
      {{1, 3}, 3}, // their sum is the third value checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps.size());
    const KeyCheck check(8, true, c.steps, 1, 40);
    EXPECT_EQ(check.numCiphertexts(), c.ciphertexts);
    const PlainBackend backend(8);
    KeyCheck::Run run;
    const std::vector<Plain> ciphertexts = check.compute(backend, 1, run);
    EXPECT_EQ(ciphertexts.size(), c.ciphertexts);
    EXPECT_TRUE(run.findings.empty());
    // Each step is rotated by once and in order, and the sum of the rotations costs no further
    // rotation.
    EXPECT_EQ(backend.rotated, c.steps);
    int32_t found = 0;
    const std::vector<Plain> shares =
        KeyCheck::decryptionShares(backend, ciphertexts, true, found, run);
    EXPECT_EQ(found, 0);
    const KeyCheck::Verdict verdict = check.conclude(backend, {}, shares, 1, run);
    // The message is evaluated only if the expectation fails, so at(0) is not reached on an empty
    // list.
    EXPECT_TRUE(verdict.failures.empty()) << verdict.failures.at(0);
    EXPECT_FALSE(verdict.cause);
  }
}
