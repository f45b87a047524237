/*
 * Finds which registered model type fits the given input by trying them all. Each create()
 * overload ends in createHelper(), which initializes one prototype per model type, from the
 * streams when there are any and from the files otherwise. An exception from a prototype counts as
 * its refusal, and the reason is kept for the report. Just one prototype must accept; none or
 * several end in a std::runtime_error.
 */
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/FileUtils.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {

std::shared_ptr<PlainModel> PlainModel::create(const PlainModelHyperParams& hyperParams,
                                               const std::vector<std::string>& files)
{
  return createHelper(hyperParams, files, {});
}

std::shared_ptr<PlainModel> PlainModel::create(const PlainModelHyperParams& hyperParams, const Streams& streams,
                                               const std::vector<std::string>& files)
{
  return createHelper(hyperParams, files, streams);
}

std::shared_ptr<PlainModel> PlainModel::create(const PlainModelHyperParams& hyperParams)
{
  // Empty streams select the file path in createHelper(), so each prototype gets initFromFiles()
  // with an empty file list.
  return create(hyperParams, Streams{}, {});
}

std::vector<std::shared_ptr<PlainModel>> PlainModel::getAllModelTypes()
{
  // createHelper() initializes these objects in place and hands one to the caller, so they must
  // not be shared with another call.
  return PlainModelRegistry::createPrototypes();
}

std::string PlainModel::getModelMismatchReasons(const std::vector<std::shared_ptr<PlainModel>>& models,
                                                const std::vector<std::string>& errorMessages)
{
  // The two lists are parallel: entry i of one explains entry i of the other.
  always_assert(models.size() == errorMessages.size());
  std::string res;
  for (size_t i = 0; i < models.size(); ++i)
    res += "\n*** " + models[i]->getClassName() + " ***\n" + errorMessages[i];
  return res;
}

std::shared_ptr<PlainModel> PlainModel::createHelper(const PlainModelHyperParams& hyperParams,
                                                     const std::vector<std::string>& files,
                                                     const Streams& streams)
{
  // Once, rather than in the refusal of every model type.
  if (streams.empty())
    for (const std::string& file : files)
      FileUtils::checkPath(file);
  std::vector<std::shared_ptr<PlainModel>> accepted;
  std::vector<std::shared_ptr<PlainModel>> refused;
  std::vector<std::string> reasons;
  for (const std::shared_ptr<PlainModel>& prototype : getAllModelTypes()) {
    // An earlier prototype may have read part of the streams before it refused, and each one must
    // start from the beginning.
    FileUtils::rewindStreams(streams);
    try {
      if (streams.empty())
        prototype->initFromFiles(hyperParams, files);
      else
        prototype->init(hyperParams, streams, files);
      // The loop goes on after a success, since a second acceptance has to be noticed as a
      // conflict.
      accepted.push_back(prototype);
    } catch (const std::exception& e) {
      refused.push_back(prototype);
      reasons.push_back(e.what());
    } catch (...) {
      refused.push_back(prototype);
      reasons.push_back("Unknown reason");
    }
  }
  if (accepted.empty())
    throw std::runtime_error(
        "The provided parameters are not a valid representation of any supported model type. Printing each "
        "supported model type and the reason for which the provided parameters are not valid for it." +
        getModelMismatchReasons(refused, reasons));
  // With several acceptances this report is skipped and the conflict below is thrown instead.
  if (hyperParams.verbose() && accepted.size() == 1)
    std::cout << "The provided parameters are a valid representation of " << accepted[0]->getClassName()
              << " model. Printing each other supported model type and the reason for which the provided "
                 "parameters are not valid for it."
              << getModelMismatchReasons(refused, reasons) << std::endl;
  if (accepted.size() == 1)
    return accepted[0];
  std::string conflict = "Conflict: the provided parameters are a valid representation of more than one "
                         "supported model type. Printing each model type found to be valid.";
  for (const std::shared_ptr<PlainModel>& model : accepted)
    conflict += "\n*** " + model->getClassName() + " ***";
  throw std::runtime_error(conflict);
}

} // namespace norvanta
