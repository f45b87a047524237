/*
 * Saves the target's old state, loads the new one, then checks that the stream is used up, putting
 * the old state back if it is not.
 */
#include "norvanta/base/WholeLoad.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/Saveable.h"

#include <exception>
#include <sstream>

namespace norvanta {

std::streamoff loadWhole(SaveableBasic& target, std::istream& in, const std::string& container,
                         const HeContext* newObjectsContext)
{
  std::stringstream before;
  bool kept = false;
  try {
    target.save(before);
    kept = true;
  } catch (const std::exception&) {
  }
  const std::streampos start = in.tellg();
  // tellg gives -1 when it fails; the trial load is then skipped, since the stream could not be
  // rewound for the real one.
  if (!kept && newObjectsContext != nullptr && start >= 0) {
    {
      const Saveable::QuietAboutUncheckedBodies trial;
      Saveable::load(*newObjectsContext, in);
    }
    FileUtils::refuseBytesAfterObject(in, container);
    in.seekg(start);
  }
  const std::streamoff n = target.load(in);
  try {
    FileUtils::refuseBytesAfterObject(in, container);
  } catch (...) {
    if (kept)
      target.load(before);
    throw;
  }
  return n;
}

} // namespace norvanta
