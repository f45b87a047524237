#pragma once

// The precompiled header of the OpenFHE backend: OpenFHE's headers are heavy and
// every source of the backend includes them.

#include "openfhe.h"
