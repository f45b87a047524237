#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace norvanta {
namespace er {
namespace testutil {

// Expects f to throw std::runtime_error with exactly this message.
inline void expectMessage(const std::function<void()>& f, const std::string& message)
{
  try {
    f();
    ADD_FAILURE() << "expected: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), message);
  }
}

} // namespace testutil
} // namespace er
} // namespace norvanta
