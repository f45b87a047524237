find_package(OpenMP REQUIRED)
find_package(Boost 1.72 REQUIRED COMPONENTS filesystem system)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBB2 REQUIRED IMPORTED_TARGET libb2)
find_package(Threads REQUIRED)
# Dense matrix products and convolution go through OpenBLAS (Debian: libopenblas-dev).
set(BLA_VENDOR OpenBLAS)
find_package(BLAS REQUIRED)

# Optional HE libraries: each backend is compiled only when its library is found.
find_package(SEAL 3.6 QUIET)
if(SEAL_FOUND)
  # A SEAL built only as a shared library exports SEAL::seal_shared alone.
  if(NOT TARGET SEAL::seal AND TARGET SEAL::seal_shared)
    add_library(SEAL::seal ALIAS SEAL::seal_shared)
  endif()
  # The backend detects transparent ciphertexts itself (a product with an all-zero
  # plaintext must succeed), so SEAL must be built with its throwing check off.
  get_target_property(_seal_includes SEAL::seal INTERFACE_INCLUDE_DIRECTORIES)
  set(_seal_config "")
  foreach(_dir ${_seal_includes})
    if(NOT _seal_config AND EXISTS "${_dir}/seal/util/config.h")
      set(_seal_config "${_dir}/seal/util/config.h")
    endif()
  endforeach()
  set(_seal_throws OFF)
  if(_seal_config)
    file(STRINGS "${_seal_config}" _seal_throw_line
         REGEX "^[ \t]*#[ \t]*define[ \t]+SEAL_THROW_ON_TRANSPARENT_CIPHERTEXT")
    if(_seal_throw_line)
      set(_seal_throws ON)
    endif()
  endif()
  if(NOT _seal_config)
    set(NORVANTA_HAVE_SEAL OFF)
    set(NORVANTA_SEAL_OFF_REASON "SEAL ${SEAL_VERSION} found, but its seal/util/config.h was not")
  elseif(_seal_throws)
    set(NORVANTA_HAVE_SEAL OFF)
    set(NORVANTA_SEAL_OFF_REASON "SEAL ${SEAL_VERSION} was built with SEAL_THROW_ON_TRANSPARENT_CIPHERTEXT=ON; rebuild it with -DSEAL_THROW_ON_TRANSPARENT_CIPHERTEXT=OFF")
  else()
    set(NORVANTA_HAVE_SEAL ON)
  endif()
else()
  set(NORVANTA_HAVE_SEAL OFF)
  set(NORVANTA_SEAL_OFF_REASON "SEAL 3.6 not found")
endif()
if(NORVANTA_HAVE_SEAL)
  message(STATUS "SEAL backend: on (SEAL ${SEAL_VERSION})")
else()
  message(STATUS "SEAL backend: off (${NORVANTA_SEAL_OFF_REASON})")
endif()

# OpenFHE 1.2.x. Its configuration accepts newer versions and its imported targets
# carry no include directories or definitions, so both are checked and added here
# (not OpenFHE_CXX_FLAGS, which holds -Werror).
find_package(OpenFHE QUIET)
set(NORVANTA_HAVE_OPENFHE OFF)
set(NORVANTA_OPENFHE_OFF_REASON "OpenFHE 1.2 not found")
if(OpenFHE_FOUND AND TARGET OPENFHEpke AND TARGET OPENFHEcore AND TARGET OPENFHEbinfhe)
  if(OpenFHE_VERSION VERSION_GREATER_EQUAL 1.2 AND OpenFHE_VERSION VERSION_LESS 1.3)
    set(NORVANTA_HAVE_OPENFHE ON)
    add_library(norvanta_openfhe_deps INTERFACE)
    target_include_directories(norvanta_openfhe_deps SYSTEM INTERFACE
      ${OpenFHE_INCLUDE} ${OpenFHE_INCLUDE}/core ${OpenFHE_INCLUDE}/pke ${OpenFHE_INCLUDE}/binfhe)
    target_compile_definitions(norvanta_openfhe_deps INTERFACE
      OPENFHE_VERSION=${OpenFHE_VERSION} MATHBACKEND=4)
    target_link_libraries(norvanta_openfhe_deps INTERFACE OPENFHEpke OPENFHEcore OPENFHEbinfhe)
  else()
    set(NORVANTA_OPENFHE_OFF_REASON "OpenFHE 1.2 not found (found OpenFHE ${OpenFHE_VERSION})")
  endif()
endif()
if(NORVANTA_HAVE_OPENFHE)
  message(STATUS "OpenFHE backend: on (OpenFHE ${OpenFHE_VERSION})")
else()
  message(STATUS "OpenFHE backend: off (${NORVANTA_OPENFHE_OFF_REASON})")
endif()

if(NORVANTA_BUILD_PYTHON)
  # Under pip (scikit-build-core) the module is built for the interpreter that installs it.
  if(NOT NORVANTA_PYTHON AND SKBUILD AND Python_EXECUTABLE)
    set(NORVANTA_PYTHON ${Python_EXECUTABLE})
  endif()
  if(NOT NORVANTA_PYTHON)
    find_program(NORVANTA_PYTHON NAMES python3.12)
  endif()
  if(NOT NORVANTA_PYTHON)
    message(FATAL_ERROR "python3.12 not found: run scripts/install-deps.sh or pass -DNORVANTA_PYTHON=")
  endif()
  set(Python_EXECUTABLE ${NORVANTA_PYTHON})
  find_package(Python 3.12 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
  execute_process(COMMAND ${Python_EXECUTABLE} -m pybind11 --cmakedir
                  OUTPUT_VARIABLE _pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _pybind11_rc)
  if(NOT _pybind11_rc EQUAL 0)
    message(FATAL_ERROR "pybind11 is not installed for ${Python_EXECUTABLE}: run scripts/install-deps.sh")
  endif()
  set(pybind11_DIR ${_pybind11_dir})
  find_package(pybind11 CONFIG REQUIRED)
  # `pip install .` finds pybind11 in an isolated environment under a temporary folder of
  # a new name each time: every binding unit's compile line would then name another
  # include path, and ccache (base dir: the source tree) would serve none of the objects
  # the developer build made. The same headers copied into the build tree read alike from
  # build/ and build-pip/.
  file(COPY ${pybind11_INCLUDE_DIR}/pybind11 DESTINATION ${PROJECT_BINARY_DIR}/pybind11-include)
  set_target_properties(pybind11::pybind11_headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/pybind11-include)
endif()

# HDF5 1.10 with its C++ interface (Debian: libhdf5-dev) for the model weight reader;
# without it the reader refuses every file, saying why.
find_package(HDF5 1.10 QUIET COMPONENTS C CXX)
if(HDF5_FOUND)
  set(NORVANTA_HAVE_HDF5 ON)
  # Only the include path and the libraries: the compiler wrapper's definitions
  # (HDF_NO_NAMESPACE and kin) would take the C++ interface out of its namespace.
  set(NORVANTA_HDF5_INCLUDE_DIRS ${HDF5_INCLUDE_DIRS})
  set(NORVANTA_HDF5_LIBRARIES ${HDF5_CXX_LIBRARIES} ${HDF5_LIBRARIES})
  message(STATUS "HDF5 weight reader: on (HDF5 ${HDF5_VERSION})")
else()
  set(NORVANTA_HAVE_HDF5 OFF)
  message(STATUS "HDF5 weight reader: off (HDF5 1.10 with its C++ interface not found)")
endif()

# ONNX import: the onnx:: message classes are generated at build time by protoc from the
# onnx.proto of Debian's libonnx-dev (already a lite-runtime definition) and compiled
# against the Protocol Buffers lite runtime; ONNX's own library is not linked. Without
# them the importer refuses every model, saying why.
find_package(Protobuf 3.21 QUIET)
find_file(NORVANTA_ONNX_PROTO onnx.proto PATHS /usr/include/onnx /usr/local/include/onnx NO_DEFAULT_PATH)
if(Protobuf_FOUND AND TARGET protobuf::libprotobuf-lite AND Protobuf_PROTOC_EXECUTABLE AND NORVANTA_ONNX_PROTO)
  set(NORVANTA_HAVE_ONNX ON)
  message(STATUS "ONNX importer: on (Protocol Buffers ${Protobuf_VERSION}, ${NORVANTA_ONNX_PROTO})")
else()
  set(NORVANTA_HAVE_ONNX OFF)
  message(STATUS "ONNX importer: off (the Protocol Buffers lite runtime, protoc or onnx.proto not found)")
endif()
