#pragma once

#include <string>

// Directories of the library, each from an environment variable or a fixed
// relative default. The environment is read on every call; nothing is cached.

namespace norvanta {

/// NORVANTA_TEMP_DIR, else "./norvanta_tmp".
std::string getBaseTempDir();

/// getBaseTempDir(), ready to hold new directories: a directory NORVANTA_TEMP_DIR names
/// must exist, as it is never created (a mistyped path would be left behind); without
/// the variable, "./norvanta_tmp" is created with every missing level. whenUnset names,
/// in the refusals' advice, where the caller's directories go without the variable.
/// @throws std::runtime_error naming the variable and the path when it is empty or names
///         nothing, no directory, or a path that cannot be reached; as
///         FileUtils::createDirRecursive for the default.
std::string prepareBaseTempDir(const std::string& whenUnset = "./norvanta_tmp");

/// NORVANTA_EXAMPLES_DIR, else "../examples".
std::string getExamplesDir();

/// NORVANTA_DATA_SETS_DIR, else "../examples/data".
std::string getDataSetsDir();

/// NORVANTA_RESOURCES_DIR, else "../resources" when it holds the developer-flags
/// file "default_norvanta_config.json", else "resources" in the directory of the
/// library's shared object when it holds that file (where `pip install` puts them),
/// else the source tree's resources directory (or "../resources" when the library
/// knows none).
std::string getResourcesDir();

/// NORVANTA_EXAMPLES_OUTPUT_DIR, else "./output"; created (one level) when create is true.
/// @throws boost::filesystem::filesystem_error when it cannot be created.
std::string getExamplesOutputDir(bool create = false);

/// NORVANTA_TESTS_OUTPUT_DIR, else "./output"; created (one level) when create is true.
/// @throws boost::filesystem::filesystem_error when it cannot be created.
std::string getTestsOutputDir(bool create = false);

/// NORVANTA_OUTPUT_DIR, else "./output"; created (one level) when create is true.
/// @throws boost::filesystem::filesystem_error when it cannot be created.
std::string getOutputDir(bool create = false);

/// NORVANTA_CACHE_DIR, else "./output/cache". When create is true, "./output"
/// is created first and then the cache directory (one level each).
/// @throws boost::filesystem::filesystem_error when either cannot be created.
std::string getCacheDir(bool create = false);

/// NORVANTA_TEST_DATA_DIR, else "../test/data".
std::string getTestDataDir();

/// NORVANTA_H5_READER, else the program "norvanta_h5_reader" in the directory of the
/// library's shared object (where the build puts it).
std::string getH5ReaderProgram();

/// A new, not yet created directory name under the base temporary directory:
/// getBaseTempDir() + "/norvanta_" + microseconds since the epoch + "_" + a
/// random six-digit number drawn from the system's cryptographic source.
/// @throws std::runtime_error when the system random source fails.
std::string getUniqueTempDir();

/// Creates the directory (one level) when it does not exist. Calls are
/// serialised by one process-wide mutex, so concurrent requests for the same
/// directory create it once and none fails.
/// @throws boost::filesystem::filesystem_error when it cannot be created.
void createSafeDir(std::string path);

} // namespace norvanta
