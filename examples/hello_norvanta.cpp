// The main job of the README: a small end-to-end run of what the library offers.
#include "norvanta/base/AlwaysAssert.h"

#include <iostream>

int main()
{
  using namespace norvanta;
  try {
    always_assert_msg(1 + 1 == 3, "arithmetic is checked in every build");
  } catch (const assert_error& e) {
    std::cout << "invariant check works: " << e.what() << std::endl;
  }
  std::cout << "norvanta example finished" << std::endl;
  return 0;
}
