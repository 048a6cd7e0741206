#pragma once
// Where the lab's own files are (its key file lab.keys and its built-in scenarios): the
// source tree's lab folder when it is there, else a copy installed beside the program.
#include <filesystem>

namespace ssd::lab {

// The first of these that holds lab.keys:
//   the source tree's lab folder (fixed when the lab is built),
//   <folder of the running program>/lab,
//   <folder of the running program>/../share/ssdlab.
// std::runtime_error naming the places looked at when none does.
std::filesystem::path lab_folder();

}  // namespace ssd::lab
