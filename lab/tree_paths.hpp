#pragma once
// Where the tree this program was built from lies, as the program sees it (a cross build run
// under Wine names the build machine's / as drive Z:). Defined in a file the build generates,
// which comes with the lab's library: only the lab, its programs and the tests know it, never
// the tool.

namespace ssd::tree {

const char* source_dir();  // the repository's root
const char* binary_dir();  // the build folder
const char* lab_dir();     // the lab's own files (lab.keys, scenarios/)

}  // namespace ssd::tree
