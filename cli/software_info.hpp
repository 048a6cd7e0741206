#pragma once
// The program's identity record. Nothing at run time reads it; the version option prints a
// text of its own.
#include "core/value.hpp"

namespace ssd {

const Record& SOFTWARE_INFO();

}  // namespace ssd
