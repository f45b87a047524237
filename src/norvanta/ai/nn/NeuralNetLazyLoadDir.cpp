/*
 * Readies the directory that will hold a network's lazily loaded weight files. prepareLazyLoadDir
 * creates the directory if it is absent, adopts it if it is empty, and clears old weight files
 * from it if an earlier run left its marker there; otherwise it refuses with an exception. The
 * marker file carries state between runs: creation and adoption write it, and finding it later is
 * what permits deletion.
 */
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/base/Directories.h"
#include "norvanta/math/tiletensor/impl/TTLazyFile.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace norvanta {

namespace fs = std::filesystem;

const std::string NeuralNet::LAZY_LOAD_DIR_MARKER = ".norvanta_lazy_load_dir";

namespace {

// The weight files a network writes, and what an interrupted write leaves of them.
bool isLazyWeightFile(const std::string& name)
{
  // The whole name has to match: "layer_id_3_weight_id_0" and "layer_id_3_weight_id_0.tmp1f" do,
  // "layer_id_3_weight_id_0.bak" does not and so survives the clean-up.
  static const std::regex pattern("layer_id_[0-9]+_weight_id_[0-9]+(\\.tmp[0-9a-f]*)?");
  return std::regex_match(name, pattern);
}

[[noreturn]] void refuse(const std::string& dir, const std::string& why)
{
  throw std::runtime_error("NeuralNet: refusing the lazy-load directory " + dir + ": " + why);
}

void writeMarker(const fs::path& dir)
{
  std::ofstream marker(dir / NeuralNet::LAZY_LOAD_DIR_MARKER);
  marker << "Lazy-load directory of an encrypted neural network; its weight files are "
            "replaced at every build.\n";
  if (!marker)
    throw std::runtime_error("NeuralNet: cannot write the marker of the lazy-load directory " +
                             dir.string());
}

// A directory named by saved data is used only inside the library's own temporary or
// cache directory; an absent one is judged by the existing directory it would join.
bool isTrusted(const fs::path& path, bool exists)
{
  if (exists)
    return TTLazyFile::isUnderTrustedDir(path.string());
  // A path that ends in a slash has an empty file name, and "." or ".." adds no new entry to its
  // parent, so judging these by the parent would say nothing about the directory meant.
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    return false;
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  return TTLazyFile::isUnderTrustedDir(parent.string()) ||
         fs::equivalent(parent, getBaseTempDir(), ec) || fs::equivalent(parent, getCacheDir(), ec);
}

} // namespace

void NeuralNet::prepareLazyLoadDir() const
{
  const std::string& dir = getProfile().getLazyLoadDir();
  const fs::path path(dir);
  std::error_code ec;
  // The link itself is examined, not its target, so even a dangling link counts as existing and is
  // refused below instead of being taken for an absent directory.
  const fs::file_status status = fs::symlink_status(path, ec);
  const bool exists = fs::exists(status);
  if (getProfile().isLazyLoadDirFromSavedData() && !isTrusted(path, exists))
    refuse(dir, "a directory from a loaded profile must lie under the temporary or cache "
                "directory");
  if (!exists) {
    // The call returns false without an error if the directory already exists, so one that
    // appeared after the status check is refused too.
    if (!fs::create_directories(path, ec) || ec)
      refuse(dir, "it cannot be created" + (ec ? ": " + ec.message() : std::string()));
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    writeMarker(path);
    return;
  }
  if (fs::is_symlink(status) || !fs::is_directory(status))
    refuse(dir, "it is not a directory");
  const bool marked = fs::is_regular_file(fs::symlink_status(path / LAZY_LOAD_DIR_MARKER, ec));
  if (!marked) {
    if (!fs::is_empty(path, ec) || ec)
      refuse(dir, "it holds files that this library did not write");
    writeMarker(path);
    return;
  }
  // Only what a build wrote goes; anything else in the directory stays.
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    // The regular-file test follows links, so links have to be ruled out separately.
    if (entry.is_symlink() || !entry.is_regular_file() ||
        !isLazyWeightFile(entry.path().filename().string()))
      continue;
    fs::remove(entry.path(), ec);
    if (ec)
      refuse(dir, "cannot remove " + entry.path().string() + ": " + ec.message());
  }
}

} // namespace norvanta
