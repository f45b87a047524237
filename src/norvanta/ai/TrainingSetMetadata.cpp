/*
 * Ties a training-set description to one HE context and registers its loader under the class name;
 * saveImpl and loadImpl are both empty, so a derived class that adds content must override them as
 * a pair.
 */
#include "norvanta/ai/TrainingSetMetadata.h"
#include "norvanta/hebase/HeContext.h"

namespace norvanta {

namespace {

const bool registeredTrainingSetMetadata =
    Saveable::registerLoader<TrainingSetMetadata>("TrainingSetMetadata");

} // namespace

TrainingSetMetadata::TrainingSetMetadata(const HeContext& he) : he(he) {}

TrainingSetMetadata::~TrainingSetMetadata() = default;

int32_t TrainingSetMetadata::getContextId() const { return he.getContextId(); }

std::string TrainingSetMetadata::getClassNameImpl() const { return "TrainingSetMetadata"; }

void TrainingSetMetadata::saveImpl(std::ostream&) const {}

void TrainingSetMetadata::loadImpl(std::istream&) {}

} // namespace norvanta
