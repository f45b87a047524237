#pragma once

#include "norvanta/base/Saveable.h"

namespace norvanta {

class HeContext;

/// The description of a training set that some HE models need when they train, bound
/// to the HE context it was made for. This base carries no training information: its
/// saved form is the common header alone. Families that need content derive from it.
/// The context must outlive the object.
class TrainingSetMetadata : public Saveable
{
public:
  explicit TrainingSetMetadata(const HeContext& he);
  ~TrainingSetMetadata() override;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override;

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  const HeContext& he;
};

} // namespace norvanta
