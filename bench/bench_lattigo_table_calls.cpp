// The C++ side of bench/bench_lattigo_table_python.py, on the lattigo backend: the
// median seconds of building and encrypting a table from a CSV file, and of one
// filtered count query over it (IS_GREATER on its 16-bit column) with post-processing.
// Prints "load <seconds>" and "count <seconds>".
//
// Usage: bench_lattigo_table_calls CSV [REPS] [SLOTS]

#include "norvanta/db/ComparisonType.h"
#include "norvanta/db/Field.h"
#include "norvanta/db/Table.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/FileUtils.h"

#include "BenchUtils.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

using namespace norvanta;

int main(int argc, char** argv)
{
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CSV [REPS] [SLOTS]\n", argv[0]);
    return 2;
  }
  const std::string csv = argv[1];
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  const int slots = argc > 3 ? std::atoi(argv[3]) : 8192;
  // 16 bits: a comparison of depth 2 + ceil(log2 15), and the mask.
  auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(slots, 7, 40, 10));

  std::unique_ptr<Table> table;
  const double load = bench::medianSeconds(
      [&] {
        std::ifstream in = FileUtils::openIfstream(csv, std::ios_base::in);
        table = std::make_unique<Table>(*he, in, false, true);
      },
      reps);
  const Field value = table->createCompareValue(1000, "b", false);
  const double count = bench::medianSeconds(
      [&] { (void)table->postProcessCountQuery(table->countQuery("b", value, IS_GREATER)); },
      reps);
  std::printf("load %.6e\ncount %.6e\n", load, count);
  std::fflush(stdout);
  return 0;
}
