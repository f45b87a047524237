/*
 * Builds small, repeatable inputs for the AML model tests: an encryption profile, a trainable
 * plain model, a CSV of transfers and a tensor of risks. The random helpers seed their own
 * generator, so the same arguments give the same data within one standard library.
 */
#pragma once

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/aml/AmlPlain.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace testutil {

inline norvanta::HeProfile amlProfile(int slots, int depth, const std::string& context = "Mockup_Mockup")
{
  using namespace norvanta;
  // Ends as the largest power of two whose square fits in slots, which keeps the tile close to
  // square: 512 slots give w = 16 and a 32 x 16 x 1 tile, 1024 give 32 x 32 x 1.
  int w = 1;
  while (w * w * 4 <= slots)
    w *= 2;
  return HeProfile::createForTest(HeConfigRequirement::insecure(slots, depth, 40, 10),
                                  TTShape({slots / w, w, 1}), "Default", 2, true, false, NONE, context);
}

inline std::shared_ptr<norvanta::AmlPlain> amlPlain(int accounts, int iterations, const std::string& csv,
                                                    double delta = 0.5)
{
  norvanta::PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumAccounts(accounts);
  hp.setAmlDelta(delta);
  hp.setAmlIterations(iterations);
  auto m = std::make_shared<norvanta::AmlPlain>();
  // An empty csv means no stream at all, not a stream without rows.
  if (csv.empty())
    m->init(hp, {}, {});
  else
    m->init(hp, {std::make_shared<std::istringstream>(csv)}, {"transfers.csv"});
  return m;
}

/// `count` transfers between random accounts, amounts 1 .. 1000, from a fixed seed.
inline std::string randomTransfers(int accounts, int count, unsigned seed = 3)
{
  // Both accounts are drawn independently, so a row can name the same account twice.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> account(0, accounts - 1);
  std::uniform_int_distribution<int> amount(1, 1000);
  std::ostringstream csv;
  for (int i = 0; i < count; ++i)
    csv << account(gen) << "," << account(gen) << "," << amount(gen) << "\n";
  return csv.str();
}

inline std::shared_ptr<norvanta::DoubleTensor> randomRisks(int accounts, unsigned seed = 5)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> risk(0, 1);
  auto t = std::make_shared<norvanta::DoubleTensor>(std::vector<int>{1, accounts, 1});
  for (int j = 0; j < accounts; ++j)
    t->at(0, j, 0) = risk(gen);
  return t;
}

} // namespace testutil
