// A deliberately plain data-file builder: the same text as saver::main, made
// with straightforward loops and snprintf. Tests compare against it; the
// benchmark uses it as the baseline.
#pragma once

#include <string>

#include "measure/saver.h"

namespace tsn::testing {

std::string reference_csv(const saver& s, bool summary);

}  // namespace tsn::testing
