#pragma once

// The onnx:: message classes, generated at build time from the system's onnx.proto for
// the lite runtime. Only the importer's own sources (and its tests) include this.

#include "onnx.pb.h"
